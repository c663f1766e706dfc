/*
 * Answers a cover request from the nearest place that has it: memory, then the disk folder, then
 * an HTTP request to the source. Music-server covers go through all three; local-library covers
 * skip the disk. Fetched bytes must pass the image check before they are stored or returned. A
 * cover found on disk or fetched is put into memory on the way back, so the next request stops
 * there. The disk cache locks just its two settings, the folder and the budget; the file work runs
 * outside the lock on a copied path.
 */
#include "queue_server/art_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "queue_server/subsonic_auth.h"
#include "util/hash.h"
#include "util/http_client.h"
#include "util/log.h"
#include "util/url.h"

namespace vx {

namespace fs = std::filesystem;

// ---- image recognition ----

std::string sniff_image_type(std::string_view bytes, std::string_view declared) {
  return std::string(image_magic_type(bytes).value_or(declared));
}

bool is_cover_response(std::string_view bytes, std::string_view declared) {
  // Recognised bytes are enough on their own, so a real image sent as "application/octet-stream"
  // still passes.
  if (image_magic_type(bytes)) return true;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!declared.empty() && space(declared.front())) declared.remove_prefix(1);
  constexpr std::string_view kImage = "image/";
  // Keeps declared[i] in range below. A bare "image/" passes, since nothing after the slash is
  // looked at.
  if (declared.size() < kImage.size()) return false;
  for (std::size_t i = 0; i < kImage.size(); ++i) {
    const char c = declared[i];
    // Lowers ASCII letters by hand, so the locale plays no part: "IMAGE/Png" matches.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kImage[i]) return false;
  }
  return true;
}

// ---- disk ----

namespace {

std::uint64_t add_saturating(std::uint64_t total, std::uint64_t n) {
  // Compares by subtraction because total + n could wrap; a wrapped total would look small and
  // stop eviction too early.
  return total > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                               : total + n;
}
// Stops at 0, since an unsigned wrap would give a huge total and evict_disk_art would go on to
// delete every file it listed.
std::uint64_t sub_floor(std::uint64_t total, std::uint64_t n) { return n > total ? 0 : total - n; }


// Exactly the last extension: "x.img.bak" is not a cache file.
bool has_extension(const fs::path& p, std::string_view ext) { return p.extension() == ext; }

}  // namespace

void DiskArtCache::set_directory(std::optional<fs::path> directory) {
  // Runs before the lock is taken, so slow directory work does not hold up threads that ask for
  // the folder or budget.
  if (directory) remove_stale_temps_in(*directory);
  std::lock_guard lock(mu_);
  directory_ = std::move(directory);
}

std::optional<fs::path> DiskArtCache::directory() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so a caller keeps working on one folder while
  // set_directory changes it.
  return directory_;
}

void DiskArtCache::set_byte_budget(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  // Deletes nothing by itself: a lower budget takes effect at the next eviction, normally after
  // the next write.
  byte_budget_ = bytes;
}

std::uint64_t DiskArtCache::byte_budget() const {
  std::lock_guard lock(mu_);
  return byte_budget_;
}

std::optional<fs::path> DiskArtCache::disk_art_path(std::string_view key) const {
  auto dir = directory();
  if (!dir) return std::nullopt;
  // Hashing gives a file name of fixed length without separators, so slashes in a cover id cannot
  // lead out of the folder.
  return *dir / (md5_hex(key) + ".img");
}

void DiskArtCache::write_disk_art(std::string_view key, std::string_view bytes) const {
  // Read once, so the write and the eviction after it use the same folder.
  const auto dir = directory();
  if (!dir) return;
  // A failed write added nothing, so eviction is skipped; the caller still has the bytes to answer
  // with.
  if (auto written = write_durably(*dir / (md5_hex(key) + ".img"), bytes); !written) {
    log_line("art cache write failed: ", written.error());
    return;
  }
  evict_disk_art(*dir);
}

