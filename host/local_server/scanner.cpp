#include "local_server/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>

#include "local_server/lyrics.h"
#include "util/text.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVideoExts[] = {"mp4", "m4v", "webm", "mkv", "mov", "avi"};
constexpr const char* kAudioExts[] = {"mp3", "flac", "m4a", "aac", "ogg", "oga",
                                      "opus", "wav", "aiff", "aif", "wma", "m4b"};
constexpr const char* kCoverNames[] = {"folder.jpg", "Folder.jpg", "cover.jpg", "Cover.jpg",
                                       "front.jpg",  "albumart.jpg", "folder.png", "cover.png"};
constexpr const char* kArtistNames[] = {"artist.jpg", "Artist.jpg", "artist.png", "Artist.png"};

template <std::size_t N>
bool listed(const char* const (&list)[N], std::string_view ext) {
  for (const char* e : list) {
    if (ext == e) return true;
  }
  return false;
}

// A directory seen by the walk and the names of its entries, for sidecar lookups.
struct Dir {
  fs::path given;                    // as reached from the root as given
  std::optional<std::string> canonical;  // when the root canonicalised
  std::unordered_map<std::string, unsigned char> entries;  // name -> d_type
};

struct AudioFile {
  std::uint32_t dir;
  std::string name;
  std::string ext;  // as on disk
};

struct Walk {
  std::optional<std::string> canonical_root;
  std::vector<Dir> dirs;
  std::vector<AudioFile> audio;
  std::vector<std::pair<std::uint32_t, std::string>> videos;  // dir, name
  std::size_t not_files = 0;          // pipes, sockets and devices
  std::size_t unreadable_folders = 0;
};

std::optional<std::string> canonical_text(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// The extension as Rust-like path rules see it: after the last dot of the file name,
// unless the name starts with that dot.
std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view stem_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

unsigned char entry_type(const fs::path& dir, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type;
  struct stat st {};
  if (::lstat((dir / e->d_name).c_str(), &st) != 0) return DT_UNKNOWN;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  if (S_ISFIFO(st.st_mode)) return DT_FIFO;
  if (S_ISSOCK(st.st_mode)) return DT_SOCK;
  if (S_ISCHR(st.st_mode)) return DT_CHR;
  if (S_ISBLK(st.st_mode)) return DT_BLK;
  return DT_UNKNOWN;
}

// Depth-first, in directory-listing order, never following links.
Walk walk(const fs::path& root, const std::optional<std::string>& canonical_root) {
  Walk w;
  w.canonical_root = canonical_root;
  struct Frame {
    std::uint32_t dir;
    std::vector<std::pair<std::string, unsigned char>> entries;
    std::size_t next = 0;
  };
  auto open_dir = [&](fs::path given, std::optional<std::string> canonical) -> std::optional<Frame> {
    // By descriptor, so that folders past the path length limit are walked too.
    UniqueFd fd = open_read_only(given, {}, O_DIRECTORY);
    DIR* d = fd ? ::fdopendir(fd.get()) : nullptr;
    if (!d) {
      ++w.unreadable_folders;
      return std::nullopt;
    }
    fd.release();  // closedir closes it
    Frame f{static_cast<std::uint32_t>(w.dirs.size()), {}, 0};
    Dir info{std::move(given), std::move(canonical), {}};
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      const unsigned char type = entry_type(info.given, e);
      f.entries.emplace_back(e->d_name, type);
      info.entries.emplace(e->d_name, type);
    }
    ::closedir(d);
    w.dirs.push_back(std::move(info));
    return f;
  };

  std::vector<Frame> stack;
  if (auto top = open_dir(root, canonical_root)) stack.push_back(std::move(*top));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    const auto& [name, type] = f.entries[f.next++];
    const std::uint32_t dir = f.dir;
    if (type == DT_DIR) {
      const Dir& parent = w.dirs[dir];
      std::optional<std::string> canonical;
      if (parent.canonical) canonical = *parent.canonical + "/" + name;
      if (auto child = open_dir(parent.given / name, std::move(canonical))) {
        stack.push_back(std::move(*child));  // invalidates f; not used below
      }
      continue;
    }
    if (type != DT_REG) {
      if (type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK) ++w.not_files;
      continue;
    }
    const auto ext = extension_of(name);
    if (!ext || !is_valid_utf8(*ext)) continue;
    const std::string lower = ascii_lower(*ext);
    if (listed(kVideoExts, lower)) {
      w.videos.emplace_back(dir, name);
    } else if (listed(kAudioExts, lower)) {
      w.audio.push_back({dir, name, std::string(*ext)});
    }
  }
  return w;
}

