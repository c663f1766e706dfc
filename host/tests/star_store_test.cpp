/*
 * Checks the star file format and the store that keeps it on disk. The first two tests call
 * parse_star_file and serialize_star_file directly; the others drive a StarStore through load,
 * change and rename. They compare the sets in memory with the file parsed back, so memory and disk
 * are checked apart. Files live in a TempDir per test. The full-disk test also installs a global
 * disk fault, which has to be taken out again before the test ends.
 */
#include "local_server/star_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/test_support.h"
#include "util/files.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::TempDir;
using test::write_all;

// Copies the sets out from inside the read callback, so later comparisons work on a snapshot
// rather than on the store's own data.
StarSets sets_of(const StarStore& store) {
  return store.read([](const StarSets& s) { return s; });
}

// A file that does not parse fails the test here and then counts as empty sets. Without the
// EXPECT_TRUE, a damaged file would pass wherever empty sets are expected.
StarSets file_sets(const fs::path& path) {
  auto parsed = parse_star_file(read_all(path));
  EXPECT_TRUE(parsed) << read_all(path);
  return parsed.value_or(StarSets{});
}

// Directory order is unspecified, so compare the result only with lists of zero or one name, or
// sort it first.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(StarStore, ParsesBothFormsAndRejectsDamagedFiles) {
  // An empty optional means the text was rejected, which differs from StarSets{}, a valid file
  // without stars.
  const std::optional<StarSets> none;
  // In the object form a missing key gives an empty set and unknown keys are skipped whatever they
  // hold, even twice. A repeated known key or a wrong type rejects the whole text. The array form
  // goes by position, song, album, artist: fewer than three lists are fine, a fourth is not.
  const struct {
    std::string text;
    std::optional<StarSets> expected;
  } cases[] = {
      {R"({"song":["a","b","a"]})", StarSets{{"a", "b"}, {}, {}}},
      {R"({"song":[""],"album":["x"],"artist":["y"]})", StarSets{{""}, {"x"}, {"y"}}},
      {R"({"foo":{"song":[1]},"album":["x"],"foo":2,"bar":null})", StarSets{{}, {"x"}, {}}},
      {"  {}\n\t ", StarSets{}},
      {R"([["s"],["a"],["r"]])", StarSets{{"s"}, {"a"}, {"r"}}},
      {R"([["s"]])", StarSets{{"s"}, {}, {}}},
      {"[]", StarSets{}},
      {R"({"song":["a"],"song":["b"]})", none},
      {R"({"artist":[],"album":[],"artist":[]})", none},
      {R"({"song":["a"],"album":[1]})", none},
      {R"({"album":"x"})", none},
      {R"({"artist":null})", none},
      {R"({"song":[["a"]]})", none},
      {R"([["s"],["a"],["r"],[]])", none},
      {R"([["s"],{}])", none},
      {R"({"song":["a"]} x)", none},
      {R"({"song":["a"]}{})", none},
      {R"({"song":["a"])", none},
      {R"("song")", none},
      {"", none},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_star_file(c.text), c.expected) << c.text;
}

TEST(StarStore, SerializesByteExactAndRoundTripsAwkwardIds) {
  // Pins the layout: two-space indents, empty lists on one line, fixed key order and no newline at
  // the end.
  EXPECT_EQ(serialize_star_file({{"a", "b"}, {}, {"x"}}),
            "{\n  \"song\": [\n    \"a\",\n    \"b\"\n  ],\n  \"album\": [],\n"
            "  \"artist\": [\n    \"x\"\n  ]\n}");
  EXPECT_EQ(serialize_star_file({}), "{\n  \"song\": [],\n  \"album\": [],\n  \"artist\": []\n}");

  // The explicit length 5 keeps the NUL and the "x" after it; built from the literal alone, the
  // string would stop at "nul".
  const StarSets awkward{{"", "quote\"", "back\\slash", std::string("nul\0x", 5), "tab\tnl\n\x1f"},
                         {"caf\xC3\xA9 \xF0\x9F\x8E\xB5", "]}"},
                         {"/ \x7f"}};
  EXPECT_EQ(parse_star_file(serialize_star_file(awkward)), awkward);

  // Not reachable from decoded text, but a save must still produce a readable file.
  EXPECT_TRUE(parse_star_file(serialize_star_file({{"bad\xFF"}, {}, {}})));
}

