#include "credits/credits_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include <unistd.h>

#include "tests/test_support.h"
#include "util/files.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::TempDir;
using test::write_all;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string file_with(std::uint64_t coins, std::uint64_t bank, std::uint64_t songs) {
  return serialize_ledger({coins, bank, songs, true, {}}, kDefaultCreditsKey);
}

std::string ck_of(std::uint64_t coins, std::uint64_t bank, std::uint64_t songs) {
  return std::to_string(credits_checksum(coins, bank, songs, kDefaultCreditsKey));
}

bool has_temp_files(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp.") != std::string::npos) return true;
  }
  return false;
}

TEST(CreditsStore, AMissingLedgerIsAFreshOneAndTheFirstPulseCreatesTheFile) {
  TempDir dir;
  const fs::path path = dir.path() / "data" / "credits.json";  // folder made on first write
  CreditsStore store(path);

  EXPECT_EQ(store.get_state(), (CreditsState{0, 0, 0, true, {}}));
  EXPECT_FALSE(fs::exists(path));

  EXPECT_EQ(store.add_pulse(4), (CreditsState{4, 4, 0, true, {}}));
  const std::string text = read_all(path);
  EXPECT_EQ(text, R"({"coins":4,"bank":4,"songs":0,"ck":)" + ck_of(4, 4, 0) + "}");
  EXPECT_FALSE(has_temp_files(path.parent_path()));
  EXPECT_EQ(store.get_state(), (CreditsState{4, 4, 0, true, {}}));
}

TEST(CreditsStore, EachCommandAppliesItsChange) {
  TempDir dir;
  CreditsStore store(dir.path() / "credits.json");
  store.add_pulse(2);
  EXPECT_EQ(store.spend(3), (CreditsState{2, 0, 0, true, {}})) << "spending past the bank stops at 0";
  store.add_pulse(5);
  EXPECT_EQ(store.spend(1), (CreditsState{7, 4, 0, true, {}}));
  EXPECT_EQ(store.record_song(), (CreditsState{7, 4, 1, true, {}}));
  EXPECT_EQ(store.reset_bank(), (CreditsState{7, 0, 1, true, {}})) << "coins and songs survive a reset";
  EXPECT_EQ(to_json(store.get_state()).dump(),
            R"({"coins":7,"bank":0,"songs":1,"integrity":true})");
}

TEST(CreditsStore, CountersSaturateAtTheLargestValue) {
  TempDir dir;
  const fs::path path = dir.path() / "credits.json";
  write_all(path, file_with(kMax, kMax, kMax));
  CreditsStore store(path);
  EXPECT_EQ(store.add_pulse(1), (CreditsState{kMax, kMax, kMax, true, {}}));
  EXPECT_EQ(store.add_pulse(kMax), (CreditsState{kMax, kMax, kMax, true, {}}));
  EXPECT_EQ(store.record_song(), (CreditsState{kMax, kMax, kMax, true, {}}));
}

TEST(CreditsStore, RaisedBankIsDiscardedUntilTheNextChangeRewritesIt) {
  TempDir dir;
  const fs::path path = dir.path() / "credits.json";
  // A valid ledger of 5/1/2 whose bank was edited up to 99.
  write_all(path, R"({"coins":5,"bank":99,"songs":2,"ck":)" + ck_of(5, 1, 2) + "}");
  CreditsStore store(path);

  EXPECT_EQ(store.get_state(), (CreditsState{5, 0, 2, false, {}}));
  EXPECT_NE(read_all(path).find("\"bank\":99"), std::string::npos) << "reading never rewrites";
  EXPECT_EQ(store.record_song(), (CreditsState{5, 0, 3, true, {}}));
  EXPECT_EQ(store.get_state(), (CreditsState{5, 0, 3, true, {}}));
}

TEST(CreditsStore, AcceptedFileForms) {
  TempDir dir;
  const fs::path path = dir.path() / "credits.json";
  CreditsStore store(path);
  const std::string ck = ck_of(3, 2, 1);
  const std::string accepted[] = {
      R"({"songs":1,"ck":)" + ck + R"(,"bank":2,"coins":3})",               // any key order
      R"({"coins":3,"bank":2,"note":"hi","songs":1,"ck":)" + ck + "}",      // extra key
      R"({"coins":3,"bank":2,"songs":1,"ck":)" + ck + R"(,"x":1,"x":2})",  // repeated extra
      "[3,2,1," + ck + "]",                                                // array form
      " \n{\"coins\":3,\"bank\":2,\"songs\":1,\"ck\":" + ck + "}\n\t ",      // white space
  };
  for (const auto& text : accepted) {
    write_all(path, text);
    EXPECT_EQ(store.get_state(), (CreditsState{3, 2, 1, true, {}})) << text;
  }
  // The next write keeps only the four keys.
  write_all(path, accepted[1]);
  store.spend(1);
  EXPECT_EQ(read_all(path), file_with(3, 1, 1));
}

