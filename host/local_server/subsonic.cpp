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

void write_sub_song(JsonWriter& w, const LocalSong& s, bool starred) {
  w.begin_object();
  w.member("album", s.album);
  id_member(w, "albumId", s.album_id);
  w.member("artist", s.artist);
  id_member(w, "artistId", s.artist_id);
  id_member(w, "coverArt", s.album_id);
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
  payload(w);
  w.member("status", "ok").member("type", "local").member("version", "1.16.1");
  w.end_object().end_object();
  return local_json(w.take());
}

Response bare_envelope() {
  return envelope([](JsonWriter&) {});
}

std::size_t number_param(const QueryMap& q, std::string_view key, std::size_t fallback) {
  const auto* v = query_value(q, key);
  if (!v) return fallback;
  const auto n = parse_u64(*v);
  return n ? static_cast<std::size_t>(*n) : fallback;
}

std::string lower_param(const QueryMap& q, std::string_view key) {
  const auto* v = query_value(q, key);
  return v ? unicode_lower(*v) : std::string();
}

bool has(const std::set<std::string>& set, Id id) { return set.count(id_text(id)) > 0; }

// An album's "created": when its newest file was modified; an album without a known time
// (a library built in memory) gets a made-up one that keeps its list position.
std::string created_text(const LocalAlbum& album, std::size_t position) {
  const std::time_t t = static_cast<std::time_t>(album.modified > 0 ? album.modified
                                                                    : kFirstCreated + static_cast<std::int64_t>(position));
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
  if (b0 >= 0xF0) {
    len = 4;
  } else if (b0 >= 0xE0) {
    len = 3;
  } else if (b0 >= 0xC0) {
    len = 2;
  }
  const std::string upper = unicode_upper(name.substr(0, std::min(len, name.size())));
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
  auto lo = std::lower_bound(lib.songs.begin(), lib.songs.end(), album_id,
                             [](const LocalSong& s, Id id) { return s.album_id < id; });
  auto hi = std::upper_bound(lo, lib.songs.end(), album_id,
                             [](Id id, const LocalSong& s) { return id < s.album_id; });
  return {static_cast<std::size_t>(lo - lib.songs.begin()), static_cast<std::size_t>(hi - lib.songs.begin())};
}

std::vector<const LocalSong*> sorted_by_track(std::vector<const LocalSong*> songs) {
  std::stable_sort(songs.begin(), songs.end(), [](const LocalSong* a, const LocalSong* b) {
    return a->track.value_or(UINT32_MAX) < b->track.value_or(UINT32_MAX);
  });
  return songs;
}

std::optional<Id> id_param(const QueryMap& q, std::string_view key, bool& missing) {
  const auto* v = query_value(q, key);
  missing = v == nullptr;
  return v ? parse_id(*v) : std::nullopt;
}

Response get_artists(const Library& lib, const StarSets& stars) {
  std::vector<std::pair<std::string, std::vector<const LocalArtist*>>> groups;
  std::map<std::string, std::size_t> where;
  for (const auto& a : lib.artists) {
    const std::string letter = index_letter(a.name);
    auto [it, fresh] = where.try_emplace(letter, groups.size());
    if (fresh) groups.emplace_back(letter, std::vector<const LocalArtist*>{});
    groups[it->second].second.push_back(&a);
  }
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

Response get_album_list2(const Library& lib, const StarSets& stars, const QueryMap& q) {
  const auto* type_value = query_value(q, "type");
  const std::string type = type_value ? *type_value : "album";
  const std::size_t size = number_param(q, "size", 100);
  const std::size_t offset = number_param(q, "offset", 0);
  const auto* genre_value = query_value(q, "genre");
  const std::string genre = genre_value ? unicode_lower(*genre_value) : std::string();

  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < lib.albums.size(); ++i) {
    if (!genre.empty() && !(lib.albums[i].genre && unicode_lower(*lib.albums[i].genre) == genre)) continue;
    kept.push_back(i);
  }
  auto name_of = [&](std::size_t i) {
    const std::string& l = lib.albums[i].lower;
    return std::string_view(l).substr(0, l.find('\0'));
  };
  if (type == "newest" || type == "recent" || type == "frequent") {
    // Newest files first; without times, the later in the list the newer.
    std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
      const std::int64_t ma = lib.albums[a].modified, mb = lib.albums[b].modified;
      return ma != mb ? ma > mb : a > b;
    });
  } else if (type == "random") {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = now.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() : 0;
    char seed[24];
    std::snprintf(seed, sizeof seed, "%llx", static_cast<unsigned long long>(nanos));
    std::vector<std::pair<Id, std::size_t>> keyed;
    for (std::size_t i : kept) keyed.emplace_back(stable_id({name_of(i), seed}), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < kept.size(); ++k) kept[k] = keyed[k].second;
  } else {
    std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) { return name_of(a) < name_of(b); });
  }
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

