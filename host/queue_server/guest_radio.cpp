/*
 * Turns a guest's search text into directory queries and the directory's entries into stations. A
 * search runs one name query and a few tag queries, merges the usable entries by id, sorts them by
 * clicks and remembers the ones it hands out. The phone gets a form without the stream address;
 * the kiosk later sends the id back and gets the form with it. That lookup reads the remembered
 * stations first and asks the mirrors only when the id is not among them. The remembered list is
 * the one state shared between the two handlers, and it has its own lock.
 */
#include "queue_server/guest_radio.h"

#include <algorithm>
#include <limits>

#include "util/json_fetch.h"
#include "util/json_read.h"
#include "util/text.h"

namespace vx {

using nlohmann::json;

namespace {

// Given to each mirror request on its own, not to a search as a whole.
constexpr int kDirectoryTimeoutSeconds = 6;
constexpr int kDirectoryRedirects = 2;
constexpr std::size_t kProbeLimit = 5;
// Applied before the probes are made, so it bounds the name query and the tag guesses alike.
constexpr std::size_t kSearchTextLimit = 200;  // bytes
constexpr std::size_t kAnswerLimit = 30;
constexpr std::size_t kUuidMaxLength = 128;
// Put on in radio_station_from_json and cut off again in handle_radio_station before the mirror is
// asked.
constexpr std::string_view kIdPrefix = "rb:";

// Makes an empty text count as missing, so that value_or falls through to the fallback. A text of
// blanks still passes.
std::optional<std::string> non_empty_text(const json& object, const char* key) {
  auto t = json_text(object, key);
  if (t && t->empty()) return std::nullopt;
  return t;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Splits at any byte of `separators` (ASCII only, so never inside a UTF-8 sequence) and,
// with `at_white_space`, at Unicode white space too; pieces are trimmed, empty ones dropped.
std::vector<std::string> split_pieces(std::string_view s, std::string_view separators, bool at_white_space) {
  std::vector<std::string> out;
  // Everything before start has been handed out or dropped; i runs ahead of it looking for the
  // next separator.
  std::size_t start = 0;
  auto cut = [&](std::size_t end) {
    const std::string_view piece = trim_whitespace(s.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
  };
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(s, i, cp);
    // A byte that does not decode is stepped over alone; with a step of 0 the loop would stand
    // still on it.
    if (n == 0) n = 1;
    const bool separator = (n == 1 && separators.find(s[i]) != std::string_view::npos) ||
                           (at_white_space && is_white_space(cp));
    if (separator) {
      cut(i);
      start = i + n;
    }
    i += n;
  }
  // The last piece has no separator behind it to close it. Without this call "jazz" would give
  // nothing and "rock,jazz" only "rock".
  cut(s.size());
  return out;
}

std::string join(const std::vector<std::string>& words, std::string_view glue) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += glue;
    out += words[i];
  }
  return out;
}

// Tags worth trying for a search text, most literal first; at most `limit`, and the work
// stops once that many are found, so a long text of distinct words costs no more than a
// short one beyond the split.
std::vector<std::string> radio_probes(std::string_view text, std::size_t limit) {
  // Three passes fill the list: whole pieces, then their words, then the words joined again. With
  // limit 5, "Smooth-Jazz, 80s" gives smooth-jazz and 80s, then smooth and jazz (80s is there
  // already), then smooth jazz; smoothjazz finds the list full.
  std::vector<std::string> probes;
  auto full = [&] { return probes.size() >= limit; };
  auto keep = [&](std::string_view candidate) {
    if (full()) return;
    std::string p = unicode_lower(trim_whitespace(candidate));
    // The length is in bytes: "a" is too short, but a single two-byte letter passes.
    if (p.size() >= 2 && std::find(probes.begin(), probes.end(), p) == probes.end()) probes.push_back(std::move(p));
  };
  const std::vector<std::string> pieces = split_pieces(unicode_lower(text), ",/;|", false);
  for (const auto& piece : pieces) {
    keep(piece);
    if (full()) return probes;
  }
  std::vector<std::vector<std::string>> words;
  for (const auto& piece : pieces) {
    words.push_back(split_pieces(piece, "-_", true));
    for (const auto& word : words.back()) keep(word);
    if (full()) return probes;
  }
  for (const auto& list : words) {
    // A lone word was already offered in the pass above, and joining it would change nothing.
    if (list.size() < 2) continue;
    keep(join(list, " "));
    keep(join(list, ""));
    if (full()) break;
  }
  return probes;
}

// The first max_bytes of text, cut back to a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out. While it is a UTF-8 continuation byte the cut lies
  // inside a character, so it moves back. With a limit of 200 and a two-byte letter at bytes 199
  // and 200, end drops to 199 and the whole letter goes.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Guest text is percent-encoded because an "&" in it would otherwise start a parameter of its own.
// Each query asks for 60 entries, more than an answer holds, since unusable ones and duplicates
// fall away later.
std::string search_path(const RadioPlan& plan) {
  std::string path = "/json/stations/search?limit=60&hidebroken=true&order=clickcount&reverse=true";
  if (plan.kind == RadioPlan::Kind::name) return path + "&name=" + percent_encode(plan.text);
  return path + "&tagList=" + percent_encode(plan.text) + "&tagExact=true";
}

// A later copy takes the place of the earlier one rather than moving to the end, so the order of
// first finding survives for the sort.
void merge(std::vector<RadioStation>& into, RadioStation station) {
  const auto same = std::find_if(into.begin(), into.end(), [&](const RadioStation& s) { return s.id == station.id; });
  if (same != into.end()) {
    *same = std::move(station);
  } else {
    into.push_back(std::move(station));
  }
}

// The part after the prefix goes into a mirror's path unescaped, so only hex digits and hyphens
// pass. The grouping is not checked: "rb:ab-12" is accepted, while "rb:" and "rb:a/b" are refused.
bool is_station_id(std::string_view id) {
  if (!starts_with(id, kIdPrefix)) return false;
  const std::string_view uuid = id.substr(kIdPrefix.size());
  if (uuid.empty() || uuid.size() > kUuidMaxLength) return false;
  return std::all_of(uuid.begin(), uuid.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

json station_answer(const RadioStation& station) {
  json out = json::object();
  out["station"] = kiosk_station_json(station);
  return out;
}

}  // namespace

std::vector<RadioPlan> radio_search_plans(std::string_view text) {
  // Station names and tags are short; a longer text only costs the directory and us.
  const std::string_view capped = utf8_prefix(trim_whitespace(text), kSearchTextLimit);
  // The cut can leave white space at the end, hence the second trim. The name plan must stay
  // first: handle_radio_search treats plan 0 as the one whose failure fails the search.
  std::vector<RadioPlan> plans{{RadioPlan::Kind::name, std::string(trim_whitespace(capped))}};
  for (auto& probe : radio_probes(capped, kProbeLimit)) plans.push_back({RadioPlan::Kind::tag, std::move(probe)});
  return plans;
}

std::optional<RadioStation> radio_station_from_json(const json& entry, std::string_view fallback_uuid) {
  if (!entry.is_object()) return std::nullopt;
  const json* check = json_member(entry, "lastcheckok");
  // Only the whole number 1 counts as up; true or the text "1" is refused.
  if (!check || !check->is_number_integer() || check->get<std::int64_t>() != 1) return std::nullopt;

  // A search passes an empty fallback, so an entry without its own UUID is dropped there. A lookup
  // by id passes the UUID it asked for.
  std::string uuid = non_empty_text(entry, "stationuuid").value_or(std::string(fallback_uuid));
  if (uuid.empty()) return std::nullopt;

  const auto listed = json_text(entry, "url");
  std::string stream = non_empty_text(entry, "url_resolved").value_or(listed.value_or(""));
  if (!starts_with(stream, "http://") && !starts_with(stream, "https://")) return std::nullopt;
  // Both addresses are tested, since the listed one may name the excluded network when the
  // resolved one does not. The match is on lowered text anywhere in the address.
  if (ascii_lower(stream).find(kExcludedStreamDomain) != std::string::npos ||
      (listed && ascii_lower(*listed).find(kExcludedStreamDomain) != std::string::npos)) {
    return std::nullopt;
  }

  RadioStation s;
  s.id = std::string(kIdPrefix) + uuid;
  const auto name = json_text(entry, "name");
  s.name = name && !trim_whitespace(*name).empty() ? *name : "Radio station";
  s.url = std::move(stream);
  if (const auto tags = json_text(entry, "tags")) {
    const auto pieces = split_pieces(*tags, ",", false);
    // Only the first tag is kept: "jazz,smooth" gives the genre jazz.
    if (!pieces.empty()) s.genre = pieces.front();
  }
  s.country = json_text(entry, "country").value_or("");
  s.favicon = non_empty_text(entry, "favicon");
  s.bitrate = json_whole<std::uint32_t>(entry, "bitrate").value_or(0);
  s.click_count = json_whole<std::uint64_t>(entry, "clickcount").value_or(0);
  return s;
}

json phone_station_json(const RadioStation& station) {
  json out = json::object();
  out["id"] = station.id;
  out["name"] = station.name;
  out["genre"] = station.genre;
  out["country"] = station.country;
  out["bitrate"] = station.bitrate;
  // The member is there even without an icon, as null.
  out["favicon"] = station.favicon ? json(*station.favicon) : json(nullptr);
  return out;
}

json kiosk_station_json(const RadioStation& station) {
  json out = json::object();
  out["id"] = station.id;
  out["name"] = station.name;
  out["url"] = station.url;
  out["genre"] = station.genre;
  return out;
}

void RememberedStations::remember_stations(const std::vector<RadioStation>& stations) {
  std::lock_guard lock(mu_);
  for (const auto& station : stations) {
    // Removing the old copy first keeps ids unique and makes a station seen again count as new, so
    // it outlasts those not seen since.
    std::erase_if(stations_, [&](const RadioStation& s) { return s.id == station.id; });
    stations_.push_back(station);
  }
  if (stations_.size() > kLimit) stations_.erase(stations_.begin(), stations_.end() - kLimit);
}

// Returns a copy, which stays valid once the lock is released and the list changes.
std::optional<RadioStation> RememberedStations::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  const auto it = std::find_if(stations_.begin(), stations_.end(), [&](const RadioStation& s) { return s.id == id; });
  if (it == stations_.end()) return std::nullopt;
  return *it;
}

std::vector<std::string> RememberedStations::ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& s : stations_) out.push_back(s.id);
  return out;
}

