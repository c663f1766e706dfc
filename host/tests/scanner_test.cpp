#include "local_server/scanner.h"

#include <gtest/gtest.h>
#include <taglib/fileref.h>
#include <taglib/flacpicture.h>
#include <taglib/xiphcomment.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "local_server/tag_reader.h"
#include "util/subprocess.h"
#include "tests/test_support.h"
#include "util/text.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_all;

// Tags by file name, so the grouping rules can be tested without audio files.
struct FakeTags {
  std::map<std::string, TagInfo> by_name;
  std::optional<TagInfo> operator()(const fs::path& p) const {
    auto it = by_name.find(p.filename().string());
    if (it == by_name.end()) return TagInfo{};  // readable, no tag
    return it->second;
  }
};

TagInfo tags(std::string title, std::string artist, std::string album, std::optional<std::uint32_t> track = {},
             std::optional<std::int32_t> year = {}, std::optional<std::string> genre = {}) {
  TagInfo t;
  t.has_tag = true;
  t.title = std::move(title);
  t.artist = std::move(artist);
  t.album = std::move(album);
  t.track = track;
  t.year = year;
  t.genre = std::move(genre);
  t.duration = 100;
  return t;
}

ScanResult scan_with(const fs::path& root, FakeTags fake, std::map<Id, std::string>* paths = nullptr) {
  ScanOptions opt;
  opt.root = root.string();
  opt.read_tags = fake;
  return run_scan(opt, [&](Id id, std::string path) {
    if (paths) (*paths)[id] = std::move(path);
  });
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  write_all(p, "x");
}

const LocalVideo* video_titled(const Library& lib, const std::string& title) {
  for (const auto& v : lib.videos) {
    if (v.title == title) return &v;
  }
  return nullptr;
}

TEST(Scanner, PairsAndNamesVideos) {
  TempDir root;
  touch(root.path() / "x/song.flac");
  touch(root.path() / "x/Song.mp4");
  touch(root.path() / "v/Artist - Title.mkv");
  touch(root.path() / "v/Live.mkv");
  touch(root.path() / "v/A - .mkv");
  touch(root.path() / "v/ - B.webm");
  FakeTags fake;
  fake.by_name["song.flac"] = tags("The Song", "Singer", "Record");
  const ScanResult r = scan_with(root.path(), fake);
  const Library& lib = r.library;
  ASSERT_EQ(lib.songs.size(), 1u);
  ASSERT_EQ(lib.videos.size(), 5u);

  const LocalVideo* paired = video_titled(lib, "The Song");
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->song_id, lib.songs[0].id);
  EXPECT_EQ(paired->cover_art, lib.songs[0].album_id);
  EXPECT_EQ(paired->album, "Record");
  EXPECT_EQ(paired->suffix, "mp4");

  struct Case {
    const char* title;
    const char* artist;
  };
  for (const Case c : {Case{"Title", "Artist"}, Case{"Live", "Unknown Artist"}, Case{"A - ", "Unknown Artist"},
                       Case{" - B", "Unknown Artist"}}) {
    const LocalVideo* v = video_titled(lib, c.title);
    ASSERT_TRUE(v) << c.title;
    EXPECT_EQ(v->artist, c.artist) << c.title;
    EXPECT_FALSE(v->song_id) << c.title;
    EXPECT_FALSE(v->album) << c.title;
  }
  // Sorted by lower-cased title.
  for (std::size_t i = 1; i < lib.videos.size(); ++i) {
    EXPECT_LE(unicode_lower(lib.videos[i - 1].title), unicode_lower(lib.videos[i].title));
  }
}

