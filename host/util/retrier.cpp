/*
 * Runs attempt_ on a thread started by the first failed() call, waiting every_ before each try;
 * mu_ guards the flags and the interval, but is released while attempt_ runs.
 */
#include "util/retrier.h"

namespace vx {

Retrier::Retrier(std::function<bool()> attempt, std::chrono::milliseconds every)
    : attempt_(std::move(attempt)), every_(every) {}

Retrier::~Retrier() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Retrier::failed() {
  std::lock_guard lock(mu_);
  due_ = true;
  // Started on the first failure only: most runs never need it.
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  wake_.notify_all();
}

void Retrier::set_interval(std::chrono::milliseconds every) {
  std::lock_guard lock(mu_);
  every_ = every;
}

void Retrier::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait(lock, [this] { return stopping_ || due_; });
    if (stopping_) break;
    if (wake_.wait_for(lock, every_, [this] { return stopping_; })) break;
    // Cleared before the attempt, so a failed() call arriving while it runs sets the flag again
    // and is not lost when the attempt returns true.
    due_ = false;
    lock.unlock();
    const bool done = attempt_();
    lock.lock();
    if (!done) due_ = true;
  }
}

}  // namespace vx
