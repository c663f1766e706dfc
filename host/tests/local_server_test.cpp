#include "local_server/local_server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "local_server/media_response.h"
#include "tests/library_fixture.h"
#include "util/files.h"
#include "util/stall_watch.h"
#include "util/text.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::find_by;
using test::http_request;
using test::HttpReply;
using test::LibraryServer;

TEST_F(LibraryServer, ScansTheCorpusIntoSongsAlbumsAndArtists) {
  EXPECT_EQ(get("/library").body,
            R"({"scanning":false,"root":null,"error":null,"songs":[],"albums":[],"artists":[],"videos":[]})");
  scan(test::corpus_dir());
  const json lib = get_json("/library");
  EXPECT_EQ(lib["root"], test::corpus_dir().string());
  EXPECT_EQ(lib["error"], nullptr);

  struct Expect {
    const char* title;
    const char* artist;
    const char* album;
    json track;
    const char* suffix;
    bool lyrics;
  };
  const Expect songs[] = {
      {"First", "Artist A", "Album One", 1, "mp3", false},
      {"Second", "Artist A", "Album One", 2, "flac", true},
      {"Untracked", "Artist A", "Album One", nullptr, "m4a", false},
      {"Dotted", "Artist A", "Album Two", 2, "opus", true},  // a.b.opus finds a.b.txt
      {"Loud", "\xC3\x89lan", "Accents", nullptr, "MP3", false},
      {"Just A File", "Unknown Artist", "Unknown Album", nullptr, "wav", false},
      {"bad\xEF\xBF\xBD", "Unknown Artist", "Unknown Album", nullptr, "mp3", false},
  };
  for (const auto& e : songs) {
    const json s = find_by(lib["songs"], "title", e.title);
    ASSERT_TRUE(s.is_object()) << e.title;
    EXPECT_EQ(s["artist"], e.artist) << e.title;
    EXPECT_EQ(s["album"], e.album) << e.title;
    EXPECT_EQ(s["track"], e.track) << e.title;
    EXPECT_EQ(s["suffix"], e.suffix) << e.title;
    EXPECT_EQ(s["has_lyrics"], e.lyrics) << e.title;
    EXPECT_EQ(s["cover_art"], s["album_id"]);
    EXPECT_EQ(s["id"].get<std::string>().size(), 16u);
  }
  const json untagged = find_by(lib["songs"], "title", "Just A File");
  EXPECT_EQ(untagged["genre"], nullptr);
  EXPECT_EQ(untagged["year"], nullptr);
  // Links out of the folder are not followed; text files are not songs.
  EXPECT_TRUE(find_by(lib["songs"], "title", "Outside").is_null());
  EXPECT_TRUE(find_by(lib["songs"], "title", "readme").is_null());

  // Songs run album by album, numbered tracks first.
  std::string last_album;
  std::uint64_t last_track = 0;
  for (const auto& s : lib["songs"]) {
    const std::string album = s["album_id"];
    if (album != last_album) last_track = 0;
    ASSERT_GE(album, last_album);
    const std::uint64_t track = s["track"].is_null() ? UINT32_MAX : s["track"].get<std::uint64_t>();
    EXPECT_GE(track, last_track) << s["title"];
    last_album = album;
    last_track = track;
  }

  // A compilation is one album per track artist.
  int various = 0;
  for (const auto& a : lib["albums"]) various += a["name"] == "Various Hits";
  EXPECT_EQ(various, 2);
  const json one = find_by(lib["albums"], "name", "Album One");
  EXPECT_EQ(one["song_count"], 3);
  EXPECT_EQ(one["year"], 2001);
  EXPECT_EQ(one["genre"], "Rock");
  const json artist_a = find_by(lib["artists"], "name", "Artist A");
  EXPECT_EQ(artist_a["album_count"], 2);
  EXPECT_EQ(artist_a["song_count"], 5);
  std::vector<std::string> names;
  for (const auto& a : lib["artists"]) names.push_back(a["name"]);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return unicode_lower(a) < unicode_lower(b);
  }));

  // Ids do not change with a second scan.
  scan(test::corpus_dir());
  EXPECT_EQ(get_json("/library")["songs"], lib["songs"]);
}