TEST(Scanner, ArtistImagesComeFromTheSharedFolderNeverTheRoot) {
  TempDir root;
  const fs::path r = root.path();
  touch(r / "Band/One/a.mp3");
  touch(r / "Band/Two/b.mp3");
  touch(r / "Band/cover.jpg");           // more than one album folder: cover names count too
  touch(r / "Solo/Only/c.mp3");
  touch(r / "Solo/artist.png");          // one album folder: its parent is tried
  touch(r / "d.mp3");                    // at the root: never an image there
  touch(r / "artist.jpg");
  touch(r / "Covered/Album/e.mp3");
  touch(r / "Covered/Album/folder.png");  // no artist image: the album's cover is borrowed
  FakeTags fake;
  fake.by_name["a.mp3"] = tags("a", "Band", "One");
  fake.by_name["b.mp3"] = tags("b", "Band", "Two");
  fake.by_name["c.mp3"] = tags("c", "Solo", "Only");
  fake.by_name["d.mp3"] = tags("d", "Rooted", "Loose");
  fake.by_name["e.mp3"] = tags("e", "Coverer", "Album");
  const ScanResult result = scan_with(r, fake);
  auto image_of = [&](const std::string& artist) -> std::string {
    auto it = result.art.find(artist_id_for(artist));
    return it == result.art.end() || !it->second.image ? "" : fs::path(*it->second.image).lexically_relative(r).string();
  };
  EXPECT_EQ(image_of("Band"), "Band/cover.jpg");
  EXPECT_EQ(image_of("Solo"), "Solo/artist.png");
  EXPECT_EQ(image_of("Rooted"), "");
  EXPECT_EQ(image_of("Coverer"), "Covered/Album/folder.png");
  EXPECT_EQ(result.art.count(album_id_for("Rooted", "Loose")), 0u);
}

TEST(Scanner, AlbumsFillYearAndGenreFromLaterSongsAndSortUntrackedLast) {
  TempDir root;
  for (const char* f : {"1.mp3", "2.mp3", "3.mp3", "4.mp3"}) touch(root.path() / "alb" / f);
  FakeTags fake;
  fake.by_name["1.mp3"] = tags("zeta", "X", "Alb");
  fake.by_name["2.mp3"] = tags("beta", "x", "ALB", 2, 1999);
  fake.by_name["3.mp3"] = tags("alpha", "X", "alb", 1, 2005, "Pop");
  fake.by_name["4.mp3"] = tags("Alpha2", "X", "Alb");
  const Library lib = scan_with(root.path(), fake).library;
  ASSERT_EQ(lib.albums.size(), 1u) << "artist and album compare without case";
  EXPECT_EQ(lib.albums[0].song_count, 4u);
  EXPECT_EQ(lib.albums[0].duration, 400u);
  EXPECT_EQ(lib.albums[0].genre, "Pop");
  std::vector<std::string> titles;
  for (const auto& s : lib.songs) titles.push_back(s.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"alpha", "beta", "Alpha2", "zeta"}));
  ASSERT_EQ(lib.artists.size(), 1u);
  EXPECT_EQ(lib.artists[0].name, lib.songs[0].artist) << "named after the first song in list order";
}

