/*
 * Tests version parsing, redirect rules, the saved state's text and the update manager as a whole.
 * The manager tests talk to a real HTTP server on loopback: a test publishes a document, calls the
 * manager, then checks both the returned JSON and the state file in a temporary folder. The served
 * document and redirect target are shared with the server's handler, so a mutex guards them. A
 * fixed clock makes the once-a-day rule predictable, and injected disk errors show that a failed
 * save leaves the old file alone.
 */
#include "updates/update_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "tests/test_support.h"
#include "util/files.h"
#include "util/http_server.h"

namespace vx {
namespace {

using nlohmann::json;

TEST(UpdateVersions, ParseAndCompare) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::uint64_t>> parsed;
  };
  // Spaces around a piece are trimmed and a leading plus is accepted, but an empty piece or any
  // other text rejects the whole version. The last case is 2^64, one more than a 64-bit piece can
  // hold.
  const Case cases[] = {
      {"3.0.135", std::vector<std::uint64_t>{3, 0, 135}},
      {" 3 . 1 ", std::vector<std::uint64_t>{3, 1}},
      {"+4.0", std::vector<std::uint64_t>{4, 0}},
      {"v3.1", std::nullopt},
      {"3.1-beta", std::nullopt},
      {"3..1", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.parsed) << c.text;
  // Pieces compare as numbers from the left, and the first difference decides: 3.1 beats 3.0.135
  // because 1 > 0 in the second place. A missing piece counts as 0, so 3.0 and 3.0.0 are equal and
  // neither is newer. Text that does not parse is not newer than anything.
  EXPECT_TRUE(is_newer("3.1", "3.0.135"));
  EXPECT_FALSE(is_newer("3.0", "3.0.0"));
  EXPECT_FALSE(is_newer("3.0.0", "3.0"));
  EXPECT_FALSE(is_newer("3.0.134", "3.0.135"));
  EXPECT_FALSE(is_newer("x", "1"));
}

TEST(UpdateRedirects, OnlySameSiteRedirectsAreFollowed) {
  struct Case {
    const char* current;
    const char* location;
    std::string expect;  // the next URL, or the error
  };
  // The scheme matches without regard to case, and an absolute location is returned as spelled.
  // Moving from http to https is refused even when the host name is the same, and a relative path
  // without a leading slash is refused too.
  const Case cases[] = {
      {"https://a.example/x/y", "/updates/latest.json", "https://a.example/updates/latest.json"},
      {"https://a.example", "/p", "https://a.example/p"},
      {"https://a.example/x", "HTTPS://a.example/z", "HTTPS://a.example/z"},
      {"https://a.example/x", "https://b.example/z", "redirect to a different host"},
      {"http://a.example/x", "https://a.example/z", "redirect to a different host"},
      {"https://a.example/x", "http://a.example/z", "unsafe redirect refused"},
      {"https://a.example/x", "//b.example/z", "protocol-relative redirect refused"},
      {"https://a.example/x", "z", "unsafe redirect refused"},
      {"https://a.example/x", "file:///etc/passwd", "unsafe redirect refused"},
      {"nourl", "/p", "bad base url"},
  };
  for (const auto& c : cases) {
    const auto r = resolve_redirect(c.current, c.location);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.expect) << c.current << " -> " << c.location;
  }
}

TEST(UpdateStateFile, ExactTextAndTolerantReading) {
  UpdateState s;
  s.last_checked = 1700000000;
  // An unset seen_version is written as null, while unset latest_version and changelog are left
  // out altogether.
  EXPECT_EQ(serialize_update_state(s), "{\n  \"last_checked\": 1700000000,\n  \"seen_version\": null\n}");
  s.seen_version = "3.1.0";
  s.latest_version = "3.2.0";
  s.changelog = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(serialize_update_state(s),
            "{\n  \"last_checked\": 1700000000,\n  \"seen_version\": \"3.1.0\",\n  \"latest_version\": \"3.2.0\",\n"
            "  \"changelog\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  EXPECT_EQ(parse_update_state(serialize_update_state(s)), s);
  // One bad field discards the whole state rather than just that field. A repeated key, a quoted
  // number and a fraction all count as bad.
  for (const char* bad : {"", "{", "[]", R"({"seen_version":null})", R"({"last_checked":1,"last_checked":2})",
                          R"({"last_checked":"1"})", R"({"last_checked":1.5})"}) {
    EXPECT_EQ(parse_update_state(bad), UpdateState{}) << bad;
  }
}

// The vendor's feed, on loopback.
class UpdateFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ServerOptions options;
    auto pool = TrySemaphore::create(4);
    options.pool_for = [pool](const http::Request&) { return pool; };
    // Port 0 lets the system pick a free port, so the base address can be built only after
    // binding.
    auto bound = http::HttpServer::bind("127.0.0.1", 0, std::move(options));
    ASSERT_TRUE(bound.ok());
    server_ = std::move(*bound);
    // Runs on the server's side while the test thread changes the document, hence the lock. The
    // request counter is atomic because tests read it without the lock.
    server_->start([this](http::Exchange& ex) {
      ++requests_;
      std::lock_guard lock(mu_);
      if (ex.request().target == "/moved") return http::Response{302, {{"Location", redirect_}}, "", {}, {}};
      return http::Response{200, {{"Content-Type", "application/json"}}, document_, {}, {}};
    });
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override { server_->stop(); }
  void publish(std::string doc) {
    std::lock_guard lock(mu_);
    document_ = std::move(doc);
  }
  static std::int64_t now() { return clock_; }

  test::TempDir dir_;
  std::unique_ptr<http::HttpServer> server_;
  std::string base_;
  std::mutex mu_;
  std::string document_, redirect_;
  std::atomic<int> requests_{0};
  // Static so that now() can be static too and its plain address can be handed to set_clock.
  static inline std::int64_t clock_ = 1'800'000'000;
};

