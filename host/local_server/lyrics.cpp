/*
 * Finds the lyrics text that lies beside an audio file and turns such text into lines, timed where
 * the text allows it. The two public functions are independent: read_sidecar_lyrics yields raw
 * text, and parse_lyrics takes text from any source. Parsing sorts each non-empty line into timed,
 * header or plain, then shifts the timed ones by the offset header in a second pass. Nothing is
 * kept between calls, and malformed input falls through to a plain line instead of an error.
 */
#include "local_server/lyrics.h"

#include <system_error>

#include "util/files.h"
#include "util/text.h"
#include "util/url.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLyricsBytes = 4 * 1024 * 1024;

std::optional<std::string> read_text(const fs::path& path, const Containment& folders) {
  // A FIFO with the right name cannot block the open, and a link out of the folder reads as none.
  auto text = read_file(path, kMaxLyricsBytes, folders);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// True for an empty string as well. parse_time_tag relies on that for a tag without a fraction,
// while offset_ms has to test for emptiness itself.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  return parse_u64(trim_whitespace(s));
}

// The start of "[m:s.fff]" in milliseconds; nothing when the tag is not a time or the
// time does not fit.
std::optional<std::uint64_t> parse_time_tag(std::string_view tag) {
  // The first colon divides minutes from seconds. Seconds are not held below 60, so "0:75" means
  // 75000 ms.
  const auto colon = tag.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto minutes = parse_number(tag.substr(0, colon));
  if (!minutes) return std::nullopt;

  std::string_view rest = tag.substr(colon + 1);
  std::string_view fraction;
  if (const auto dot = rest.find('.'); dot != std::string_view::npos) {
    fraction = trim_whitespace(rest.substr(dot + 1));
    rest = rest.substr(0, dot);
  }
  const auto seconds = parse_number(rest);
  if (!seconds || !all_digits(fraction)) return std::nullopt;

  // Takes exactly three fraction digits, padding with zeros on the right and dropping the rest:
  // "5" gives 500, "25" gives 250 and "1239" gives 123.
  std::uint64_t ms = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    ms = ms * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
  }

  // Each step is checked because the numbers come straight from the file and a wrapped total would
  // put the line at a false time. "1:02.5" goes 60, 62, 62000, 62500.
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(*minutes, std::uint64_t{60}, &total) ||
      __builtin_add_overflow(total, *seconds, &total) ||
      __builtin_mul_overflow(total, std::uint64_t{1000}, &total) ||
      __builtin_add_overflow(total, ms, &total)) {
    return std::nullopt;
  }
  return total;
}

// An LRC header line such as "[ti:Night Shift]" or "[offset:+250]": metadata, never sung.
// Its key and value, or nothing for any other line.
std::optional<std::pair<std::string_view, std::string_view>> header_tag(std::string_view line) {
  if (line.size() < 3 || line.front() != '[' || line.back() != ']') return std::nullopt;
  const std::string_view inside = line.substr(1, line.size() - 2);
  const auto colon = inside.find(':');
  // A second closing bracket inside means the line merely starts and ends with brackets, as in
  // "[a:b] la [c]", and is text to be sung.
  if (colon == 0 || colon == std::string_view::npos || inside.find(']') != std::string_view::npos) return std::nullopt;
  const std::string_view key = inside.substr(0, colon);
  // Letters only, so a tag with digits before the colon, such as "[00:10]", is not taken for
  // metadata.
  for (const char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
  }
  return std::pair{key, trim_whitespace(inside.substr(colon + 1))};
}

// "+250", "-500" or "250" milliseconds; nothing for anything else.
std::optional<std::int64_t> offset_ms(std::string_view value) {
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  // Nine digits at most keep the value below 1,000,000,000, so neither the loop nor the negation
  // can overflow. A lone sign is empty by now and is refused.
  if (value.empty() || value.size() > 9 || !all_digits(value)) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : value) n = n * 10 + (c - '0');
  return negative ? -n : n;
}

std::optional<LyricLine> parse_timed(std::string_view line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  // Ends at the first closing bracket, so any further tags on the line stay in the text:
  // "[0:01][0:05]La" is timed at 1000 ms with the value "[0:05]La".
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const auto start = parse_time_tag(line.substr(1, close - 1));
  if (!start) return std::nullopt;
  const std::string_view value = trim_whitespace(line.substr(close + 1));
  if (value.empty()) return std::nullopt;
  return LyricLine{start, std::string(value)};
}

}  // namespace

std::optional<std::string> read_sidecar_lyrics(const fs::path& audio_path, const Containment& folders) {
  for (const char* ext : {"lrc", "txt"}) {
    fs::path candidate = audio_path;
    candidate.replace_extension(ext);
    // Tests that a text was read, not that it has any content.
    if (auto text = read_text(candidate, folders)) return text;
  }
  return std::nullopt;
}

StructuredLyrics parse_lyrics(std::string_view text) {
  StructuredLyrics out;
  std::int64_t offset = 0;  // a positive offset shows every line that much sooner
  std::size_t pos = 0;
  // The bound is inclusive so that the last line is handled without a newline after it. At the end
  // of the text, pos becomes size + 1 and the loop stops.
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    const auto end = nl == std::string_view::npos ? text.size() : nl;
    const std::string_view line = trim_whitespace(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    if (auto timed = parse_timed(line)) {
      out.lines.push_back(std::move(*timed));
    } else if (const auto header = header_tag(line)) {
      // Headers add no line and leave synced alone. The last readable offset wins, and an
      // unreadable one keeps the value found before it.
      if (ascii_lower(header->first) == "offset") offset = offset_ms(header->second).value_or(offset);
    } else {
      out.synced = false;
      out.lines.push_back(LyricLine{std::nullopt, std::string(line)});
    }
  }
  // Runs after all lines are read because an offset header may stand below lines it applies to.
  for (auto& line : out.lines) {
    if (!line.start_ms || offset == 0) continue;
    const std::uint64_t shift = static_cast<std::uint64_t>(offset < 0 ? -offset : offset);
    if (offset > 0) {
      // Clamped at zero, since the subtraction would wrap: with an offset of +250, 1000 becomes
      // 750 and 200 becomes 0.
      line.start_ms = *line.start_ms > shift ? *line.start_ms - shift : 0;
    } else if (UINT64_MAX - *line.start_ms >= shift) {
      line.start_ms = *line.start_ms + shift;
    }
  }
  return out;
}

}  // namespace vx
