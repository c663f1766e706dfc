/*
 * Turns JSON request bodies into checked values and fills in cover paths for songs. The body
 * parsers for state, add and control share one route: a depth check, the JSON parser, then a test
 * that the top level is an object. They copy known members into a new object, so unknown top-level
 * members are dropped. An added song is rebuilt field by field through PhoneSong, while the items
 * of a published state are kept as sent. Failures come back as Result errors, and nothing is
 * remembered between calls.
 */
#include "queue_server/exchange.h"

#include <cmath>

#include "util/text.h"
#include "util/url.h"

namespace vx {

namespace {

// The prefix marks a body of the wrong shape; broken song and control rules use make_error without
// it.
Error bad_json(std::string_view why) { return make_error("bad JSON: " + std::string(why)); }

// Deepest array/object nesting of JSON text, counting no further than limit + 1.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  // Scans the raw text, so the limit is applied before any tree is built. For {"a":[1]} the depth
  // goes to 1 at the brace and 2 at the bracket, so the result is 2.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets after it are still not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // One level past the limit already decides the matter, so the rest of a deep body is not
      // scanned.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned count;
      // reporting it is left to the parser.
      --depth;
    }
  }
  return deepest;
}

// Takes decoded code points, not bytes: "À" is stored as the bytes 195 and 128, and the second
// would wrongly fall into the range 127 to 159.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) return true;  // not reachable for parsed JSON text; refuse rather than guess
    if (is_control(cp)) return true;
    i += n;
  }
  return false;
}

// The pointer leads into the object, so it is valid only while the object lives and the member
// stays in it. A member that is null gives a pointer, a missing one gives nullptr.
const json* member(const json& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Treats a missing member and an explicit null alike; callers that must tell them apart test the
// pointer itself.
bool present(const json* v) { return v && !v->is_null(); }

Result<json> parse_object(std::string_view body) {
  auto parsed = parse_body_json(body);
  if (!parsed) return parsed;
  if (!parsed->is_object()) return bad_json("expected a JSON object");
  return parsed;
}

// A member that must be of one kind when it is there at all.
template <class Check>
Result<json> optional_member(const json& body, const char* key, Check is_kind, const char* kind) {
  const json* v = member(body, key);
  // Absent comes back as a JSON null and not as an error, so callers test is_null() on the result.
  if (!present(v)) return json(nullptr);
  if (!is_kind(*v)) return bad_json(std::string(key) + " must be " + kind);
  return *v;
}

}  // namespace

std::string cover_path(bool local, std::string_view cover_id) {
  // Encoding keeps an id with a slash in it within one path segment.
  return std::string("/art/") + (local ? "local" : "nd") + "/" + percent_encode(cover_id);
}

json phone_song_json(const PhoneSong& song) {
  json out = json::object();
  out["id"] = song.id;
  out["source"] = song.source;
  out["title"] = song.title;
  out["artist"] = song.artist;
  // Optional fields without a value are left out, not written as null.
  if (song.artist_id) out["artistId"] = *song.artist_id;
  if (song.album) out["album"] = *song.album;
  if (song.album_id) out["albumId"] = *song.album_id;
  if (song.cover_art) {
    out["coverArt"] = *song.cover_art;
    out["coverPath"] = cover_path(song.source == "local", *song.cover_art);
  }
  if (song.duration) out["duration"] = *song.duration;
  if (song.track) out["track"] = *song.track;
  return out;
}

