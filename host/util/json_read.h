// Reading members of untrusted JSON (outside services, phones) without exceptions: a
// missing member, a wrong type or a number out of range all read as absent.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vx {

inline const nlohmann::json* json_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline std::optional<std::string> json_text(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = json_member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A non-negative JSON integer (not 215.5, not "215") that fits T.
template <class T>
std::optional<T> json_whole(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = json_member(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
  } else if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max()) return static_cast<T>(n);
  }
  return std::nullopt;
}

}  // namespace vx
