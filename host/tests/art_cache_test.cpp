/*
 * Tests the cover-art code from the bottom up: type recognition and cache keys, the memory and
 * disk caches alone, then proxy_nd_art and proxy_local_art against a FakeServer. The fake handlers
 * choose their answer by cover id, so a case is often just an id and the outcome it must give.
 * Lookups try memory, then disk (music-server covers only), then the upstream; tests steer them by
 * clearing memory or planting a file, and read the upstream's hit count to see whether it was
 * asked. Tests share only constants and helpers, so their order does not matter.
 */
#include "queue_server/art_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_server.h"
#include "tests/test_support.h"
#include "util/hash.h"
#include "util/http_server.h"
#include "util/url.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::EndsWith;
using test::FakeServer;
using test::read_all;
using test::TempDir;
using test::write_all;

const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-cover";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-cover";
// Its length matters: the 18 bytes appear in an error text that a test below compares exactly.
const std::string kHtml = "<html>error</html>";

// n must be at least kJpeg.size(), 14 bytes, because the subtraction is unsigned. The real
// signature stays in front, so a body of any such size is still recognised as a JPEG and only its
// length is under test.
std::string jpeg_of_size(std::size_t n) { return kJpeg + std::string(n - kJpeg.size(), 'j'); }

// The error_code overload makes a missing directory read as an empty set instead of throwing.
// Subdirectories are listed too, so comparing the whole set also exposes stray temporary files.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A type of nullopt adds no Content-Type header at all, which is a different case from an empty or
// wrong one.
http::Response answer(unsigned status, std::string body, std::optional<std::string> type) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  if (type) r.headers.emplace_back("Content-Type", *type);
  return r;
}

// The space makes the request test prove that the user name is percent-encoded in the query.
constexpr const char* kUser = "dj user";
constexpr const char* kPassword = "s3cret&";

// Speaks enough Subsonic for covers: a wrong token gets Subsonic's JSON error with
// status 200, as real servers answer.
http::Response subsonic_cover(std::string_view path, const QueryMap& q) {
  // A missing parameter reads as "", so a request without a salt is refused by the credential
  // check below instead of dereferencing null.
  const auto param = [&](std::string_view key) {
    const auto* v = query_value(q, key);
    return v ? *v : std::string();
  };
  if (path != "/rest/getCoverArt") return answer(404, "", std::nullopt);
  const std::string salt = param("s");
  if (param("u") != kUser || salt.empty() || param("t") != md5_hex(kPassword + salt)) {
    return answer(200, R"({"subsonic-response":{"status":"failed","error":{"code":40}}})", "application/json");
  }
  const std::string id = param("id");
  if (id == "jpeg-as-html") return answer(200, kJpeg, "text/html");
  if (id == "png") return answer(200, kPng, "image/png");
  if (id == "untyped") return answer(200, "opaque", std::nullopt);
  if (id == "declared-only") return answer(200, "opaque", "IMAGE/Webp");
  if (id == "html") return answer(200, kHtml, "text/html");
  if (id == "empty") return answer(200, "", "image/png");
  if (id == "at-cap") return answer(200, jpeg_of_size(kCoverByteCap), "image/jpeg");
  if (id == "over-cap") return answer(200, jpeg_of_size(kCoverByteCap + 1), "image/jpeg");
  if (id == "missing") return answer(404, "not found", "text/plain");
  // Any id not listed above gets a good JPEG. Tests rely on this to invent ids of their own, such
  // as "al/1 2" or "jpeg-error page", without touching the handler.
  return answer(200, kJpeg, "image/jpeg");
}

NavConfig nav_for(const FakeServer& server, std::string password = kPassword) {
  return NavConfig{server.base_url(), kUser, std::move(password)};
}

// ---- image recognition ----