TEST(CreditsStore, MalformedFilesReadAsZerosWithoutIntegrity) {
  TempDir dir;
  const fs::path path = dir.path() / "credits.json";
  CreditsStore store(path);
  const std::string ck = ck_of(3, 2, 1);
  const std::string rejected[] = {
      R"({"coins":3,"bank":2,"songs":1})",                                   // no ck
      R"({"coins":3,"bank":2,"songs":1,"ck":)" + ck + R"(,"ck":)" + ck + "}",  // ck twice
      R"({"coins":3,"coins":3,"bank":2,"songs":1,"ck":)" + ck + "}",        // coins twice
      R"({"coins":3.0,"bank":2,"songs":1,"ck":)" + ck + "}",                // not an integer
      R"({"coins":-3,"bank":2,"songs":1,"ck":)" + ck + "}",                 // negative
      R"({"coins":"3","bank":2,"songs":1,"ck":)" + ck + "}",                // text
      R"({"coins":18446744073709551616,"bank":2,"songs":1,"ck":1})",         // past 64 bits
      R"({"coins":3,"bank":2,"songs":1,"ck":)" + ck + "} x",                // trailing bytes
      "[3,2," + ck + "]",                                                    // short array
      "[3,2,1," + ck + ",0]",                                                // long array
      "",
      "null",
      "{\"coins\":3,\"bank\":2,\"songs\":1,\"ck\":" + ck + ",\"n\":\"\xff\"}",  // not UTF-8
  };
  for (const auto& text : rejected) {
    write_all(path, text);
    EXPECT_EQ(store.get_state(), (CreditsState{0, 0, 0, false, {}})) << text;
  }
  fs::remove(path);
  fs::create_directory(path);  // unreadable as a file
  EXPECT_EQ(store.get_state(), (CreditsState{0, 0, 0, false, {}}));
}

TEST(CreditsStore, AFileWrittenUnderAnotherKeyReadsAsTampered) {
  TempDir dir;
  const fs::path path = dir.path() / "credits.json";
  CreditsStore(path, "operator-key").add_pulse(3);
  EXPECT_EQ(CreditsStore(path, "operator-key").get_state(), (CreditsState{3, 3, 0, true, {}}));
  EXPECT_EQ(CreditsStore(path).get_state(), (CreditsState{3, 0, 0, false, {}}));

  test::ScopedEnv env("VELLUMOX_CREDITS_KEY", "operator-key");
  EXPECT_EQ(credits_key_from_env(), "operator-key");
  test::ScopedEnv empty("VELLUMOX_CREDITS_KEY", "");
  EXPECT_EQ(credits_key_from_env(), kDefaultCreditsKey);
}

// A coin is money put in the slot. Whatever step of the write the disk refuses, the
// change is kept in memory and the answer says why; the file is left as it was, with no
// temporary file; the log says it once per reason; and once the disk takes writes again,
// the ledger catches up on its own.
TEST(CreditsStore, ACoinTheDiskWillNotTakeIsKeptReportedAndWrittenLater) {
  struct Case {
    DiskStep step;
    int err;
    const char* reason;
  };
  const Case cases[] = {
      {DiskStep::create, EROFS, "disk is read-only"},
      {DiskStep::write, ENOSPC, "disk full"},
      {DiskStep::flush, EIO, "disk error"},
      {DiskStep::rename, EDQUOT, "disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    TempDir dir;
    const fs::path path = dir.path() / "credits.json";
    const std::string before = file_with(6, 4, 2);
    write_all(path, before);
    std::atomic<bool> failing{true};
    set_disk_fault([&](DiskStep step, const fs::path&) { return failing && step == c.step ? c.err : 0; });
    CreditsStore store(path);
    store.set_retry_interval(std::chrono::milliseconds(20));

    testing::internal::CaptureStderr();
    EXPECT_EQ(store.add_pulse(1), (CreditsState{7, 5, 2, true, c.reason}));
    EXPECT_EQ(store.add_pulse(1), (CreditsState{8, 6, 2, true, c.reason}));
    EXPECT_EQ(store.record_song(), (CreditsState{8, 6, 3, true, c.reason}));
    EXPECT_EQ(store.get_state(), (CreditsState{8, 6, 3, true, c.reason})) << "a page load sees the coins";
    EXPECT_EQ(to_json(store.get_state()).dump(),
              std::string(R"({"coins":8,"bank":6,"songs":3,"integrity":true,"unsaved":")") + c.reason + "\"}");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, std::string("[vellumox] credits could not be saved, kept in memory until they can be: ") +
                        c.reason + "\n");
    EXPECT_EQ(read_all(path), before);
    EXPECT_FALSE(has_temp_files(dir.path()));

    failing = false;  // the disk recovers; nobody touches the kiosk
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_all(path) == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(read_all(path), file_with(8, 6, 3));
    EXPECT_EQ(store.get_state(), (CreditsState{8, 6, 3, true, {}}));
    set_disk_fault({});
  }
}

