// Text helpers shared by the host: UTF-8 checks and trimming.
#pragma once

#include <string>
#include <string_view>

namespace vx {

bool is_valid_utf8(std::string_view s);

// Decodes the code point at s[at]: its length in bytes, or 0 when the bytes there are not
// well-formed UTF-8 (or at is past the end).
std::size_t decode_utf8(std::string_view s, std::size_t at, char32_t& cp);

// Unicode White_Space.
bool is_white_space(char32_t c);

// Trims Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_whitespace(std::string_view s);

std::string ascii_lower(std::string_view s);

// Valid UTF-8 as is; otherwise each maximal ill-formed subsequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Full Unicode case mapping (locale-independent, so "İ" lowers to "i̇" and a final
// sigma to "ς"). Input that is not valid UTF-8 is repaired first.
std::string unicode_lower(std::string_view s);
// What searches compare: case folded, marks taken off after decomposition ("Björk" and
// "bjork", "Élodie" and "elodie" meet), and the letters that do not decompose written plain
// (ø o, æ ae, œ oe, ß ss, ł l, đ d). NUL and other ASCII pass through, lower-cased.
std::string search_fold(std::string_view s);
std::string unicode_upper(std::string_view s);

// Equal when only ASCII letter case differs (header names, host names).
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace vx
