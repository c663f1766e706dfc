/*
 * Cuts URL text into parts and converts percent-encoded text in both directions. split_target
 * separates the query, parse_query breaks a query into pairs, and percent_decode turns each value
 * into valid UTF-8. parse_u32 narrows the result of parse_u64. The functions share no mutable
 * state.
 */
#include "util/url.h"

#include "util/text.h"

namespace vx {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Needs two characters after the "%", so a cut-off escape such as "%4" at the end stays
    // literal.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += (plus_as_space && c == '+') ? ' ' : c;
  }
  // Repair waits for all the bytes because one character can span several escapes: "%C3%A9" is a
  // single two-byte sequence.
  return to_valid_utf8(bytes);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, so bytes from 0x80 up give table indexes 0 to 15; a negative char would index
  // outside kHex.
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

QueryMap parse_query(std::string_view query, bool plus_as_space) {
  QueryMap out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Without "&", amp is npos and substr takes the whole rest.
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    out.insert_or_assign(std::string(piece.substr(0, eq)),
                         percent_decode(piece.substr(eq + 1), plus_as_space));
  }
  return out;
}

Target split_target(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  // Both views point into the caller's buffer, which must outlive the Target.
  return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: at v = 1844674407370955161 a final 5 fits, a 6
    // is rejected.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto v = parse_u64(text);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace vx