// The same on a real read-only folder, for a process that is not root.
TEST(CreditsStore, ReadOnlyFolderKeepsTheChangesAndLeavesTheFileAsItWas) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec,
                  fs::perm_options::add);  // the unprivileged child must reach the folder
  const fs::path folder = dir.path() / "ro";
  fs::create_directory(folder);
  const fs::path path = folder / "credits.json";
  const std::string before = file_with(6, 4, 2);
  write_all(path, before);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);

  const int status = test::run_unprivileged([&] {
    CreditsStore store(path);
    if (store.get_state() != CreditsState{6, 4, 2, true, {}}) return 10;
    if (store.reset_bank() != CreditsState{6, 0, 2, true, "no permission to write"}) return 11;
    if (store.add_pulse(1) != CreditsState{7, 1, 2, true, "no permission to write"}) return 12;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_all(path), before);
  EXPECT_FALSE(has_temp_files(folder));
}

// A ledger that is there but cannot be read is never written over: the coins it holds
// are unknown. Changes wait in memory on top of it, and land once the file reads again.
TEST(CreditsStore, ALedgerThatCannotBeReadIsLeftAsItIsWhileChangesWait) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  const fs::path path = dir.path() / "credits.json";
  const std::string before = file_with(9, 5, 4);
  constexpr const char* kUnreadable = "the ledger file cannot be read";

  {  // permission denied, for a process that is not root
    write_all(path, before);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    const int status = test::run_unprivileged([&] {
      CreditsStore store(path);
      if (store.get_state() != CreditsState{0, 0, 0, false, {}}) return 10;
      if (store.add_pulse(2) != CreditsState{2, 2, 0, false, kUnreadable}) return 11;
      return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_all(path), before);
    EXPECT_FALSE(has_temp_files(dir.path()));
  }
  {  // I/O error while reading, then the disk recovers
    bool failing = true;
    CreditsStore store(path, std::string(kDefaultCreditsKey), [&](const fs::path& p) {
      if (failing) return LedgerRead{LedgerRead::Status::failed, "", "cannot read: Input/output error"};
      return read_ledger_file(p);
    });
    EXPECT_EQ(store.add_pulse(2), (CreditsState{2, 2, 0, false, kUnreadable}));
    EXPECT_EQ(store.spend(1), (CreditsState{2, 1, 0, false, kUnreadable}));
    EXPECT_EQ(store.record_song(), (CreditsState{2, 1, 1, false, kUnreadable}));
    EXPECT_EQ(read_all(path), before);
    failing = false;
    // 9/5/4 on disk, then +2 coins, -1 credit, +1 song, +1 coin.
    EXPECT_EQ(store.add_pulse(1), (CreditsState{12, 7, 5, true, {}}));
    EXPECT_EQ(read_all(path), file_with(12, 7, 5));
  }
  {  // a folder where the file should be
    fs::remove(path);
    fs::create_directory(path);
    CreditsStore store(path);
    EXPECT_EQ(store.reset_bank(), (CreditsState{0, 0, 0, false, kUnreadable}));
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::is_empty(path));
  }
}

// A crash in the middle of a write leaves its temporary file; the next start removes it,
// but never one that a live process is writing.
TEST(CreditsStore, TemporaryFilesOfADeadProcessAreRemovedAtStart) {
  TempDir dir;
  const fs::path path = dir.path() / "credits.json";
  const std::string mine = "credits.json.tmp." + std::to_string(::getpid());
  for (const char* name : {"credits.json.tmp.999999999", "credits.json.tmp.4194304.7", "other.json.tmp.999999999"}) {
    write_all(dir.path() / name, "x");
  }
  write_all(dir.path() / mine, "x");
  CreditsStore store(path);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{mine, "other.json.tmp.999999999"}));
}

}  // namespace
}  // namespace vx
