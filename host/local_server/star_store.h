// Starred songs, albums and artists: three sets of ids kept in memory and mirrored to
// one small JSON file, rewritten whole on every change.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/retrier.h"
#include "util/url.h"

namespace vx {

struct StarSets {
  std::set<std::string> song, album, artist;

  bool operator==(const StarSets&) const = default;
};

// Either {"song": [...], "album": [...], "artist": [...]} (absent members empty, other
// members ignored, none of the three twice) or an array of up to three id arrays in
// that order; nothing but white space after it. nullopt when the text is unusable.
std::optional<StarSets> parse_star_file(std::string_view text);

// The file's bytes: two-space indented JSON, keys song, album, artist, no final newline.
std::string serialize_star_file(const StarSets& sets);

class StarStore {
 public:
  // An unreadable or malformed file leaves the store empty; the path is kept either way
  // so that the next change replaces the file.
  void load(const std::filesystem::path& path);

  // Stars (or unstars) the values of "id", "albumId" and "artistId" present in the query,
  // then rewrites the file when a path is set. A failed save is logged once per reason;
  // the change stays in memory and is saved again every few seconds until the disk takes it.
  void change(const QueryMap& query, bool star);

  // Moves stars from old ids to the ids that replaced them (old -> new text pairs), saving
  // only when one moved. Whatever holds no old id is left as it is.
  using Renames = std::vector<std::pair<std::string, std::string>>;
  void rename(const Renames& albums, const Renames& artists);

  void set_retry_interval(std::chrono::milliseconds every) { retrier_.set_interval(every); }

  // Readers hold the lock while building their answers.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mu_);
    return f(sets_);
  }

  std::optional<std::filesystem::path> path() const;

 private:
  // Whether the file now holds the sets.
  bool save_locked(const std::filesystem::path& path);

  mutable std::mutex mu_;
  StarSets sets_;
  std::string unsaved_;  // why the file is behind the sets; empty when it is not
  mutable std::mutex path_mu_;
  std::optional<std::filesystem::path> path_;
  // Last, so its thread stops before anything it uses goes.
  Retrier retrier_{[this] {
    const auto target = path();
    std::lock_guard lock(mu_);
    return unsaved_.empty() || !target || save_locked(*target);
  }};
};

}  // namespace vx