TEST_F(LibraryServer, ListsVideosPairedWithTheirSongsOrNamedByTheirFiles) {
  const fs::path cache = data_.path() / "video_cache";
  server_->set_video_cache_dir(cache);
  scan(test::corpus_dir());
  const json lib = get_json("/library");
  const json paired = find_by(lib["videos"], "suffix", "mp4");
  const json first = find_by(lib["songs"], "title", "First");
  const json by_title = find_by(lib["videos"], "title", "First");
  EXPECT_EQ(by_title["song_id"], first["id"]);
  EXPECT_EQ(by_title["cover_art"], first["album_id"]);
  EXPECT_EQ(by_title["album"], "Album One");
  const json live = find_by(lib["videos"], "title", "Live Show");
  EXPECT_EQ(live["artist"], "Band X");
  EXPECT_EQ(live["song_id"], nullptr);
  EXPECT_EQ(live["suffix"], "mkv");
  EXPECT_EQ(find_by(lib["videos"], "title", "Clip")["artist"], "Unknown Artist");
  EXPECT_EQ(find_by(lib["videos"], "title", "NoAudio")["duration"], nullptr);

  // The AC-3 video is served as an audio-safe MP4 copy kept in the cache.
  const std::string live_id = live["id"];
  EXPECT_TRUE(fs::exists(cache / (live_id + ".mp4")));
  const auto stream = get("/stream?id=" + live_id);
  EXPECT_EQ(stream.status, 200u);
  EXPECT_EQ(stream.header("Content-Type"), "video/mp4");
  const auto subsonic = get_json("/rest/getMusicVideos");
  EXPECT_EQ(subsonic["subsonic-response"]["musicVideos"]["video"].size(), lib["videos"].size());
  EXPECT_FALSE(subsonic["subsonic-response"]["musicVideos"]["video"][0].contains("duration"));
}

