// Guest song search: the local library and the registered music server, asked by the
// queue server itself so phones need neither address nor credentials.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "queue_server/exchange.h"
#include "queue_server/queue_server.h"
#include "util/url.h"

namespace vx {

// A result entry of the local library's /search (local) or of Subsonic search3, as phones
// see it; entries that are not objects still make a record, with nothing but the default artist.
PhoneSong phone_song_from_json(const nlohmann::json& entry, bool local);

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