Result<json> parse_body_json(std::string_view body) {
  if (nesting_depth(body, kMaxJsonDepth) > kMaxJsonDepth) {
    return bad_json("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  // json::parse throws on malformed text; the exception is turned into an error here so that
  // callers only deal with a Result.
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return bad_json(e.what());
  }
}

json initial_snapshot() {
  // Holds just these two keys, whereas parse_state_body sets all of its keys, with null for most
  // absent ones. Readers of a snapshot must cope with both.
  json s = json::object();
  s["items"] = json::array();
  s["current"] = nullptr;
  return s;
}

Result<json> parse_state_body(std::string_view body) {
  auto parsed = parse_object(body);
  if (!parsed) return parsed;
  const json& b = *parsed;
  json s = json::object();

  const json* items = member(b, "items");
  if (!present(items)) {
    s["items"] = json::array();
  } else if (!items->is_array()) {
    return bad_json("items must be an array");
  } else {
    s["items"] = *items;
  }
  for (const char* key : {"current", "radio", "stations"}) {
    const json* v = member(b, key);
    // Copied without a type check, so these may hold any JSON; enrich_snapshot therefore tests the
    // type of "current" again.
    s[key] = v ? *v : json(nullptr);
  }
  // A long queue is published as a window: where it starts, and how long the queue is.
  const std::size_t shown = s["items"].size();
  for (const auto& [key, fallback] : {std::pair<const char*, std::size_t>{"itemsOffset", 0}, {"itemsTotal", shown}}) {
    const json* v = member(b, key);
    if (!present(v)) {
      // Without window members the items are the whole queue: three items give itemsOffset 0 and
      // itemsTotal 3.
      s[key] = fallback;
    } else if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
      s[key] = v->get<std::uint64_t>();
    } else {
      // Negative numbers and fractions end here, and so does 5.0, because the parser keeps it as a
      // floating-point number.
      return bad_json(std::string(key) + " must be a whole number");
    }
  }

  const json* pos = member(b, "positionMs");
  if (!present(pos)) {
    s["positionMs"] = nullptr;
  } else if (pos->is_number_integer() &&
             !(pos->is_number_unsigned() && pos->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    // Negative positions pass. Unsigned values above INT64_MAX were ruled out by the condition, as
    // 9223372036854775808 would turn negative in this conversion.
    s["positionMs"] = pos->get<std::int64_t>();
  } else {
    return bad_json("positionMs must be a whole number");
  }

  auto volume = optional_member(b, "volume", [](const json& v) { return v.is_number(); }, "a number");
  if (!volume) return volume;
  // Converted to double so that 1 and 1.0 are stored as the same kind of number.
  s["volume"] = volume->is_null() ? json(nullptr) : json(volume->get<double>());

  for (const char* key : {"playing", "muted", "currentStarred", "radioEnabled"}) {
    auto flag = optional_member(b, key, [](const json& v) { return v.is_boolean(); }, "true or false");
    if (!flag) return flag;
    // A flag that was not sent stays null, which keeps "unknown" distinct from false.
    s[key] = std::move(*flag);
  }
  return s;
}

Result<std::optional<std::string>> guest_str(const json& song, const std::string& key, std::size_t limit,
                                             bool required) {
  const json* v = member(song, key);
  std::string_view text;
  // A view into the song's own string, copied only on success at the end. Trimming comes first, so
  // outer blanks do not count towards the limit.
  if (v && v->is_string()) text = trim_whitespace(v->get_ref<const std::string&>());
  // A blank string counts as absent: "  " as a title is an error, as an album it is simply
  // dropped.
  if (!present(v) || (v->is_string() && text.empty())) {
    if (required) return make_error("song must have " + key);
    return std::optional<std::string>();
  }
  if (!v->is_string()) return make_error("song " + key + " must be a string");
  // The limit counts bytes, not characters: 256 bytes hold 128 letters of two bytes each.
  if (text.size() > limit) {
    return make_error("song " + key + " is too long (max " + std::to_string(limit) + " bytes)");
  }
  if (has_control(text)) return make_error("song " + key + " contains control characters");
  return std::optional<std::string>(std::string(text));
}

Result<std::optional<std::uint64_t>> guest_num(const json& song, const std::string& key, std::uint64_t max) {
  const json* v = member(song, key);
  if (!present(v)) return std::optional<std::uint64_t>();
  if (!v->is_number()) return make_error("song " + key + " must be a number");
  const std::string whole = "song " + key + " must be a whole, non-negative number";
  // Too large a number is lowered to the maximum, not refused: a duration of 100000 becomes 86400.
  if (v->is_number_unsigned()) return std::optional<std::uint64_t>(std::min(v->get<std::uint64_t>(), max));
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n < 0) return make_error(whole);
    return std::optional<std::uint64_t>(std::min(static_cast<std::uint64_t>(n), max));
  }
  const double d = v->get<double>();
  // Whole numbers written as fractions are accepted: 180.0 gives 180, while 180.5 is refused.
  if (!std::isfinite(d) || d < 0 || std::trunc(d) != d) return make_error(whole);
  // Compared with max before the cast, because converting a double that does not fit the integer
  // type is undefined behaviour.
  return std::optional<std::uint64_t>(d >= static_cast<double>(max) ? max : static_cast<std::uint64_t>(d));
}

