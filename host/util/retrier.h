// Keeps trying something that failed (a write the disk refused) on its own thread until it
// succeeds, so nothing waits for a user to act before it is saved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vx {

class Retrier {
 public:
  // attempt returns true when there is nothing left to do. It is called on the retrier's
  // thread only, never under the retrier's own lock.
  explicit Retrier(std::function<bool()> attempt, std::chrono::milliseconds every = std::chrono::seconds(5));
  ~Retrier();
  Retrier(const Retrier&) = delete;
  Retrier& operator=(const Retrier&) = delete;

  // Something failed: try again every interval until attempt succeeds.
  void failed();
  void set_interval(std::chrono::milliseconds every);

 private:
  void loop();

  std::function<bool()> attempt_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::chrono::milliseconds every_;
  bool due_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vx
