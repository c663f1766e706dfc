// Byte strings kept in memory by key (covers and pictures), bounded by an entry count and a
// byte budget, evicted oldest stored first: reading an entry does not refresh it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

class ByteCache {
 public:
  struct Entry {
    std::string content_type;
    // Shared, so a hit is copied or sent after the lock is released.
    std::shared_ptr<const std::string> bytes;
  };

  ByteCache(std::uint64_t byte_budget, std::size_t entry_limit) : byte_budget_(byte_budget), entry_limit_(entry_limit) {}

  std::optional<Entry> get(std::string_view key) const;
  // Replaces an entry of the same key, which moves to the back; then evicts from the front
  // while over the entry limit or the byte budget (an entry over the whole budget empties
  // the cache, itself included).
  void put(const std::string& key, std::string content_type, std::shared_ptr<const std::string> bytes);
  void put(const std::string& key, std::string content_type, std::string bytes) {
    put(key, std::move(content_type), std::make_shared<const std::string>(std::move(bytes)));
  }
  // Returns how many entries were dropped.
  std::size_t clear();

  std::vector<std::string> keys() const;  // oldest first
  std::uint64_t total_bytes() const;

 private:
  const std::uint64_t byte_budget_;
  const std::size_t entry_limit_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::deque<std::string> order_;
  std::uint64_t total_ = 0;  // saturating
};

}  // namespace vx