// A soundtrack (one album artist, a composer per track, two discs), a pub compilation
// flagged as one, a plain album and a stray blank: albums by album artist, songs in disc
// order, each song keeping its own artist, and the ids an earlier scan gave kept as aliases.
TEST(Scanner, AlbumsGroupByAlbumArtistAndDiscs) {
  TempDir root;
  FakeTags fake;
  auto add = [&](const std::string& file, TagInfo t, std::optional<std::string> album_artist = {},
                 std::optional<std::uint32_t> disc = {}, bool compilation = false) {
    touch(root.path() / file);
    t.album_artist = std::move(album_artist);
    t.disc = disc;
    t.compilation = compilation;
    fake.by_name[fs::path(file).filename().string()] = std::move(t);
  };
  add("OST/d2t1.mp3", tags("Finale", "Composer B", "The Film", 1), "The Orchestra", 2);
  add("OST/d1t2.mp3", tags("Chase", "Composer B", "The Film", 2), "The Orchestra", 1);
  add("OST/d1t1.mp3", tags("Opening", "Composer A", "The Film", 1), "The Orchestra", 1);
  add("OST/d2t2.mp3", tags("Credits", "The Orchestra", "The Film", 2), " the orchestra ", 2);
  add("Pub/p1.mp3", tags("Pint", "Hank Delaney", "Pub Classics", 1), std::nullopt, std::nullopt, true);
  add("Pub/p2.mp3", tags("Last Orders", "Dot Marsh", "Pub Classics", 2), "", std::nullopt, true);
  add("Hank/h1.mp3", tags("Own Song", "Hank Delaney ", "Hank Alone", 1));
  const Library lib = scan_with(root.path(), fake).library;

  auto album = [&](const std::string& name) -> const LocalAlbum& {
    for (const auto& a : lib.albums) {
      if (a.name == name) return a;
    }
    ADD_FAILURE() << name;
    return lib.albums.front();
  };
  ASSERT_EQ(lib.albums.size(), 3u);
  const LocalAlbum& film = album("The Film");
  EXPECT_EQ(film.id, album_id_for("The Orchestra", "The Film"));
  EXPECT_EQ(film.artist, "The Orchestra");
  EXPECT_EQ(film.artist_id, artist_id_for("The Orchestra"));
  EXPECT_EQ(film.song_count, 4u);
  const LocalAlbum& pub = album("Pub Classics");
  EXPECT_EQ(pub.artist, "Various Artists");
  EXPECT_EQ(pub.song_count, 2u);
  EXPECT_EQ(album("Hank Alone").id, album_id_for("Hank Delaney", "Hank Alone")) << "an unchanged key keeps its id";

  std::vector<std::string> film_order;
  for (const auto& song : lib.songs) {
    if (song.album_id == film.id) film_order.push_back(song.title + "/" + song.artist);
  }
  EXPECT_EQ(film_order, (std::vector<std::string>{"Opening/Composer A", "Chase/Composer B", "Finale/Composer B",
                                                  "Credits/The Orchestra"}));

  auto artist = [&](const std::string& name) -> const LocalArtist* {
    for (const auto& a : lib.artists) {
      if (a.name == name) return &a;
    }
    return nullptr;
  };
  ASSERT_EQ(lib.artists.size(), 6u) << "composers, the orchestra, Various Artists, Hank once, Dot";
  const LocalArtist* hank = artist("Hank Delaney");
  ASSERT_TRUE(hank);
  EXPECT_EQ(hank->song_count, 2u);
  EXPECT_EQ(hank->album_count, 1u);
  EXPECT_EQ(hank->appears_on, std::vector<Id>{pub.id});
  const LocalArtist* various = artist("Various Artists");
  ASSERT_TRUE(various);
  EXPECT_EQ(various->song_count, 0u);
  EXPECT_EQ(various->album_count, 1u);
  const LocalArtist* orchestra = artist("The Orchestra");
  ASSERT_TRUE(orchestra);
  EXPECT_EQ(orchestra->album_count, 1u);
  EXPECT_TRUE(orchestra->appears_on.empty()) << "its own album";
  EXPECT_EQ(artist("Composer A")->appears_on, std::vector<Id>{film.id});

  const std::vector<std::pair<Id, Id>> album_aliases{
      {album_id_for("Composer A", "The Film"), film.id}, {album_id_for("Composer B", "The Film"), film.id},
      {album_id_for("Hank Delaney", "Pub Classics"), pub.id}, {album_id_for("Dot Marsh", "Pub Classics"), pub.id},
      {album_id_for("Hank Delaney ", "Hank Alone"), album("Hank Alone").id}};
  auto sorted = album_aliases;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(lib.aliases.albums, sorted) << "the orchestra's own track kept its key";
  EXPECT_EQ(lib.aliases.artists, (std::vector<std::pair<Id, Id>>{{artist_id_for("Hank Delaney "), hank->id}}));
}

// An artist's picture is their own: never the cover of a compilation they sing on, whether
// it is flagged as one or only shows as one album name shared by several artists in a folder.
TEST(Scanner, ArtistPicturesNeverComeFromACompilation) {
  TempDir root;
  const fs::path r = root.path();
  FakeTags fake;
  auto add = [&](const std::string& file, TagInfo t, bool compilation = false) {
    touch(r / file);
    t.compilation = compilation;
    fake.by_name[fs::path(file).filename().string()] = std::move(t);
  };
  add("Pub/p1.mp3", tags("Pint", "Hank", "Pub Classics"));  // no album artist, no flag
  add("Pub/p2.mp3", tags("Round", "Dot", "Pub Classics"));
  touch(r / "Pub/cover.jpg");
  add("Hits/h1.mp3", tags("Hit", "Ann", "Hits"), true);
  touch(r / "Hits/folder.jpg");
  add("Hank/Own/o1.mp3", tags("Own", "Hank", "Own"));
  touch(r / "Hank/Own/cover.jpg");
  const ScanResult result = scan_with(r, fake);
  auto image_of = [&](const std::string& artist) -> std::string {
    auto it = result.art.find(artist_id_for(artist));
    return it == result.art.end() || !it->second.image ? "" : fs::path(*it->second.image).lexically_relative(r).string();
  };
  EXPECT_EQ(image_of("Hank"), "Hank/Own/cover.jpg");
  EXPECT_EQ(image_of("Dot"), "");
  EXPECT_EQ(image_of("Ann"), "");
  EXPECT_EQ(image_of("Various Artists"), "");
  EXPECT_EQ(result.art.count(album_id_for("Various Artists", "Hits")), 1u) << "the album keeps its cover";
}

