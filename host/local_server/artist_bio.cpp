/*
 * Finds an artist's biography and picture through a chain of web requests and caches the outcome
 * by artist id. get answers from the cache while an entry is fresh; otherwise look_up asks for the
 * summary under the artist's own name and, if that is not usable, takes a title from MusicBrainz,
 * by a Wikipedia link or through Wikidata, and asks again. Failed steps return empty optionals and
 * end as an empty ArtistBio, which is cached too. mu_ is held around cache access, not during
 * requests.
 */
#include "local_server/artist_bio.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "util/http_client.h"
#include "util/json_read.h"
#include "util/text.h"
#include "util/url.h"

namespace vx {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxBody = 10 * 1024 * 1024;
constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kBusyStep{700};
// MusicBrainz allows one request a second per client.
constexpr std::chrono::milliseconds kMusicBrainzPause{1100};
// Links are matched against the real sites whatever service addresses are configured:
// they are data inside MusicBrainz answers, not places we fetch from.
constexpr std::string_view kWikipediaArticle = "https://en.wikipedia.org/wiki/";
constexpr std::string_view kWikidataItem = "https://www.wikidata.org/wiki/";

std::string trimmed(std::string_view s) { return std::string(trim_whitespace(s)); }

std::optional<json> parse_json(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  // With exceptions off, broken JSON yields a discarded value, which becomes the same empty result
  // as a failed request, so callers need only one test.
  json j = json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A disambiguation page lists namesakes instead of describing one, and a page without text gives
// no biography, so both send look_up on to its next step.
bool accepted(const std::optional<SummaryResult>& s) { return s && !s->disambiguation && !s->extract.empty(); }

// The last path segment of a link, without trailing slashes.
std::string_view last_segment(std::string_view link) {
  while (!link.empty() && link.back() == '/') link.remove_suffix(1);
  const auto slash = link.rfind('/');
  return slash == std::string_view::npos ? link : link.substr(slash + 1);
}

}  // namespace

std::string underscored(std::string_view text) {
  std::string out, piece;
  // piece gathers one word and flush joins it to out with a single underscore. An empty piece adds
  // nothing, so white space at the ends or in runs leaves no extra underscore: " A  B " gives
  // "A_B".
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += '_';
    out += piece;
    piece.clear();
  };
  for (std::size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(text, at, cp);
    if (len == 0) {  // not UTF-8: keep the byte as it is
      piece += text[at++];
      continue;
    }
    if (is_white_space(cp)) {
      flush();
    } else {
      piece.append(text.substr(at, len));
    }
    at += len;
  }
  flush();
  return out;
}

ArtistBios::ArtistBios(BioServices services)
    : services_(std::move(services)),
      sleep_([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }),
      now_([] { return Clock::now(); }) {}

std::optional<std::string> ArtistBios::http_get(const std::string& url) {
  http::GetOptions options;
  options.user_agent = kBioUserAgent;
  options.timeout = std::chrono::seconds(15);
  options.max_body = kMaxBody;
  options.max_redirects = 3;  // the summary service redirects renamed pages
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto reply = http::get(url, options);
    if (!reply) return std::nullopt;
    if (reply->status == 200) {
      if (reply->over_cap) return std::nullopt;
      return to_valid_utf8(reply->body);
    }
    if (reply->status != 503 && reply->status != 429) return std::nullopt;
    // The wait grows with the attempt: 700 ms after the first busy reply, 1400 ms after the
    // second.
    sleep_(kBusyStep * attempt);
  }
  return std::nullopt;
}

std::optional<SummaryResult> ArtistBios::wikipedia_summary(std::string_view title) {
  const auto doc = parse_json(http_get(services_.wikipedia + "/api/rest_v1/page/summary/" + percent_encode(title)));
  if (!doc || !doc->is_object()) return std::nullopt;
  SummaryResult out;
  const json* type = json_member(*doc, "type");
  out.disambiguation = type && type->is_string() && *type == "disambiguation";
  out.extract = trimmed(json_text(*doc, "extract").value_or(""));
  // The original picture is preferred; the thumbnail is used only when the first has no source
  // string.
  for (const char* key : {"originalimage", "thumbnail"}) {
    const json* image = json_member(*doc, key);
    const json* source = image ? json_member(*image, "source") : nullptr;
    if (source && source->is_string()) {
      out.image = source->get<std::string>();
      break;
    }
  }
  return out;
}