bool is_existing_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A sidecar next to the file, looked up in the listing the walk already made.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty() && std::next(q) == prefix.end()) break;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// A link counts only when it leads to a file inside the root: the library server would
// refuse to read one that leads out.
bool has_sidecar(const Walk& w, const Dir& dir, const std::string& name) {
  auto it = dir.entries.find(name);
  if (it == dir.entries.end()) return false;
  if (it->second == DT_REG) return true;
  if (it->second != DT_LNK && it->second != DT_UNKNOWN) return false;
  if (!is_existing_file(dir.given / name)) return false;
  if (!w.canonical_root) return true;
  const auto real = canonical_text(dir.given / name);
  return real && starts_with_components(fs::path(*real), fs::path(*w.canonical_root));
}

std::string canonical_of(const Walk& w, const AudioFile& f) {
  const Dir& d = w.dirs[f.dir];
  if (d.canonical) return *d.canonical + "/" + f.name;
  auto c = canonical_text(d.given / f.name);
  return path_text(c ? fs::path(*c) : d.given / f.name);
}


// A path without a trailing separator, so that "/music/" and "/music" compare equal.
fs::path normalized(fs::path p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// The first candidate that exists decides: inside the root it is the image, outside
// (through a link) there is none. Candidates in walked folders are answered from the
// listing the walk made; a plain file there canonicalises to its folder's canonical path.
using Candidates = std::vector<std::pair<fs::path, const char*>>;  // folder, file name

void add_names(Candidates& out, const fs::path& folder, const auto& names) {
  for (const char* n : names) out.emplace_back(folder, n);
}

std::optional<std::string> pick_image(const Walk& w, const std::unordered_map<std::string, std::uint32_t>& dir_of,
                                      const Candidates& candidates, const fs::path& canonical_root) {
  for (const auto& [folder, name] : candidates) {
    auto known = dir_of.find(folder.native());
    const Dir* dir = known == dir_of.end() ? nullptr : &w.dirs[known->second];
    const fs::path c = folder / name;
    std::optional<std::string> canon;
    if (dir) {
      auto it = dir->entries.find(name);
      if (it == dir->entries.end()) continue;
      if (it->second == DT_REG && dir->canonical) {
        canon = *dir->canonical + "/" + name;
      } else if (it->second == DT_REG || it->second == DT_LNK || it->second == DT_UNKNOWN) {
        if (!is_existing_file(c)) continue;
        canon = canonical_text(c);
      } else {
        continue;
      }
    } else {
      if (!is_existing_file(c)) continue;
      canon = canonical_text(c);
    }
    // The real bytes, for opening: a lossy text could name a different file.
    if (canon && starts_with_components(fs::path(*canon), canonical_root)) return c.native();
    return std::nullopt;
  }
  return std::nullopt;
}

struct SongDraft {
  LocalSong song;
  std::string album_artist;  // whose album it is: its album artist, else its own artist
  Id album_artist_id = 0;
  bool compilation = false;  // flagged as one, naming no album artist
  Id old_album_id = 0, old_artist_id = 0;  // the ids an earlier scan gave it
  std::int64_t modified = 0;  // the file's modification time, seconds since the epoch
  bool has_picture = false;
  std::size_t cut_fields = 0;
  std::string canonical;
  std::string stem_key;
};

// A file's outcome: its song, or why it is none. A file not read at all (given up, or its
// reader threw) counts as one without audio.
struct Drafted {
  std::optional<SongDraft> song;
  TagFault fault = TagFault::no_audio;
};

Drafted build_song(const Walk& w, const AudioFile& f, const ScanOptions& opt) {
  const Dir& dir = w.dirs[f.dir];
  const fs::path path = dir.given / f.name;
  TagRead read = opt.read_tags(path);
  if (!read.info) return {std::nullopt, read.fault};
  const TagInfo& tags = *read.info;
  Drafted drafted{SongDraft{}, TagFault::no_audio};
  SongDraft& d = *drafted.song;
  if (tags.modified) {
    d.modified = *tags.modified;
  } else if (struct stat st {}; ::stat(path.c_str(), &st) == 0) {
    d.modified = st.st_mtim.tv_sec;
  }
  LocalSong& s = d.song;
  const std::string_view stem = stem_of(f.name);
  if (tags.title) {
    s.title = *tags.title;
  } else if (!stem.empty()) {
    s.title = to_valid_utf8(stem);
  } else {
    s.title = "Unknown Title";
  }
  s.artist = tags.artist.value_or("Unknown Artist");
  s.album = tags.album.value_or("Unknown Album");
  if (tags.has_tag) {
    s.track = tags.track;
    s.disc = tags.disc;
    s.year = tags.year;
    s.genre = tags.genre;
    d.has_picture = tags.has_picture;
  }
  // A hostile tag can hold megabytes; every list and search answer would repeat them.
  auto cap = [&](std::string& text) {
    if (text.size() <= kMaxTagText) return;
    std::size_t end = kMaxTagText;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    ++d.cut_fields;
  };
  cap(s.title);
  cap(s.artist);
  cap(s.album);
  if (s.genre) cap(*s.genre);
  s.duration = tags.duration;
  // A stray blank in a tag must not make a second artist or album of the same name. The
  // ids the names had before trimming and grouping by album artist are kept for aliases.
  const std::string raw_artist = s.artist, raw_album = s.album;
  auto trim = [](std::string& text) {
    const std::string_view kept = trim_whitespace(text);
    if (kept.size() != text.size()) text = std::string(kept);
  };
  trim(s.artist);
  trim(s.album);
  if (s.genre) trim(*s.genre);
  if (tags.has_tag && tags.album_artist) {
    d.album_artist = *tags.album_artist;
    cap(d.album_artist);
    trim(d.album_artist);
  }
  if (d.album_artist.empty()) {
    d.compilation = tags.has_tag && tags.compilation;
    d.album_artist = d.compilation ? std::string(kVariousArtists) : s.artist;
  }
  const std::string title_l = unicode_lower(s.title);
  const std::string artist_l = unicode_lower(s.artist);
  const std::string album_l = unicode_lower(s.album);
  s.artist_id = stable_id({"artist", artist_l});
  const std::string album_artist_l = d.album_artist == s.artist ? artist_l : unicode_lower(d.album_artist);
  d.album_artist_id = stable_id({"artist", album_artist_l});
  s.album_id = stable_id({"album", album_artist_l, album_l});
  d.old_artist_id = raw_artist == s.artist ? s.artist_id : artist_id_for(raw_artist);
  d.old_album_id = raw_artist == d.album_artist && raw_album == s.album ? s.album_id : album_id_for(raw_artist, raw_album);
  d.canonical = canonical_of(w, f);
  s.id = stable_id({"song", d.canonical});
  d.stem_key = stem_key(fs::path(d.canonical));
  const std::string base(stem);
  // Decided by the reader that serves /lyrics, so a sidecar it would refuse (too large,
  // not UTF-8, unreadable, leading out of the folder) is no lyrics.
  if (has_sidecar(w, dir, base + ".lrc") || has_sidecar(w, dir, base + ".txt")) {
    Containment inside;
    if (w.canonical_root) inside.emplace_back(*w.canonical_root);
    s.has_lyrics = read_sidecar_lyrics(path, inside).has_value();
  }
  s.suffix = f.ext;
  s.lower.reserve(title_l.size() + artist_l.size() + album_l.size() + 2);
  s.lower.append(title_l).append(1, '\0').append(artist_l).append(1, '\0').append(album_l);
  return drafted;
}

// Tag reading on all cores. A file whose reading passes the time limit (a hung network
// share, a reader lost in a hostile file) is given up: its thread is left to finish on its
// own and a fresh one takes its place, so a scan always ends. The state is shared with the
// threads, as a given-up one may outlive the scan.
struct ReadState {
  ReadState(std::shared_ptr<const Walk> w, const ScanOptions& o)
      : walk(std::move(w)), options(o), out(walk->audio.size()) {}
  struct Worker {
    std::size_t item = SIZE_MAX;  // SIZE_MAX: between files
    std::chrono::steady_clock::time_point since;
    bool given_up = false;
  };
  const std::shared_ptr<const Walk> walk;
  const ScanOptions options;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Drafted> out;
  std::deque<Worker> workers;  // stable addresses while growing
  std::atomic<std::size_t> next{0};
  std::size_t finished = 0;  // read or given up
  bool closed = false;
};

void read_worker(const std::shared_ptr<ReadState>& st, std::size_t k) {
  const std::size_t n = st->walk->audio.size();
  for (std::size_t i; (i = st->next.fetch_add(1)) < n;) {
    {
      std::lock_guard lock(st->mu);
      if (st->closed) return;
      st->workers[k].item = i;
      st->workers[k].since = std::chrono::steady_clock::now();
    }
    Drafted draft;
    try {
      draft = build_song(*st->walk, st->walk->audio[i], st->options);
    } catch (...) {
      // A file that makes the reader throw is skipped like any unreadable file.
    }
    std::lock_guard lock(st->mu);
    if (st->workers[k].given_up || st->closed) return;  // replaced; the scan went on
    st->workers[k].item = SIZE_MAX;
    st->out[i] = std::move(draft);
    // Only the end wakes the scan; the time limit is checked on its own clock.
    if (++st->finished == n) st->cv.notify_all();
  }
}

struct ReadOutcome {
  std::vector<Drafted> drafts;  // walk order
  std::size_t timed_out = 0;
};

ReadOutcome read_all(const std::shared_ptr<const Walk>& w, const ScanOptions& opt) {
  // Threads stuck at once before the rest is given up with them: past that, the folder
  // itself is not answering.
  constexpr std::size_t kMaxStuck = 16;
  const std::size_t n = w->audio.size();
  auto st = std::make_shared<ReadState>(w, opt);
  unsigned threads = opt.threads ? opt.threads : std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(1, n)));
  std::vector<std::thread> pool;
  ReadOutcome outcome;
  std::unique_lock lock(st->mu);
  auto spawn = [&] {
    st->workers.emplace_back();
    pool.emplace_back(read_worker, st, st->workers.size() - 1);
  };
  for (unsigned t = 0; t < threads; ++t) spawn();
  std::size_t stuck = 0;
  const auto poll = std::min<std::chrono::milliseconds>(opt.file_time_limit / 4 + std::chrono::milliseconds(1),
                                                        std::chrono::milliseconds(250));
  while (st->finished < n) {
    st->cv.wait_for(lock, poll);
    const auto now = std::chrono::steady_clock::now();
    std::size_t live = 0;
    for (std::size_t k = 0; k < st->workers.size(); ++k) {
      auto& worker = st->workers[k];
      if (worker.given_up) continue;
      if (worker.item != SIZE_MAX && now - worker.since > opt.file_time_limit) {
        worker.given_up = true;
        ++st->finished;
        ++outcome.timed_out;
        if (++stuck <= kMaxStuck) spawn();
        continue;
      }
      ++live;
    }
    if (live == 0 && st->finished < n) {
      outcome.timed_out += n - st->finished;
      break;
    }
  }
  st->closed = true;
  outcome.drafts = std::move(st->out);
  lock.unlock();
  for (std::size_t k = 0; k < pool.size(); ++k) {
    if (st->workers[k].given_up) {
      pool[k].detach();
    } else {
      pool[k].join();
    }
  }
  return outcome;
}