TEST(ArtImageType, MagicBytesDecideAndDeclaredTypeIsTheFallback) {
  struct Case {
    std::string bytes;
    std::string declared;
    std::optional<std::string> magic;
    std::string sniffed;
    bool cover;
  };
  // Near misses sit beside the hits: seven bytes of the PNG signature or two of the JPEG one are
  // not enough, and RIFF counts only with the full WEBP tag at offset 8. Without a signature the
  // declared type comes back untouched, blanks and capitals included, while the cover decision
  // ignores both and wants "image/" in front, so "image" and "x-image/png" fail. An empty body
  // declared as image/png passes here; proxy_nd_art refuses empty covers itself.
  const std::vector<Case> cases = {
      {kPng, "text/html", "image/png", "image/png", true},
      {std::string("\x89PNG\r\n\x1a", 7), "text/html", std::nullopt, "text/html", false},
      {"\xFF\xD8\xFF", "text/html", "image/jpeg", "image/jpeg", true},
      {"\xFF\xD8", "text/html", std::nullopt, "text/html", false},
      {"GIF87a", "", "image/gif", "image/gif", true},
      {"GIF89a...", "", "image/gif", "image/gif", true},
      {"GIF88a", "", std::nullopt, "", false},
      {"GIF8", "", std::nullopt, "", false},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "", "image/webp", "image/webp", true},
      {std::string("RIFF\0\0\0\0WAVE", 12), "", std::nullopt, "", false},
      {std::string("RIFF\0\0\0\0WEB", 11), "", std::nullopt, "", false},
      {"BM", "application/octet-stream", "image/bmp", "image/bmp", true},
      {"", "image/png", std::nullopt, "image/png", true},
      {kHtml, " \tIMAGE/Png", std::nullopt, " \tIMAGE/Png", true},
      {kHtml, "text/html; charset=utf-8", std::nullopt, "text/html; charset=utf-8", false},
      {kHtml, "image", std::nullopt, "image", false},
      {kHtml, "x-image/png", std::nullopt, "x-image/png", false},
  };
  for (const auto& c : cases) {
    const auto magic = image_magic_type(c.bytes);
    EXPECT_EQ(magic ? std::optional<std::string>(*magic) : std::nullopt, c.magic) << c.bytes;
    EXPECT_EQ(sniff_image_type(c.bytes, c.declared), c.sniffed) << c.bytes << " / " << c.declared;
    EXPECT_EQ(is_cover_response(c.bytes, c.declared), c.cover) << c.bytes << " / " << c.declared;
  }
}

TEST(ArtKeys, NameCoversPerServerIdAndSize) {
  // Only the server address is hashed into the key; id and size stay readable. Two servers that
  // use the same cover id therefore do not share an entry.
  EXPECT_EQ(nd_art_key("http://music:4533", "al-1", 300), "N:" + md5_hex("http://music:4533") + ":al-1:300");
  EXPECT_EQ(local_art_key("a b"), "L:v2:a b");

  DiskArtCache none;
  EXPECT_FALSE(none.disk_art_path("k"));
  EXPECT_EQ(none.byte_budget(), 268435456u);
  DiskArtCache disk(fs::path("/var/cache/art"));
  // The file name is the hash of the whole key, so colons, slashes or blanks from a cover id never
  // reach the file system.
  EXPECT_EQ(disk.disk_art_path("N:x:1:300"), fs::path("/var/cache/art") / (md5_hex("N:x:1:300") + ".img"));
}

// ---- memory cache ----

TEST(MemArtCache, EntryLimitEvictsTheOldestStoredEvenWhenItWasRead) {
  // Eviction follows the order of storing, not of use. With 128 entries held, k0 is read and still
  // goes first when k128 arrives, leaving k1 to k128 at one byte each.
  MemArtCache cache;
  for (int i = 0; i < 128; ++i) cache.put("k" + std::to_string(i), "image/png", "x");
  ASSERT_TRUE(cache.get("k0"));
  EXPECT_EQ(cache.keys().front(), "k0") << "a hit does not reorder";

  cache.put("k128", "image/png", "x");
  EXPECT_FALSE(cache.get("k0"));
  const auto keys = cache.keys();
  ASSERT_EQ(keys.size(), 128u);
  EXPECT_EQ(keys.front(), "k1");
  EXPECT_EQ(keys.back(), "k128");
  EXPECT_EQ(cache.total_bytes(), 128u);
}