TEST_F(LibraryServer, ScanRequestsAndLibraryStates) {
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"path":"music"})", 400, R"({"error":"path must be absolute"})"},
      {R"({})", 400, R"({"error":"missing path"})"},
      {R"({"path":5})", 400, R"({"error":"missing path"})"},
      {std::string(9000, ' '), 413, R"({"error":"request body too large"})"},
  };
  for (const auto& c : cases) {
    const auto r = post("/scan", c.body);
    EXPECT_EQ(r.status, c.status) << c.answer;
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(post("/scan", "{nope").body.rfind(R"({"error":"bad JSON: )", 0), 0u);
  const auto get_scan = get("/scan");
  EXPECT_EQ(get_scan.status, 405u);
  EXPECT_EQ(get_scan.body, R"({"error":"method not allowed: GET /scan"})");
  EXPECT_EQ(get_scan.header("Allow"), "POST");
  EXPECT_EQ(http_request(http_->port(), "HEAD", "/ping").status, 200u);
  EXPECT_EQ(http_request(http_->port(), "PUT", "/ping?x=1").status, 405u);
  // Whatever bytes a caller sends, the reply is valid UTF-8.
  for (const std::string target : {"/\xff", "/%FF%C3"}) {
    const auto r = get(target);
    EXPECT_EQ(r.status, 404u) << r.body;
    EXPECT_TRUE(is_valid_utf8(r.body)) << r.body;
    EXPECT_EQ(r.body.rfind(R"({"error":"not found: GET /)", 0), 0u) << r.body;
  }
  EXPECT_TRUE(is_valid_utf8(post("/scan", "{\"a\"\xc3\xa9}").body));
  EXPECT_EQ(get("/ping").body, R"({"ok":true})");

  scan("/no/such/folder");
  EXPECT_EQ(get("/library").body,
            R"({"scanning":false,"root":"/no/such/folder","error":"Folder not found","songs":[],"albums":[],"artists":[],"videos":[]})");

  // One scan at a time: the second request is told so and changes nothing. The scan shows
  // as running from the moment it is accepted, never as the previous library finished.
  ASSERT_TRUE(server_->start_scan(test::corpus_dir().string()));
  const auto accepted = get_json("/library");
  EXPECT_EQ(accepted["root"], test::corpus_dir().string());
  EXPECT_TRUE(accepted["error"].is_null());
  EXPECT_EQ(post("/scan", R"({"path":"/elsewhere"})").body, R"({"ok":true,"scanning":true,"started":false})");
  for (int i = 0; i < 12000 && server_->scan_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(get_json("/library")["root"], test::corpus_dir().string());
}

// A USB stick pulled out: the rescan keeps the catalogue found before, marked "Folder not
// found", and once the stick is back a scan finds it as before.
TEST_F(LibraryServer, AFolderThatVanishesKeepsItsLastCatalogueUntilItReturns) {
  test::TempDir mount;
  const fs::path music = mount.path() / "stick";
  fs::create_directories(music / "Album");
  test::write_all(music / "Album" / "song.mp3", test::tiny_mp3());
  scan(music);
  const json before = get_json("/library");
  ASSERT_EQ(before["songs"].size(), 1u);

  fs::rename(music, mount.path() / "elsewhere");
  scan(music);
  const json gone = get_json("/library");
  EXPECT_EQ(gone["error"], "Folder not found");
  EXPECT_FALSE(gone["scanning"].get<bool>());
  EXPECT_EQ(gone["songs"], before["songs"]);
  EXPECT_EQ(gone["albums"], before["albums"]);
  scan(music);  // still gone: still the catalogue from before
  EXPECT_EQ(get_json("/library")["songs"], before["songs"]);

  fs::rename(mount.path() / "elsewhere", music);
  scan(music);
  const json back = get_json("/library");
  EXPECT_TRUE(back["error"].is_null());
  EXPECT_EQ(back["songs"], before["songs"]);
  EXPECT_EQ(get("/stream?id=" + back["songs"][0]["id"].get<std::string>()).body, test::tiny_mp3());
}

// A dying drive holds every stream that reads it; browsing and /ping have permits of their
// own and keep answering. Streams that cannot be opened fail with a status, logged once.
TEST_F(LibraryServer, StalledStreamsLeaveBrowsingAnsweringAndFailuresHaveAStatus) {
  test::TempDir music;
  fs::create_directories(music.path() / "Album");
  test::write_all(music.path() / "Album" / "big.mp3", test::tiny_mp3(32 << 20));
  test::write_all(music.path() / "Album" / "gone.mp3", test::tiny_mp3());
  scan(music.path());
  const json lib = get_json("/library");
  std::string big, gone;
  for (const auto& s : lib["songs"]) (s["title"] == "big" ? big : gone) = s["id"].get<std::string>();

  // Every stream permit taken by a listener that never reads: its sender stalls as a read
  // from a dying drive would.
  std::vector<UniqueFd> stalled;
  for (std::size_t i = 0; i < kLibraryMediaPermits; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(http_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int tiny = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    const std::string request = "GET /stream?id=" + big + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    stalled.push_back(std::move(fd));
  }
  EXPECT_TRUE(test::eventually([&] { return get("/stream?id=" + big).status == 503; }));
  EXPECT_EQ(get("/ping").status, 200u);
  EXPECT_EQ(get("/library").status, 200u);
  EXPECT_EQ(get("/rest/getAlbumList2").status, 200u);
  stalled.clear();  // the listeners leave: their permits come back
  EXPECT_TRUE(test::eventually([&] { return get("/stream?id=" + gone).status == 200; }));

  fs::remove(music.path() / "Album" / "gone.mp3");
  fs::create_directory(music.path() / "Album" / "gone.mp3");  // no longer a file
  server_->kept_songs().clear();  // as when its keep time has passed
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    const auto r = get("/stream?id=" + gone);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(json::parse(r.body)["error"], std::string("open: ") + std::strerror(EISDIR));
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("music file could not be read: "), std::string::npos) << said;
  // An id one digit away from a song's (the ids follow the temporary folder's name).
  EXPECT_EQ(get("/stream?id=" + big.substr(0, 15) + (big.back() == '0' ? "1" : "0")).status, 404u);
  EXPECT_EQ(get("/stream").status, 400u);
}

// A drive whose reads never return: each stream is cut at the time limit and the file is
// logged once; past a few stuck reads streams are refused at once while browsing answers,
// and when the drive answers again songs play whole.
TEST_F(LibraryServer, StreamReadsThatNeverReturnAreGivenUpOn) {
  test::TempDir music;
  test::write_all(music.path() / "song.mp3", test::tiny_mp3(1 << 20));
  scan(music.path());
  const std::string id = get_json("/library")["songs"][0]["id"];
  server_->set_read_stall_limit(std::chrono::milliseconds(200));
  std::promise<void> answer;
  std::shared_future<void> drive_answers = answer.get_future().share();
  set_disk_fault([drive_answers](DiskStep step, const fs::path&) {
    if (step == DiskStep::read) drive_answers.wait();
    return 0;
  });
  testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < kMaxStuckStreamReads; ++i) {
    EXPECT_EQ(get("/stream?id=" + id).status, 0u) << "cut, not left hanging: " << i;
  }
  const auto refused = get("/stream?id=" + id);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(json::parse(refused.body)["error"], "the music drive is not answering");
  EXPECT_EQ(get("/ping").status, 200u);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("song.mp3: no answer from the drive within 200 ms"), std::string::npos) << said;

  answer.set_value();
  set_disk_fault({});
  EXPECT_TRUE(test::eventually([] { return StallWatch::stuck() == 0; }));
  EXPECT_EQ(get("/stream?id=" + id).body.size(), 1u << 20);
}

// A folder whose name is not UTF-8 is opened by its real bytes: its cover is found, and a
// neighbour named with the replacement characters of its display text is not taken for it.
TEST_F(LibraryServer, FoldersThatAreNotUtf8AreOpenedByTheirRealNames) {
  test::TempDir music, outside;
  const fs::path real = music.path() / "Bad\xff";
  fs::create_directories(real);
  test::write_all(real / "song.mp3", test::tiny_mp3());
  test::write_all(real / "cover.jpg", "inside picture");
  test::write_all(outside.path() / "cover.jpg", "SECRET picture");
  fs::create_symlink(outside.path(), music.path() / "Bad\xEF\xBF\xBD");
  scan(music.path());
  const json lib = get_json("/library");
  ASSERT_EQ(lib["albums"].size(), 1u);
  EXPECT_EQ(get("/art?id=" + lib["albums"][0]["id"].get<std::string>()).body, "inside picture");
}

// POST /scan answering "started" means /library says scanning from then on, and one that
// says done takes the next scan; a rescan shows a changed embedded cover.
TEST_F(LibraryServer, ScanFlagAndLibraryAgreeAndARescanForgetsPictures) {
  test::TempDir music;
  fs::copy(test::corpus_dir() / "Compilation", music.path() / "Compilation", fs::copy_options::recursive);
  scan(music.path());
  auto band_x_album = [&] {
    const json lib = get_json("/library");
    for (const auto& a : lib["albums"]) {
      if (a["artist"] == "Band X") return a["id"].get<std::string>();
    }
    return std::string();
  };
  const std::string before = get("/art?id=" + band_x_album()).body;
  ASSERT_EQ(before.substr(1, 3), "PNG");

  // Two folders in turn: right after "started", /library is about the new one (scanning,
  // or already done), never the previous library; once it says done, the next starts.
  test::TempDir other;
  fs::copy(music.path(), other.path(), fs::copy_options::recursive);
  for (int i = 0; i < 20; ++i) {
    const std::string root = (i % 2 ? other : music).path().string();
    ASSERT_EQ(post("/scan", json{{"path", root}}.dump()).body, R"({"ok":true,"scanning":true,"started":true})")
        << "try " << i;
    json lib = get_json("/library");
    EXPECT_EQ(lib["root"], root) << "try " << i;
    while (lib["scanning"].get<bool>()) lib = get_json("/library");
    EXPECT_EQ(lib["root"], root) << "try " << i;
  }
  scan(music.path());

  // The embedded picture replaced by another: the rescan serves the new one.
  const fs::path song = music.path() / "Compilation" / "Song X.mp3";
  const fs::path swapped = music.path() / "swapped.mp3";
  fs::copy_file(test::corpus_dir() / "Artist A" / "Album One" / "01 - First.mp3", swapped);
  fs::rename(swapped, song);
  scan(music.path());
  // The file now holds Album One's JPEG under its own tags.
  std::string after;
  const json lib = get_json("/library");
  for (const auto& a : lib["albums"]) {
    const std::string body = get("/art?id=" + a["id"].get<std::string>()).body;
    if (body.substr(6, 4) == "JFIF") after = body;
  }
  EXPECT_FALSE(after.empty()) << "the new embedded picture is served";
}

// Files are served only when they really lie inside the scanned folder, checked on the
// file as opened: links that lead out, found by the scan or swapped in after it, are refused.
TEST_F(LibraryServer, ServesOnlyFilesReallyInsideTheFolder) {
  test::TempDir music, outside;
  test::write_all(outside.path() / "secret.txt", "[00:01.00]SECRET lyrics");
  test::write_all(outside.path() / "secret.jpg", "SECRET picture");
  test::write_all(outside.path() / "secret.mp3", "SECRET song");
  const fs::path album = music.path() / "Album";
  fs::create_directories(album);
  fs::create_directories(music.path() / "words");
  for (const char* song : {"a.mp3", "b.mp3", "c.mp3"}) test::write_all(album / song, test::tiny_mp3(500, song[0]));
  test::write_all(album / "a.lrc", "[00:01.00]a line");
  test::write_all(music.path() / "words" / "b.lrc", "[00:01.00]b line");
  fs::create_symlink(music.path() / "words" / "b.lrc", album / "b.lrc");  // a link that stays inside
  fs::create_symlink(outside.path() / "secret.txt", album / "c.lrc");     // a link that leads out
  test::write_all(album / "cover.jpg", "inside picture");
  scan(music.path());

  const json lib = get_json("/library");
  auto id_of = [&](const std::string& title) { return find_by(lib["songs"], "title", title)["id"].get<std::string>(); };
  const std::string album_id = lib["albums"][0]["id"];
  auto lyrics = [&](const std::string& title) { return get_json("/lyrics?id=" + id_of(title))["value"]; };
  struct Case {
    const char* title;
    bool has_lyrics;
    const char* line;  // nullptr: none
  };
  for (const Case& c : {Case{"a", true, "a line"}, Case{"b", true, "b line"}, Case{"c", false, nullptr}}) {
    EXPECT_EQ(find_by(lib["songs"], "title", c.title)["has_lyrics"], c.has_lyrics) << c.title;
    const json value = lyrics(c.title);
    if (c.line) {
      EXPECT_NE(value.dump().find(c.line), std::string::npos) << c.title << ": " << value;
    } else {
      EXPECT_TRUE(value.is_null()) << c.title << ": " << value;
    }
  }
  EXPECT_EQ(get("/art?id=" + album_id).body, "inside picture");
  EXPECT_EQ(get("/stream?id=" + id_of("a")).body, test::tiny_mp3(500, 'a'));

  // Each file swapped for a link out of the folder after the scan.
  for (const char* name : {"a.lrc", "cover.jpg", "a.mp3"}) fs::remove(album / name);
  fs::create_symlink(outside.path() / "secret.txt", album / "a.lrc");
  fs::create_symlink(outside.path() / "secret.jpg", album / "cover.jpg");
  fs::create_symlink(outside.path() / "secret.mp3", album / "a.mp3");
  // The song's file, opened and checked a moment ago, is kept open a while: the file it was.
  EXPECT_EQ(get("/stream?id=" + id_of("a")).body, test::tiny_mp3(500, 'a'));
  server_->kept_songs().clear();  // as when its keep time has passed
  for (const std::string& target : {"/lyrics?id=" + id_of("a"), "/art?id=" + album_id, "/stream?id=" + id_of("a"),
                                   "/rest/stream?id=" + id_of("a")}) {
    const auto r = get(target);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << target << ": " << r.body;
  }
  EXPECT_EQ(get("/stream?id=" + id_of("a")).body, R"({"error":"open: outside the music folder"})");
  EXPECT_TRUE(lyrics("a").is_null());
}

TEST_F(LibraryServer, StreamsWholeFilesAndRanges) {
  test::TempDir music;
  std::string bytes = test::tiny_mp3();
  for (std::size_t i = bytes.size(); i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
  test::write_all(music.path() / "thousand.mp3", bytes);
  scan(music.path());
  const json lib = get_json("/library");
  ASSERT_EQ(lib["songs"].size(), 1u);
  const std::string id = lib["songs"][0]["id"];

  struct Case {
    const char* range;
    unsigned status;
    const char* content_range;
    std::size_t from, to;  // expected body bytes [from, to)
  };
  const Case cases[] = {
      {nullptr, 200, "", 0, 1000},
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 1000},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 1000},
      {"bytes=10-19", 206, "bytes 10-19/1000", 10, 20},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5-2", 200, "", 0, 1000},
      {"bytes=0-1,5-6", 200, "", 0, 1000},
      {"items=0-1", 200, "", 0, 1000},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.range) headers.emplace_back("Range", c.range);
    const auto r = get("/rest/stream?id=" + id, headers);
    const std::string what = c.range ? c.range : "no range";
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.header("Content-Range"), c.content_range) << what;
    EXPECT_EQ(r.body, bytes.substr(c.from, c.to - c.from)) << what;
    EXPECT_EQ(r.header("Accept-Ranges"), c.status == 416 ? "" : "bytes") << what;
    EXPECT_EQ(r.header("Content-Type"), c.status == 416 ? "" : "audio/mpeg") << what;
  }
  EXPECT_EQ(get("/stream").body, R"({"error":"missing id"})");
  EXPECT_EQ(get("/stream?id=0000000000000000").body, R"({"error":"unknown song"})");
  EXPECT_EQ(get("/stream?id=%zz").body, R"({"error":"unknown song"})");
  fs::remove(music.path() / "thousand.mp3");
  server_->kept_songs().clear();  // as when its keep time has passed
  EXPECT_EQ(get("/stream?id=" + id).body, R"({"error":"open: No such file or directory"})");
}

