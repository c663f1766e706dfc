#include "local_server/star_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace vx {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t kMaxStarFileBytes = 64 * 1024 * 1024;
constexpr const char* kKeys[3] = {"song", "album", "artist"};

// Process-wide so that two stores saving to the same folder never share a temp name.
std::atomic<std::uint64_t> save_counter{0};

struct DuplicateKey {};

bool is_known_key(const std::string& k) {
  for (const char* known : kKeys) {
    if (k == known) return true;
  }
  return false;
}

bool read_ids(const json& arr, std::set<std::string>& out) {
  if (!arr.is_array()) return false;
  for (const auto& v : arr) {
    if (!v.is_string()) return false;
    out.insert(v.get<std::string>());
  }
  return true;
}

// Writes and renames; on failure returns the OS error and leaves any temp file behind.
int write_and_rename(const fs::path& tmp, const fs::path& target, std::string_view bytes) {
  UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (f.get() < 0) return errno;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(f.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename so a crash leaves the old file or the new one, never a
  // truncated one.
  if (::fsync(f.get()) != 0) return errno;
  if (::close(f.release()) != 0) return errno;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return errno;
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
  return 0;
}

}  // namespace

std::optional<StarSets> parse_star_file(std::string_view text) {
  bool seen[3] = {false, false, false};
  // The plain parser lets a repeated key silently win; a repeated set is treated as a
  // damaged file instead. Values of unknown members are dropped unseen.
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event != json::parse_event_t::key || depth != 1) return true;
    const auto& k = parsed.get_ref<const std::string&>();
    for (int i = 0; i < 3; ++i) {
      if (k == kKeys[i]) {
        if (seen[i]) throw DuplicateKey{};
        seen[i] = true;
      }
    }
    return is_known_key(k);
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true);
  } catch (const DuplicateKey&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }

  StarSets sets;
  std::set<std::string>* targets[3] = {&sets.song, &sets.album, &sets.artist};
  if (doc.is_object()) {
    for (int i = 0; i < 3; ++i) {
      auto it = doc.find(kKeys[i]);
      if (it != doc.end() && !read_ids(*it, *targets[i])) return std::nullopt;
    }
  } else if (doc.is_array()) {
    if (doc.size() > 3) return std::nullopt;
    for (std::size_t i = 0; i < doc.size(); ++i) {
      if (!read_ids(doc[i], *targets[i])) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return sets;
}

std::string serialize_star_file(const StarSets& sets) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["song"] = sets.song;
  j["album"] = sets.album;
  j["artist"] = sets.artist;
  // Replacing rather than throwing keeps a save from failing on an id that is not UTF-8.
  return j.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
}

fs::path star_temp_path(const fs::path& star_file, long pid, std::uint64_t n) {
  fs::path tmp = star_file;
  tmp.replace_extension("json." + std::to_string(pid) + "." + std::to_string(n) + ".tmp");
  return tmp;
}

void StarStore::load(const fs::path& path) {
  StarSets sets;
  auto text = read_file(path, kMaxStarFileBytes);
  if (text && is_valid_utf8(*text)) {
    if (auto parsed = parse_star_file(*text)) sets = std::move(*parsed);
  }
  {
    std::lock_guard lock(mu_);
    sets_ = std::move(sets);
  }
  std::lock_guard lock(path_mu_);
  path_ = path;
}

void StarStore::change(const QueryMap& query, bool star) {
  {
    std::lock_guard lock(mu_);
    const std::pair<const char*, std::set<std::string>*> targets[] = {
        {"id", &sets_.song}, {"albumId", &sets_.album}, {"artistId", &sets_.artist}};
    for (const auto& [key, set] : targets) {
      const std::string* value = query_value(query, key);
      if (!value) continue;
      if (star) {
        set->insert(*value);
      } else {
        set->erase(*value);
      }
    }
  }
  const auto target = path();
  if (!target) return;
  // Saving under the sets' lock serialises saves, so the last rename holds every change
  // made before it.
  std::lock_guard lock(mu_);
  save_locked(*target);
}

void StarStore::save_locked(const fs::path& path) const {
  std::error_code ec;
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = star_temp_path(path, static_cast<long>(::getpid()), save_counter.fetch_add(1));
  if (const int err = write_and_rename(tmp, path, serialize_star_file(sets_))) {
    log_line("star DB save failed (", path.string() + "): " + std::strerror(err));
  }
}

std::optional<fs::path> StarStore::path() const {
  std::lock_guard lock(path_mu_);
  return path_;
}

}  // namespace vx
