// Guest song search: the local library and the registered music server, asked by the
// queue server itself so phones need neither address nor credentials.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "queue_server/queue_server.h"
#include "util/url.h"

namespace vx {

// One search result, postable unchanged as the "song" of a guest addition.
struct PhoneSong {
  std::string id;
  std::string source;  // "local" or "navidrome"
  std::string title;
  std::string artist;
  std::optional<std::string> artist_id;
  std::optional<std::string> album;
  std::optional<std::string> album_id;
  std::optional<std::string> cover_art;
  std::optional<std::uint32_t> duration;
  std::optional<std::uint32_t> track;
  std::optional<std::string> cover_path;
};

// A result entry of the local library's /search (local) or of Subsonic search3; entries
// that are not objects still make a record, with nothing but the default artist.
PhoneSong phone_song_from_json(const nlohmann::json& entry, bool local);
// Absent fields are left out.
nlohmann::json phone_song_json(const PhoneSong& song);

// Where a search looks. Each source is searched by one guest at a time (`*_turn`); a
// search waits for its turn and its answer within that source's 5-second limit, and reads
// the source's address only once its turn has come, without holding the address's own
// lock during the request.
struct SearchSources {
  std::function<std::optional<std::uint16_t>()> local_port;
  std::function<std::optional<NavConfig>()> nav;
  std::timed_mutex* local_turn = nullptr;
  std::timed_mutex* nav_turn = nullptr;
};

// {"songs": up to 25 local records, then up to 25 of the music server}. Never fails: a
// source that errs, times out or answers nonsense adds nothing.
nlohmann::json handle_search(const QueryMap& query, const SearchSources& sources);

}  // namespace vx
