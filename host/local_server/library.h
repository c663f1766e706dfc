// The local library: songs, albums, artists and music videos of one scanned folder, with
// the ids that stay stable across scans and restarts.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace vx {

class JsonWriter;

// Ids are 64-bit FNV-1a hashes; on the wire they are 16 lower-case hex digits.
using Id = std::uint64_t;

Id stable_id(std::initializer_list<std::string_view> parts);
std::string id_text(Id id);
// Only the exact wire form parses; anything else is no id of ours.
std::optional<Id> parse_id(std::string_view text);

// Names are keyed lower-cased; the scan trims them first.
Id artist_id_for(std::string_view artist);
Id album_id_for(std::string_view album_artist, std::string_view album);

// The album artist of songs flagged as a compilation that name none.
inline constexpr std::string_view kVariousArtists = "Various Artists";
Id song_id_for(std::string_view canonical_path);
Id video_id_for(std::string_view canonical_path);

// Path text with invalid sequences replaced, as ids and pairing keys use it.
std::string path_text(const std::filesystem::path& p);
// Canonical path (or the path as given) without its extension, lower-cased: a song and a
// video that differ only in extension or letter case share it.
std::string stem_key(const std::filesystem::path& canonical_or_given);

struct LocalSong {
  Id id = 0;
  std::string title;
  std::string artist;
  Id artist_id = 0;
  std::string album;
  Id album_id = 0;  // also the song's cover art id
  std::optional<std::uint32_t> duration;
  std::optional<std::uint32_t> track;
  std::optional<std::uint32_t> disc;
  std::optional<std::int32_t> year;
  std::optional<std::string> genre;
  std::string suffix;
  bool has_lyrics = false;
  // Lower-cased title, artist and album, NUL-separated, for sorting and search.
  std::string lower;

  std::string_view lower_title() const;
};

struct LocalAlbum {
  Id id = 0;
  std::string name;
  std::string artist;
  Id artist_id = 0;
  std::uint32_t song_count = 0;
  std::uint32_t duration = 0;
  std::optional<std::int32_t> year;
  std::optional<std::string> genre;
  std::string lower;  // lower-cased name, NUL, lower-cased artist
  // When the newest of its files was last modified, in seconds since the epoch; 0 unknown.
  std::int64_t modified = 0;
};

struct LocalArtist {
  Id id = 0;
  std::string name;
  std::uint32_t album_count = 0;
  std::uint32_t song_count = 0;
  std::string lower;  // lower-cased name
  // Albums of other album artists that hold songs of this one, in library order.
  std::vector<Id> appears_on;
};

struct LocalVideo {
  Id id = 0;
  std::string title;
  std::string artist;
  std::optional<std::string> album;
  std::optional<Id> song_id;
  std::optional<Id> cover_art;
  std::optional<std::uint32_t> duration;  // never filled by the scan
  std::string suffix;
};

// Position of an id in one of the library's lists.
struct IdIndex {
  std::vector<std::pair<Id, std::uint32_t>> sorted;
  void build(const std::vector<Id>& ids_in_list_order);
  std::optional<std::uint32_t> find(Id id) const;
};

// True when needle occurs in one of the NUL-separated fields of haystack.
bool field_contains(std::string_view haystack, std::string_view needle);

// One list's search keys (its lower-cased keys, folded as searches compare them) back to
// back, so a search reads memory in order instead of visiting every record (a rare term
// over 100k songs is otherwise bound by cache misses).
struct SearchText {
  std::string text;                 // each entry's key followed by a NUL
  std::vector<std::size_t> starts;  // where each entry begins
  // How often each byte occurs in text: a search looks for its needle's rarest byte with
  // memchr, which runs several times faster than memmem over the same bytes.
  std::array<std::uint32_t, 256> byte_counts{};

  template <class Item>
  void build(const std::vector<Item>& items) {
    text.clear();
    starts.clear();
    std::size_t size = 0;
    for (const auto& i : items) size += i.lower.size() + 1;
    text.reserve(size);
    starts.reserve(items.size());
    for (const auto& i : items) {
      starts.push_back(text.size());
      text.append(search_fold(i.lower)).push_back('\0');
    }
    byte_counts.fill(0);
    for (const char c : text) ++byte_counts[static_cast<unsigned char>(c)];
  }

  std::string_view entry(std::size_t i) const {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size() - 1;
    return std::string_view(text).substr(starts[i], end - starts[i]);
  }

  // Calls f(index) for every matching entry in list order until f returns false.
  template <class F>
  void for_each_match(std::string_view needle, F&& f) const {
    if (needle.empty() || needle.find('\0') != std::string_view::npos) {
      for (std::size_t i = 0; i < starts.size(); ++i) {
        if (field_contains(entry(i), needle) && !f(i)) return;
      }
      return;
    }
    // Without a NUL in the needle no match can span two fields or two entries.
    std::size_t rare = 0;
    for (std::size_t k = 1; k < needle.size(); ++k) {
      if (byte_counts[static_cast<unsigned char>(needle[k])] < byte_counts[static_cast<unsigned char>(needle[rare])]) {
        rare = k;
      }
    }
    std::size_t pos = 0;
    while (pos + needle.size() <= text.size()) {
      // The needle's rarest byte can lie no further than where a whole needle still fits.
      const std::size_t span = text.size() - needle.size() - pos + 1;
      const void* byte = std::memchr(text.data() + pos + rare, needle[rare], span);
      if (!byte) return;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(byte) - text.data()) - rare;
      if (std::memcmp(text.data() + at, needle.data(), needle.size()) != 0) {
        pos = at + 1;
        continue;
      }
      const std::size_t i = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
      if (!f(i)) return;
      pos = i + 1 < starts.size() ? starts[i + 1] : text.size();
    }
  }
};

// Ids an earlier version of the scan gave to what now has another id (albums keyed by
// their album artist, names trimmed), so that what was saved under the old id follows.
struct IdAliases {
  std::vector<std::pair<Id, Id>> albums, artists;  // old -> new, sorted by old
};

struct Library {
  bool scanning = false;
  std::optional<std::string> root;
  std::optional<std::string> error;
  std::vector<LocalSong> songs;
  std::vector<LocalAlbum> albums;
  std::vector<LocalArtist> artists;
  std::vector<LocalVideo> videos;
  IdIndex song_index, album_index, artist_index;
  SearchText song_text, album_text, artist_text;
  IdAliases aliases;

  void build_indexes();
  const LocalSong* song(Id id) const;
  const LocalAlbum* album(Id id) const;
  const LocalArtist* artist(Id id) const;
};

// The one writer of each record's JSON. The /library answer lists keys in their declared
// order, every other answer in ascending byte order.
enum class KeyOrder { declared, sorted };
// While a rescan runs (`scanning`), the catalogue it replaces is written with no error.
void write_library_json(JsonWriter& w, const Library& lib, bool scanning = false);
void write_song_json(JsonWriter& w, const LocalSong& s, KeyOrder order);
void write_album_json(JsonWriter& w, const LocalAlbum& a, KeyOrder order);
void write_artist_json(JsonWriter& w, const LocalArtist& a, KeyOrder order);

}  // namespace vx