TEST(MemArtCache, StoringAKeyAgainReplacesItAtTheBack) {
  MemArtCache cache;
  cache.put("a", "image/png", "1111");
  cache.put("b", "image/gif", "22");
  // The old entry's size must be taken off before the new one is added: 4 + 2 bytes become 2 + 1 =
  // 3. Forgetting that would make the total drift upwards and evict covers too early.
  cache.put("a", "image/jpeg", "3");
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(cache.total_bytes(), 3u);
  const auto hit = cache.get("a");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->content_type, "image/jpeg");
  EXPECT_EQ(*hit->bytes, "3");
}

TEST(MemArtCache, ByteBudgetEvictsFromTheFront) {
  MemArtCache cache(100);
  cache.put("a", "t", std::string(40, 'a'));
  cache.put("b", "t", std::string(40, 'b'));
  cache.put("c", "t", std::string(20, 'c'));
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"a", "b", "c"})) << "exactly at the budget stays";
  // 40 + 40 + 20 is exactly 100 and stays. Adding 30 makes 130, so a is dropped and 90 remain;
  // eviction stops as soon as the total fits.
  cache.put("d", "t", std::string(30, 'd'));
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(cache.total_bytes(), 90u);
  // An entry over the whole budget empties the cache, itself included.
  cache.put("e", "t", std::string(101, 'e'));
  EXPECT_TRUE(cache.keys().empty());
  EXPECT_EQ(cache.total_bytes(), 0u);
}

TEST(MemArtCache, DefaultBudgetIs64MiB) {
  MemArtCache cache;
  const std::string cover(kCoverByteCap, 'x');
  // Sixteen covers of 4194304 bytes fill the 67108864-byte budget exactly. One more byte pushes
  // out k0, so the count is still 16, now fifteen large covers and the small one.
  for (int i = 0; i < 16; ++i) cache.put("k" + std::to_string(i), "t", cover);
  EXPECT_EQ(cache.keys().size(), 16u);
  EXPECT_EQ(cache.total_bytes(), 67108864u);
  cache.put("one-more", "t", "y");
  EXPECT_EQ(cache.keys().size(), 16u);
  EXPECT_FALSE(cache.get("k0"));
  EXPECT_TRUE(cache.get("k1"));
}

TEST(MemArtCache, ClearCountsWhatItDropped) {
  MemArtCache cache;
  cache.put("a", "t", "1");
  cache.put("b", "t", "2");
  EXPECT_EQ(cache.clear(), 2u);
  EXPECT_EQ(cache.clear(), 0u);
  EXPECT_FALSE(cache.get("a"));
  EXPECT_EQ(cache.total_bytes(), 0u);
  // Storing after a clear shows that the order list was emptied along with the entries, with no
  // leftover key in front.
  cache.put("a", "t", "1");
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"a"}));
}

// ---- disk cache ----

