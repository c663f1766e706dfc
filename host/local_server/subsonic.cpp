// A Subsonic-compatible view of the local library, so the kiosk UI can browse the folder
// with the client it uses for a music server. Object keys are written in ascending byte
// order.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

#include "local_server/local_server.h"
#include "local_server/lyrics.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace vx {

using http::Response;

namespace {

constexpr std::int64_t kFirstCreated = 1786665600;  // 2026-08-14T00:00:00Z

void id_member(JsonWriter& w, std::string_view key, Id id) { w.member(key, id_text(id)); }

// Cover and parent are both the album's id, so the songs of one album share its picture. An
// unknown disc number is left out, and `path` is sent empty, so the file's place on disk is not
// told.
void write_sub_song(JsonWriter& w, const LocalSong& s, bool starred) {
  w.begin_object();
  w.member("album", s.album);
  id_member(w, "albumId", s.album_id);
  w.member("artist", s.artist);
  id_member(w, "artistId", s.artist_id);
  id_member(w, "coverArt", s.album_id);
  if (s.disc) w.member("discNumber", *s.disc);
  w.member("duration", s.duration);
  w.member("genre", s.genre);
  id_member(w, "id", s.id);
  w.member("isDir", false);
  id_member(w, "parent", s.album_id);
  w.member("path", "");
  w.member("starred", starred);
  w.member("suffix", s.suffix);
  w.member("title", s.title);
  w.member("track", s.track);
  w.member("year", s.year);
  w.end_object();
}

// Writes the album's members up to (not including) "song"; the caller closes the object
// after adding its songs or not.
void write_sub_album_members(JsonWriter& w, const LocalAlbum& a, std::string_view created, bool starred,
                             const std::function<void()>& songs = nullptr) {
  w.member("artist", a.artist);
  id_member(w, "artistId", a.artist_id);
  id_member(w, "coverArt", a.id);
  w.member("created", created);
  w.member("duration", a.duration);
  w.member("genre", a.genre);
  id_member(w, "id", a.id);
  w.member("name", a.name);
  // "song" is a prefix of "songCount" and sorts just before it, so the songs have to be written at
  // this point to keep the keys ascending.
  if (songs) songs();
  w.member("songCount", a.song_count);
  w.member("starred", starred);
  w.member("year", a.year);
}

void write_sub_album(JsonWriter& w, const LocalAlbum& a, std::string_view created, bool starred) {
  w.begin_object();
  write_sub_album_members(w, a, created, starred);
  w.end_object();
}

void write_sub_artist(JsonWriter& w, const LocalArtist& a, bool starred) {
  w.begin_object();
  w.member("albumCount", a.album_count);
  id_member(w, "id", a.id);
  w.member("name", a.name);
  w.member("starred", starred);
  w.end_object();
}

// {"subsonic-response":{<payload>,"status":"ok","type":"local","version":"1.16.1"}}; every
// payload member name sorts before "status".
template <class Payload>
Response envelope(Payload&& payload, std::size_t reserve = 512) {
  JsonWriter w(reserve);
  w.begin_object().key("subsonic-response").begin_object();
  // The payload runs inside the open inner object. It must close whatever it opens, or the status
  // members below would land in the wrong object.
  payload(w);
  w.member("status", "ok").member("type", "local").member("version", "1.16.1");
  w.end_object().end_object();
  return local_json(w.take());
}

Response bare_envelope() {
  return envelope([](JsonWriter&) {});
}

// Subsonic's error codes for what this view can fail on.
enum class SubsonicCode : int { generic = 0, missing_parameter = 10, not_found = 70 };

// A failure in Subsonic's envelope: {"subsonic-response":{"error":{code,message},"status":"failed",…}}.
// Subsonic clients read the envelope from a 200 answer; media answers keep their failure
// status, so a player never takes the envelope for audio or an image.
Response failed_envelope(SubsonicCode code, std::string_view message, unsigned status = 200) {
  JsonWriter w;
  w.begin_object().key("subsonic-response").begin_object();
  // The message can hold text taken from the request, such as an unknown method name, so it is
  // made valid UTF-8 before it goes into the JSON.
  w.key("error").begin_object().member("code", static_cast<int>(code)).member("message", to_valid_utf8(message)).end_object();
  w.member("status", "failed").member("type", "local").member("version", "1.16.1");
  w.end_object().end_object();
  return Response::json(status, w.take());
}

// Turns an HTTP status into the envelope's code and keeps the status itself: 400 gives code 10,
// 404 gives 70, and others such as 500 give 0.
Response subsonic_media_error(unsigned status, std::string_view message) {
  const SubsonicCode code = status == 400 ? SubsonicCode::missing_parameter
                            : status == 404 ? SubsonicCode::not_found
                                            : SubsonicCode::generic;
  return failed_envelope(code, message, status);
}

Response missing(std::string_view name) {
  return failed_envelope(SubsonicCode::missing_parameter, "missing " + std::string(name));
}
Response not_found(std::string_view what) { return failed_envelope(SubsonicCode::not_found, "unknown " + std::string(what)); }

// A missing parameter and one that does not parse both give the fallback, so size=abc lists 100
// albums just as no size does, and the request is not refused.
std::size_t number_param(const QueryMap& q, std::string_view key, std::size_t fallback) {
  const auto* v = query_value(q, key);
  if (!v) return fallback;
  const auto n = parse_u64(*v);
  return n ? static_cast<std::size_t>(*n) : fallback;
}

// Trimmed: a name is matched as the library keeps it.
std::string lower_param(const QueryMap& q, std::string_view key) {
  const auto* v = query_value(q, key);
  // A missing parameter gives an empty string, which the genre filters take as "no filter".
  return v ? unicode_lower(trim_whitespace(*v)) : std::string();
}

// The sets hold ids as text, exactly as the star request sent them, so the id is turned into its
// text form before the lookup.
bool has(const std::set<std::string>& set, Id id) { return set.count(id_text(id)) > 0; }

// An album's "created": when its newest file was modified; an album without a known time
// (a library built in memory) gets a made-up one that keeps its list position.
std::string created_text(const LocalAlbum& album, std::size_t position) {
  // With no known time, the album at position 5 gets 2026-08-14T00:00:05Z: one second per
  // position, so later albums look newer, which agrees with the order of the "newest" list.
  const std::time_t t = static_cast<std::time_t>(album.modified > 0 ? album.modified
                                                                    : kFirstCreated + static_cast<std::int64_t>(position));
  // gmtime_r fills this local struct, so requests answered at the same time do not share a result
  // as they would with gmtime. The text is in UTC, as its Z says.
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The index letter of an artist: its first character upper-cased, when that gives only
// ASCII letters and digits; "#" otherwise.
std::string index_letter(const std::string& name) {
  if (name.empty()) return "#";
  std::size_t len = 1;
  const auto b0 = static_cast<unsigned char>(name[0]);
  // The lead byte of a UTF-8 character tells its length: 0xC0 and up is two bytes, 0xE0 three,
  // 0xF0 four. In "édith" the first byte is 0xC3, so two bytes are taken and the character is not
  // split.
  if (b0 >= 0xF0) {
    len = 4;
  } else if (b0 >= 0xE0) {
    len = 3;
  } else if (b0 >= 0xC0) {
    len = 2;
  }
  // The min covers a name that ends in the middle of a character.
  const std::string upper = unicode_upper(name.substr(0, std::min(len, name.size())));
  // Each byte is checked because upper-casing can give more than one character. "abba" gives "A";
  // "édith" stays non-ASCII and goes under "#".
  for (unsigned char c : upper) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return "#";
  }
  return upper.empty() ? "#" : upper;
}

struct Range {
  std::size_t begin = 0, end = 0;
};

// Songs are sorted by album id first, so an album's songs are one run.
Range album_songs(const Library& lib, Id album_id) {
  // Binary search for both ends, relying on the songs' order by album id; on a list in another
  // order it would miss songs. The range is half open, and begin equals end when the album has no
  // songs.
  auto lo = std::lower_bound(lib.songs.begin(), lib.songs.end(), album_id,
                             [](const LocalSong& s, Id id) { return s.album_id < id; });
  auto hi = std::upper_bound(lo, lib.songs.end(), album_id,
                             [](Id id, const LocalSong& s) { return id < s.album_id; });
  return {static_cast<std::size_t>(lo - lib.songs.begin()), static_cast<std::size_t>(hi - lib.songs.begin())};
}

// Songs without a track number count as UINT32_MAX and go last. The sort is stable, so songs with
// the same number keep the order they came in.
std::vector<const LocalSong*> sorted_by_track(std::vector<const LocalSong*> songs) {
  std::stable_sort(songs.begin(), songs.end(), [](const LocalSong* a, const LocalSong* b) {
    return a->track.value_or(UINT32_MAX) < b->track.value_or(UINT32_MAX);
  });
  return songs;
}

// Groups the artists by index letter. Within a group they keep the library's order, because they
// are appended in that order and only the groups are sorted afterwards.
Response get_artists(const Library& lib, const StarSets& stars) {
  std::vector<std::pair<std::string, std::vector<const LocalArtist*>>> groups;
  // Maps a letter to its position in `groups`. A position stays right when the vector grows and
  // moves its elements; a pointer would not.
  std::map<std::string, std::size_t> where;
  for (const auto& a : lib.artists) {
    const std::string letter = index_letter(a.name);
    auto [it, fresh] = where.try_emplace(letter, groups.size());
    if (fresh) groups.emplace_back(letter, std::vector<const LocalArtist*>{});
    groups[it->second].second.push_back(&a);
  }
  // Byte order puts "#" (0x23) ahead of the digits and the letters.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return envelope(
      [&](JsonWriter& w) {
        w.key("artists").begin_object().member("ignoredArticles", "").key("index").begin_array();
        for (const auto& [letter, artists] : groups) {
          w.begin_object().key("artist").begin_array();
          for (const LocalArtist* a : artists) write_sub_artist(w, *a, has(stars.artist, a->id));
          w.end_array().member("name", letter).end_object();
        }
        w.end_array().end_object();
      },
      256 + lib.artists.size() * 96);
}