// A streamed song's file stays open for its keep time and no longer, used or not; a rescan
// closes it at once.
TEST(KeptFiles, KeepsAFileItsTimeThenClosesIt) {
  test::TempDir dir;
  test::write_all(dir.path() / "one.mp3", "first");
  KeptFiles kept(std::chrono::milliseconds(300), 2);
  int opens = 0;
  auto open = [&](const char* name) {
    return [&, name] {
      ++opens;
      return open_served_file(dir.path() / name, {});
    };
  };
  auto first = kept.get(1, open("one.mp3"));
  ASSERT_TRUE(first);
  std::weak_ptr<UniqueFd> handle = first->fd;
  test::write_all(dir.path() / "one.mp3.new", "second!");
  fs::rename(dir.path() / "one.mp3.new", dir.path() / "one.mp3");
  auto again = kept.get(1, open("one.mp3"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fd, first->fd);
  EXPECT_EQ(again->size, 5u);  // the file it was when opened
  EXPECT_EQ(opens, 1);
  first->fd.reset();
  again->fd.reset();
  // Closed by time alone, with no further call.
  EXPECT_TRUE(test::eventually([&] { return handle.expired(); }));
  EXPECT_EQ(kept.size(), 0u);
  auto renewed = kept.get(1, open("one.mp3"));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->size, 7u);
  EXPECT_EQ(opens, 2);

  // A failed open is not kept; past the limit the oldest goes.
  EXPECT_FALSE(kept.get(2, open("missing.mp3")));
  EXPECT_FALSE(kept.get(2, open("missing.mp3")));
  EXPECT_EQ(opens, 4);
  test::write_all(dir.path() / "two.mp3", "2");
  test::write_all(dir.path() / "three.mp3", "3");
  ASSERT_TRUE(kept.get(2, open("two.mp3")));
  ASSERT_TRUE(kept.get(3, open("three.mp3")));
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept.get(3, open("three.mp3")));
  EXPECT_EQ(opens, 6);
  kept.clear();
  EXPECT_EQ(kept.size(), 0u);
}