TEST(Scanner, AnAlbumIsAsNewAsItsNewestFile) {
  TempDir root;
  const std::pair<const char*, std::int64_t> files[] = {{"1.mp3", 1'600'000'000}, {"2.mp3", 1'700'000'000}, {"3.mp3", 1'650'000'000}};
  FakeTags fake;
  for (const auto& [name, when] : files) {
    const fs::path p = root.path() / "alb" / name;
    touch(p);
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    fake.by_name[name] = tags(name, "X", "Alb");
  }
  const Library lib = scan_with(root.path(), fake).library;
  ASSERT_EQ(lib.albums.size(), 1u);
  EXPECT_EQ(lib.albums[0].modified, 1'700'000'000);
}

TEST(Scanner, UnreadableFoldersAndUnreadableFilesAreSkipped) {
  TempDir root;
  fs::permissions(root.path(), fs::perms::others_exec | fs::perms::others_read | fs::perms::group_exec |
                                   fs::perms::group_read, fs::perm_options::add);
  touch(root.path() / "open/a.mp3");
  touch(root.path() / "open/broken.mp3");
  touch(root.path() / "closed/b.mp3");
  fs::permissions(root.path() / "open", fs::perms::all);
  fs::permissions(root.path() / "open/a.mp3", fs::perms::all);
  fs::permissions(root.path() / "closed", fs::perms::none);
  const int status = test::run_unprivileged([&] {
    ScanOptions opt;
    opt.root = root.path().string();
    opt.read_tags = [](const fs::path& p) -> std::optional<TagInfo> {
      if (p.filename() == "broken.mp3") return std::nullopt;
      return TagInfo{};
    };
    const ScanResult r = run_scan(opt, [](Id, std::string) {});
    return r.library.songs.size() == 1 && r.library.songs[0].title == "a" ? 0 : 10;
  });
  EXPECT_EQ(status, 0);
}

// Honest data from odd files: oversized tag texts are cut at a character boundary and
// counted, skipped files are counted by reason (a reader that never returns is given up at
// the time limit), and lyrics count only when the reader that serves them accepts them.
TEST(Scanner, CutsHugeTagTextsCountsSkipsAndJudgesLyricsByTheirReader) {
  TempDir root;
  FakeTags fake;
  std::string huge(kMaxTagText - 1, 'a');
  huge += "\xC3\xA9" + std::string(5000, 'b');  // an é straddling the limit
  fake.by_name["huge.mp3"] = tags(huge, "X", "Alb");
  for (const char* name : {"huge.mp3", "good.mp3", "bad_lrc.mp3", "big_lrc.mp3", "broken.mp3", "stuck.mp3"}) {
    touch(root.path() / name);
  }
  ASSERT_EQ(::mkfifo((root.path() / "pipe.mp3").c_str(), 0600), 0);
  write_all(root.path() / "good.lrc", "[00:01.00]fine");
  write_all(root.path() / "bad_lrc.lrc", "[00:01.00]\xff\xfe not text");
  write_all(root.path() / "big_lrc.lrc", std::string(5 * 1024 * 1024, 'l'));
  // Released at the end, so the given-up thread can finish.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  ScanOptions opt;
  opt.root = root.path().string();
  opt.threads = 2;
  opt.file_time_limit = std::chrono::milliseconds(300);
  opt.read_tags = [fake, released](const fs::path& p) -> std::optional<TagInfo> {
    if (p.filename() == "broken.mp3") return std::nullopt;
    if (p.filename() == "stuck.mp3") released.wait();
    return fake(p);
  };
  const ScanResult r = run_scan(opt, [](Id, std::string) {});
  release->set_value();
  EXPECT_EQ(r.skipped.no_audio, 1u);
  EXPECT_EQ(r.skipped.too_slow, 1u);
  EXPECT_EQ(r.skipped.not_files, 1u);
  EXPECT_EQ(r.library.songs.size(), 4u);
  EXPECT_EQ(r.cut_fields, 1u);
  std::map<std::string, const LocalSong*> by_title;
  for (const auto& song : r.library.songs) by_title[song.title.substr(0, 8)] = &song;
  ASSERT_TRUE(by_title.count("aaaaaaaa"));
  EXPECT_EQ(by_title["aaaaaaaa"]->title, std::string(kMaxTagText - 1, 'a'));
  EXPECT_TRUE(by_title["good"]->has_lyrics);
  EXPECT_FALSE(by_title["bad_lrc"]->has_lyrics);
  EXPECT_FALSE(by_title["big_lrc"]->has_lyrics);
}

TEST(TagReader, ReadsOnlyRegularFilesAndNeverWaitsOnAPipe) {
  const fs::path song = test::corpus_dir() / "Artist A" / "Album One" / "01 - First.mp3";
  ASSERT_TRUE(fs::exists(song));
  struct stat st {};
  ASSERT_EQ(::stat(song.c_str(), &st), 0);
  const auto tags = read_tags(song).info;
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->title, "First");
  EXPECT_EQ(tags->modified, st.st_mtim.tv_sec);
  EXPECT_TRUE(read_first_picture(song));

  // A song swapped for a FIFO nobody writes to: opening it for reading would wait forever.
  TempDir dir;
  const fs::path fifo = dir.path() / "swapped.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Detached, so a reader that does wait fails the test instead of hanging the suite.
  auto read_both = std::make_shared<std::promise<bool>>();
  auto answer = read_both->get_future();
  std::thread([read_both, fifo] { read_both->set_value(!read_tags(fifo).info && !read_first_picture(fifo)); }).detach();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  EXPECT_FALSE(read_tags(dir.path()).info);  // a folder is no song either
}

// TagLib cannot open ADTS AAC; its ID3v2 tag and frame headers are read directly.
TEST(TagReader, AdtsAacJoinsTheLibraryWithItsTagsAndDuration) {
  TempDir dir;
  const fs::path tagged = dir.path() / "tagged.aac", bare = dir.path() / "bare.AAC", junk = dir.path() / "junk.aac";
  auto make = [](const fs::path& out, std::vector<std::string> extra) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=3:sample_rate=44100"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (std::string a : {"-c:a", "aac", "-b:a", "64k", "-f", "adts"}) argv.push_back(a);
    argv.push_back(out.string());
    return run_process(argv, std::chrono::seconds(60), false).exit_status == 0;
  };
  ASSERT_TRUE(make(tagged, {"-metadata", "title=Tone Title", "-metadata", "artist=Tone Artist", "-metadata",
                            "album=Tone Album", "-metadata", "date=2011", "-write_id3v2", "1"}));
  ASSERT_TRUE(make(bare, {}));
  write_all(junk, std::string(4096, 'j'));

  const auto t = read_tags(tagged).info;
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->has_tag);
  EXPECT_EQ(t->title, "Tone Title");
  EXPECT_EQ(t->artist, "Tone Artist");
  EXPECT_EQ(t->album, "Tone Album");
  EXPECT_EQ(t->year, 2011);
  EXPECT_EQ(t->duration, 3u);
  const auto b = read_tags(bare).info;
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_tag);
  EXPECT_EQ(b->duration, 3u);
  EXPECT_FALSE(read_tags(junk).info);  // not ADTS at all: left out, as any unreadable file

  ScanOptions opt;
  opt.root = dir.path().string();
  const Library lib = run_scan(opt, [](Id, std::string) {}).library;
  ASSERT_EQ(lib.songs.size(), 2u);
  EXPECT_EQ(lib.songs[0].title == "Tone Title" ? lib.songs[1].title : lib.songs[0].title, "bare");
}