void write_aged(const fs::path& path, std::size_t size, std::chrono::seconds age) {
  write_all(path, std::string(size, 'x'));
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// Three 40-byte covers, oldest a, plus files eviction must leave alone.
void lay_out_cache(const fs::path& dir) {
  write_aged(dir / "a.img", 40, 300s);
  write_aged(dir / "b.img", 40, 200s);
  write_aged(dir / "c.img", 40, 100s);
  write_aged(dir / "old.tmp", 1000, 900s);
  write_aged(dir / "notes.txt", 1000, 900s);
  write_aged(dir / "x.img.bak", 1000, 900s);
  fs::create_directory(dir / "folder.img");
}

TEST(DiskArtCache, EvictionDeletesOldestCoversUntilWithinBudget) {
  const std::set<std::string> others = {"old.tmp", "notes.txt", "x.img.bak", "folder.img"};
  struct Case {
    std::uint64_t budget;
    std::set<std::string> covers_left;
  };
  // The covers add up to 120 bytes, so 120 keeps all three and 119 costs the oldest, leaving 80. A
  // budget of 80 accepts that, 79 costs b as well and leaves 40, and 0 removes every cover.
  for (const auto& c : {Case{1000, {"a.img", "b.img", "c.img"}}, Case{120, {"a.img", "b.img", "c.img"}},
                        Case{119, {"b.img", "c.img"}}, Case{80, {"b.img", "c.img"}}, Case{79, {"c.img"}},
                        Case{0, {}}}) {
    TempDir dir;
    lay_out_cache(dir.path());
    DiskArtCache disk(dir.path(), c.budget);
    disk.evict_disk_art(dir.path());
    std::set<std::string> expected = others;
    expected.insert(c.covers_left.begin(), c.covers_left.end());
    EXPECT_EQ(names_in(dir.path()), expected) << "budget " << c.budget;
  }
}

TEST(DiskArtCache, WriteIsAtomicAndEvictsOlderCovers) {
  TempDir dir;
  const fs::path cache_dir = dir.path() / "data" / "art-cache";
  DiskArtCache disk(cache_dir, 100);
  disk.write_disk_art("first", "1");  // creates the missing folders
  EXPECT_EQ(read_all(*disk.disk_art_path("first")), "1");
  // Removed so that only the laid-out covers and the next write count towards the 100-byte budget.
  fs::remove(*disk.disk_art_path("first"));

  lay_out_cache(cache_dir);
  // The write brings the total to 160 bytes. Dropping a leaves 120 and dropping b leaves 80, which
  // fits, so c and the new cover survive. The exact set of names also shows that no temporary file
  // was left behind.
  disk.write_disk_art("new", std::string(40, 'n'));
  const std::string new_name = md5_hex("new") + ".img";
  EXPECT_EQ(names_in(cache_dir), (std::set<std::string>{"c.img", new_name, "old.tmp", "notes.txt",
                                                        "x.img.bak", "folder.img"}));
  disk.write_disk_art("new", "replaced");
  EXPECT_EQ(read_all(cache_dir / new_name), "replaced");
}

TEST(DiskArtCache, WriteFailuresAreLoggedAndLeaveNoTemporaryFile) {
  TempDir dir;
  {
    write_all(dir.path() / "plain-file", "x");
    // A regular file stands where a parent folder is needed, so creating the cache folder fails.
    // The write must report that in one log line and return normally, since a cover can be served
    // without being cached.
    DiskArtCache disk(dir.path() / "plain-file" / "art");
    testing::internal::CaptureStderr();
    disk.write_disk_art("k", kJpeg);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, StartsWith("[vellumox] art cache write failed: cannot create "));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
  {
    const fs::path cache_dir = dir.path() / "rename";
    DiskArtCache disk(cache_dir);
    fs::create_directories(*disk.disk_art_path("k") / "occupant");  // a non-empty folder cannot be replaced
    testing::internal::CaptureStderr();
    disk.write_disk_art("k", kJpeg);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vellumox] art cache write failed: cannot rename onto " +
                                                          disk.disk_art_path("k")->string() + ": " +
                                                          std::strerror(EISDIR) + "\n");
    // Only the blocking folder remains, so the temporary file was removed after the rename failed.
    EXPECT_EQ(names_in(cache_dir), (std::set<std::string>{md5_hex("k") + ".img"}));
  }
  {
    // The unprivileged child needs search permission on the parent folder. Without it the path
    // could not be reached, and the test would see the parent's refusal instead of the read-only
    // folder's.
    fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    const fs::path cache_dir = dir.path() / "read-only";
    fs::create_directory(cache_dir);
    fs::permissions(cache_dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const fs::path log = dir.path() / "child.log";
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(log_fd, 0);
    // Permission bits do not stop root, so the write has to run without privileges for the failure
    // to occur. The child's stderr goes to a log opened beforehand, and its return value of 10
    // separates a failed redirection from the outcome under test.
    const int status = test::run_unprivileged([&] {
      if (::dup2(log_fd, STDERR_FILENO) < 0) return 10;
      DiskArtCache(cache_dir).write_disk_art("k", kJpeg);
      return 0;
    });
    ::close(log_fd);
    EXPECT_EQ(status, 0);
    EXPECT_THAT(read_all(log), StartsWith("[vellumox] art cache write failed: cannot create "));
    EXPECT_THAT(read_all(log), EndsWith(std::string(": ") + std::strerror(EACCES) + "\n"));
    // The mode without write permission already blocks the temporary file, so nothing may appear
    // in the folder.
    EXPECT_TRUE(names_in(cache_dir).empty());
  }
}