TEST_F(UpdateFeed, StatusFollowsTheFeedAndTheOperatorsChoice) {
  UpdateManager m(dir_.path() / "updates.json", base_ + "/updates/latest.json", "3.0.135");
  m.set_clock(&UpdateFeed::now);
  std::vector<std::string> log;
  // Items 3 and 6 are blank and get dropped, which leaves 10 - 2 = 8, exactly the limit. Item 9
  // therefore lands at index 7, cut from 200 characters to 160.
  for (int i = 0; i < 10; ++i) log.push_back(i == 3 || i == 6 ? "   " : "item " + std::to_string(i));
  log[9] = std::string(200, 'x');
  publish(json{{"version", "3.1.0 "}, {"changelog", log}}.dump());

  auto st = m.get_update_status();
  EXPECT_EQ(st["updateAvailable"], true);
  EXPECT_EQ(st["latestVersion"], "3.1.0");
  EXPECT_EQ(st["changelog"].size(), 8u);
  EXPECT_EQ(st["changelog"][7], std::string(160, 'x'));
  EXPECT_EQ(st["suppressed"], false);
  // Checks the order of the keys in the text, which a lookup by key would not notice.
  EXPECT_EQ(st.dump().rfind(R"({"updateAvailable":true,"currentVersion":"3.0.135","latestVersion")", 0), 0u);

  m.get_update_status();  // within a day: no second request
  EXPECT_EQ(requests_.load(), 1);

  m.dismiss_update(" 3.1.0 ");
  // The dismissed text was trimmed before it was stored, so it equals the offered version.
  EXPECT_EQ(m.check_updates_now()["suppressed"], true);
  publish(R"({"version":"3.2.0"})");
  st = m.check_updates_now();
  // The dismissal was for 3.1.0, so a later version is offered again. The feed has no changelog
  // this time, and the old list must not be carried over.
  EXPECT_EQ(st["suppressed"], false);
  EXPECT_EQ(st["changelog"], json::array());

  // The current version published again clears what was known.
  publish(R"({"version":"3.0.135"})");
  st = m.check_updates_now();
  EXPECT_EQ(st["updateAvailable"], false);
  EXPECT_FALSE(st.contains("latestVersion"));
  const UpdateState saved = parse_update_state(test::read_all(dir_.path() / "updates.json"));
  // A check does not touch the dismissed version, even when it clears the latest one.
  EXPECT_EQ(saved.seen_version, "3.1.0");
  EXPECT_EQ(saved.last_checked, clock_);
}

TEST_F(UpdateFeed, FailedChecksReportAndKeepTheFile) {
  publish(R"({"version":"9.0"})");
  {
    std::lock_guard lock(mu_);
    redirect_ = "/updates/latest.json";  // same site: followed
  }
  UpdateManager good(dir_.path() / "updates.json", base_ + "/moved", "3.0.135");
  EXPECT_EQ(good.check_updates_now()["latestVersion"], "9.0");
  const std::string before = test::read_all(dir_.path() / "updates.json");

  {
    std::lock_guard lock(mu_);
    redirect_ = "https://elsewhere.example/updates/latest.json";
  }
  // The redirect to another host makes the fetch fail, and a failed fetch neither changes the
  // state nor saves it.
  auto st = good.check_updates_now();
  EXPECT_EQ(st["checkError"], true);
  EXPECT_EQ(st["latestVersion"], "9.0");  // the last known answer stays
  EXPECT_EQ(test::read_all(dir_.path() / "updates.json"), before);

  UpdateManager offline(dir_.path() / "other.json", "http://127.0.0.1:1/updates/latest.json", "3.0.135");
  EXPECT_EQ(offline.check_updates_now()["checkError"], true);
  // The automatic check fails here as well, but this call does not report it; checkError is set
  // only by an explicit check. With no answer received, no state file is created.
  EXPECT_EQ(offline.get_update_status()["checkError"], false);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "other.json"));
}

// The state file is replaced whole: a disk that refuses the new one leaves the old one as
// it was (never truncated), and a crash's leftovers go at the next start.
TEST_F(UpdateFeed, TheStateFileIsReplacedWholeOrNotAtAll) {
  const auto path = dir_.path() / "updates.json";
  publish(R"({"version":"9.0"})");
  UpdateManager first(path, base_ + "/updates/latest.json", "3.0.135");
  first.check_updates_now();
  const std::string before = test::read_all(path);
  int attempts = 0;
  for (const DiskStep step : {DiskStep::create, DiskStep::write, DiskStep::flush, DiskStep::rename}) {
    // Fails just the chosen step and lets the others through. The counter shows that the save
    // really got as far as that step, once for each of the four.
    set_disk_fault([step, &attempts](DiskStep at, const std::filesystem::path&) {
      attempts += at == step;
      return at == step ? ENOSPC : 0;
    });
    first.dismiss_update("9.0");
    // The fault hook outlives this call, so it is cleared before anything else uses the disk.
    set_disk_fault({});
    EXPECT_EQ(test::read_all(path), before) << static_cast<int>(step);
  }
  EXPECT_EQ(attempts, 4);
  first.dismiss_update("9.0");
  EXPECT_NE(test::read_all(path), before);
  test::write_all(dir_.path() / "updates.json.tmp.999999999", "half");
  // Constructing the manager is what removes the leftover; no check or save is needed.
  UpdateManager next(path, base_ + "/updates/latest.json", "3.0.135");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"updates.json"});
}

}  // namespace
}  // namespace vx