std::optional<std::string> ArtistBios::wikidata_enwiki_title(std::string_view item_id) {
  const auto doc = parse_json(http_get(services_.wikidata + "/w/api.php?action=wbgetentities&ids=" +
                                       percent_encode(item_id) + "&props=sitelinks&format=json"));
  if (!doc) return std::nullopt;
  const json* entities = json_member(*doc, "entities");
  // The answer is keyed by the item id that was asked for. Each step down passes null on, so a
  // missing level ends as an empty title and no result.
  const json* entity = entities ? json_member(*entities, std::string(item_id).c_str()) : nullptr;
  const json* sitelinks = entity ? json_member(*entity, "sitelinks") : nullptr;
  const json* enwiki = sitelinks ? json_member(*sitelinks, "enwiki") : nullptr;
  const std::string title = enwiki ? json_text(*enwiki, "title").value_or("") : std::string();
  if (title.empty()) return std::nullopt;
  return title;
}

std::optional<std::string> ArtistBios::title_from_musicbrainz(std::string_view name) {
  const std::string query = "artistname:\"" + std::string(name) + "\" AND (type:group OR type:person)";
  const auto found = parse_json(http_get(services_.musicbrainz + "/ws/2/artist?query=" + percent_encode(query) +
                                         "&fmt=json&limit=1&inc=url-rels"));
  const json* artists = found ? json_member(*found, "artists") : nullptr;
  if (!artists || !artists->is_array() || artists->empty()) return std::nullopt;
  const std::string mbid = json_text((*artists)[0], "id").value_or("");
  if (mbid.empty()) return std::nullopt;

  // The search has just used up this second's request, so the lookup by id has to wait.
  sleep_(kMusicBrainzPause);
  const auto artist = parse_json(
      http_get(services_.musicbrainz + "/ws/2/artist/" + percent_encode(mbid) + "?fmt=json&inc=url-rels"));
  const json* relations = artist ? json_member(*artist, "relations") : nullptr;
  if (!relations || !relations->is_array()) return std::nullopt;
  std::optional<std::string> wikipedia, wikidata;
  for (const auto& relation : *relations) {
    const json* url = json_member(relation, "url");
    const std::string resource = url ? json_text(*url, "resource").value_or("") : std::string();
    // Both link prefixes are 30 characters long, so a shorter link can match neither.
    if (resource.size() < 30) continue;
    if (!wikipedia && resource.rfind(kWikipediaArticle, 0) == 0) wikipedia = resource;
    if (!wikidata && resource.rfind(kWikidataItem, 0) == 0) wikidata = resource;
  }
  if (wikipedia) {
    // Links carry the title percent-encoded; the summary request encodes it again, so
    // decode here or every non-ASCII title would miss.
    std::string title = std::string(last_segment(*wikipedia));
    // Caf%C3%A9 becomes Café, but Caf%E9 decodes to a lone byte that is not UTF-8, so there the
    // encoded text is kept.
    if (std::string decoded = percent_decode(title, false); is_valid_utf8(decoded)) title = std::move(decoded);
    if (title.empty()) return std::nullopt;
    return title;
  }
  if (wikidata) {
    const std::string_view item = last_segment(*wikidata);
    if (item.empty()) return std::nullopt;
    return wikidata_enwiki_title(item);
  }
  return std::nullopt;
}

ArtistBio ArtistBios::look_up(std::string_view raw_name) {
  const std::string_view name = trim_whitespace(raw_name);
  if (name.empty()) return {};
  auto summary = wikipedia_summary(underscored(name));
  if (!accepted(summary)) {
    const auto title = title_from_musicbrainz(name);
    if (!title) return {};
    summary = wikipedia_summary(underscored(*title));
    if (!accepted(summary)) return {};
  }
  return {std::move(summary->extract), std::move(summary->image)};
}

ArtistBio ArtistBios::get(Id artist_id, std::string_view name) {
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(artist_id);
    if (it != cache_.end()) {
      // A biography or a picture alone makes a hit, kept for a day. An empty result is kept for an
      // hour, so an outage does not stick for long, yet an unknown artist is not looked up on
      // every call.
      const bool found = !it->second.bio.biography.empty() || !it->second.bio.image.empty();
      if (now_() - it->second.fetched_at < (found ? kFreshFound : kFreshMiss)) return it->second.bio;
    }
  }
  // Runs without mu_, so two calls for one artist may both look it up, and the later to finish
  // overwrites the entry. Its age counts from the end of the lookup.
  ArtistBio bio = look_up(name);
  std::lock_guard lock(mu_);
  cache_[artist_id] = Cached{bio, now_()};
  return bio;
}

}  // namespace vx