Response get_genres(const Library& lib) {
  struct Genre {
    std::uint64_t songs = 0;
    std::set<Id> albums;
  };
  std::vector<std::pair<std::string, Genre>> genres;
  std::map<std::string, std::size_t> where;
  for (const auto& s : lib.songs) {
    if (!s.genre) continue;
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
  const std::string needle = lower_param(q, "query");
  const std::size_t song_count = number_param(q, "songCount", 48);
  const std::size_t album_count = number_param(q, "albumCount", 48);
  const std::size_t artist_count = number_param(q, "artistCount", 0);
  return envelope([&](JsonWriter& w) {
    w.key("searchResult3").begin_object();
    w.key("album").begin_array();
    std::size_t n = 0;
    lib.album_text.for_each_match(needle, [&](std::size_t i) {
      if (n >= album_count) return false;
      write_sub_album(w, lib.albums[i], "", has(stars.album, lib.albums[i].id));
      return ++n < album_count;
    });
    w.end_array().key("artist").begin_array();
    n = 0;
    lib.artist_text.for_each_match(needle, [&](std::size_t i) {
      if (n >= artist_count) return false;
      write_sub_artist(w, lib.artists[i], has(stars.artist, lib.artists[i].id));
      return ++n < artist_count;
    });
    w.end_array().key("song").begin_array();
    n = 0;
    lib.song_text.for_each_match(needle, [&](std::size_t i) {
      if (n >= song_count) return false;
      write_sub_song(w, lib.songs[i], has(stars.song, lib.songs[i].id));
      return ++n < song_count;
    });
    w.end_array().end_object();
  }, 8192);
}

Response lyrics_by_song(LocalServer& server, const QueryMap& q) {
  const auto* id_value = query_value(q, "id");
  if (!id_value) return local_error("missing id");
  const auto id = parse_id(*id_value);
  const auto path = id ? server.song_path(*id) : std::nullopt;
  if (!path) return local_error("unknown song");
  const auto text = read_sidecar_lyrics(*path, server.served_folders());
  return envelope([&](JsonWriter& w) {
    w.key("lyricsList").begin_object().key("structuredLyrics").begin_array();
    if (text) {
      const StructuredLyrics lyrics = parse_lyrics(*text);
      w.begin_object().member("lang", "").key("line").begin_array();
      for (const auto& line : lyrics.lines) {
        w.begin_object();
        if (line.start_ms) w.member("start", *line.start_ms);
        w.member("value", line.value).end_object();
      }
      w.end_array().member("synced", lyrics.synced).end_object();
    }
    w.end_array().end_object();
  });
}

}  // namespace

