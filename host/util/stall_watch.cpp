#include "util/stall_watch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace vx {

using Clock = std::chrono::steady_clock;

struct StallWatch::Entry {
  std::chrono::milliseconds limit;
  std::function<void()> on_stall;
  // When the read under way began, in the clock's ticks; zero between reads.
  std::atomic<Clock::rep> reading_since{0};
  std::atomic<bool> fired{false};
};

namespace {

// The watcher checks this often, at most: a quarter of the shortest limit, within bounds.
constexpr std::chrono::milliseconds kFinestCheck{10};
constexpr std::chrono::milliseconds kCoarsestCheck{250};

struct Watcher {
  std::mutex mu;
  std::condition_variable changed;
  std::unordered_set<std::shared_ptr<StallWatch::Entry>> entries;
  std::size_t stuck = 0;
  bool running = false;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      if (entries.empty()) {
        changed.wait(lock);
        continue;
      }
      auto check = kCoarsestCheck;
      for (const auto& e : entries) check = std::min(check, std::max(kFinestCheck, e->limit / 4));
      changed.wait_for(lock, check);
      const auto now = Clock::now().time_since_epoch().count();
      for (const auto& e : entries) {
        const auto since = e->reading_since.load(std::memory_order_acquire);
        if (since == 0 || e->fired.load(std::memory_order_relaxed)) continue;
        if (Clock::duration(now - since) <= e->limit) continue;
        e->fired.store(true, std::memory_order_release);
        ++stuck;
        try {
          if (e->on_stall) e->on_stall();
        } catch (...) {
          // Giving up must not end the watcher.
        }
      }
    }
  }
};

Watcher& watcher() {
  // Never destroyed: its thread runs for the life of the process.
  static Watcher* w = new Watcher;
  return *w;
}

}  // namespace

StallWatch::Watch::~Watch() {
  Watcher& w = watcher();
  std::lock_guard lock(w.mu);
  w.entries.erase(entry_);
  // Its read has returned by now, so its thread is no longer stuck.
  if (entry_->fired.load(std::memory_order_acquire)) --w.stuck;
}

void StallWatch::Watch::begin_read() {
  entry_->reading_since.store(std::max<Clock::rep>(1, Clock::now().time_since_epoch().count()), std::memory_order_release);
}

void StallWatch::Watch::end_read() { entry_->reading_since.store(0, std::memory_order_release); }

bool StallWatch::Watch::stalled() const { return entry_->fired.load(std::memory_order_acquire); }

std::unique_ptr<StallWatch::Watch> StallWatch::watch(std::chrono::milliseconds limit, std::function<void()> on_stall) {
  auto entry = std::make_shared<Entry>();
  entry->limit = limit;
  entry->on_stall = std::move(on_stall);
  Watcher& w = watcher();
  bool first = false;
  {
    std::lock_guard lock(w.mu);
    if (!w.running) {
      std::thread([&w] { w.run(); }).detach();
      w.running = true;
    }
    first = w.entries.empty();
    w.entries.insert(entry);
  }
  if (first) w.changed.notify_one();
  return std::make_unique<Watch>(std::move(entry));
}

std::size_t StallWatch::stuck() {
  Watcher& w = watcher();
  std::lock_guard lock(w.mu);
  return w.stuck;
}

}  // namespace vx