// Filters the albums by genre, orders their positions by the list type, then cuts out the
// requested page. An unknown type falls through to the order by name. Positions are sorted rather
// than albums because the library is shared and const, and created_text needs the original
// position.
Response get_album_list2(const Library& lib, const StarSets& stars, const QueryMap& q) {
  const auto* type_value = query_value(q, "type");
  const std::string type = type_value ? *type_value : "album";
  const std::size_t size = number_param(q, "size", 100);
  const std::size_t offset = number_param(q, "offset", 0);
  const std::string genre = lower_param(q, "genre");

  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < lib.albums.size(); ++i) {
    if (!genre.empty() && !(lib.albums[i].genre && unicode_lower(*lib.albums[i].genre) == genre)) continue;
    kept.push_back(i);
  }
  auto name_of = [&](std::size_t i) {
    const std::string& l = lib.albums[i].lower;
    // Only the part of `lower` before the first NUL is compared. Without a NUL, find gives npos
    // and substr keeps the whole text. The view points into the library, so it must not outlive
    // `lib`.
    return std::string_view(l).substr(0, l.find('\0'));
  };
  if (type == "newest" || type == "recent" || type == "frequent") {
    // Newest files first; without times, the later in the list the newer.
    std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
      // Equal times fall back to the higher position first, so albums 0, 1 and 2 without times
      // come out as 2, 1, 0.
      const std::int64_t ma = lib.albums[a].modified, mb = lib.albums[b].modified;
      return ma != mb ? ma > mb : a > b;
    });
  } else if (type == "random") {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = now.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() : 0;
    // 64 bits are at most 16 hex digits, which fit here with the ending NUL.
    char seed[24];
    std::snprintf(seed, sizeof seed, "%llx", static_cast<unsigned long long>(nanos));
    // Shuffles by sorting on an id made from the album's name and the current time, so the order
    // changes with the time of the request. Albums with the same name get the same key and stay in
    // list order.
    std::vector<std::pair<Id, std::size_t>> keyed;
    for (std::size_t i : kept) keyed.emplace_back(stable_id({name_of(i), seed}), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < kept.size(); ++k) kept[k] = keyed[k].second;
  } else {
    std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) { return name_of(a) < name_of(b); });
  }
  // Both ends are clamped by subtraction, so a huge size cannot overflow. With 10 albums, offset 8
  // and size 5, first is 8 and last is 8 + min(5, 2) = 10; an offset of 50 gives an empty page.
  const std::size_t first = std::min(offset, kept.size());
  const std::size_t last = first + std::min(size, kept.size() - first);
  return envelope([&](JsonWriter& w) {
    w.key("albumList2").begin_object().key("album").begin_array();
    for (std::size_t k = first; k < last; ++k) {
      const std::size_t i = kept[k];
      write_sub_album(w, lib.albums[i], created_text(lib.albums[i], i), has(stars.album, lib.albums[i].id));
    }
    w.end_array().end_object();
  });
}

