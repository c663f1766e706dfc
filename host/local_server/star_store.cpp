/*
 * Keeps the starred ids in memory and writes the whole file again after a change. Loading fills
 * the sets and then sets the path; changes and renames edit the sets under one lock and save while
 * holding that lock. The path has its own lock and is copied out before the sets' lock is taken,
 * so the two are not nested here. A failed save leaves the sets as they are and wakes the retrier.
 */
#include "local_server/star_store.h"


#include <system_error>

#include <nlohmann/json.hpp>

#include "util/files.h"
#include "util/json_read.h"
#include "util/log.h"
#include "util/text.h"

namespace vx {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t kMaxStarFileBytes = 64 * 1024 * 1024;
constexpr const char* kKeys[3] = {"song", "album", "artist"};


bool is_known_key(const std::string& k) {
  for (const char* known : kKeys) {
    if (k == known) return true;
  }
  return false;
}

// A false return can leave `out` partly filled, so callers must drop the whole result. Repeated
// ids collapse in the set.
bool read_ids(const json& arr, std::set<std::string>& out) {
  if (!arr.is_array()) return false;
  for (const auto& v : arr) {
    if (!v.is_string()) return false;
    out.insert(v.get<std::string>());
  }
  return true;
}

}  // namespace

std::optional<StarSets> parse_star_file(std::string_view text) {
  // A repeated set is a damaged file; values of unknown members are dropped unseen.
  const auto known = [](int depth, const std::string& key) { return depth == 1 && is_known_key(key); };
  const auto parsed = parse_strict_json(text, {known, [&](int depth, const std::string& key) { return depth != 1 || known(depth, key); }});
  if (!parsed) return std::nullopt;
  const json& doc = *parsed;
  StarSets sets;
  std::set<std::string>* targets[3] = {&sets.song, &sets.album, &sets.artist};
  if (doc.is_object()) {
    for (int i = 0; i < 3; ++i) {
      auto it = doc.find(kKeys[i]);
      if (it != doc.end() && !read_ids(*it, *targets[i])) return std::nullopt;
    }
  } else if (doc.is_array()) {
    if (doc.size() > 3) return std::nullopt;
    // A short array fills from the front: [["7"],["9"]] stars song 7 and album 9 and leaves the
    // artists empty.
    for (std::size_t i = 0; i < doc.size(); ++i) {
      if (!read_ids(doc[i], *targets[i])) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return sets;
}

std::string serialize_star_file(const StarSets& sets) {
  // The ordered variant keeps insertion order, where plain json would sort the keys and put album
  // first. The ids come sorted from std::set, so equal sets give equal bytes.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["song"] = sets.song;
  j["album"] = sets.album;
  j["artist"] = sets.artist;
  // Replacing rather than throwing keeps a save from failing on an id that is not UTF-8.
  return j.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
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
  // The path is set only after this cleanup. Before a first load sets it, change() finds no path
  // and starts no save whose temporary file could be removed here.
  remove_stale_temps(path);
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
  if (!save_locked(*target)) retrier_.failed();
}

void StarStore::rename(const Renames& albums, const Renames& artists) {
  const auto target = path();
  std::lock_guard lock(mu_);
  bool moved = false;
  auto follow = [&](std::set<std::string>& set, const Renames& renames) {
    for (const auto& [from, to] : renames) {
      // When the new id is starred already the two merge: {a, b} with a -> b becomes {b}, and
      // still counts as moved.
      if (set.erase(from)) {
        set.insert(to);
        moved = true;
      }
    }
  };
  follow(sets_.album, albums);
  follow(sets_.artist, artists);
  if (moved) log_line("stars moved to the ids of albums and artists regrouped by the scan", "");
  if (moved && target && !save_locked(*target)) retrier_.failed();
}

bool StarStore::save_locked(const fs::path& path) {
  auto saved = write_durably(path, serialize_star_file(sets_));
  if (saved) {
    if (!unsaved_.empty()) log_line("star DB saved again: ", path.string());
    unsaved_.clear();
    return true;
  }
  const std::string reason = disk_problem(saved.code());
  if (reason != unsaved_) log_line("star DB save failed, stars kept in memory until it works: ", saved.error());
  // Besides muting repeated log lines, this text is the retrier's signal: its callback saves again
  // as long as `unsaved_` is not empty.
  unsaved_ = reason;
  return false;
}

std::optional<fs::path> StarStore::path() const {
  std::lock_guard lock(path_mu_);
  return path_;
}

}  // namespace vx
