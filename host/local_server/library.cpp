/*
 * Derives ids from names and paths, looks records up by them, writes the catalogue as JSON and
 * matches text within record fields. Ids hash a kind word plus lower-cased names or a path, so
 * equal input gives the same id on every run. Once a Library's lists are filled, build_indexes
 * must run before song, album or artist can find anything; the indexes hold list positions, so it
 * must run again after a list is changed or reordered. JSON goes through one member table per
 * record type, which fixes both the keys and their declared order.
 */
#include "local_server/library.h"

#include <algorithm>
#include <array>

#include "util/json_writer.h"
#include "util/text.h"

namespace vx {

namespace fs = std::filesystem;

Id stable_id(std::initializer_list<std::string_view> parts) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::string_view part : parts) {
    // The byte is read as unsigned: a negative char would sign-extend and flip the high bits of h,
    // giving other ids for non-ASCII text wherever char is signed.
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
  // Fills from the right with the low four bits each time, so 0x1f becomes 000000000000001f; the
  // index is signed because the loop ends at -1.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[id & 15];
    id >>= 4;
  }
  return out;
}

std::optional<Id> parse_id(std::string_view text) {
  // Sixteen digits of four bits fill the 64-bit value exactly, so the shift below loses no digit.
  // Upper-case digits are refused, which leaves each id a single accepted spelling.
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

// Paths keep their letter case here, unlike names, so two that differ only in case are hashed as
// different text.
Id song_id_for(std::string_view canonical_path) { return stable_id({"song", canonical_path}); }
Id video_id_for(std::string_view canonical_path) { return stable_id({"video", canonical_path}); }

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

std::string stem_key(const fs::path& p) {
  fs::path without = p;
  // Only the last extension goes: /m/Song.Live.FLAC ends up as /m/song.live.
  without.replace_extension();
  return unicode_lower(path_text(without));
}

std::string_view LocalSong::lower_title() const {
  const std::string_view l = lower;
  // Without a NUL, find gives npos and the whole string is returned. The view points into lower,
  // so it must not outlive it or a change to it.
  return l.substr(0, l.find('\0'));
}

void IdIndex::build(const std::vector<Id>& ids) {
  sorted.clear();
  sorted.reserve(ids.size());
  // Positions are stored with the ids: {9, 4, 9} becomes (4,1), (9,0), (9,2), and find(9) returns
  // 0.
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
  // The pointer leads into the vector, so it holds only until songs is changed or destroyed; an
  // unknown id gives null.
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

namespace {

// Each record's members, written by one table in either order: the /library answer keeps
// the declared order, the /search answer ascending byte order.
template <class Item>
struct Member {
  std::string_view key;
  void (*write)(JsonWriter&, std::string_view, const Item&);
};

template <class Item, std::size_t N>
void write_members(JsonWriter& w, const Item& item, const std::array<Member<Item>, N>& declared, KeyOrder order) {
  // Sorted once, on the first call for this Item and N, then shared by later calls. A second table
  // with the same Item and N would get the first one's sorted copy, so each record type needs a
  // single table.
  static const std::array<Member<Item>, N> sorted = [&] {
    auto copy = declared;
    std::sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return copy;
  }();
  w.begin_object();
  for (const auto& m : order == KeyOrder::sorted ? sorted : declared) m.write(w, m.key, item);
  w.end_object();
}

// The lambda captures nothing, which lets it convert to the plain function pointer in Member; expr
// sees the writer as w, the key as k and the record as x.
#define VX_MEMBER(Item, key, expr) \
  Member<Item> { key, [](JsonWriter& w, std::string_view k, const Item& x) { expr; } }

// The count must match the entries: with a larger one the spare members hold a null write pointer,
// which write_members would call.
constexpr std::array<Member<LocalSong>, 13> kSongMembers = {{
    VX_MEMBER(LocalSong, "id", id_member(w, k, x.id)),
    VX_MEMBER(LocalSong, "title", w.member(k, x.title)),
    VX_MEMBER(LocalSong, "artist", w.member(k, x.artist)),
    VX_MEMBER(LocalSong, "artist_id", id_member(w, k, x.artist_id)),
    VX_MEMBER(LocalSong, "album", w.member(k, x.album)),
    VX_MEMBER(LocalSong, "album_id", id_member(w, k, x.album_id)),
    // A song's cover is its album's.
    VX_MEMBER(LocalSong, "cover_art", id_member(w, k, x.album_id)),
    VX_MEMBER(LocalSong, "duration", w.member(k, x.duration)),
    VX_MEMBER(LocalSong, "track", w.member(k, x.track)),
    VX_MEMBER(LocalSong, "year", w.member(k, x.year)),
    VX_MEMBER(LocalSong, "genre", w.member(k, x.genre)),
    VX_MEMBER(LocalSong, "suffix", w.member(k, x.suffix)),
    VX_MEMBER(LocalSong, "has_lyrics", w.member(k, x.has_lyrics)),
}};

constexpr std::array<Member<LocalAlbum>, 8> kAlbumMembers = {{
    VX_MEMBER(LocalAlbum, "id", id_member(w, k, x.id)),
    VX_MEMBER(LocalAlbum, "name", w.member(k, x.name)),
    VX_MEMBER(LocalAlbum, "artist", w.member(k, x.artist)),
    VX_MEMBER(LocalAlbum, "artist_id", id_member(w, k, x.artist_id)),
    VX_MEMBER(LocalAlbum, "song_count", w.member(k, x.song_count)),
    VX_MEMBER(LocalAlbum, "duration", w.member(k, x.duration)),
    VX_MEMBER(LocalAlbum, "year", w.member(k, x.year)),
    VX_MEMBER(LocalAlbum, "genre", w.member(k, x.genre)),
}};

constexpr std::array<Member<LocalArtist>, 4> kArtistMembers = {{
    VX_MEMBER(LocalArtist, "id", id_member(w, k, x.id)),
    VX_MEMBER(LocalArtist, "name", w.member(k, x.name)),
    VX_MEMBER(LocalArtist, "album_count", w.member(k, x.album_count)),
    VX_MEMBER(LocalArtist, "song_count", w.member(k, x.song_count)),
}};

constexpr std::array<Member<LocalVideo>, 8> kVideoMembers = {{
    VX_MEMBER(LocalVideo, "id", id_member(w, k, x.id)),
    VX_MEMBER(LocalVideo, "title", w.member(k, x.title)),
    VX_MEMBER(LocalVideo, "artist", w.member(k, x.artist)),
    VX_MEMBER(LocalVideo, "album", w.member(k, x.album)),
    VX_MEMBER(LocalVideo, "song_id", opt_id_member(w, k, x.song_id)),
    VX_MEMBER(LocalVideo, "cover_art", opt_id_member(w, k, x.cover_art)),
    VX_MEMBER(LocalVideo, "duration", w.member(k, x.duration)),
    VX_MEMBER(LocalVideo, "suffix", w.member(k, x.suffix)),
}};

#undef VX_MEMBER

}  // namespace

void write_song_json(JsonWriter& w, const LocalSong& s, KeyOrder order) { write_members(w, s, kSongMembers, order); }
void write_album_json(JsonWriter& w, const LocalAlbum& a, KeyOrder order) { write_members(w, a, kAlbumMembers, order); }
void write_artist_json(JsonWriter& w, const LocalArtist& a, KeyOrder order) { write_members(w, a, kArtistMembers, order); }

void write_library_json(JsonWriter& w, const Library& lib, bool scanning) {
  auto list = [&](std::string_view key, const auto& items, auto write) {
    w.key(key).begin_array();
    for (const auto& item : items) write(item);
    w.end_array();
  };
  w.begin_object();
  // Either source of the flag counts, and they are merged before the error member, which is null
  // while the result is true.
  scanning = scanning || lib.scanning;
  w.member("scanning", scanning);
  w.member("root", lib.root);
  w.member("error", scanning ? std::nullopt : lib.error);
  list("songs", lib.songs, [&](const LocalSong& s) { write_song_json(w, s, KeyOrder::declared); });
  list("albums", lib.albums, [&](const LocalAlbum& a) { write_album_json(w, a, KeyOrder::declared); });
  list("artists", lib.artists, [&](const LocalArtist& a) { write_artist_json(w, a, KeyOrder::declared); });
  list("videos", lib.videos, [&](const LocalVideo& v) { write_members(w, v, kVideoMembers, KeyOrder::declared); });
  w.end_object();
}

bool field_contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.find('\0') == std::string_view::npos) {
    // No field separator in the needle, so a match cannot span two fields.
    return haystack.find(needle) != std::string_view::npos;
  }
  // A needle holding a NUL ends in false here: fields are cut at every NUL, so none contains one.
  // With haystack a\0b the fields tried are a and b, and needle a\0b fits neither.
  while (true) {
    const auto end = haystack.find('\0');
    if (haystack.substr(0, end).find(needle) != std::string_view::npos) return true;
    if (end == std::string_view::npos) return false;
    haystack.remove_prefix(end + 1);
  }
}

}  // namespace vx
