// What the kiosk was doing when it stopped, kept in the data folder so that a restart (a
// crash, a power cut, the kiosk service) picks it up with nobody at the screen: the kiosk
// UI's resume point, an object the host keeps as given, and, only when the operator asked
// for it, the music server's sign-in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace vx {

// The largest resume point kept; a queue of a few thousand songs fits.
inline constexpr std::size_t kMaxResumePointBytes = 4 * 1024 * 1024;

class ResumeStore {
 public:
  // A store that is not `enabled` keeps no point: every start begins at the sign-in screen
  // (VELLUMOX_RESUME=0).
  explicit ResumeStore(std::filesystem::path data_dir, bool enabled = true);

  // The last point written, or null when there is none or it cannot be read.
  nlohmann::json read_point() const;
  // Writes point (an object) durably. A point whose "seq" is not above the last written
  // one's is an older save arriving late and is dropped.
  Result<void> write_point(const nlohmann::json& point);

  // The kept sign-in {"url","username","password"}, or null.
  nlohmann::json read_sign_in() const;
  // Kept in a file only its owner can read; never logged.
  Result<void> keep_sign_in(const std::string& url, const std::string& username, const std::string& password);
  void forget_sign_in();

 private:
  bool enabled_;
  std::filesystem::path point_path_;
  std::filesystem::path sign_in_path_;
  mutable std::mutex mu_;
  double last_seq_ = -1;
};

}  // namespace vx
