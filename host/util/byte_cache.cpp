/*
 * Keeps shared byte strings under keys, with a map for lookup, a queue of keys for eviction order
 * and a running byte total, all guarded by one mutex. A store replaces, appends, then evicts from
 * the front until both limits hold. Key and entry are added and removed together, so the map and
 * the queue name the same keys.
 */
#include "util/byte_cache.h"

#include <algorithm>
#include <limits>

namespace vx {

namespace {

std::uint64_t add_saturating(std::uint64_t total, std::uint64_t n) {
  return total > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                               : total + n;
}
std::uint64_t sub_floor(std::uint64_t total, std::uint64_t n) { return n > total ? 0 : total - n; }

}  // namespace

std::optional<ByteCache::Entry> ByteCache::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ByteCache::put(const std::string& key, std::string content_type, std::shared_ptr<const std::string> shared) {
  if (!shared) return;
  const std::uint64_t size = shared->size();
  std::vector<std::shared_ptr<const std::string>> dropped;  // freed after unlocking
  std::lock_guard lock(mu_);
  if (const auto it = entries_.find(key); it != entries_.end()) {
    total_ = sub_floor(total_, it->second.bytes->size());
    dropped.push_back(std::move(it->second.bytes));
    entries_.erase(it);
    // The old place must go too: a second copy of the key in the queue would later evict the new
    // entry too early.
    order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
  }
  total_ = add_saturating(total_, size);
  entries_.emplace(key, Entry{std::move(content_type), std::move(shared)});
  order_.push_back(key);
  // With a budget of 100 and entries of 60 and 30 bytes, storing 20 makes 110, so the 60 goes and
  // 50 remain.
  while ((entries_.size() > entry_limit_ || total_ > byte_budget_) && !order_.empty()) {
    const auto it = entries_.find(order_.front());
    if (it != entries_.end()) {
      total_ = sub_floor(total_, it->second.bytes->size());
      dropped.push_back(std::move(it->second.bytes));
      entries_.erase(it);
    }
    order_.pop_front();
  }
}

std::size_t ByteCache::clear() {
  // Declared before the lock and so destroyed after it: the strings are freed once other threads
  // can enter.
  decltype(entries_) old;
  std::lock_guard lock(mu_);
  const std::size_t n = entries_.size();
  old.swap(entries_);
  order_.clear();
  total_ = 0;
  return n;
}

std::vector<std::string> ByteCache::keys() const {
  std::lock_guard lock(mu_);
  return {order_.begin(), order_.end()};
}

std::uint64_t ByteCache::total_bytes() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace vx