TEST(StarStore, FirstStarCreatesTheFileAndItsFolders) {
  TempDir dir;
  const fs::path path = dir.path() / "data" / "nested" / "stars.json";
  StarStore store;
  store.load(path);
  EXPECT_EQ(sets_of(store), StarSets{});
  EXPECT_EQ(store.path(), path);

  store.change({{"id", "a"}}, true);
  EXPECT_EQ(read_all(path), "{\n  \"song\": [\n    \"a\"\n  ],\n  \"album\": [],\n  \"artist\": []\n}");
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"stars.json"})
      << "no temp file left after a successful save";
}

TEST(StarStore, EveryChangeRewritesTheFile) {
  TempDir dir;
  const fs::path path = dir.path() / "stars.json";
  StarStore store;
  store.load(path);
  // The steps build on each other: expected is the whole state after a step, not its change. Step
  // three, for example, drops only "al" from what the first two left.
  const struct {
    QueryMap query;
    bool star;
    StarSets expected;
  } steps[] = {
      {{{"albumId", "al"}, {"artistId", "ar"}}, true, {{}, {"al"}, {"ar"}}},
      {{{"id", ""}}, true, {{""}, {"al"}, {"ar"}}},
      {{{"id", "s"}, {"albumId", "al"}}, false, {{""}, {}, {"ar"}}},  // unknown "s" is fine
      {{{"ID", "x"}, {"songId", "y"}}, true, {{""}, {}, {"ar"}}},     // other keys do nothing
      {{{"artistId", "ar"}, {"id", ""}}, false, {}},
  };
  for (const auto& step : steps) {
    // Removed first, so that each step shows a save happened even when nothing changed.
    fs::remove(path);
    store.change(step.query, step.star);
    EXPECT_EQ(sets_of(store), step.expected);
    EXPECT_EQ(file_sets(path), step.expected);
  }
}

TEST(StarStore, WithoutAPathChangesStayInMemory) {
  StarStore store;
  // No load came before this, so the store has no path to save to.
  store.change({{"id", "a"}}, true);
  EXPECT_EQ(sets_of(store), (StarSets{{"a"}, {}, {}}));
  EXPECT_FALSE(store.path());
}

TEST(StarStore, UnusableFileLoadsEmptyAndIsReplacedByTheNextSave) {
  TempDir dir;
  const fs::path good = dir.path() / "good.json";
  write_all(good, R"({"song":["s"]})");
  const fs::path bad_utf8 = dir.path() / "latin1.json";
  // A lone \xE9 is "é" in Latin-1 but not valid UTF-8.
  write_all(bad_utf8, "{\"song\":[\"caf\xE9\"]}");
  const fs::path damaged = dir.path() / "damaged.json";
  // The one bad album entry costs the valid song "s" too: a file is taken whole or not at all.
  write_all(damaged, R"({"song":["s"],"album":[7]})");
  const fs::path folder = dir.path() / "folder.json";
  fs::create_directory(folder);

  StarStore store;
  // The damaged file comes last because the store keeps the path it loaded last, and the change
  // after the loop must save over that file.
  for (const fs::path& path : {bad_utf8, dir.path() / "missing.json", folder, damaged}) {
    // Loading stars first shows that a failed load clears the old sets rather than leaving them.
    store.load(good);
    ASSERT_EQ(sets_of(store), (StarSets{{"s"}, {}, {}}));
    store.load(path);
    EXPECT_EQ(sets_of(store), StarSets{}) << path;
    EXPECT_EQ(store.path(), path);
  }

  store.change({{"albumId", "x"}}, true);
  EXPECT_EQ(file_sets(damaged), (StarSets{{}, {"x"}, {}}));
}

