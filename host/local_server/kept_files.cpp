/*
 * Hands out recently opened files from a map and drops each entry at a deadline set when it was
 * stored, which reads do not push back. On a miss, get opens the file without the lock, stores a
 * copy under it and wakes a closer thread that sleeps until the earliest deadline. One mutex
 * guards the map, the stop flag and the start of the thread; expired and evicted entries are moved
 * out first, so they are destroyed after it is released.
 */
#include "local_server/kept_files.h"

#include <algorithm>

namespace vx {

KeptFiles::KeptFiles(std::chrono::milliseconds keep, std::size_t max_kept)
    : keep_(keep), max_kept_(std::max<std::size_t>(1, max_kept)) {}

KeptFiles::~KeptFiles() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // The flag was set under the mutex, so the closer cannot check it and then miss this wake-up
  // before it sleeps.
  changed_.notify_all();
  if (closer_.joinable()) closer_.join();
}

Result<OpenedFile> KeptFiles::get(Id id, const std::function<Result<OpenedFile>()>& open) {
  {
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(id); it != kept_.end() && Clock::now() < it->second.until) return it->second.file;
  }
  auto opened = open();
  if (!opened || keep_.count() <= 0) return opened;
  std::vector<Kept> released;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    if (stopping_) return opened;
    const auto now = Clock::now();
    if (kept_.size() >= max_kept_) {
      take_expired_locked(now, released);
      // If dropping expired entries freed no room, the one with the earliest deadline makes way.
      if (kept_.size() >= max_kept_) {
        auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                       [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
        released.push_back(std::move(oldest->second));
        kept_.erase(oldest);
      }
    }
    kept_.insert_or_assign(id, Kept{*opened, now + keep_});
    if (!closer_.joinable()) {
      try {
        closer_ = std::thread([this] { run_closer(); });
      } catch (...) {
        // Without the closer nothing may be kept.
        for (auto& [kept_id, k] : kept_) released.push_back(std::move(k));
        kept_.clear();
        return opened;
      }
    }
  }
  changed_.notify_one();
  return opened;
}

void KeptFiles::take_expired_locked(Clock::time_point now, std::vector<Kept>& out) {
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->second.until <= now) {
      out.push_back(std::move(it->second));
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
}

void KeptFiles::clear() {
  // Declared before the lock, so it is destroyed after the unlock.
  std::unordered_map<Id, Kept> released;
  std::lock_guard lock(mu_);
  released.swap(kept_);
}

std::size_t KeptFiles::size() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

void KeptFiles::run_closer() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (kept_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto next = Clock::time_point::max();
    for (const auto& [id, k] : kept_) next = std::min(next, k.until);
    // Every wake-up returns to the top, where the deadline is worked out again from the current
    // map.
    if (Clock::now() < next) {
      changed_.wait_until(lock, next);
      continue;
    }
    std::vector<Kept> released;
    take_expired_locked(Clock::now(), released);
    lock.unlock();
    released.clear();  // the close calls, outside the lock
    lock.lock();
  }
}

}  // namespace vx
