// Songs' files kept open a moment: a player reads one song in many ranges, and every open
// is a path walk, a stat and a close. Nothing stays open longer than the keep time, used or
// not, so a file replaced on disk is served anew within it and a drive can be unmounted
// once the music stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "local_server/library.h"
#include "local_server/media_response.h"
#include "util/result.h"

namespace vx {

class KeptFiles {
 public:
  using Clock = std::chrono::steady_clock;

  KeptFiles(std::chrono::milliseconds keep, std::size_t max_kept);
  ~KeptFiles();
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;

  // The file kept for `id`, else what `open` gives, kept when it opened. `open` runs
  // without the lock held.
  Result<OpenedFile> get(Id id, const std::function<Result<OpenedFile>()>& open);
  // Closes every kept file (a rescan: paths may now mean other files).
  void clear();
  std::size_t size() const;

 private:
  struct Kept {
    OpenedFile file;
    Clock::time_point until;
  };
  // Moves expired files out, for the caller to close once the lock is released.
  void take_expired_locked(Clock::time_point now, std::vector<Kept>& out);
  void run_closer();

  const std::chrono::milliseconds keep_;
  const std::size_t max_kept_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<Id, Kept> kept_;
  bool stopping_ = false;
  std::thread closer_;  // started with the first kept file
};

}  // namespace vx