// Counts songs and distinct albums per genre. The genre with the most songs comes first, and equal
// counts keep the order in which the genres were first met.
Response get_genres(const Library& lib) {
  struct Genre {
    std::uint64_t songs = 0;
    // A set, so that three songs of one album count as three songs but one album.
    std::set<Id> albums;
  };
  std::vector<std::pair<std::string, Genre>> genres;
  std::map<std::string, std::size_t> where;
  for (const auto& s : lib.songs) {
    if (!s.genre) continue;
    // "Rock" and "rock" become one genre, and the lower-case text is the value the client sees.
    // Both genre filters lower-case too, so that value can be sent back as it is.
    std::string key = unicode_lower(*s.genre);
    auto [it, fresh] = where.try_emplace(key, genres.size());
    if (fresh) genres.emplace_back(std::move(key), Genre{});
    Genre& g = genres[it->second].second;
    g.songs += 1;
    g.albums.insert(s.album_id);
  }
  std::stable_sort(genres.begin(), genres.end(),
                   [](const auto& a, const auto& b) { return a.second.songs > b.second.songs; });
  return envelope([&](JsonWriter& w) {
    w.key("genres").begin_object().key("genre").begin_array();
    for (const auto& [value, g] : genres) {
      w.begin_object()
          .member("albumCount", static_cast<std::uint64_t>(g.albums.size()))
          .member("songCount", g.songs)
          .member("value", value)
          .end_object();
    }
    w.end_array().end_object();
  });
}