// An MP4 whose header claims a length but that holds no audio frames is no song: a guest
// who picked it would hear nothing. Made from a real file by leaving its media data out,
// or cutting it just after the media data's box header.
TEST(TagReader, AnMp4WithoutMediaDataIsNoSong) {
  TempDir dir;
  const fs::path real = dir.path() / "real.m4a";
  ASSERT_EQ(run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=3:sample_rate=44100", "-c:a", "aac", "-b:a", "64k",
                         "-movflags", "+faststart", "-metadata", "title=Real", real.string()},
                        std::chrono::seconds(60), false)
                .exit_status,
            0);
  const std::string bytes = test::read_all(real);
  std::string without_media, cut_at_media;
  for (std::size_t pos = 0; pos + 8 <= bytes.size();) {
    const auto size = (static_cast<std::size_t>(static_cast<unsigned char>(bytes[pos])) << 24) |
                      (static_cast<std::size_t>(static_cast<unsigned char>(bytes[pos + 1])) << 16) |
                      (static_cast<std::size_t>(static_cast<unsigned char>(bytes[pos + 2])) << 8) |
                      static_cast<unsigned char>(bytes[pos + 3]);
    ASSERT_GE(size, 8u);
    if (bytes.compare(pos + 4, 4, "mdat") == 0) {
      cut_at_media = bytes.substr(0, pos + 8);
    } else {
      without_media += bytes.substr(pos, size);
    }
    pos += size;
  }
  ASSERT_FALSE(cut_at_media.empty());
  write_all(dir.path() / "header only.m4a", without_media);
  write_all(dir.path() / "cut at media.m4a", cut_at_media);

  const auto song = read_tags(real).info;
  ASSERT_TRUE(song);
  EXPECT_EQ(song->duration, 3u);
  for (const char* name : {"header only.m4a", "cut at media.m4a"}) {
    const TagRead r = read_tags(dir.path() / name);
    EXPECT_FALSE(r.info) << name;
    EXPECT_EQ(r.fault, TagFault::no_audio) << name;
  }
  ScanOptions opt;
  opt.root = dir.path().string();
  const ScanResult scan = run_scan(opt, [](Id, std::string) {});
  ASSERT_EQ(scan.library.songs.size(), 1u);
  EXPECT_EQ(scan.library.songs[0].title, "Real");
  EXPECT_EQ(scan.skipped.no_audio, 2u);
}