void DiskArtCache::evict_disk_art(const fs::path& directory) const {
  const std::uint64_t budget = byte_budget();
  struct File {
    fs::path path;
    fs::file_time_type mtime;
    std::uint64_t size;
  };
  std::vector<File> files;
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code fec;
    // symlink_status does not follow links, so a link named "x.img" is neither counted nor
    // deleted.
    if (it->symlink_status(fec).type() != fs::file_type::regular || !has_extension(it->path(), ".img")) continue;
    const auto mtime = it->last_write_time(fec);
    // A file that vanished since it was listed is skipped; the separate error code keeps that from
    // ending the scan.
    if (fec) continue;
    const auto size = it->file_size(fec);
    if (fec) continue;
    files.push_back({it->path(), mtime, size});
    total = add_saturating(total, size);
  }
  // A failed increment makes the iterator equal to the end, so the loop can finish without
  // reaching its own check. Testing ec again means a partial listing deletes nothing.
  if (ec || total <= budget) return;
  // Oldest write first; reading a cover does not renew its place. With a budget of 100 and files
  // of 50, 40 and 30 from old to new, the total is 120; deleting the first leaves 70 and the loop
  // stops.
  std::stable_sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.mtime < b.mtime; });
  for (const File& f : files) {
    if (total <= budget) break;
    std::error_code rec;
    // The total drops only when a file really went; otherwise the next oldest is tried.
    if (fs::remove(f.path, rec)) total = sub_floor(total, f.size);
  }
}

std::size_t DiskArtCache::clear_files() const {
  const auto dir = directory();
  if (!dir) return 0;
  // Paths are collected first and deleted afterwards, because it is unspecified whether a
  // directory iterator notices entries removed during the walk.
  std::vector<fs::path> doomed;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code sec;
    // Directories are left out because fs::remove would delete an empty one.
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    // Covers, and the temporary files of covers being written ("….img.tmp.<pid>.<n>", or
    // "….tmp" from before).
    if (has_extension(p, ".img") || has_extension(p, ".tmp") ||
        p.filename().string().find(".img.tmp.") != std::string::npos) {
      doomed.push_back(p);
    }
  }
  std::size_t deleted = 0;
  for (const auto& p : doomed) {
    std::error_code rec;
    if (fs::remove(p, rec)) ++deleted;
  }
  return deleted;
}

// ---- keys ----

std::string nd_art_key(std::string_view base_url, std::string_view cover_id, std::uint32_t size) {
  // The size is part of the key, so each size of a cover is cached separately, and covers of
  // different base URLs do not mix.
  return "N:" + md5_hex(base_url) + ":" + std::string(cover_id) + ":" + std::to_string(size);
}

// The "L:" prefix keeps local covers apart from "N:" covers with the same id in the shared memory
// cache.
std::string local_art_key(std::string_view cover_id) { return "L:v2:" + std::string(cover_id); }

// ---- proxies ----