TEST(ArtCacheClear, DropsMemoryAndCacheFilesAndCountsThem) {
  TempDir dir;
  write_all(dir.path() / "a.img", "a");
  write_all(dir.path() / "b.img", "b");
  write_all(dir.path() / "c.1.2.tmp", "c");
  write_all(dir.path() / "d.img.tmp.1.2", "d");
  write_all(dir.path() / "notes.txt", "n");
  fs::create_directory(dir.path() / "folder.img");
  MemArtCache memory;
  memory.put("x", "t", "1");
  DiskArtCache disk(dir.path());

  // Clearing goes further than eviction: both temporary name patterns are removed and counted with
  // the two covers, which makes four. Other files and the folder ending in .img stay.
  const auto first = clear_art_cache(memory, disk);
  EXPECT_EQ(first.memory, 1u);
  EXPECT_EQ(first.disk, 4u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"notes.txt", "folder.img"}));
  const auto second = clear_art_cache(memory, disk);
  EXPECT_EQ(second.memory, 0u);
  EXPECT_EQ(second.disk, 0u);

  DiskArtCache none;
  memory.put("y", "t", "1");
  const auto without_disk = clear_art_cache(memory, none);
  EXPECT_EQ(without_disk.memory, 1u);
  EXPECT_EQ(without_disk.disk, 0u);
}

// ---- music-server covers ----

class NdArtTest : public ::testing::Test {
 protected:
  FakeServer upstream_{subsonic_cover};
  TempDir dir_;
  MemArtCache memory_;
  DiskArtCache disk_{dir_.path() / "art-cache"};

  Result<ArtAnswer> fetch(const std::string& id, std::uint32_t size = 300) {
    return proxy_nd_art(nav_for(upstream_), id, size, memory_, disk_);
  }
  std::string key(const std::string& id, std::uint32_t size = 300) const {
    return nd_art_key(upstream_.base_url(), id, size);
  }
};

TEST_F(NdArtTest, CoversAreJudgedByTheirBytesAndOnlyImagesAreCached) {
  struct Case {
    std::string id;
    std::string type_or_error;  // the served type, or the failure text
    bool ok;
  };
  // The signature wins over a wrong header (jpeg-as-html). With no signature, a declared image
  // type is served as written, and a body with no type at all is served as image/jpeg. A cover of
  // exactly 4194304 bytes is accepted, while one byte more is refused.
  const std::vector<Case> cases = {
      {"jpeg", "image/jpeg", true},
      {"jpeg-as-html", "image/jpeg", true},
      {"png", "image/png", true},
      {"untyped", "image/jpeg", true},
      {"declared-only", "IMAGE/Webp", true},
      {"at-cap", "image/jpeg", true},
      {"html", "navidrome returned no image (text/html, 18 bytes)", false},
      {"empty", "empty cover", false},
      {"over-cap", "navidrome cover exceeds the 4194304-byte cap", false},
      {"missing", "HTTP status 404", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Empties memory so that the key comparison below sees this case alone; the disk files of
    // earlier cases have other names and do no harm.
    memory_.clear();
    const auto first = fetch(c.id);
    const fs::path file = *disk_.disk_art_path(key(c.id));
    if (c.ok) {
      ASSERT_TRUE(first.ok()) << first.error();
      EXPECT_EQ(first->content_type, c.type_or_error);
      EXPECT_TRUE(first->long_cache);
      EXPECT_EQ(first->cache_control(), "public, max-age=3600");
      EXPECT_EQ(memory_.keys(), std::vector<std::string>{key(c.id)});
      EXPECT_EQ(read_all(file), first->bytes);
    } else {
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.error(), c.type_or_error);
      EXPECT_TRUE(memory_.keys().empty());
      EXPECT_FALSE(fs::exists(file));
    }
    const auto second = fetch(c.id);
    EXPECT_EQ(second.ok(), c.ok);
    if (c.ok && second.ok()) {
      EXPECT_EQ(second->bytes, first->bytes);
    }
    // A good cover is fetched once and the second request is met from the cache. A failure leaves
    // nothing in either cache, so the second request goes upstream again and a passing fault does
    // not stick.
    EXPECT_EQ(upstream_.hits(c.id), c.ok ? 1 : 2) << "a refused cover is asked for again";
  }
  EXPECT_EQ(read_all(*disk_.disk_art_path(key("jpeg-as-html"))), kJpeg);
}