Response search3(const Library& lib, const StarSets& stars, const QueryMap& q) {
  const auto* query = query_value(q, "query");
  // The needle must be folded as the indexed texts were, or the two would not meet. A missing
  // query becomes an empty needle.
  const std::string needle = search_fold(trim_whitespace(query ? *query : std::string_view()));
  return envelope([&](JsonWriter& w) {
    // One kind of result: `<kind>Count` matches after the first `<kind>Offset`.
    auto section = [&](std::string_view key, std::string_view kind, std::size_t fallback, const auto& index,
                       auto write) {
      const std::size_t count = number_param(q, std::string(kind) + "Count", fallback);
      std::size_t skip = number_param(q, std::string(kind) + "Offset", 0);
      w.key(key).begin_array();
      std::size_t n = 0;
      // The callback writes a match before it tests the count, so a count of 0 has to be kept out
      // here or one result would still be written.
      if (count > 0) {
        // Returning true asks for the next match and false ends the walk. With offset 2 and count
        // 3, the first two matches are dropped, the next three are written, and the last of these
        // returns false. The positions passed in index the library's own lists, so each text index
        // must be in the same order as its list.
        index.for_each_match(needle, [&](std::size_t i) {
          if (skip > 0) return --skip, true;
          write(i);
          return ++n < count;
        });
      }
      w.end_array();
    };
    w.key("searchResult3").begin_object();
    section("album", "album", 48, lib.album_text,
            [&](std::size_t i) { write_sub_album(w, lib.albums[i], "", has(stars.album, lib.albums[i].id)); });
    // The fallback is 0, so artists are searched only when the client sends artistCount.
    section("artist", "artist", 0, lib.artist_text,
            [&](std::size_t i) { write_sub_artist(w, lib.artists[i], has(stars.artist, lib.artists[i].id)); });
    section("song", "song", 48, lib.song_text,
            [&](std::size_t i) { write_sub_song(w, lib.songs[i], has(stars.song, lib.songs[i].id)); });
    w.end_object();
  }, 8192);
}