Response handle_subsonic(LocalServer& server, std::string_view method, const QueryMap& q,
                         const http::Request& request) {
  if (method == "ping") return bare_envelope();
  if (method == "getCoverArt") return handle_art(server, q);
  if (method == "stream") return handle_stream(server, q, request);
  if (method == "getLyricsBySongId") return lyrics_by_song(server, q);
  if (method == "star" || method == "unstar") {
    server.stars().change(q, method == "star");
    return bare_envelope();
  }

  const auto lib = server.library();
  // Answers that carry starred flags are built while the star sets are held.
  auto with_stars = [&](auto&& build) { return server.stars().read([&](const StarSets& s) { return build(s); }); };
  bool missing = false;

  if (method == "getArtists") return with_stars([&](const StarSets& s) { return get_artists(*lib, s); });
  if (method == "getAlbumList2") return with_stars([&](const StarSets& s) { return get_album_list2(*lib, s, q); });
  if (method == "getGenres") return get_genres(*lib);
  if (method == "search3") return with_stars([&](const StarSets& s) { return search3(*lib, s, q); });
  if (method == "getArtistInfo2") {
    // No id or no such artist: an empty biography, without asking anyone.
    const auto id = id_param(q, "id", missing);
    const LocalArtist* artist = id ? lib->artist(*id) : nullptr;
    const ArtistBio bio = artist ? server.bios()->get(artist->id, artist->name) : ArtistBio{};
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
  if (method == "getMusicVideos") {
    return envelope([&](JsonWriter& w) {
      w.key("musicVideos").begin_object().key("video").begin_array();
      for (const auto& v : lib->videos) {
        w.begin_object();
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
  if (method == "getAlbum") {
    const auto id = id_param(q, "id", missing);
    if (missing) return local_error("missing id");
    const LocalAlbum* album = id ? lib->album(*id) : nullptr;
    if (!album) return local_error("unknown album");
    const Range range = album_songs(*lib, album->id);
    std::vector<const LocalSong*> songs;
    for (std::size_t i = range.begin; i < range.end; ++i) songs.push_back(&lib->songs[i]);
    songs = sorted_by_track(std::move(songs));
    return with_stars([&](const StarSets& s) {
      return envelope([&](JsonWriter& w) {
        w.key("album").begin_object();
        write_sub_album_members(w, *album, "", has(s.album, album->id), [&] {
          w.key("song").begin_array();
          for (const LocalSong* song : songs) write_sub_song(w, *song, has(s.song, song->id));
          w.end_array();
        });
        w.end_object();
      });
    });
  }
  if (method == "getArtist") {
    const auto id = id_param(q, "id", missing);
    if (missing) return local_error("missing id");
    const LocalArtist* artist = id ? lib->artist(*id) : nullptr;
    if (!artist) return local_error("unknown artist");
    return with_stars([&](const StarSets& s) {
      return envelope([&](JsonWriter& w) {
        w.key("artist").begin_object().key("album").begin_array();
        for (const auto& a : lib->albums) {
          if (a.artist_id == artist->id) write_sub_album(w, a, "", has(s.album, a.id));
        }
        w.end_array();
        w.member("albumCount", artist->album_count);
        id_member(w, "id", artist->id);
        w.member("name", artist->name).end_object();
      });
    });
  }
  if (method == "getSong") {
    const auto id = id_param(q, "id", missing);
    if (missing) return local_error("missing id");
    const LocalSong* song = id ? lib->song(*id) : nullptr;
    if (!song) return local_error("unknown song");
    return with_stars([&](const StarSets& s) {
      return envelope([&](JsonWriter& w) {
        w.key("song");
        write_sub_song(w, *song, has(s.song, song->id));
      });
    });
  }
  if (method == "getSongsByGenre") {
    const std::string genre = lower_param(q, "genre");
    const std::size_t count = number_param(q, "count", 2000);
    std::vector<const LocalSong*> songs;
    for (const auto& s : lib->songs) {
      if (songs.size() >= count) break;
      if (genre.empty() || (s.genre && unicode_lower(*s.genre) == genre)) songs.push_back(&s);
    }
    songs = sorted_by_track(std::move(songs));
    return with_stars([&](const StarSets& s) {
      return envelope([&](JsonWriter& w) {
        w.key("songsByGenre").begin_object().key("song").begin_array();
        for (const LocalSong* song : songs) write_sub_song(w, *song, has(s.song, song->id));
        w.end_array().end_object();
      }, 512 + songs.size() * 400);
    });
  }
  if (method == "getStarred2") {
    return with_stars([&](const StarSets& s) {
      return envelope([&](JsonWriter& w) {
        w.key("starred2").begin_object().key("album").begin_array();
        for (const auto& a : lib->albums) {
          if (has(s.album, a.id)) write_sub_album(w, a, "", true);
        }
        w.end_array().key("artist").begin_array();
        for (const auto& a : lib->artists) {
          if (has(s.artist, a.id)) write_sub_artist(w, a, true);
        }
        w.end_array().key("song").begin_array();
        for (const auto& song : lib->songs) {
          if (has(s.song, song.id)) write_sub_song(w, song, true);
        }
        w.end_array().end_object();
      });
    });
  }
  return local_error("not found: /rest/" + std::string(method));
}

}  // namespace vx