struct AlbumAcc {
  std::string name;
  Id artist_id = 0;
  std::string artist;  // the album artist's name as first found
  bool compilation = false;
  std::optional<std::string> genre;
  std::optional<std::int32_t> year;
  std::uint32_t duration = 0;
  std::uint32_t song_count = 0;
  fs::path folder;
  std::optional<Id> picture_song;
  std::string name_lower;
  std::int64_t modified = 0;
};

struct ArtistAcc {
  std::vector<Id> albums;  // their own, distinct, in order of first appearance
  std::vector<Id> appears_on;  // other album artists' albums holding their songs
  std::uint32_t song_count = 0;
};

void add_once(std::vector<Id>& ids, Id id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// Old id -> new id, sorted; an old id still in use names what it always named.
template <class InUse>
std::vector<std::pair<Id, Id>> live_aliases(const std::unordered_map<Id, Id>& found, InUse&& in_use) {
  std::vector<std::pair<Id, Id>> out;
  for (const auto& [from, to] : found) {
    if (!in_use(from)) out.emplace_back(from, to);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The longest common leading run of path components.
fs::path common_folder(const std::vector<fs::path>& folders) {
  if (folders.empty()) return {};
  std::vector<fs::path> common(folders.front().begin(), folders.front().end());
  for (std::size_t i = 1; i < folders.size(); ++i) {
    std::size_t n = 0;
    for (auto it = folders[i].begin(); it != folders[i].end() && n < common.size(); ++it, ++n) {
      if (*it != common[n]) break;
    }
    common.resize(n);
  }
  fs::path out;
  for (const auto& c : common) out /= c;
  return out;
}

// "Artist - Title" from a bare video file name.
void split_video_name(std::string_view stem, LocalVideo& v) {
  const auto sep = stem.find(" - ");
  if (sep != std::string_view::npos) {
    const std::string_view left = trim_whitespace(stem.substr(0, sep));
    const std::string_view right = trim_whitespace(stem.substr(sep + 3));
    if (!left.empty() && !right.empty()) {
      v.artist = std::string(left);
      v.title = std::string(right);
      return;
    }
  }
  v.title = std::string(stem);
  v.artist = "Unknown Artist";
}

}  // namespace

ScanResult run_scan(const ScanOptions& opt, const std::function<void(Id, std::string)>& add_path) {
  ScanResult result;
  const fs::path root(opt.root);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    result.folder_missing = true;
    return result;
  }
  const std::optional<std::string> canonical_root_text = canonical_text(root);
  const fs::path canonical_root = canonical_root_text ? fs::path(*canonical_root_text) : root;
  const fs::path root_given = normalized(root);

  const auto walked = std::make_shared<const Walk>(walk(root, canonical_root_text));
  const Walk& w = *walked;
  ReadOutcome read = read_all(walked, opt);
  std::vector<Drafted>& drafts = read.drafts;
  result.skipped.not_files = w.not_files;
  result.skipped.unreadable_folders = w.unreadable_folders;
  result.skipped.too_slow = read.timed_out;

  // Group in walk order, so that "first song of an album" means the first one found.
  Library& lib = result.library;
  std::unordered_map<Id, AlbumAcc> albums;
  std::vector<Id> album_order;
  std::unordered_map<Id, ArtistAcc> artists;
  std::vector<Id> artist_order;
  std::unordered_map<std::string, Id> pairing;  // stem key -> song id
  std::unordered_map<Id, Id> album_aliases, artist_aliases;
  lib.songs.reserve(drafts.size());
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    if (!drafts[i].song) {
      if (drafts[i].fault == TagFault::unreadable_tags) {
        ++result.skipped.unreadable_tags;
      } else {
        ++result.skipped.no_audio;  // given-up files are taken back out below
      }
      continue;
    }
    SongDraft& d = *drafts[i].song;
    result.cut_fields += d.cut_fields;
    LocalSong& s = d.song;
    const Id album_artist_id = d.album_artist_id;
    auto [acc_it, new_album] = albums.try_emplace(s.album_id);
    AlbumAcc& acc = acc_it->second;
    if (new_album) {
      album_order.push_back(s.album_id);
      acc.name = s.album;
      acc.artist_id = album_artist_id;
      acc.artist = d.album_artist;
      acc.genre = s.genre;
      acc.year = s.year;
      acc.folder = w.dirs[w.audio[i].dir].given;
      acc.name_lower = unicode_lower(s.album);
    } else {
      if (!acc.year) acc.year = s.year;
      if (!acc.genre) acc.genre = s.genre;
    }
    acc.modified = std::max(acc.modified, d.modified);
    acc.duration += s.duration.value_or(0);  // wraps like the counter it is
    acc.song_count += 1;
    if (d.has_picture && !acc.picture_song) acc.picture_song = s.id;
    acc.compilation = acc.compilation || d.compilation;

    auto artist_acc = [&](Id id) -> ArtistAcc& {
      auto [it, added] = artists.try_emplace(id);
      if (added) artist_order.push_back(id);
      return it->second;
    };
    add_once(artist_acc(album_artist_id).albums, s.album_id);
    ArtistAcc& art = artist_acc(s.artist_id);
    if (album_artist_id != s.artist_id) add_once(art.appears_on, s.album_id);
    art.song_count += 1;
    if (d.old_album_id != s.album_id) album_aliases.try_emplace(d.old_album_id, s.album_id);
    if (d.old_artist_id != s.artist_id) artist_aliases.try_emplace(d.old_artist_id, s.artist_id);

    add_path(s.id, (w.dirs[w.audio[i].dir].given / w.audio[i].name).native());
    pairing[std::move(d.stem_key)] = s.id;
    lib.songs.push_back(std::move(s));
  }
  drafts.clear();
  result.skipped.no_audio -= read.timed_out;

  std::unordered_map<std::string, std::uint32_t> dir_of;
  dir_of.reserve(w.dirs.size());
  for (std::uint32_t i = 0; i < w.dirs.size(); ++i) dir_of.try_emplace(w.dirs[i].given.native(), i);

  // Album covers.
  for (Id id : album_order) {
    AlbumAcc& acc = albums[id];
    Candidates candidates;
    add_names(candidates, acc.folder, kCoverNames);
    ArtSource src{pick_image(w, dir_of, candidates, canonical_root), acc.picture_song};
    if (src.image || src.song) result.art.emplace(id, std::move(src));
  }

  // A folder holding albums of one name by several artists holds a compilation tagged
  // without an album artist; its cover is nobody's picture.
  std::unordered_map<std::string, std::uint32_t> names_in_folder;
  auto folder_name_key = [](const AlbumAcc& a) { return a.folder.native() + '\0' + a.name_lower; };
  for (Id id : album_order) ++names_in_folder[folder_name_key(albums[id])];
  auto own_album = [&](Id id) {
    const AlbumAcc& a = albums[id];
    return !a.compilation && names_in_folder[folder_name_key(a)] == 1;
  };

  // Artist images: in the folder all of an artist's own albums share, if that is not the
  // root, else the cover of one of them.
  for (Id artist_id : artist_order) {
    const ArtistAcc& art = artists[artist_id];
    std::vector<Id> own;
    for (Id album : art.albums) {
      if (own_album(album)) own.push_back(album);
    }
    std::vector<fs::path> folders;
    for (Id album : own) folders.push_back(albums[album].folder);
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    const fs::path common = normalized(common_folder(folders));
    std::optional<std::string> image;
    if (!common.empty() && common != root_given && common != canonical_root) {
      Candidates candidates;
      add_names(candidates, common, kArtistNames);
      if (folders.size() == 1) {
        const fs::path parent = normalized(normalized(folders.front()).parent_path());
        if (parent != root_given && parent != canonical_root) add_names(candidates, parent, kArtistNames);
      } else {
        add_names(candidates, common, kCoverNames);
      }
      image = pick_image(w, dir_of, candidates, canonical_root);
    }
    if (image) {
      result.art.try_emplace(artist_id, ArtSource{image, std::nullopt});
      continue;
    }
    for (Id album : own) {
      auto it = result.art.find(album);
      if (it != result.art.end()) {
        ArtSource borrowed = it->second;  // copy before inserting into the same map
        result.art.try_emplace(artist_id, std::move(borrowed));
        break;
      }
    }
  }

  // Songs: album by album (in id order), disc by disc (none counts as the first), numbered
  // tracks first, then by title.
  std::stable_sort(lib.songs.begin(), lib.songs.end(), [](const LocalSong& a, const LocalSong& b) {
    if (a.album_id != b.album_id) return a.album_id < b.album_id;
    const std::uint32_t da = a.disc.value_or(1), db = b.disc.value_or(1);
    if (da != db) return da < db;
    const std::uint32_t ta = a.track.value_or(UINT32_MAX), tb = b.track.value_or(UINT32_MAX);
    if (ta != tb) return ta < tb;
    return a.lower_title() < b.lower_title();
  });
  std::unordered_map<Id, std::uint32_t> song_pos;
  song_pos.reserve(lib.songs.size());
  for (std::uint32_t i = 0; i < lib.songs.size(); ++i) song_pos.try_emplace(lib.songs[i].id, i);

  // Videos.
  std::set<std::string> keep;
  for (const auto& [dir, name] : w.videos) {
    const fs::path path = w.dirs[dir].given / name;
    if (opt.video_cache_dir && starts_with_components(path, *opt.video_cache_dir)) continue;
    const auto canonical = canonical_text(path);
    const std::string canon_text = path_text(canonical ? fs::path(*canonical) : path);
    if (opt.video_cache_dir && canonical && starts_with_components(fs::path(*canonical), *opt.video_cache_dir)) {
      continue;
    }
    LocalVideo v;
    v.id = stable_id({"video", canon_text});
    v.suffix = std::string(*extension_of(name));
    auto paired = pairing.find(stem_key(fs::path(canon_text)));
    auto pos = paired == pairing.end() ? song_pos.end() : song_pos.find(paired->second);
    if (pos != song_pos.end()) {
      const LocalSong& s = lib.songs[pos->second];
      v.title = s.title;
      v.artist = s.artist;
      v.album = s.album;
      v.song_id = s.id;
      v.cover_art = s.album_id;
    } else {
      split_video_name(to_valid_utf8(stem_of(name)), v);
    }
    fs::path served = path;
    if (opt.video_cache_dir) served = audio_safe_video(opt.tools, path, id_text(v.id), *opt.video_cache_dir, keep);
    add_path(v.id, served.native());
    lib.videos.push_back(std::move(v));
  }
  if (opt.video_cache_dir) prune_video_cache(*opt.video_cache_dir, keep);

  // Final lists.
  {
    std::vector<std::pair<std::string, std::uint32_t>> order;
    order.reserve(lib.videos.size());
    for (std::uint32_t i = 0; i < lib.videos.size(); ++i) order.emplace_back(unicode_lower(lib.videos[i].title), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<LocalVideo> sorted;
    sorted.reserve(order.size());
    for (const auto& [lower, i] : order) sorted.push_back(std::move(lib.videos[i]));
    lib.videos = std::move(sorted);
  }

  std::unordered_map<Id, const std::string*> artist_name;  // first song in sorted order
  for (const auto& s : lib.songs) artist_name.try_emplace(s.artist_id, &s.artist);
  // An album artist with no songs of their own is named as their first album names them.
  for (Id id : album_order) artist_name.try_emplace(albums[id].artist_id, &albums[id].artist);
  auto name_of = [&](Id artist_id) {
    auto it = artist_name.find(artist_id);
    return it == artist_name.end() ? std::string("Unknown Artist") : *it->second;
  };

  lib.albums.reserve(album_order.size());
  for (Id id : album_order) {
    AlbumAcc& acc = albums[id];
    LocalAlbum a;
    a.id = id;
    a.name = std::move(acc.name);
    a.artist = name_of(acc.artist_id);
    a.artist_id = acc.artist_id;
    a.song_count = acc.song_count;
    a.duration = acc.duration;
    a.year = acc.year;
    a.genre = std::move(acc.genre);
    a.modified = acc.modified;
    a.lower = std::move(acc.name_lower);
    a.lower.append(1, '\0').append(unicode_lower(a.artist));
    lib.albums.push_back(std::move(a));
  }
  auto name_part = [](const std::string& lower) { return std::string_view(lower).substr(0, lower.find('\0')); };
  std::stable_sort(lib.albums.begin(), lib.albums.end(), [&](const LocalAlbum& a, const LocalAlbum& b) {
    return name_part(a.lower) < name_part(b.lower);
  });

  lib.artists.reserve(artist_order.size());
  for (Id id : artist_order) {
    const ArtistAcc& acc = artists[id];
    LocalArtist a;
    a.id = id;
    a.name = name_of(id);
    a.album_count = static_cast<std::uint32_t>(acc.albums.size());
    a.song_count = acc.song_count;
    a.lower = unicode_lower(a.name);
    a.appears_on = acc.appears_on;
    lib.artists.push_back(std::move(a));
  }
  std::stable_sort(lib.artists.begin(), lib.artists.end(),
                   [](const LocalArtist& a, const LocalArtist& b) { return a.lower < b.lower; });
  lib.build_indexes();
  for (LocalArtist& a : lib.artists) {
    std::sort(a.appears_on.begin(), a.appears_on.end(), [&](Id x, Id y) {
      return lib.album_index.find(x).value_or(0) < lib.album_index.find(y).value_or(0);
    });
  }
  lib.aliases.albums = live_aliases(album_aliases, [&](Id id) { return albums.contains(id); });
  lib.aliases.artists = live_aliases(artist_aliases, [&](Id id) { return artists.contains(id); });
  return result;
}

}  // namespace vx