// Finds the song's file by id and reads the lyrics kept beside it. A song without lyrics is no
// error: the answer is ok with an empty structuredLyrics array.
Response lyrics_by_song(LibraryCall& call) {
  const auto* id_value = query_value(call.query, "id");
  if (!id_value) return missing("id");
  const auto id = parse_id(*id_value);
  // An id that does not parse is treated like one that names no song, so both get "unknown song".
  const auto path = id ? call.server.song_path(*id) : std::nullopt;
  if (!path) return not_found("song");
  const auto text = read_sidecar_lyrics(*path, call.server.served_folders());
  return envelope([&](JsonWriter& w) {
    w.key("lyricsList").begin_object().key("structuredLyrics").begin_array();
    if (text) {
      const StructuredLyrics lyrics = parse_lyrics(*text);
      w.begin_object().member("lang", "").key("line").begin_array();
      for (const auto& line : lyrics.lines) {
        w.begin_object();
        // A line without a time has no `start` member. Writing 0 instead would place it at the
        // beginning of the song.
        if (line.start_ms) w.member("start", *line.start_ms);
        w.member("value", line.value).end_object();
      }
      w.end_array().member("synced", lyrics.synced).end_object();
    }
    w.end_array().end_object();
  });
}

// Answers that carry starred flags are built while the star sets are held.
template <class Build>
Response with_stars(LibraryCall& call, Build&& build) {
  // The library is taken first: no other lock is ever taken while the star sets are held.
  const auto lib = call.server.library();
  // `lib` stays in scope until the answer is built, so what `build` reads by reference remains
  // valid.
  return call.server.stars().read([&](const StarSets& s) { return build(*lib, s); });
}

// What the "id" parameter names (`what`: album, artist, song), or the answer that refuses
// the request: the id is missing, or names nothing.
template <class Find>
auto find_by_id(LibraryCall& call, std::string_view what, Find find) -> std::pair<decltype(find(Id{})), Response> {
  const auto* v = query_value(call.query, "id");
  if (!v) return {nullptr, missing("id")};
  const auto id = parse_id(*v);
  const auto found = id ? find(*id) : nullptr;
  return {found, found ? Response{} : not_found(what)};
}

Response ping(LibraryCall&) { return bare_envelope(); }

Response cover_art(LibraryCall& call) {
  // Set before the shared handler runs, so that a failure it reports through `call.error` has the
  // Subsonic form. stream() does the same.
  call.error = subsonic_media_error;
  return handle_art(call);
}

Response stream(LibraryCall& call) {
  call.error = subsonic_media_error;
  return handle_stream(call);
}

Response star_or_unstar(LibraryCall& call, bool star) {
  // A state change by GET: only from our own pages.
  if (cross_site_refused(call.request())) return failed_envelope(SubsonicCode::generic, "cross-site request not allowed", 403);
  // change() returns nothing, so the answer is ok even when the file could not be written. The
  // star is then in memory and the store goes on trying to save it.
  call.server.stars().change(call.query, star);
  return bare_envelope();
}
Response star(LibraryCall& call) { return star_or_unstar(call, true); }
Response unstar(LibraryCall& call) { return star_or_unstar(call, false); }

Response artists(LibraryCall& call) {
  return with_stars(call, [](const Library& lib, const StarSets& s) { return get_artists(lib, s); });
}

Response album_list2(LibraryCall& call) {
  return with_stars(call, [&](const Library& lib, const StarSets& s) { return get_album_list2(lib, s, call.query); });
}

Response genres(LibraryCall& call) { return get_genres(*call.server.library()); }

Response search(LibraryCall& call) {
  return with_stars(call, [&](const Library& lib, const StarSets& s) { return search3(lib, s, call.query); });
}

Response artist_info2(LibraryCall& call) {
  // No id or no such artist: an empty biography, without asking anyone.
  const auto lib = call.server.library();
  const auto* v = query_value(call.query, "id");
  const auto id = v ? parse_id(*v) : std::nullopt;
  const LocalArtist* artist = id ? lib->artist(*id) : nullptr;
  // The lookup is done before the answer is begun and takes no star lock, so a slow one does not
  // hold up requests that star or read stars.
  const ArtistBio bio = artist ? call.server.bios()->get(artist->id, artist->name) : ArtistBio{};
  // An empty image text becomes an absent value, so the client is not handed an empty string as an
  // address. The same image serves as both the artist and the large picture.
  const std::optional<std::string> image = bio.image.empty() ? std::nullopt : std::optional(bio.image);
  return envelope([&](JsonWriter& w) {
    w.key("artistInfo2").begin_object();
    w.member("artistImageUrl", image);
    w.member("biography", bio.biography);
    w.member("largeImageUrl", image);
    w.key("lastFmUrl").null();
    w.key("mediumImageUrl").null();
    w.key("musicBrainzId").null();
    w.key("similarArtist").begin_array().end_array();
    w.key("smallImageUrl").null();
    w.end_object();
  });
}

