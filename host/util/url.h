// Query strings and percent-encoding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// "%" and two hex digits (either case) become that byte; any other "%" stays; with
// plus_as_space a "+" becomes a space. The bytes are then read as UTF-8, invalid
// sequences replaced by U+FFFD.
std::string percent_decode(std::string_view text, bool plus_as_space);

// Every byte except ASCII letters, digits and "-", ".", "_", "~" becomes "%XX".
std::string percent_encode(std::string_view text);

using QueryMap = std::map<std::string, std::string, std::less<>>;

// Splits at "&"; pieces without "=" are skipped; the key (before the first "=") is kept
// raw, the value decoded; a later duplicate key replaces an earlier one.
QueryMap parse_query(std::string_view query, bool plus_as_space);

struct Target {
  std::string_view path;   // up to the first "?", as received
  std::string_view query;  // after the first "?", empty when none
};
Target split_target(std::string_view target);

// Decimal with an optional leading "+", fitting the type; nothing otherwise.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);

inline const std::string* query_value(const QueryMap& q, std::string_view key) {
  auto it = q.find(key);
  return it == q.end() ? nullptr : &it->second;
}

}  // namespace vx