TEST(RangeRule, EmptyFilesAndEdges) {
  EXPECT_EQ(resolve_range("bytes=0-", 0).kind, RangeAnswer::kUnsatisfiable);
  EXPECT_EQ(resolve_range("bytes=-5", 0).kind, RangeAnswer::kUnsatisfiable);
  EXPECT_EQ(resolve_range(std::nullopt, 0).kind, RangeAnswer::kWhole);
  EXPECT_EQ(resolve_range("bytes=-0", 10).kind, RangeAnswer::kWhole);
  EXPECT_EQ(resolve_range("bytes=+2-+4", 10).range.end, 4u);
  EXPECT_EQ(resolve_range("bytes=99999999999999999999-", 10).kind, RangeAnswer::kWhole);
  const auto suffix = resolve_range("bytes=-50", 10);
  EXPECT_EQ(suffix.kind, RangeAnswer::kPartial);
  EXPECT_EQ(suffix.range.start, 0u);
  EXPECT_EQ(suffix.range.end, 9u);
}

TEST_F(LibraryServer, OriginGateCorsAndCrossSiteGuard) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string target;
    H headers;
    unsigned status;
    std::string body;
  };
  const std::string refused_origin = R"({"error":"origin not allowed"})";
  const std::string refused_site =
      R"({"subsonic-response":{"error":{"code":0,"message":"cross-site request not allowed"},)"
      R"("status":"failed","type":"local","version":"1.16.1"}})";
  const std::string ok = R"({"subsonic-response":{"status":"ok","type":"local","version":"1.16.1"}})";
  const Case cases[] = {
      {"/ping", {{"Origin", "https://evil.example"}}, 403, refused_origin},
      {"/rest/star?id=x", {{"Origin", "http://localhost"}}, 200, ok},
      {"/rest/star?id=x", {{"Origin", "https://localhost"}}, 403, refused_origin},
      {"/rest/star?id=x", {{"Origin", "http://[::1]:8080"}}, 200, ok},
      {"/rest/star?id=x", {{"Origin", "http://[::1]"}}, 403, refused_origin},
      {"/rest/star?id=x", {{"Sec-Fetch-Site", "cross-site"}}, 403, refused_site},
      {"/rest/star?id=x", {{"Sec-Fetch-Site", " Same-Site "}}, 403, refused_site},
      {"/rest/star?id=x", {{"Sec-Fetch-Site", "same-origin"}}, 200, ok},
      {"/rest/unstar?id=x", {{"Referer", "about:blank"}}, 403, refused_site},
      {"/rest/unstar?id=x", {{"Referer", "http://evil.example/page"}}, 403, refused_site},
      {"/rest/unstar?id=x", {{"Referer", "http://127.0.0.1:5173/app"}}, 200, ok},
      {"/rest/unstar?id=x", {{"Referer", "vellumox://localhost/index.html"}}, 200, ok},
      {"/rest/unstar?id=x", {{"Range", "bytes=0-"}}, 200, ok},
      {"/rest/unstar?id=x", {}, 200, ok},
      {"/rest/getStarred2", {{"Sec-Fetch-Site", "cross-site"}}, 200, ""},
  };
  for (const auto& c : cases) {
    const auto r = get(c.target, c.headers);
    const std::string what = c.target + (c.headers.empty() ? "" : " " + c.headers[0].first + ": " + c.headers[0].second);
    EXPECT_EQ(r.status, c.status) << what;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << what;
    }
    // Echoed for an allowed origin; never on a 403, none without an origin.
    const bool echoed = r.status == 200 && !c.headers.empty() && c.headers[0].first == "Origin";
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), echoed ? c.headers[0].second : "") << what;
  }
  const auto options = http_request(http_->port(), "OPTIONS", "/anything", {{"Origin", "http://LOCALHOST:1234"}});
  EXPECT_EQ(options.status, 204u);
  EXPECT_EQ(options.header("Access-Control-Allow-Origin"), "http://LOCALHOST:1234");
  EXPECT_EQ(options.header("Access-Control-Allow-Headers"), "Range, Content-Type");
  EXPECT_EQ(options.header("Access-Control-Expose-Headers"), "Content-Range, Accept-Ranges, Content-Length");
  EXPECT_EQ(http_request(http_->port(), "OPTIONS", "/x", {{"Origin", "http://evil.example"}}).status, 403u);
  EXPECT_EQ(get("/ping", {{"Origin", "vellumox://localhost"}}).header("Access-Control-Allow-Origin"),
            "vellumox://localhost");
}