Response music_videos(LibraryCall& call) {
  const auto lib = call.server.library();
  return envelope([&](JsonWriter& w) {
    w.key("musicVideos").begin_object().key("video").begin_array();
    for (const auto& v : lib->videos) {
      w.begin_object();
      // Album, cover, duration and song id are left out when unknown. A missing songId means the
      // video is not paired with a song.
      if (v.album) w.member("album", *v.album);
      w.member("artist", v.artist);
      if (v.cover_art) id_member(w, "coverArt", *v.cover_art);
      if (v.duration) w.member("duration", *v.duration);
      id_member(w, "id", v.id);
      if (v.song_id) id_member(w, "songId", *v.song_id);
      w.member("suffix", v.suffix).member("title", v.title).end_object();
    }
    w.end_array().end_object();
  });
}

Response album(LibraryCall& call) {
  const auto lib = call.server.library();
  auto found = find_by_id(call, "album", [&](Id id) { return lib->album(id); });
  // find_by_id fills the second half with the refusal whenever the pointer is null, so it can be
  // returned as it is.
  if (!found.first) return std::move(found.second);
  const auto* album = found.first;
  // The library keeps an album's songs in disc and track order.
  const Range range = album_songs(*lib, album->id);
  // These pointers, like `album`, point into `lib`, which has to stay in scope until the answer is
  // written.
  std::vector<const LocalSong*> songs;
  for (std::size_t i = range.begin; i < range.end; ++i) songs.push_back(&lib->songs[i]);
  // One read covers the album and its songs, so their flags come from the same moment and a star
  // request cannot land between them.
  return call.server.stars().read([&](const StarSets& s) {
    return envelope([&](JsonWriter& w) {
      w.key("album").begin_object();
      // The songs go in as a callback because their array belongs in the middle of the album's
      // members, not after them.
      write_sub_album_members(w, *album, "", has(s.album, album->id), [&] {
        w.key("song").begin_array();
        for (const LocalSong* song : songs) write_sub_song(w, *song, has(s.song, song->id));
        w.end_array();
      });
      w.end_object();
    });
  });
}

Response artist(LibraryCall& call) {
  const auto lib = call.server.library();
  auto found = find_by_id(call, "artist", [&](Id id) { return lib->artist(id); });
  if (!found.first) return std::move(found.second);
  const auto* artist = found.first;
  return call.server.stars().read([&](const StarSets& s) {
    return envelope([&](JsonWriter& w) {
      w.key("artist").begin_object().key("album").begin_array();
      for (const auto& a : lib->albums) {
        // An album is listed here by its album artist. Albums where this artist only sings on
        // songs come from `appears_on` below.
        if (a.artist_id == artist->id) write_sub_album(w, a, "", has(s.album, a.id));
      }
      w.end_array();
      w.member("albumCount", artist->album_count);
      // Not in the common dialect: other album artists' albums this artist sings on.
      if (!artist->appears_on.empty()) {
        w.key("appearsOn").begin_array();
        for (Id album_id : artist->appears_on) {
          // An id the library no longer resolves is passed over, so the array can be shorter than
          // `appears_on`, or empty.
          if (const LocalAlbum* a = lib->album(album_id)) write_sub_album(w, *a, "", has(s.album, a->id));
        }
        w.end_array();
      }
      id_member(w, "id", artist->id);
      w.member("name", artist->name).end_object();
    });
  });
}

Response song(LibraryCall& call) {
  const auto lib = call.server.library();
  auto found = find_by_id(call, "song", [&](Id id) { return lib->song(id); });
  if (!found.first) return std::move(found.second);
  const auto* song = found.first;
  return call.server.stars().read([&](const StarSets& s) {
    return envelope([&](JsonWriter& w) {
      w.key("song");
      write_sub_song(w, *song, has(s.song, song->id));
    });
  });
}