TEST_F(NdArtTest, RequestCarriesTokenAuthAndEncodedParameters) {
  const auto r = fetch("al/1 2", 640);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(upstream_.last_path(), "/rest/getCoverArt");
  const auto q = parse_query(upstream_.last_query(), false);
  // The salt is chosen by the code under test, so the test reads it back from the request and
  // recomputes the token from it. The full query comparison then fixes parameter order and
  // encoding, with a blank as %20 and a slash as %2F, and shows that the password is sent only as
  // part of a hash.
  const std::string salt = *query_value(q, "s");
  EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos) << salt;
  EXPECT_EQ(upstream_.last_query(), "u=dj%20user&t=" + md5_hex(std::string(kPassword) + salt) + "&s=" + salt +
                                        "&v=1.16.1&c=vellumox&f=json&id=al%2F1%202&size=640");

  // The size is part of the key: another size is another cover.
  ASSERT_TRUE(fetch("al/1 2", 300).ok());
  EXPECT_EQ(upstream_.hits("al/1 2"), 2);
}

TEST_F(NdArtTest, WrongCredentialsAndNoRegistrationFail) {
  const auto wrong = proxy_nd_art(nav_for(upstream_, "guess"), "jpeg", 300, memory_, disk_);
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error(), StartsWith("navidrome returned no image (application/json, "));

  const auto none = proxy_nd_art(std::nullopt, "jpeg", 300, memory_, disk_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "navidrome not registered");
  // The single hit belongs to the wrong password; without a registration the call fails before any
  // request is made.
  EXPECT_EQ(upstream_.hits("jpeg"), 1);
}

TEST_F(NdArtTest, DiskCopyIsServedAndFillsMemory) {
  ASSERT_TRUE(fetch("png").ok());
  MemArtCache fresh_memory;
  // An empty memory cache forces the lookup to disk. The file holds just the image bytes, so the
  // PNG type has to be worked out from them again.
  const auto again = proxy_nd_art(nav_for(upstream_), "png", 300, fresh_memory, disk_);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->content_type, "image/png");
  EXPECT_EQ(again->bytes, kPng);
  EXPECT_TRUE(again->long_cache);
  EXPECT_EQ(fresh_memory.keys(), std::vector<std::string>{key("png")});
  EXPECT_EQ(upstream_.hits("png"), 1);
}

TEST_F(NdArtTest, UnusableCacheFileIsReplacedByAFreshFetch) {
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"error page", kHtml},
      {"oversized", jpeg_of_size(kCoverByteCap + 1)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory_.clear();
    // The prefix keeps these ids clear of the handler's special ones, so the upstream answers with
    // the good JPEG. The bad file is planted under the exact name the lookup will use; it must be
    // neither served nor allowed to block the refetch, and it ends up overwritten.
    const std::string id = "jpeg-" + c.name;
    const fs::path file = *disk_.disk_art_path(key(id));
    fs::create_directories(file.parent_path());
    write_all(file, c.content);
    const auto r = fetch(id);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->bytes, kJpeg);
    EXPECT_EQ(upstream_.hits(id), 1);
    EXPECT_EQ(read_all(file), kJpeg);
  }
}

TEST_F(NdArtTest, WorksWithoutADiskCache) {
  DiskArtCache no_disk;
  const auto r = proxy_nd_art(nav_for(upstream_), "jpeg", 300, memory_, no_disk);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(memory_.keys(), std::vector<std::string>{key("jpeg")});
  EXPECT_FALSE(fs::exists(dir_.path() / "art-cache"));
}

