/*
 * Answers a guest's song search from two sources, one after the other: the local library on this
 * machine, then the registered Subsonic server. For each one it takes that source's turn, reads
 * its address, fetches the answer and turns the entries into the one song form phones know.
 * Waiting and fetching draw on the same deadline. A source that fails at any of these steps simply
 * adds no songs.
 */
#include "queue_server/guest_search.h"

#include <chrono>
#include <limits>
#include <vector>

#include "queue_server/exchange.h"
#include "queue_server/subsonic_auth.h"
#include "util/http_client.h"
#include "util/json_read.h"
#include "util/text.h"

namespace vx {

using nlohmann::json;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kSourceLimit = std::chrono::seconds(5);
constexpr std::size_t kPerSource = 25;
// Search answers are tens of kilobytes; a source sending more is not believed.
constexpr std::size_t kAnswerCap = 8u << 20;

// The answer of one source within its deadline: a 2xx JSON body, or nothing.
std::optional<json> fetch(const std::string& url, SteadyClock::time_point deadline) {
  // Time spent waiting for the turn is gone from the request: after 2 seconds in line, 3 remain
  // for the fetch.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return std::nullopt;
  http::GetOptions options;
  options.timeout = left;
  options.connect_timeout = left;
  options.max_body = kAnswerCap;
  options.fail_on_error_status = true;
  auto reply = http::get(url, options);
  if (!reply || reply->over_cap || reply->status < 200 || reply->status > 299) return std::nullopt;
  // With false as the last argument a parse error gives a discarded value instead of an exception.
  json parsed = json::parse(reply->body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Waits for this source's turn until the deadline; false when it did not come.
bool take_turn(std::timed_mutex* turn, std::unique_lock<std::timed_mutex>& held, SteadyClock::time_point deadline) {
  if (!turn) return true;
  // Built without locking, so the wait can be bounded by the deadline. The caller owns the lock,
  // which keeps the turn through its request and gives it back on return.
  held = std::unique_lock<std::timed_mutex>(*turn, std::defer_lock);
  return held.try_lock_until(deadline);
}

void append_records(const json* songs, bool local, json& out) {
  if (!songs || !songs->is_array()) return;
  std::size_t taken = 0;
  for (const json& entry : *songs) {
    // Counts entries as they come, so the 26th ends the loop even though the music server is asked
    // for 40.
    if (taken++ == kPerSource) break;
    out.push_back(phone_song_json(phone_song_from_json(entry, local)));
  }
}

void search_local(const std::string& q, const SearchSources& sources, json& out) {
  const auto deadline = SteadyClock::now() + kSourceLimit;
  std::unique_lock<std::timed_mutex> turn;
  if (!take_turn(sources.local_turn, turn, deadline)) return;
  const auto port = sources.local_port ? sources.local_port() : std::nullopt;
  if (!port) return;
  const auto answer = fetch("http://127.0.0.1:" + std::to_string(*port) + "/search?q=" + percent_encode(q), deadline);
  if (answer) append_records(json_member(*answer, "songs"), true, out);
}

void search_music_server(const std::string& q, const SearchSources& sources, json& out) {
  // Starts only after the local search has finished, so a slow local library takes nothing from
  // this limit.
  const auto deadline = SteadyClock::now() + kSourceLimit;
  std::unique_lock<std::timed_mutex> turn;
  if (!take_turn(sources.nav_turn, turn, deadline)) return;
  const auto nav = sources.nav ? sources.nav() : std::nullopt;
  if (!nav) return;
  const std::string url = nav->base_url + "/rest/search3?" + subsonic_auth_query(*nav) + "&query=" + percent_encode(q) +
                          "&songCount=40&artistCount=0&albumCount=0";
  const auto answer = fetch(url, deadline);
  if (!answer) return;
  const json* response = json_member(*answer, "subsonic-response");
  if (!response) return;
  const json* result = json_member(*response, "searchResult3");
  // Either member name is accepted for the result.
  if (!result) result = json_member(*response, "searchResult");
  if (result) append_records(json_member(*result, "song"), false, out);
}

}  // namespace

PhoneSong phone_song_from_json(const json& entry, bool local) {
  PhoneSong s;
  s.source = local ? "local" : "navidrome";
  s.id = json_text(entry, "id").value_or("");
  s.title = json_text(entry, "title").value_or("");
  s.artist = json_text(entry, "artist").value_or("Unknown Artist");
  // The two sources spell the id members differently.
  s.artist_id = json_text(entry, local ? "artist_id" : "artistId");
  s.album = json_text(entry, "album");
  s.album_id = json_text(entry, local ? "album_id" : "albumId");
  s.duration = json_whole<std::uint32_t>(entry, "duration");
  s.track = json_whole<std::uint32_t>(entry, "track");
  // Local covers are the album's.
  auto cover = json_text(entry, local ? "album_id" : "coverArt");
  // An empty cover id is left absent, because a present one would be given a cover path.
  if (cover && !cover->empty()) s.cover_art = std::move(cover);
  return s;
}

json handle_search(const QueryMap& query, const SearchSources& sources) {
  json songs = json::array();
  const std::string* q = query_value(query, "q");
  if (q && !trim_whitespace(*q).empty()) {
    search_local(*q, sources, songs);
    search_music_server(*q, sources, songs);
  }
  json out = json::object();
  out["songs"] = std::move(songs);
  return out;
}

}  // namespace vx