void apply_added_by(json& song, const std::optional<std::string>& name) {
  if (!name) return;
  const std::string_view trimmed = trim_whitespace(*name);
  std::string kept;
  std::size_t chars = 0;
  // Counts code points, not bytes, so the cut at 40 never splits a character. Control characters
  // are dropped without using up the count, whereas guest_str refuses them.
  for (std::size_t i = 0; i < trimmed.size() && chars < 40;) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(trimmed, i, cp);
    if (n == 0) n = 1, cp = 0xFFFD;  // names arrive as parsed JSON text, so valid UTF-8
    if (!is_control(cp)) {
      kept.append(trimmed.substr(i, n));
      ++chars;
    }
    i += n;
  }
  // Trimmed again because dropping control characters or cutting at 40 can leave blanks at the
  // ends. If nothing remains, addedBy is not set.
  const std::string_view result = trim_whitespace(kept);
  if (!result.empty()) song["addedBy"] = std::string(result);
}

Result<json> normalize_song(const json& song, const std::optional<std::string>& name) {
  if (!song.is_object()) return make_error("song must be a JSON object");
  struct Field {
    const char* key;
    std::size_t limit;
    bool required;
  };
  // The order matters: the structured binding below names the values by position. Swapping two
  // rows still compiles but puts values into the wrong fields.
  static constexpr Field kFields[] = {{"id", 256, true},       {"title", 512, true},    {"source", 256, false},
                                      {"artist", 256, false},  {"artistId", 256, false}, {"album", 256, false},
                                      {"albumId", 256, false}, {"coverArt", 256, false}};
  std::optional<std::string> values[std::size(kFields)];
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    auto v = guest_str(song, kFields[i].key, kFields[i].limit, kFields[i].required);
    if (!v) return make_error(v.error());
    values[i] = std::move(*v);
  }
  auto duration = guest_num(song, "duration", 86400);
  if (!duration) return make_error(duration.error());
  auto track = guest_num(song, "track", 2000);
  if (!track) return make_error(track.error());

  auto& [id, title, source, artist, artist_id, album, album_id, cover] = values;
  PhoneSong phone;
  // Dereferencing id and title is valid because both are marked required, so guest_str has already
  // failed if either was absent.
  phone.id = std::move(*id);
  // Any source other than exactly "local", including none, becomes "navidrome".
  phone.source = source && *source == "local" ? "local" : "navidrome";
  phone.title = std::move(*title);
  phone.artist = artist.value_or("Unknown Artist");
  phone.artist_id = std::move(artist_id);
  phone.album = std::move(album);
  phone.album_id = std::move(album_id);
  phone.cover_art = std::move(cover);
  // The outer * opens the Result, the inner one the optional. The cast loses nothing, as guest_num
  // capped the value at 86400, and the track at 2000.
  if (*duration) phone.duration = static_cast<std::uint32_t>(**duration);
  if (*track) phone.track = static_cast<std::uint32_t>(**track);
  json out = phone_song_json(phone);
  // The object was rebuilt from PhoneSong, so an addedBy inside the guest's song is gone; the name
  // can come only from the separate argument.
  apply_added_by(out, name);
  return out;
}

