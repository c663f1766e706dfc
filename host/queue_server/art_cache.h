// Cover art for phones and the kiosk: covers of the music server (kept in memory and on
// disk) and of the local library (memory only), fetched on a miss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queue_server/queue_server.h"
#include "util/byte_cache.h"
#include "util/image_type.h"
#include "util/result.h"

namespace vx {

// Covers larger than this are never cached; music-server covers larger than this are
// refused.
inline constexpr std::size_t kCoverByteCap = 4194304;

// The recognised type, else the declared one unchanged.
std::string sniff_image_type(std::string_view bytes, std::string_view declared);
// Recognised bytes, or a declared type that is "image/..." (trimmed, any case).
bool is_cover_response(std::string_view bytes, std::string_view declared);

// Covers in memory: 64 MiB, 128 covers at most.
class MemArtCache : public ByteCache {
 public:
  static constexpr std::uint64_t kDefaultByteBudget = 67108864;
  static constexpr std::size_t kDefaultEntryLimit = 128;
  explicit MemArtCache(std::uint64_t byte_budget = kDefaultByteBudget, std::size_t entry_limit = kDefaultEntryLimit)
      : ByteCache(byte_budget, entry_limit) {}
};

// One file per key ("<md5 of key>.img") in an optional folder, bounded by a byte budget
// enforced after every write by deleting the least recently modified files. Disk
// problems are logged, never reported to the caller.
class DiskArtCache {
 public:
  static constexpr std::uint64_t kDefaultByteBudget = 268435456;

  explicit DiskArtCache(std::optional<std::filesystem::path> directory = std::nullopt,
                        std::uint64_t byte_budget = kDefaultByteBudget)
      : directory_(std::move(directory)), byte_budget_(byte_budget) {}

  void set_directory(std::optional<std::filesystem::path> directory);
  std::optional<std::filesystem::path> directory() const;
  void set_byte_budget(std::uint64_t bytes);
  std::uint64_t byte_budget() const;

  // Nothing without a folder.
  std::optional<std::filesystem::path> disk_art_path(std::string_view key) const;
  // Writes through a temporary file renamed into place, then evicts.
  void write_disk_art(std::string_view key, std::string_view bytes) const;
  // Deletes the oldest ".img" files until their total is within the budget.
  void evict_disk_art(const std::filesystem::path& directory) const;
  // Deletes the ".img" and ".tmp" files; returns how many went.
  std::size_t clear_files() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> directory_;
  std::uint64_t byte_budget_;
};

std::string nd_art_key(std::string_view base_url, std::string_view cover_id, std::uint32_t size);
std::string local_art_key(std::string_view cover_id);

struct ArtAnswer {
  std::string content_type;
  std::string bytes;
  // Music-server covers may be kept by browsers for an hour; local ones not at all.
  bool long_cache = false;
  std::string_view cache_control() const { return long_cache ? "public, max-age=3600" : "no-store"; }
};

// A cover of the music server at a size (the caller keeps it within 50..2048). `server`
// is a copy of the registration taken just before the call. Fails with a text for the
// client.
Result<ArtAnswer> proxy_nd_art(const std::optional<NavConfig>& server, std::string_view cover_id,
                               std::uint32_t size, MemArtCache& memory, const DiskArtCache& disk);

// A cover of the local library server listening on 127.0.0.1:local_port (none: the
// library is not enabled).
Result<ArtAnswer> proxy_local_art(std::optional<std::uint16_t> local_port, MemArtCache& memory,
                                  std::string_view cover_id);

struct ArtClearCounts {
  std::size_t memory = 0;  // entries dropped
  std::size_t disk = 0;    // files deleted
};
ArtClearCounts clear_art_cache(MemArtCache& memory, const DiskArtCache& disk);

}  // namespace vx