Result<json> handle_radio_search(RememberedStations& remembered, const std::vector<std::string>& bases,
                                 const QueryMap& query) {
  const std::string* raw = query_value(query, "q");
  const std::string q(raw ? trim_whitespace(*raw) : std::string_view());
  std::vector<RadioStation> found;
  // A query shorter than two bytes is answered with an empty list, not with an error.
  if (q.size() > 1) {
    const std::vector<RadioPlan> plans = radio_search_plans(q);
    if (plans.empty()) return make_error("RadioBrowser unreachable");
    for (std::size_t i = 0; i < plans.size(); ++i) {
      std::optional<json> answer;
      std::string last_error = "no mirror configured";
      for (const auto& base : bases) {
        auto got = get_json(base + search_path(plans[i]), kDirectoryTimeoutSeconds, kDirectoryRedirects);
        if (got) {
          answer = std::move(*got);
          break;
        }
        // Only the last mirror's reason reaches the error message.
        last_error = got.error();
      }
      if (!answer) {
        // Without the name query there is nothing to show; a tag guess may fail alone.
        if (i == 0) return make_error("RadioBrowser unreachable: " + last_error);
        continue;
      }
      // An answer that is not an array ends this plan without trying another mirror, and the
      // remaining plans still run.
      if (!answer->is_array()) continue;
      for (const json& entry : *answer) {
        if (auto station = radio_station_from_json(entry, "")) merge(found, std::move(*station));
      }
    }
    // Sorting comes before the cut so that the 30 kept are the most clicked. Equal counts stay in
    // the order found, name matches first.
    std::stable_sort(found.begin(), found.end(),
                     [](const RadioStation& a, const RadioStation& b) { return a.click_count > b.click_count; });
    if (found.size() > kAnswerLimit) found.resize(kAnswerLimit);
    remembered.remember_stations(found);
  }
  json stations = json::array();
  for (const auto& s : found) stations.push_back(phone_station_json(s));
  json out = json::object();
  out["stations"] = std::move(stations);
  return out;
}

Result<json> handle_radio_station(RememberedStations& remembered, const std::vector<std::string>& bases,
                                  const QueryMap& query) {
  const std::string* id = query_value(query, "id");
  if (!id || !is_station_id(*id)) return make_error("unknown station id");
  if (auto known = remembered.find(*id)) return station_answer(*known);
  const std::string uuid = id->substr(kIdPrefix.size());
  for (const auto& base : bases) {
    auto got = get_json(base + "/json/stations/byuuid/" + uuid, kDirectoryTimeoutSeconds, kDirectoryRedirects);
    // A mirror that fails, or whose entries are all unusable, just hands over to the next one.
    if (!got || !got->is_array()) continue;
    for (const json& entry : *got) {
      if (auto station = radio_station_from_json(entry, uuid)) {
        remembered.remember_stations({*station});
        return station_answer(*station);
      }
    }
  }
  return make_error("station not found");
}

}  // namespace vx