// Track and year as written: a number that does not fit, or text that is no number, is
// absent rather than wrapped.
TEST(TagReader, TrackAndYearOutOfRangeAreAbsentNotWrapped) {
  TempDir dir;
  struct Case {
    const char* ext;
    const char* track;
    const char* date;
    std::optional<std::uint32_t> want_track;
    std::optional<std::int32_t> want_year;
  };
  const Case cases[] = {
      {"mp3", "3/12", "2011-05-01", 3u, 2011},
      {"mp3", "99999999999", "-1", std::nullopt, std::nullopt},
      {"flac", "99999999999", "4294967295", std::nullopt, std::nullopt},
      {"flac", "7", "1999", 7u, 1999},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path file = dir.path() / ("t" + std::to_string(n++) + "." + c.ext);
    const ProcessResult made = run_process(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1", "-metadata",
         std::string("track=") + c.track, "-metadata", std::string("date=") + c.date, file.string()},
        std::chrono::seconds(60), false);
    ASSERT_EQ(made.exit_status, 0) << file;
    const auto tags = read_tags(file).info;
    ASSERT_TRUE(tags) << file;
    EXPECT_EQ(tags->track, c.want_track) << c.ext << " track " << c.track;
    EXPECT_EQ(tags->year, c.want_year) << c.ext << " date " << c.date;
  }
}

// Album artist, disc and compilation flag as ffmpeg writes them into each format.
TEST(TagReader, ReadsAlbumArtistDiscAndCompilationInEveryFormat) {
  TempDir dir;
  for (const char* ext : {"mp3", "flac", "ogg", "opus", "m4a"}) {
    const fs::path file = dir.path() / (std::string("t.") + ext);
    ASSERT_TRUE(test::make_song(file, {{"album_artist", "The Orchestra"}, {"disc", "2/3"}, {"compilation", "1"}}));
    const auto tags = read_tags(file).info;
    ASSERT_TRUE(tags) << file;
    EXPECT_EQ(tags->album_artist, "The Orchestra") << ext;
    EXPECT_EQ(tags->disc, 2u) << ext;
    EXPECT_TRUE(tags->compilation) << ext;
  }
}