TEST_F(LibraryServer, SearchFiltersSongsAlbumsAndArtists) {
  scan(test::corpus_dir());
  const json all = get_json("/search");
  EXPECT_EQ(all["songs"].size(), get_json("/library")["songs"].size());
  const json hits = get_json("/search?q=ALBUM%20one");
  EXPECT_EQ(hits["albums"].size(), 1u);
  EXPECT_EQ(hits["songs"].size(), 3u);
  EXPECT_EQ(hits["artists"].size(), 0u);
  const json accented = get_json("/search?q=%C3%89LAN");  // "ÉLAN" matches "Élan"
  EXPECT_EQ(accented["artists"][0]["name"], "\xC3\x89lan");
  EXPECT_EQ(accented["songs"][0]["title"], "Loud");
  // Keys in ascending byte order.
  const std::string body = get("/search?q=loud").body;
  EXPECT_EQ(body, json::parse(body).dump());
  EXPECT_EQ(get_json("/search?q=nothing%20like%20this")["songs"].size(), 0u);
}

TEST_F(LibraryServer, SearchLimitsOnALargeLibrary) {
  Library lib;
  for (int i = 0; i < 300; ++i) {
    LocalSong s;
    s.id = static_cast<Id>(i + 1);
    s.title = "Song " + std::to_string(i);
    s.lower = "song " + std::to_string(i) + std::string(1, '\0') + "x" + std::string(1, '\0') + "y";
    lib.songs.push_back(s);
    LocalAlbum a;
    a.id = static_cast<Id>(1000 + i);
    a.name = "Album " + std::to_string(i);
    a.lower = "album " + std::to_string(i) + std::string(1, '\0') + "x";
    lib.albums.push_back(a);
    LocalArtist r;
    r.id = static_cast<Id>(5000 + i);
    r.lower = "artist";
    lib.artists.push_back(r);
  }
  server_->install_library(std::move(lib), {}, {});
  const json all = get_json("/search?q=");
  EXPECT_EQ(all["songs"].size(), 200u);
  EXPECT_EQ(all["albums"].size(), 100u);
  EXPECT_EQ(all["artists"].size(), 100u);
}

