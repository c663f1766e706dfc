// What passes between the kiosk and the guests: the published snapshot, guest additions
// and playback requests, checked and normalised before they are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace vx {

using nlohmann::json;

// JSON text from a client, refused past this depth: writing a deeper value back out
// would recurse once per level.
inline constexpr std::size_t kMaxJsonDepth = 64;
// The largest control value, serialised.
inline constexpr std::size_t kMaxControlValueBytes = 4096;

// Parses a request body; failures read "bad JSON: " + the reason.
Result<json> parse_body_json(std::string_view body);

// The ten-member snapshot from a POST "/api/state" body.
Result<json> parse_state_body(std::string_view body);
json initial_snapshot();

// A song as phones see it: a search result, and the pending song of a guest addition.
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
};
// The one writer of a phone song: absent fields are left out, and a cover id brings the
// path the guest server answers it at.
json phone_song_json(const PhoneSong& song);

// A text member: absent (missing, null, blank) or the trimmed text; or a message.
Result<std::optional<std::string>> guest_str(const json& song, const std::string& key, std::size_t limit,
                                             bool required);
// A whole, non-negative number lowered to max; absent when missing or null; or a message.
Result<std::optional<std::uint64_t>> guest_num(const json& song, const std::string& key, std::uint64_t max);
// Adds "addedBy" from a guest's name: control characters dropped, 40 characters at most.
void apply_added_by(json& song, const std::optional<std::string>& name);
// The pending-song object for a guest's addition, or the message refusing it.
Result<json> normalize_song(const json& song, const std::optional<std::string>& name);
// Body of POST "/api/queue/add", checked and normalised.
Result<json> parse_add_body(std::string_view body);
// Body of POST "/api/control": the control object, or the message refusing it.
Result<json> parse_control_body(std::string_view body);

// "/art/local/" or "/art/nd/" + the percent-encoded cover id: where the server answers that cover.
std::string cover_path(bool local, std::string_view cover_id);
// Adds "coverPath" to a song object that has a text cover id and no cover path.
void enrich_song(json& value);
void enrich_snapshot(json& snapshot);

}  // namespace vx