// A large cover in an Ogg comment spans hundreds of pages before the first audio page; the
// file is a song all the same, with its cover.
TEST(TagReader, AnOggCoverSpanningHundredsOfPagesKeepsItsSong) {
  TempDir dir;
  std::string cover = "\xFF\xD8\xFF\xE0";
  for (std::uint32_t x = 1; cover.size() < 3 * 1024 * 1024; x = x * 1103515245u + 12345u) {
    cover += static_cast<char>(x >> 24);  // incompressible, as a real photo is
  }
  for (const char* name : {"cover.ogg", "cover.opus"}) {
    const fs::path file = dir.path() / name;
    const ProcessResult made = run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                            "sine=duration=2", "-metadata", "title=Big Cover", file.string()},
                                           std::chrono::seconds(60), false);
    ASSERT_EQ(made.exit_status, 0) << name;
    {
      auto* picture = new TagLib::FLAC::Picture;
      picture->setType(TagLib::FLAC::Picture::FrontCover);
      picture->setMimeType("image/jpeg");
      picture->setData(TagLib::ByteVector(cover.data(), static_cast<unsigned>(cover.size())));
      TagLib::FileRef ref(file.c_str());
      auto* xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(ref.tag());
      ASSERT_TRUE(xiph) << name;
      xiph->addPicture(picture);
      ASSERT_TRUE(ref.save()) << name;
    }
    const auto tags = read_tags(file).info;
    ASSERT_TRUE(tags) << name;
    EXPECT_EQ(tags->title, "Big Cover") << name;
    EXPECT_EQ(tags->duration, 2u) << name;
    EXPECT_TRUE(tags->has_picture) << name;
    EXPECT_EQ(read_first_picture(file), cover) << name;
  }
}

// Eight bytes that TagLib takes for Musepack SV8 make it ask the stream for (unsigned)-3 bytes.
// Read as a signed length, that was a 4 GiB buffer zero-filled for every such file on a stick.
TEST(TagReader, ALengthTheFileCannotHoldIsNoSongAndCostsNoMemory) {
  TempDir dir;
  const std::string bytes("MPCK\0\0\0%", 8);
  struct Case {
    const char* ext;
    TagFault fault;
  };
  const Case cases[] = {
      {"opus", TagFault::unreadable_tags}, {"flac", TagFault::unreadable_tags}, {"m4a", TagFault::unreadable_tags},
      {"ogg", TagFault::unreadable_tags},  {"oga", TagFault::unreadable_tags},  {"m4b", TagFault::unreadable_tags},
      {"wma", TagFault::unreadable_tags},  {"mp3", TagFault::no_audio},         {"wav", TagFault::no_audio},
      {"aiff", TagFault::no_audio},        {"aif", TagFault::no_audio},         {"aac", TagFault::no_audio},
  };
  auto peak_kb = [] {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
  };
  const long before = peak_kb();
  for (const auto& c : cases) {
    const fs::path file = dir.path() / (std::string("x.") + c.ext);
    write_all(file, bytes);
    const TagRead read = read_tags(file);
    EXPECT_FALSE(read.info) << c.ext;
    EXPECT_EQ(read.fault, c.fault) << c.ext;
    EXPECT_FALSE(read_first_picture(file)) << c.ext;
  }
  EXPECT_LT(peak_kb() - before, 64 * 1024) << "KiB of peak memory taken by reading 8-byte files";

  // Many small asks past the end count too: an ASF header whose one object claims 65,535
  // attributes and holds none.
  std::string asf("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"
                  "\x38\0\0\0\0\0\0\0\x01\0\0\0\x01\x02"
                  "\x40\xA4\xD0\xD2\x07\xE3\xD2\x11\x97\xF0\x00\xA0\xC9\x5E\xA8\x50"
                  "\x1A\0\0\0\0\0\0\0\xFF\xFF",
                  56);
  write_all(dir.path() / "count.wma", asf);
  EXPECT_EQ(read_tags(dir.path() / "count.wma").fault, TagFault::unreadable_tags);

  // Beside a real song, the scan lists the song and counts the rest by reason.
  write_all(dir.path() / "real.mp3", test::tiny_mp3());
  ScanOptions opt;
  opt.root = dir.path().string();
  const ScanResult r = run_scan(opt, [](Id, std::string) {});
  ASSERT_EQ(r.library.songs.size(), 1u);
  EXPECT_EQ(r.library.songs[0].title, "real");
  EXPECT_EQ(r.skipped.unreadable_tags, 8u);
  EXPECT_EQ(r.skipped.no_audio, 5u);
}

}  // namespace
}  // namespace vx
