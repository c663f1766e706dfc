// The music folder watching itself, with real inotify on real folders and a quiet period
// of 300 ms: one rescan per burst of changes, new subfolders watched, a folder that goes
// and comes back, a change during a scan, the watch limit and the host's own folders.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "local_server/folder_watch.h"
#include "tests/library_fixture.h"

namespace vx::test {
namespace {

constexpr std::chrono::milliseconds kQuiet{300};

FolderWatchOptions quick_watch() {
  FolderWatchOptions o;
  o.quiet = kQuiet;
  o.recheck = std::chrono::milliseconds(100);
  o.fallback_check = std::chrono::milliseconds(200);
  return o;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class WatchedLibrary : public LibraryServer {
 protected:
  void SetUp() override {
    LibraryServer::SetUp();
    server_->set_folder_watch(quick_watch());
  }
  void TearDown() override {
    server_->set_folder_watch(std::nullopt);  // no scan of the watch's starts after the test
    LibraryServer::TearDown();
  }

  // Scans as the kiosk does, then waits until every folder is watched.
  void scan_and_watch(const fs::path& root) {
    scan(root);
    ASSERT_TRUE(eventually([&] { return server_->watching(); }));
  }
  std::set<std::string> titles() {
    std::set<std::string> out;
    for (const auto& s : server_->library()->songs) out.insert(s.title);
    return out;
  }
  // Waits for a finished scan whose catalogue holds exactly these songs.
  bool shows(const std::set<std::string>& expected, bool missing = false) {
    return eventually([&] {
      const auto state = server_->scan_state();
      return !state.scanning && state.library->error.has_value() == missing && titles() == expected;
    });
  }
  std::uint64_t generation() { return server_->scan_state().generation; }
};

// Copying an album is one rescan, not one per file; the log line says what started it.
TEST_F(WatchedLibrary, ABurstOfNewFilesIsOneRescan) {
  TempDir music;
  const fs::path album = music.path() / "Artist" / "Album";
  fs::create_directories(album);
  write_all(album / "01 first.mp3", tiny_mp3());
  scan_and_watch(music.path());
  const auto before = generation();

  testing::internal::CaptureStderr();
  for (int i = 2; i <= 6; ++i) write_all(album / ("0" + std::to_string(i) + " copied.mp3"), tiny_mp3(4096));
  ASSERT_TRUE(shows({"01 first", "02 copied", "03 copied", "04 copied", "05 copied", "06 copied"}));
  // A change after the burst is the next rescan: nothing else came between.
  write_all(album / "07 later.mp3", tiny_mp3());
  ASSERT_TRUE(shows({"01 first", "02 copied", "03 copied", "04 copied", "05 copied", "06 copied", "07 later"}));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(generation(), before + 2);
  EXPECT_EQ(count_of(log, "[vellumox] scan of " + music.path().string() + " (started by: folder change): "), 2u) << log;
}

// New folders are watched as they appear, whether made in place or moved in; a folder
// moved out takes its songs with it.
TEST_F(WatchedLibrary, FoldersMadeOrMovedInAreWatchedAndMovedOutAreForgotten) {
  TempDir music, outside;
  fs::create_directories(music.path() / "Old");
  write_all(music.path() / "Old" / "old.mp3", tiny_mp3());
  scan_and_watch(music.path());

  const fs::path made = music.path() / "New Artist" / "New Album";
  fs::create_directories(made);
  write_all(made / "fresh.mp3", tiny_mp3());
  ASSERT_TRUE(shows({"old", "fresh"}));
  // The new folder has a watch of its own: a song added inside it later is seen too.
  write_all(made / "later.mp3", tiny_mp3());
  ASSERT_TRUE(shows({"old", "fresh", "later"}));

  fs::create_directories(outside.path() / "Moved" / "Disc 1");
  write_all(outside.path() / "Moved" / "Disc 1" / "moved.mp3", tiny_mp3());
  fs::rename(outside.path() / "Moved", music.path() / "Moved");
  ASSERT_TRUE(shows({"old", "fresh", "later", "moved"}));
  write_all(music.path() / "Moved" / "Disc 1" / "inside moved.mp3", tiny_mp3());
  ASSERT_TRUE(shows({"old", "fresh", "later", "moved", "inside moved"}));

  fs::rename(music.path() / "New Artist", outside.path() / "New Artist");
  ASSERT_TRUE(shows({"old", "moved", "inside moved"}));
  fs::remove(music.path() / "Old" / "old.mp3");
  ASSERT_TRUE(shows({"moved", "inside moved"}));
}

// The folder itself goes away (deleted, renamed, its drive unmounted) and comes back: while
// gone, the last catalogue stays, marked "Folder not found"; once back, it is scanned
// again by itself. An unmounted drive leaves its empty mount point, which is not the
// drive come back.
TEST_F(WatchedLibrary, AFolderThatGoesAndComesBackIsScannedOnceBack) {
  struct Way {
    const char* name;
    bool mounts;
    void (*take_away)(const fs::path& music, const fs::path& aside);
    void (*bring_back)(const fs::path& music, const fs::path& aside);
    std::set<std::string> back;  // the songs once it is back
  };
  const Way ways[] = {
      {"deleted and made again", false,
       [](const fs::path& music, const fs::path&) { fs::remove_all(music); },
       [](const fs::path& music, const fs::path&) { fs::create_directories(music / "Album"); },
       {"after"}},
      {"renamed and renamed back", false,
       [](const fs::path& music, const fs::path& aside) { fs::rename(music, aside); },
       [](const fs::path& music, const fs::path& aside) { fs::rename(aside, music); },
       {"before", "after"}},
      {"unmounted and mounted again", true,
       [](const fs::path& music, const fs::path&) { ASSERT_EQ(::umount2(music.c_str(), MNT_DETACH), 0) << std::strerror(errno); },
       [](const fs::path& music, const fs::path&) {
         ASSERT_EQ(::mount("vx-stick", music.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
         fs::create_directories(music / "Album");
       },
       {"after"}},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    TempDir parent;
    const fs::path music = parent.path() / "stick", aside = parent.path() / "aside";
    fs::create_directories(music);
    if (way.mounts && ::mount("vx-stick", music.c_str(), "tmpfs", 0, "size=4m") != 0) {
      std::printf("skipped \"%s\": mounting a tmpfs needs root (%s)\n", way.name, std::strerror(errno));
      continue;
    }
    fs::create_directories(music / "Album");
    write_all(music / "Album" / "before.mp3", tiny_mp3());
    scan_and_watch(music);

    testing::internal::CaptureStderr();
    way.take_away(music, aside);
    ASSERT_TRUE(shows({"before"}, /*missing=*/true));
    EXPECT_FALSE(server_->watching());
    // "Look again now" on the kiosk before it is back keeps the catalogue too.
    ASSERT_EQ(post("/scan", json{{"path", music.string()}}.dump()).body, R"({"ok":true,"scanning":true,"started":true})");
    ASSERT_TRUE(shows({"before"}, /*missing=*/true));
    way.bring_back(music, aside);
    write_all(music / "Album" / "after.mp3", tiny_mp3());
    ASSERT_TRUE(shows(way.back));
    EXPECT_TRUE(eventually([&] { return server_->watching(); }));
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string scan_of = "[vellumox] scan of " + music.string();
    EXPECT_EQ(count_of(log, scan_of + " (started by: folder gone): folder not found"), 1u) << log;
    EXPECT_EQ(count_of(log, scan_of + " (started by: folder returned): " + std::to_string(way.back.size()) + " songs"), 1u) << log;
    if (way.mounts) ::umount2(music.c_str(), MNT_DETACH);
  }
}

// A change while a scan runs is not lost: one more scan follows the running one.
TEST_F(WatchedLibrary, AChangeDuringAScanLeadsToOneMoreScan) {
  TempDir music;
  fs::create_directories(music.path() / "Album");
  write_all(music.path() / "Album" / "held.mp3", tiny_mp3());
  scan_and_watch(music.path());

  // The scan's read of one file waits until the test lets it go.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  server_->set_tag_reader([gate](const fs::path& p) {
    if (p.filename() == "held.mp3") {
      std::unique_lock lock(gate->mu);
      gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
    }
    return read_tags(p);
  });
  const auto before = generation();
  ASSERT_EQ(post("/scan", json{{"path", music.path().string()}}.dump()).body, R"({"ok":true,"scanning":true,"started":true})");
  write_all(music.path() / "Album" / "during.mp3", tiny_mp3());
  ASSERT_TRUE(eventually([&] { return server_->scan_state().rescan_pending; }));
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(shows({"held", "during"}));
  EXPECT_EQ(generation(), before + 2);
  server_->set_tag_reader(nullptr);
}

// During a rescan the catalogue found before is still served, songs still stream, and the
// status route says a scan runs without sending the catalogue.
TEST_F(WatchedLibrary, ARescanKeepsServingTheCatalogueUntilTheNewOneIsOut) {
  TempDir music;
  fs::create_directories(music.path() / "Album");
  write_all(music.path() / "Album" / "playing.mp3", tiny_mp3());
  write_all(music.path() / "Album" / "held.mp3", tiny_mp3());
  scan_and_watch(music.path());
  const json idle = get_json("/library/status");
  EXPECT_EQ(idle, (json{{"scanning", false}, {"generation", 1}, {"songs", 2}, {"albums", 1}}));
  const std::string playing = find_by(get_json("/library")["songs"], "title", "playing")["id"];

  auto open = std::make_shared<std::atomic<bool>>(false);
  server_->set_tag_reader([open](const fs::path& p) {
    for (int i = 0; i < 60'000 && p.filename() == "held.mp3" && !*open; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return read_tags(p);
  });
  write_all(music.path() / "Album" / "new.mp3", tiny_mp3());
  ASSERT_TRUE(eventually([&] { return get_json("/library/status")["scanning"] == true; }));
  const json during = get_json("/library");
  EXPECT_TRUE(during["scanning"].get<bool>());
  EXPECT_TRUE(during["error"].is_null());
  EXPECT_EQ(during["songs"].size(), 2u);
  EXPECT_EQ(get("/stream?id=" + playing).body, tiny_mp3());
  *open = true;
  ASSERT_TRUE(shows({"playing", "held", "new"}));
  EXPECT_EQ(get_json("/library/status"), (json{{"scanning", false}, {"generation", 2}, {"songs", 3}, {"albums", 1}}));
  EXPECT_EQ(get("/stream?id=" + playing).body, tiny_mp3());
  server_->set_tag_reader(nullptr);
}

// The watch on its own: events gathered as they are reported.
class Events {
 public:
  FolderWatch::Notify notify() {
    return [this](FolderEvent e) {
      std::lock_guard lock(mu_);
      seen_.push_back(e);
      cv_.notify_all();
    };
  }
  std::vector<FolderEvent> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits (generously) until n events have come, and returns them all.
  std::vector<FolderEvent> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FolderEvent> seen_;
};

// Past the watch limit, the rest of the tree is compared every so often instead, and the
// log says so once.
TEST(FolderWatch, PastTheWatchLimitChangesAreFoundByPeriodicChecks) {
  TempDir music;
  fs::create_directories(music.path() / "a");
  fs::create_directories(music.path() / "b" / "c");
  FolderWatchOptions options = quick_watch();
  options.max_watched_folders = 1;  // the root alone
  Events events;
  testing::internal::CaptureStderr();
  auto watch = FolderWatch::start(music.path(), options, events.notify());
  ASSERT_TRUE(watch) << watch.error();
  ASSERT_TRUE(eventually([&] { return (*watch)->watching(); }));

  write_all(music.path() / "a" / "one.mp3", tiny_mp3());
  EXPECT_EQ(events.wait_for(1), std::vector<FolderEvent>{FolderEvent::changed});
  write_all(music.path() / "b" / "c" / "two.mp3", tiny_mp3());
  EXPECT_EQ(events.wait_for(2), std::vector<FolderEvent>(2, FolderEvent::changed));
  watch->reset();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(log, "folder watch: cannot watch every folder of " + music.path().string()), 1u) << log;
}

// The host's own folders inside the music folder (its video cache, its data) never count.
TEST(FolderWatch, ChangesInIgnoredFoldersAreNotReported) {
  TempDir music;
  const fs::path cache = music.path() / "video_cache";
  fs::create_directories(cache);
  FolderWatchOptions options = quick_watch();
  options.ignored = {cache, music.path() / "data"};
  Events events;
  auto watch = FolderWatch::start(music.path(), options, events.notify());
  ASSERT_TRUE(watch) << watch.error();
  ASSERT_TRUE(eventually([&] { return (*watch)->watching(); }));

  write_all(cache / "remux.mp4", "video");
  fs::create_directories(music.path() / "data" / "art-cache");
  write_all(music.path() / "data" / "art-cache" / "cover.jpg", "picture");
  // Long enough for a change there to have been reported, had it counted.
  std::this_thread::sleep_for(kQuiet * 5);
  EXPECT_EQ(events.seen(), std::vector<FolderEvent>{});
  // The watch was working all along.
  write_all(music.path() / "song.mp3", tiny_mp3());
  EXPECT_EQ(events.wait_for(1), std::vector<FolderEvent>{FolderEvent::changed});
}

}  // namespace
}  // namespace vx::test