// Guests type plain letters on the on-screen keyboard: accents, case and blanks around the
// words never keep a song from them, in either dialect.
TEST_F(LibraryServer, SearchIgnoresCaseAccentsAndSurroundingBlanks) {
  Library lib;
  const char* titles[] = {"Mar\xC3\xA9 Alta", "\xC3\x89lodie Blanc", "Bj\xC3\xB6rk \xC3\x98rsted", "Plain"};
  for (int i = 0; i < 4; ++i) {
    LocalSong s;
    s.id = static_cast<Id>(i + 1);
    s.title = titles[i];
    s.lower = unicode_lower(s.title) + std::string(1, '\0') + "x" + std::string(1, '\0') + "y";
    lib.songs.push_back(s);
  }
  server_->install_library(std::move(lib), {}, {});
  struct Case {
    const char* query;  // percent-encoded
    const char* title;  // the one song found; nullptr: none
  };
  for (const Case& c : {Case{"mare", titles[0]}, Case{"MARE%20ALTA", titles[0]}, Case{"%20%20elodie%20", titles[1]},
                        Case{"%C3%A9LODIE", titles[1]}, Case{"bjork%20orsted", titles[2]}, Case{"BJ%C3%96RK", titles[2]},
                        Case{"%C3%B8rsted", titles[2]}, Case{"marie", nullptr}}) {
    const json local = get_json(std::string("/search?q=") + c.query)["songs"];
    const json rest = get_json(std::string("/rest/search3?f=json&query=") + c.query)["subsonic-response"]["searchResult3"];
    const json sub = rest.contains("song") ? rest["song"] : json::array();
    if (c.title) {
      ASSERT_EQ(local.size(), 1u) << c.query;
      EXPECT_EQ(local[0]["title"], c.title) << c.query;
      ASSERT_EQ(sub.size(), 1u) << c.query;
      EXPECT_EQ(sub[0]["title"], c.title) << c.query;
    } else {
      EXPECT_EQ(local.size(), 0u) << c.query;
      EXPECT_EQ(sub.size(), 0u) << c.query;
    }
  }
}

