#include "local_server/library.h"

#include <algorithm>

#include "util/json_writer.h"
#include "util/text.h"

namespace vx {

namespace fs = std::filesystem;

Id stable_id(std::initializer_list<std::string_view> parts) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::string_view part : parts) {
    for (unsigned char c : part) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
  }
  return h;
}

std::string id_text(Id id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[id & 15];
    id >>= 4;
  }
  return out;
}

std::optional<Id> parse_id(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  Id v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = (v << 4) | static_cast<Id>(d);
  }
  return v;
}

Id artist_id_for(std::string_view artist) { return stable_id({"artist", unicode_lower(artist)}); }

Id album_id_for(std::string_view artist, std::string_view album) {
  return stable_id({"album", unicode_lower(artist), unicode_lower(album)});
}

Id song_id_for(std::string_view canonical_path) { return stable_id({"song", canonical_path}); }
Id video_id_for(std::string_view canonical_path) { return stable_id({"video", canonical_path}); }

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

std::string stem_key(const fs::path& p) {
  fs::path without = p;
  without.replace_extension();
  return unicode_lower(path_text(without));
}

std::string_view LocalSong::lower_title() const {
  const std::string_view l = lower;
  return l.substr(0, l.find('\0'));
}

void IdIndex::build(const std::vector<Id>& ids) {
  sorted.clear();
  sorted.reserve(ids.size());
  for (std::uint32_t i = 0; i < ids.size(); ++i) sorted.emplace_back(ids[i], i);
  // The first entry of a repeated id wins, like a lookup walking the list.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::optional<std::uint32_t> IdIndex::find(Id id) const {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), id,
                             [](const auto& e, Id v) { return e.first < v; });
  if (it == sorted.end() || it->first != id) return std::nullopt;
  return it->second;
}

void Library::build_indexes() {
  std::vector<Id> ids;
  ids.reserve(songs.size());
  for (const auto& s : songs) ids.push_back(s.id);
  song_index.build(ids);
  ids.clear();
  for (const auto& a : albums) ids.push_back(a.id);
  album_index.build(ids);
  ids.clear();
  for (const auto& a : artists) ids.push_back(a.id);
  artist_index.build(ids);
  song_text.build(songs);
  album_text.build(albums);
  artist_text.build(artists);
}

const LocalSong* Library::song(Id id) const {
  auto i = song_index.find(id);
  return i ? &songs[*i] : nullptr;
}
const LocalAlbum* Library::album(Id id) const {
  auto i = album_index.find(id);
  return i ? &albums[*i] : nullptr;
}
const LocalArtist* Library::artist(Id id) const {
  auto i = artist_index.find(id);
  return i ? &artists[*i] : nullptr;
}

namespace {

void id_member(JsonWriter& w, std::string_view key, Id id) { w.member(key, id_text(id)); }

void opt_id_member(JsonWriter& w, std::string_view key, const std::optional<Id>& id) {
  if (id) {
    id_member(w, key, *id);
  } else {
    w.key(key).null();
  }
}

}  // namespace

void write_library_json(JsonWriter& w, const Library& lib) {
  w.begin_object();
  w.member("scanning", lib.scanning);
  w.member("root", lib.root);
  w.member("error", lib.error);
  w.key("songs").begin_array();
  for (const auto& s : lib.songs) {
    w.begin_object();
    id_member(w, "id", s.id);
    w.member("title", s.title);
    w.member("artist", s.artist);
    id_member(w, "artist_id", s.artist_id);
    w.member("album", s.album);
    id_member(w, "album_id", s.album_id);
    id_member(w, "cover_art", s.album_id);
    w.member("duration", s.duration);
    w.member("track", s.track);
    w.member("year", s.year);
    w.member("genre", s.genre);
    w.member("suffix", s.suffix);
    w.member("has_lyrics", s.has_lyrics);
    w.end_object();
  }
  w.end_array();
  w.key("albums").begin_array();
  for (const auto& a : lib.albums) {
    w.begin_object();
    id_member(w, "id", a.id);
    w.member("name", a.name);
    w.member("artist", a.artist);
    id_member(w, "artist_id", a.artist_id);
    w.member("song_count", a.song_count);
    w.member("duration", a.duration);
    w.member("year", a.year);
    w.member("genre", a.genre);
    w.end_object();
  }
  w.end_array();
  w.key("artists").begin_array();
  for (const auto& a : lib.artists) {
    w.begin_object();
    id_member(w, "id", a.id);
    w.member("name", a.name);
    w.member("album_count", a.album_count);
    w.member("song_count", a.song_count);
    w.end_object();
  }
  w.end_array();
  w.key("videos").begin_array();
  for (const auto& v : lib.videos) {
    w.begin_object();
    id_member(w, "id", v.id);
    w.member("title", v.title);
    w.member("artist", v.artist);
    w.member("album", v.album);
    opt_id_member(w, "song_id", v.song_id);
    opt_id_member(w, "cover_art", v.cover_art);
    w.member("duration", v.duration);
    w.member("suffix", v.suffix);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void write_song_sorted(JsonWriter& w, const LocalSong& s) {
  w.begin_object();
  w.member("album", s.album);
  id_member(w, "album_id", s.album_id);
  w.member("artist", s.artist);
  id_member(w, "artist_id", s.artist_id);
  id_member(w, "cover_art", s.album_id);
  w.member("duration", s.duration);
  w.member("genre", s.genre);
  w.member("has_lyrics", s.has_lyrics);
  id_member(w, "id", s.id);
  w.member("suffix", s.suffix);
  w.member("title", s.title);
  w.member("track", s.track);
  w.member("year", s.year);
  w.end_object();
}

void write_album_sorted(JsonWriter& w, const LocalAlbum& a) {
  w.begin_object();
  w.member("artist", a.artist);
  id_member(w, "artist_id", a.artist_id);
  w.member("duration", a.duration);
  w.member("genre", a.genre);
  id_member(w, "id", a.id);
  w.member("name", a.name);
  w.member("song_count", a.song_count);
  w.member("year", a.year);
  w.end_object();
}

void write_artist_sorted(JsonWriter& w, const LocalArtist& a) {
  w.begin_object();
  w.member("album_count", a.album_count);
  id_member(w, "id", a.id);
  w.member("name", a.name);
  w.member("song_count", a.song_count);
  w.end_object();
}

bool field_contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.find('\0') == std::string_view::npos) {
    // No field separator in the needle, so a match cannot span two fields.
    return haystack.find(needle) != std::string_view::npos;
  }
  while (true) {
    const auto end = haystack.find('\0');
    if (haystack.substr(0, end).find(needle) != std::string_view::npos) return true;
    if (end == std::string_view::npos) return false;
    haystack.remove_prefix(end + 1);
  }
}

}  // namespace vx