namespace {

constexpr std::chrono::milliseconds kUpstreamLimit{5'000};

http::GetOptions upstream_options(std::optional<std::size_t> cap) {
  http::GetOptions o;
  o.timeout = kUpstreamLimit;
  o.connect_timeout = kUpstreamLimit;
  o.fail_on_error_status = true;
  o.max_body = cap;
  return o;
}

std::string subsonic_cover_url(const NavConfig& nav, std::string_view cover_id, std::uint32_t size) {
  // The id is encoded so that an "&" or "=" in it stays inside the id parameter.
  return nav.base_url + "/rest/getCoverArt?" + subsonic_auth_query(nav) + "&id=" + percent_encode(cover_id) +
         "&size=" + std::to_string(size);
}

// At most cap + 1 bytes of a cache file; nothing when it cannot be opened, or when it
// cannot be read (then it is deleted, so the fresh copy can take its place).
std::optional<std::string> read_cache_file(const fs::path& path, std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  while (out.size() <= cap) {
    // Reads up to one byte past the cap so the caller can tell a full-size cover from a larger
    // one: 4194304 bytes is accepted, 4194305 means too big. The loop condition keeps the
    // requested length above zero.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<ArtAnswer> from_disk(const DiskArtCache& disk, const std::string& key, MemArtCache& memory) {
  const auto path = disk.disk_art_path(key);
  if (!path) return std::nullopt;
  auto bytes = read_cache_file(*path, kCoverByteCap);
  if (!bytes || bytes->empty()) return std::nullopt;
  // The declared type is not stored with the file, so the type must be recognisable from the
  // bytes. A file that fails is deleted and counts as a miss, which leads to a new fetch.
  if (bytes->size() > kCoverByteCap || !image_magic_type(*bytes)) {
    std::error_code ec;
    fs::remove(*path, ec);
    return std::nullopt;
  }
  std::string type = sniff_image_type(*bytes, "image/jpeg");
  // Must come before the moves in the next statement, which empty type and bytes.
  memory.put(key, type, *bytes);
  return ArtAnswer{std::move(type), std::move(*bytes), true};
}

}  // namespace

Result<ArtAnswer> proxy_nd_art(const std::optional<NavConfig>& server, std::string_view cover_id,
                               std::uint32_t size, MemArtCache& memory, const DiskArtCache& disk) {
  if (!server) return make_error("navidrome not registered");
  const std::string key = nd_art_key(server->base_url, cover_id, size);
  if (auto hit = memory.get(key)) return ArtAnswer{std::move(hit->content_type), *hit->bytes, true};
  if (auto on_disk = from_disk(disk, key, memory)) return std::move(*on_disk);

  auto reply = http::get(subsonic_cover_url(*server, cover_id, size), upstream_options(kCoverByteCap));
  if (!reply) return make_error(reply.error());
  if (reply->over_cap) {
    return make_error("navidrome cover exceeds the " + std::to_string(kCoverByteCap) + "-byte cap");
  }
  std::string& bytes = reply->body;
  if (bytes.empty()) return make_error("empty cover");
  const std::string declared = reply->content_type.value_or("image/jpeg");
  std::string type = sniff_image_type(bytes, declared);
  // A Subsonic server can report an error as an XML or JSON document with a success status, so the
  // status alone does not prove that this is a cover.
  if (!is_cover_response(bytes, declared)) {
    return make_error("navidrome returned no image (" + type + ", " + std::to_string(bytes.size()) + " bytes)");
  }
  disk.write_disk_art(key, bytes);
  memory.put(key, type, bytes);
  return ArtAnswer{std::move(type), std::move(bytes), true};
}

Result<ArtAnswer> proxy_local_art(std::optional<std::uint16_t> local_port, MemArtCache& memory,
                                  std::string_view cover_id) {
  const std::string key = local_art_key(cover_id);
  // Memory is asked before the port is checked, so a cached cover is still served while the
  // library is off.
  if (auto hit = memory.get(key)) return ArtAnswer{std::move(hit->content_type), *hit->bytes, false};
  if (!local_port) return make_error("local library not enabled");

  auto reply = http::get("http://127.0.0.1:" + std::to_string(*local_port) + "/art?id=" + percent_encode(cover_id),
                         upstream_options(std::nullopt));
  if (!reply) return make_error(reply.error());
  std::string& bytes = reply->body;
  const std::string declared = reply->content_type.value_or("image/jpeg");
  std::string type = sniff_image_type(bytes, declared);
  if (!is_cover_response(bytes, declared)) {
    return make_error("local art source returned no image (" + type + ")");
  }
  // Unlike a music-server cover, a larger local one is still returned; it is just not cached.
  if (bytes.size() <= kCoverByteCap) memory.put(key, type, bytes);
  return ArtAnswer{std::move(type), std::move(bytes), false};
}

// The counts need not match: a music-server cover can be in both places, a local one only in
// memory.
ArtClearCounts clear_art_cache(MemArtCache& memory, const DiskArtCache& disk) {
  ArtClearCounts counts;
  counts.memory = memory.clear();
  counts.disk = disk.clear_files();
  return counts;
}

}  // namespace vx