// A star is never lost to a full disk: the change stays in memory, the log says so once,
// no temporary file is left, and the file catches up by itself once the disk has room.
TEST(StarStore, AFullDiskKeepsTheStarsAndSavesThemWhenItHasRoom) {
  TempDir dir;
  const fs::path path = dir.path() / "stars.json";
  StarStore store;
  store.load(path);
  store.set_retry_interval(std::chrono::milliseconds(20));
  // Atomic because the later save happens while this thread only sleeps, so the hook is then
  // called from another thread.
  std::atomic<bool> full{true};
  set_disk_fault([&](DiskStep step, const fs::path&) { return full && step == DiskStep::write ? ENOSPC : 0; });
  testing::internal::CaptureStderr();
  store.change({{"id", "a"}}, true);
  store.change({{"albumId", "b"}}, true);
  const std::string err = testing::internal::GetCapturedStderr();

  // Only the start and end of the message are compared, as the temporary file's name goes on after
  // ".tmp.".
  const std::string said = "[vellumox] star DB save failed, stars kept in memory until it works: cannot write " +
                           (dir.path() / "stars.json.tmp.").string();
  EXPECT_TRUE(err.starts_with(said) && err.ends_with(std::string(": ") + std::strerror(ENOSPC) + "\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "said once";
  EXPECT_EQ(sets_of(store), (StarSets{{"a"}, {"b"}, {}}));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
  full = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline turns a retry that never comes into a failed check instead of a hang. The file is
  // read as soon as its name exists, so it has to appear complete.
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(file_sets(path), (StarSets{{"a"}, {"b"}, {}}));
  // The hook refers to full, which is destroyed before store, so it must be gone before either is.
  set_disk_fault({});
}

TEST(StarStore, RenamesFollowRegroupedAlbumsAndArtistsAndSave) {
  TempDir dir;
  const fs::path path = dir.path() / "stars.json";
  write_all(path, R"({"song":["s"],"album":["old1","old2","kept"],"artist":["a-old","b"]})");
  StarStore store;
  store.load(path);
  // "old1" and "old2" merge into a single "new"; "absent" has no star, so "other" gains none.
  store.rename({{"old1", "new"}, {"old2", "new"}, {"absent", "other"}}, {{"a-old", "a-new"}});
  const StarSets want{{"s"}, {"kept", "new"}, {"a-new", "b"}};
  EXPECT_EQ(sets_of(store), want);
  EXPECT_EQ(file_sets(path), want);
  // Nothing left to move: the file is not touched again.
  fs::remove(path);
  // Unlike change, which saves even when nothing changed, a rename that moves no star writes
  // nothing.
  store.rename({{"old1", "new"}}, {});
  EXPECT_FALSE(fs::exists(path));
}

TEST(StarStore, ConcurrentChangesAreAllSaved) {
  TempDir dir;
  const fs::path path = dir.path() / "stars.json";
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  StarSets initial;
  // One old artist per thread, so that removals run among the additions.
  for (int t = 0; t < kThreads; ++t) initial.artist.insert("old" + std::to_string(t));
  write_all(path, serialize_star_file(initial));

  StarStore store;
  store.load(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kPerThread; ++i) {
        store.change({{"id", std::to_string(t) + "-" + std::to_string(i)}}, true);
      }
      store.change({{"artistId", "old" + std::to_string(t)}}, false);
    });
  }
  for (auto& th : threads) th.join();

  // 8 threads with 20 songs each leave 160 songs and no artists. An older state saved over a newer
  // one would show in the file even with memory right.
  StarSets expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) expected.song.insert(std::to_string(t) + "-" + std::to_string(i));
  }
  EXPECT_EQ(sets_of(store), expected);
  EXPECT_EQ(file_sets(path), expected);
}

}  // namespace
}  // namespace vx
