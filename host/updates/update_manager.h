// The update notice: asks the vendor's feed for the latest version at most once a day (or
// when asked), remembers the answer in "updates.json", and never updates anything itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_fetch.h"
#include "util/result.h"

namespace vx {

// Reserved placeholder hosts (.invalid never resolves) until the vendor site exists: a check
// then fails the way a kiosk without internet access does.
inline constexpr char kDefaultUpdateUrl[] = "https://vellumox.invalid/updates/latest.json";
inline constexpr char kDownloadUrl[] = "https://vellumox.invalid/download.html";

// "3.0.135" → {3, 0, 135}; nothing for anything else (letters, empty pieces, overflow).
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// True when a is a later version than b (missing places count as 0); false when either
// does not parse.
bool is_newer(std::string_view a, std::string_view b);

struct UpdateState {
  std::int64_t last_checked = 0;
  std::optional<std::string> seen_version;
  std::optional<std::string> latest_version;
  std::optional<std::vector<std::string>> changelog;

  bool operator==(const UpdateState&) const = default;
};

// The file's text (two-space indented, keys in their fixed order) and back; a missing
// "last_checked", a repeated key or anything unreadable gives the default state.
std::string serialize_update_state(const UpdateState& state);
UpdateState parse_update_state(std::string_view text);

class UpdateManager {
 public:
  UpdateManager(std::filesystem::path state_path, std::string update_url = kDefaultUpdateUrl,
                std::string current_version = "3.0.135");

  // The three commands; each holds the manager's lock, network request included.
  nlohmann::ordered_json get_update_status();
  nlohmann::ordered_json check_updates_now();
  void dismiss_update(std::string_view latest_version);

  // Tests set the clock (seconds since the Unix epoch).
  void set_clock(std::int64_t (*now)()) { now_ = now; }

 private:
  UpdateState load() const;
  void save(const UpdateState& state) const;
  bool refresh(UpdateState& state);
  nlohmann::ordered_json status(const UpdateState& state, bool check_error) const;

  std::mutex mu_;
  const std::filesystem::path state_path_;
  const std::string update_url_;
  const std::string current_version_;
  std::int64_t (*now_)();
};

}  // namespace vx