// Walks the songs in library order, skips `offset` matches and collects up to `count`. An empty
// genre matches every song, those without a genre included.
Response songs_by_genre(LibraryCall& call) {
  const std::string genre = lower_param(call.query, "genre");
  const std::size_t count = number_param(call.query, "count", 2000);
  std::size_t skip = number_param(call.query, "offset", 0);
  const auto lib = call.server.library();
  std::vector<const LocalSong*> songs;
  for (const auto& s : lib->songs) {
    // Tested before the song is looked at, so a count of 0 collects nothing and the walk ends as
    // soon as the page is full.
    if (songs.size() >= count) break;
    if (!genre.empty() && !(s.genre && unicode_lower(*s.genre) == genre)) continue;
    // Only matching songs use up the offset: with offset 2 and count 3, the third to fifth matches
    // are kept, however many other songs lie between them.
    if (skip > 0) {
      --skip;
      continue;
    }
    songs.push_back(&s);
  }
  songs = sorted_by_track(std::move(songs));
  // The star lock is taken only now, after the walk and the sort, so it is held just while the
  // answer is written.
  return call.server.stars().read([&](const StarSets& s) {
    return envelope([&](JsonWriter& w) {
      w.key("songsByGenre").begin_object().key("song").begin_array();
      for (const LocalSong* song : songs) write_sub_song(w, *song, has(s.song, song->id));
      w.end_array().end_object();
    }, 512 + songs.size() * 400);
  });
}

// Walks the library and not the star sets, so results come in library order. A starred id that
// names nothing in the library is not listed, though its star stays in the store.
Response starred2(LibraryCall& call) {
  return with_stars(call, [](const Library& lib, const StarSets& s) {
    return envelope([&](JsonWriter& w) {
      w.key("starred2").begin_object().key("album").begin_array();
      for (const auto& a : lib.albums) {
        // The flag is a plain true because the test has just proved it.
        if (has(s.album, a.id)) write_sub_album(w, a, "", true);
      }
      w.end_array().key("artist").begin_array();
      for (const auto& a : lib.artists) {
        if (has(s.artist, a.id)) write_sub_artist(w, a, true);
      }
      w.end_array().key("song").begin_array();
      for (const auto& song : lib.songs) {
        if (has(s.song, song.id)) write_sub_song(w, song, true);
      }
      w.end_array().end_object();
    });
  });
}

// Every method of the view, by the name clients call it (with or without ".view").
const std::map<std::string_view, Response (*)(LibraryCall&)>& methods() {
  // Built on the first call and then shared; the language makes that first build run once even
  // when requests arrive together. The keys view string literals, which live as long as the
  // program.
  static const std::map<std::string_view, Response (*)(LibraryCall&)> table = {
      {"ping", ping},
      {"getCoverArt", cover_art},
      {"stream", stream},
      {"getLyricsBySongId", lyrics_by_song},
      {"star", star},
      {"unstar", unstar},
      {"getArtists", artists},
      {"getAlbumList2", album_list2},
      {"getGenres", genres},
      {"search3", search},
      {"getArtistInfo2", artist_info2},
      {"getMusicVideos", music_videos},
      {"getAlbum", album},
      {"getArtist", artist},
      {"getSong", song},
      {"getSongsByGenre", songs_by_genre},
      {"getStarred2", starred2},
  };
  return table;
}

}  // namespace

Response handle_subsonic(LibraryCall& call) {
  // The caller must pass a path that begins with "/rest/": the prefix is cut by length without a
  // look at it, and substr throws on a shorter path.
  std::string_view name = call.path.substr(std::string_view("/rest/").size());
  // "getSong.view" becomes "getSong". A bare ".view" is exactly five characters and is left alone,
  // so it ends up as an unknown method and not as an empty name.
  if (name.size() > 5 && name.substr(name.size() - 5) == ".view") name.remove_suffix(5);
  const auto& table = methods();
  const auto it = table.find(name);
  // Answered with a real 404 and not the usual 200, so a caller that reads only the HTTP status
  // also sees the failure.
  if (it == table.end()) return failed_envelope(SubsonicCode::generic, "unknown method: " + std::string(name), 404);
  return it->second(call);
}

}  // namespace vx
