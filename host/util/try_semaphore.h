// A permit pool that never waits: requests beyond the pool are refused, not queued.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace vx {

// A permit shares ownership of its pool, so the pool outlives the handles callers hold for as long
// as a permit is out.
class TrySemaphore;

// Holds one permit; gives it back when destroyed.
class TryPermit {
 public:
  // Moving empties the source's sem_, so its destructor gives nothing back and the permit is
  // counted once.
  TryPermit(TryPermit&& other) noexcept = default;
  TryPermit& operator=(TryPermit&& other) noexcept;
  TryPermit(const TryPermit&) = delete;
  TryPermit& operator=(const TryPermit&) = delete;
  ~TryPermit();

 private:
  friend class TrySemaphore;
  explicit TryPermit(std::shared_ptr<TrySemaphore> sem) : sem_(std::move(sem)) {}
  void release();
  std::shared_ptr<TrySemaphore> sem_;
};

class TrySemaphore : public std::enable_shared_from_this<TrySemaphore> {
 public:
  static std::shared_ptr<TrySemaphore> create(std::size_t permits) {
    // The constructor is private, which rules out make_shared; going through create also
    // guarantees the shared owner that shared_from_this in try_acquire needs.
    return std::shared_ptr<TrySemaphore>(new TrySemaphore(permits));
  }

  std::optional<TryPermit> try_acquire() {
    std::lock_guard lock(mu_);
    if (available_ == 0) return std::nullopt;
    --available_;
    return TryPermit(shared_from_this());
  }

  std::size_t available() const {
    std::lock_guard lock(mu_);
    // The count may be outdated as soon as the lock is released, so use try_acquire to decide.
    return available_;
  }

 private:
  friend class TryPermit;
  explicit TrySemaphore(std::size_t permits) : available_(permits) {}
  void give_back() {
    std::lock_guard lock(mu_);
    ++available_;
  }

  mutable std::mutex mu_;
  std::size_t available_;
};

inline void TryPermit::release() {
  if (sem_) {
    sem_->give_back();
    sem_.reset();
  }
}

inline TryPermit& TryPermit::operator=(TryPermit&& other) noexcept {
  if (this != &other) {
    // The permit already held goes back first, or overwriting sem_ would lose it from the pool for
    // good.
    release();
    sem_ = std::move(other.sem_);
  }
  return *this;
}

inline TryPermit::~TryPermit() { release(); }

}  // namespace vx