TEST(SearchText, MatchesEachEntryOnceInOrderAndNeverAcrossFields) {
  struct Item {
    std::string lower;
  };
  const std::string nul(1, '\0');
  const std::vector<Item> items = {{"abc" + nul + "xab"}, {"c" + nul + "b"}, {""}, {"ab ab"}, {"zab"}};
  SearchText t;
  t.build(items);
  auto run = [&](std::string_view needle, std::size_t stop_after = 99) {
    std::vector<std::size_t> got;
    t.for_each_match(needle, [&](std::size_t i) {
      got.push_back(i);
      return got.size() < stop_after;
    });
    return got;
  };
  using V = std::vector<std::size_t>;
  EXPECT_EQ(run("ab"), (V{0, 3, 4}));
  EXPECT_EQ(run("ab", 2), (V{0, 3}));
  EXPECT_EQ(run(""), (V{0, 1, 2, 3, 4}));
  EXPECT_EQ(run("cc"), V{});        // "c" ends entry 0's field and starts entry 1
  EXPECT_EQ(run("zab"), V{4});      // the very last bytes
  EXPECT_EQ(run("c" + nul + "b"), V{});  // a NUL needle is matched per field, like the old scan
  EXPECT_EQ(t.entry(0), "abc" + nul + "xab");
}

}  // namespace
}  // namespace vx