Result<json> parse_add_body(std::string_view body) {
  auto parsed = parse_object(body);
  if (!parsed) return parsed;
  const json* song = member(*parsed, "song");
  // Tests only for a missing member; a null song goes on to normalize_song, which refuses it as
  // not an object.
  if (!song) return bad_json("missing field song");
  auto name = optional_member(*parsed, "name", [](const json& v) { return v.is_string(); }, "a string");
  if (!name) return name;
  return normalize_song(*song, name->is_null() ? std::nullopt : std::optional<std::string>(name->get<std::string>()));
}

Result<json> parse_control_body(std::string_view body) {
  auto parsed = parse_object(body);
  if (!parsed) return parsed;
  const json* action_v = member(*parsed, "action");
  if (!action_v) return bad_json("missing field action");
  if (!action_v->is_string()) return bad_json("action must be a string");
  const std::string& action = action_v->get_ref<const std::string&>();
  const json* value_v = member(*parsed, "value");
  const json value = present(value_v) ? *value_v : json(nullptr);

  static constexpr std::string_view kActions[] = {"play_pause", "next",   "prev",       "seek",
                                                  "set_volume", "toggle_mute", "star", "remove",
                                                  "play_radio", "stop_radio"};
  if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions)) {
    return make_error("unknown control action: " + action);
  }
  // Any JSON is accepted as a value, so its size is what bounds the memory a guest can hold.
  if (const std::size_t size = value.dump().size(); size > kMaxControlValueBytes) {
    return make_error("control value is too large (max " + std::to_string(kMaxControlValueBytes) + " bytes)");
  }
  // Zero and false count as values here; only a missing or null value is refused.
  if ((action == "seek" || action == "set_volume" || action == "remove") && value.is_null()) {
    return make_error("control " + action + " requires a value");
  }
  if (action == "play_radio") {
    // The && keeps the lambda from running on a value that is not a string, for which get_ref
    // would throw. An id must have 1 to 128 bytes and no slash, so neither a URL nor a path gets
    // through.
    const bool ok = value.is_string() && [&] {
      const auto& id = value.get_ref<const std::string&>();
      return !id.empty() && id.size() <= 128 && id.find("://") == std::string::npos && id.find('/') == std::string::npos;
    }();
    if (!ok) return make_error("control play_radio requires a station id");
  }
  json out = json::object();
  out["action"] = action;
  out["value"] = value;
  // Which entry a remove means, as the page saw it: an index alone goes stale as songs end.
  if (action == "remove") {
    // The key is optional: without one, or with null, the remove is passed on with its value
    // alone. For other actions a key is ignored.
    if (const json* key = member(*parsed, "key"); present(key)) {
      if (!key->is_string() || key->get_ref<const std::string&>().size() > 256) return make_error("control key must be a short string");
      out["key"] = *key;
    }
  }
  return out;
}

void enrich_song(json& value) {
  if (!value.is_object()) return;
  auto non_empty_text = [](const json* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); };
  const json* path = member(value, "coverPath");
  // A usable path is kept, so enriching twice changes nothing. The snake_case name counts only
  // when coverPath is missing: an empty coverPath is rebuilt, so coverArt "7" without a source
  // gives "/art/nd/7".
  if (non_empty_text(path) || (!path && non_empty_text(member(value, "cover_path")))) return;
  const json* cover = member(value, "coverArt");
  // The second spelling is tried only when coverArt is missing; a coverArt of null ends the
  // function without a path.
  if (!cover) cover = member(value, "cover_art");
  if (!cover || !cover->is_string()) return;
  const json* source = member(value, "source");
  const bool local = source && source->is_string() && source->get_ref<const std::string&>() == "local";
  value["coverPath"] = cover_path(local, cover->get_ref<const std::string&>());
}

void enrich_snapshot(json& snapshot) {
  if (!snapshot.is_object()) return;
  if (auto items = snapshot.find("items"); items != snapshot.end() && items->is_array()) {
    for (auto& item : *items) enrich_song(item);
  }
  // A null "current", as in the initial snapshot, is left alone because enrich_song ignores
  // anything that is not an object.
  if (auto current = snapshot.find("current"); current != snapshot.end()) enrich_song(*current);
}

}  // namespace vx
