// Reading members of untrusted JSON (outside services, phones) without exceptions: a
// missing member, a wrong type or a number out of range all read as absent.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vx {

// Which keys of a kept file must not repeat, and which members are read at all (depth 1:
// the top-level object). Unset: every key, and every member.
struct StrictKeys {
  std::function<bool(int depth, const std::string& key)> single;
  std::function<bool(int depth, const std::string& key)> keep;
};

// Reads a file the host keeps (ledger, stars, update state) as JSON, refusing it when a key
// that must be single repeats: the plain parser lets the last one silently win over the
// first, and a file with one is damaged. Nothing for text that is not such JSON.
inline std::optional<nlohmann::json> parse_strict_json(std::string_view text, const StrictKeys& keys = {}) {
  struct Repeated {};
  std::vector<std::set<std::string>> open;  // keys of each object being read
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) open.emplace_back();
    if (event == Event::object_end && !open.empty()) open.pop_back();
    if (event != Event::key) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    if (!open.empty() && !open.back().insert(key).second && (!keys.single || keys.single(depth, key))) {
      throw Repeated{};
    }
    return keys.keep ? keys.keep(depth, key) : true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true);
  } catch (const Repeated&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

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