TEST_F(NdArtTest, ConcurrentRequestsForOneCoverLeaveOneFile) {
  std::vector<std::future<Result<ArtAnswer>>> answers;
  // Several calls may miss at once and write the same cover, so no hit count is asserted; what
  // must hold is one complete file, one memory entry and no temporary leftovers. Futures from
  // std::async wait in their destructors, so no task outlives the fixture even if an assertion
  // returns early.
  for (int i = 0; i < 8; ++i) answers.push_back(std::async(std::launch::async, [this] { return fetch("jpeg"); }));
  for (auto& a : answers) {
    const auto r = a.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->bytes, kJpeg);
  }
  EXPECT_EQ(names_in(dir_.path() / "art-cache"), (std::set<std::string>{md5_hex(key("jpeg")) + ".img"}));
  EXPECT_EQ(memory_.keys(), std::vector<std::string>{key("jpeg")});
}

// ---- local-library covers ----

http::Response local_art(std::string_view path, const QueryMap& q) {
  const auto* id = query_value(q, "id");
  if (path != "/art" || !id) return answer(400, "", std::nullopt);
  if (*id == "small") return answer(200, kPng, "image/png");
  if (*id == "big") return answer(200, jpeg_of_size(5 * 1024 * 1024), "image/jpeg");
  if (*id == "text") return answer(200, "hello", "text/plain");
  if (*id == "missing") return answer(404, R"({"error":"no art"})", "application/json");
  // Sent without a type, so the image/jpeg that the tests expect has to come from the bytes.
  return answer(200, kJpeg, std::nullopt);
}

TEST(LocalArt, ServesSmallCoversFromMemoryAndLargeOnesAlwaysFresh) {
  FakeServer upstream(local_art);
  MemArtCache memory;
  struct Case {
    std::string id;
    std::string type_or_error;
    bool ok;
    int hits_after_two;
  };
  // A local cover of 5 MiB is served but not kept, hence two hits in two rounds, whereas the
  // music-server path refuses anything over its cap. Failures are not remembered either. Only
  // "small" and "a b/c" are answered from memory the second time.
  const std::vector<Case> cases = {
      {"small", "image/png", true, 1},
      {"a b/c", "image/jpeg", true, 1},
      {"big", "image/jpeg", true, 2},
      {"text", "local art source returned no image (text/plain)", false, 2},
      {"missing", "HTTP status 404", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    for (int round = 0; round < 2; ++round) {
      const auto r = proxy_local_art(upstream.port(), memory, c.id);
      ASSERT_EQ(r.ok(), c.ok);
      if (c.ok) {
        EXPECT_EQ(r->content_type, c.type_or_error);
        // Local covers are marked no-store even when they come from the host's memory, unlike
        // music-server covers, which a client may keep for an hour.
        EXPECT_FALSE(r->long_cache);
        EXPECT_EQ(r->cache_control(), "no-store");
      } else {
        EXPECT_EQ(r.error(), c.type_or_error);
      }
    }
    EXPECT_EQ(upstream.hits(c.id), c.hits_after_two);
  }
  EXPECT_EQ(memory.keys(), (std::vector<std::string>{local_art_key("small"), local_art_key("a b/c")}));
  EXPECT_EQ(*memory.get(local_art_key("small"))->bytes, kPng);
}

TEST(LocalArt, AsksForTheEncodedIdAndNeedsAPortOnlyOnAMiss) {
  FakeServer upstream(local_art);
  MemArtCache memory;
  ASSERT_TRUE(proxy_local_art(upstream.port(), memory, "a b/c").ok());
  EXPECT_EQ(upstream.last_path(), "/art");
  EXPECT_EQ(upstream.last_query(), "id=a%20b%2Fc");

  // Memory is consulted before the port is looked at, so a cover already held is served with no
  // library running. Only an id that is not in memory reports the missing library.
  EXPECT_TRUE(proxy_local_art(std::nullopt, memory, "a b/c").ok()) << "a memory hit needs no library";
  const auto miss = proxy_local_art(std::nullopt, memory, "other");
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error(), "local library not enabled");
}

}  // namespace
}  // namespace vx
