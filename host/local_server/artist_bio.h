// Short artist biographies for the local library, looked up on Wikipedia (directly, or
// through MusicBrainz and Wikidata when the name alone is ambiguous) and kept in memory.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "local_server/library.h"

namespace vx {

// Where the three public services live; operators and tests may point them elsewhere.
struct BioServices {
  std::string wikipedia = "https://en.wikipedia.org";
  std::string musicbrainz = "https://musicbrainz.org";
  std::string wikidata = "https://www.wikidata.org";
};

// MusicBrainz asks every client to name itself with a way to reach its maker.
inline constexpr char kBioUserAgent[] = "Vellumox/3.0 (local-artist-bio; contact support@vellumox.invalid)";

struct ArtistBio {
  std::string biography;
  std::string image;
};

struct SummaryResult {
  std::string extract;
  std::string image;
  bool disambiguation = false;
};

// "  Daft   Punk " → "Daft_Punk" (runs of Unicode white space become one "_").
std::string underscored(std::string_view text);

class ArtistBios {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFreshFound{86400};
  static constexpr std::chrono::seconds kFreshMiss{3600};

  explicit ArtistBios(BioServices services = {});

  // The cached biography of a library artist, looked up when there is none fresh. Blocks
  // for the lookups (several seconds at worst) without holding the cache lock.
  ArtistBio get(Id artist_id, std::string_view name);

  // Fetches a body: up to three attempts while the service says it is busy (503/429).
  std::optional<std::string> http_get(const std::string& url);
  std::optional<SummaryResult> wikipedia_summary(std::string_view title);
  std::optional<std::string> wikidata_enwiki_title(std::string_view item_id);

  // Tests replace the waits and the clock.
  void set_sleep(std::function<void(std::chrono::milliseconds)> sleep) { sleep_ = std::move(sleep); }
  void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct Cached {
    ArtistBio bio;
    Clock::time_point fetched_at;
  };
  ArtistBio look_up(std::string_view name);
  std::optional<std::string> title_from_musicbrainz(std::string_view name);

  const BioServices services_;
  std::function<void(std::chrono::milliseconds)> sleep_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<Id, Cached> cache_;
};

}  // namespace vx
