/*
 * Checks, repairs, trims and case-maps UTF-8 text. A strict decoder underlies validation and
 * trimming, while to_valid_utf8 walks the bytes itself because it must know how long each bad
 * sequence is. The case functions answer pure ASCII input without ICU and repair other input
 * before handing it over. None of them reports an error: when ICU fails, the caller gets a less
 * processed string instead.
 */
#include "util/text.h"

#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

namespace vx {

namespace {

// Decodes one code point at s[i]; returns its length, or 0 when the bytes there are
// not a well-formed UTF-8 sequence (overlongs, surrogates and values past U+10FFFF
// included).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // The lead byte gives the length and the top bits, and each continuation byte adds six more: C3
  // A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9. cp may already be overwritten when 0
  // is returned, so callers must test the length first.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min is the smallest value that needs this length, which catches overlong forms: C0 80 decodes
  // to 0, below 0x80, and is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::size_t decode_utf8(std::string_view s, std::size_t at, char32_t& cp) {
  return at < s.size() ? decode(s, at, cp) : 0;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_whitespace(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  char32_t cp;
  while (begin < end) {
    const std::size_t n = decode(s, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = decode(s, start, cp);
    // The length must reach exactly to end. For a space followed by a stray 0x80, the step back
    // lands on the space, which decodes to one byte and leaves the stray uncovered, so trimming
    // stops.
    if (n == 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    // Expected length and the allowed range of the second byte (no overlongs, no
    // surrogates, nothing past U+10FFFF).
    std::size_t len = 0;
    // Only the second byte has a narrower range, set by the lead byte. ED A0 80, a surrogate,
    // fails at A0 because hi is 0x9F; A0 and 80 are then bad lead bytes, so the result is three
    // replacements.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;  // the valid prefix counts as one ill-formed subsequence
    }
    // k counts the lead byte and the continuation bytes accepted, so it is at least 1 and the loop
    // moves on. E2 82 41 stops with k = 2: one replacement is written and 41 is read next as "A".
    i += k;
  }
  return out;
}

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

template <class Map>
std::string icu_case_map(std::string_view s, Map map) {
  const std::string valid = to_valid_utf8(s);
  std::string out;
  out.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  map(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink, status);
  // On failure the repaired but unmapped text is returned, dropping whatever the sink had
  // received.
  return U_FAILURE(status) ? valid : out;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  return icu_case_map(s, [](icu::StringPiece in, icu::ByteSink& out, UErrorCode& st) {
    icu::CaseMap::utf8ToLower("", 0, in, out, nullptr, st);
  });
}

// The result stays decomposed and has lost its marks, so it is a key to compare with other
// search_fold results, not text to show.
std::string search_fold(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return unicode_lower(s);
  const std::string valid = to_valid_utf8(s);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  // Folding comes before the switch below, which therefore lists only lower-case letters: "Ø" has
  // become "ø" by then.
  text.foldCase();
  const icu::UnicodeString split = nfd->normalize(text, status);
  if (U_FAILURE(status)) return unicode_lower(s);
  icu::UnicodeString out;
  for (int32_t i = 0; i < split.length();) {
    const UChar32 c = split.char32At(i);
    i += U16_LENGTH(c);
    // "É" was folded to "é" and split into "e" and U+0301; the mark is skipped here and "e"
    // remains.
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    // Letters that carry their mark inside them and so do not come apart.
    switch (c) {
      case 0x00F8: out.append(UChar32{'o'}); break;           // ø
      case 0x00E6: out.append(icu::UnicodeString(u"ae")); break;  // æ
      case 0x0153: out.append(icu::UnicodeString(u"oe")); break;  // œ
      case 0x00DF: out.append(icu::UnicodeString(u"ss")); break;  // ß (full folding already gives ss)
      case 0x0142: out.append(UChar32{'l'}); break;           // ł
      case 0x0111: out.append(UChar32{'d'}); break;           // đ
      default: out.append(c);
    }
  }
  std::string folded;
  out.toUTF8String(folded);
  return folded;
}

std::string unicode_upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return icu_case_map(s, [](icu::StringPiece in, icu::ByteSink& out, UErrorCode& st) {
    icu::CaseMap::utf8ToUpper("", 0, in, out, nullptr, st);
  });
}

// Bytes outside A to Z must match exactly, so "É" and "é" differ here.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace vx
