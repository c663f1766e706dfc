/*
 * Drives ServeModeSite with hand-made requests and checks which pages, scripts and commands a
 * caller gets for its headers. ServeSite builds the site and its stores over a temporary folder;
 * get and post wrap a request in a TestExchange, pass it straight to site.handle and return the
 * response, so the site itself needs no socket. The last test adds SlowFeed, a real loopback
 * server that holds its reply until release(), to show that a running update check leaves other
 * commands free.
 */
#include "kiosk/ui_site.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "credits/credits_store.h"
#include "resume/resume_store.h"
#include "startup/server_state.h"
#include "tests/test_support.h"
#include "updates/update_manager.h"
#include "util/try_semaphore.h"

namespace vx {
namespace {

const unsigned char kIndex[] = "<!doctype html><html><head><title>t</title></head><body></body></html>";
const unsigned char kScript[] = "console.log(1)";
// sizeof counts the terminating NUL of a literal, so 1 is taken off to keep it out of the served
// body.
const Asset kItems[] = {{"index.html", kIndex, sizeof kIndex - 1},
                        {"assets/app.js", kScript, sizeof kScript - 1}};
// The count must match the number of entries in kItems.
const AssetTable kAssets{kItems, 2};

class TestExchange : public http::Exchange {
 public:
  TestExchange(std::string method, std::string target, http::Headers headers, std::string body = {})
      : body_(std::move(body)) {
    req_.method = std::move(method);
    req_.target = std::move(target);
    req_.headers = std::move(headers);
    req_.remote_ip = "127.0.0.1";
    // Requests pose as coming from this machine, so the refusals tested below show that being
    // local is not enough.
    req_.remote_is_loopback = true;
  }
  const http::Request& request() const override { return req_; }
  Result<std::string> read_body(std::size_t limit) override {
    // A body of exactly limit bytes still passes.
    if (body_.size() > limit) return make_error("request body too large");
    return body_;
  }

 private:
  http::Request req_;
  std::string body_;
};

class ServeSite : public ::testing::Test {
 protected:
  http::Response get(const std::string& target, http::Headers extra = {}) {
    // Host is added here, so a test that needs another host builds its own TestExchange. post adds
    // nothing, and its callers pass the full set of headers.
    extra.emplace_back("Host", "127.0.0.1:47830");
    TestExchange ex("GET", target, extra);
    return site.handle(ex);
  }
  http::Response post(http::Headers headers, std::string body) {
    TestExchange ex("POST", "/__vx/invoke", std::move(headers), std::move(body));
    return site.handle(ex);
  }
  static std::string header(const http::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      // Names are compared with exact case, unlike in HttpReply::header.
      if (k == name) return v;
    }
    return "";
  }

  // Members are built in the order they are declared, and this order matters: the stores need dir,
  // updates needs feed_url_, ctx refers to the stores and site needs ctx. Destruction runs
  // backwards, so the folder is removed after everything that uses it.
  test::TempDir dir;
  ServerState servers;
  CreditsStore credits{dir.path() / "credits.json"};
  NoWindow window;
  // The default update feed address refuses at once.
  explicit ServeSite(std::string feed_url = "http://127.0.0.1:9/latest.json") : feed_url_(std::move(feed_url)) {}
  std::string feed_url_;
  UpdateManager updates{dir.path() / "updates.json", feed_url_};
  ResumeStore resume{dir.path()};
  CommandContext ctx{servers, credits, window, updates, resume};
  ServeModeSite site{kAssets, 47830, "window.__VX_NATIVE__ = true;", ctx};
};

TEST_F(ServeSite, ServesTheEntryDocumentWithTheBridgeScriptsFirst) {
  const auto r = get("/?x=1");
  EXPECT_EQ(r.status, 200u);
  // The two scripts go directly after the head tag, so they run before any script of the page
  // itself.
  EXPECT_EQ(r.body,
            "<!doctype html><html><head><script src=\"/__vx/bootstrap.js\"></script>"
            "<script src=\"/__vx/bridge.js\"></script><title>t</title></head><body></body></html>");
  // rfind from position 0 compared with 0 is a prefix test, so the rest of the policy may change
  // freely.
  EXPECT_EQ(header(r, "Content-Security-Policy").rfind("default-src 'self'; script-src 'self';", 0), 0u);
  EXPECT_EQ(get("/assets/app.js").body, "console.log(1)");
  EXPECT_EQ(header(get("/assets/app.js"), "Content-Type"), "text/javascript; charset=utf-8");
  // The path would lead to an existing asset if the dots were resolved; the expected answer is
  // still 404.
  EXPECT_EQ(get("/assets/../index.html").status, 404u);
  EXPECT_EQ(get("/missing.js").status, 404u);
}

TEST_F(ServeSite, BootstrapScriptsGoOnlyToTheSameOrigin) {
  EXPECT_EQ(get("/__vx/bootstrap.js", {{"Sec-Fetch-Site", "same-origin"}}).body,
            "window.__VX_NATIVE__ = true;");
  EXPECT_EQ(get("/__vx/bootstrap.js", {{"Sec-Fetch-Site", "cross-site"}}).status, 403u);
  EXPECT_EQ(get("/__vx/bridge.js", {{"Sec-Fetch-Site", "same-site"}}).status, 403u);
  // A request without Sec-Fetch-Site is refused too, so the header has to be present and say
  // same-origin.
  EXPECT_EQ(get("/__vx/bootstrap.js").status, 403u);
}

TEST_F(ServeSite, HostNamesOtherThanTheOriginAreRefusedOrRedirected) {
  TestExchange rebound("GET", "/__vx/bootstrap.js",
                       {{"Host", "attacker.example:47830"}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(site.handle(rebound).status, 421u);
  // The local name is matched in any case and redirected to the numeric origin, with path and
  // query kept.
  TestExchange typed("GET", "/index.html?a=b", {{"Host", "LocalHost:47830"}});
  const auto r = site.handle(typed);
  EXPECT_EQ(r.status, 308u);
  EXPECT_EQ(header(r, "Location"), "http://127.0.0.1:47830/index.html?a=b");
}

TEST_F(ServeSite, CommandsRunOnlyForSameOriginJsonPosts) {
  const std::string call = R"({"cmd":"credits_add_pulse","args":{"amount":3}})";
  const http::Headers good = {{"Host", "127.0.0.1:47830"},
                              {"Origin", "http://127.0.0.1:47830"},
                              {"Content-Type", "application/json"}};
  struct Case {
    http::Headers headers;
    unsigned status;
  };
  // Each entry spoils one part of good: Origin missing, foreign or "null", then the content type,
  // then an added Sec-Fetch-Site. Only the wrong content type gives 415.
  const Case refused[] = {
      {{{"Host", "127.0.0.1:47830"}, {"Content-Type", "application/json"}}, 403},
      {{{"Host", "127.0.0.1:47830"}, {"Origin", "http://evil.example"}, {"Content-Type", "application/json"}}, 403},
      {{{"Host", "127.0.0.1:47830"}, {"Origin", "null"}, {"Content-Type", "application/json"}}, 403},
      {{{"Host", "127.0.0.1:47830"}, {"Origin", "http://127.0.0.1:47830"}, {"Content-Type", "text/plain"}}, 415},
      {{{"Host", "127.0.0.1:47830"}, {"Origin", "http://127.0.0.1:47830"}, {"Content-Type", "application/json"},
        {"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (const auto& c : refused) EXPECT_EQ(post(c.headers, call).status, c.status);
  // The refused calls must not have reached the store, so its file does not exist yet.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "credits.json"));

  const auto r = post(good, call);
  EXPECT_EQ(r.status, 200u);
  // Exactly 3 coins also shows that none of the five refused calls was counted.
  EXPECT_EQ(r.body, R"({"ok":{"coins":3,"bank":3,"songs":0,"integrity":true}})");
  EXPECT_EQ(post(good, "not json").body, R"({"error":"a command call is an object with a text \"cmd\""})");
  EXPECT_EQ(post(good, R"({"cmd":"set_fullscreen","args":{"enabled":true}})").body,
            R"({"error":"there is no kiosk window in serve mode; use the browser's own full screen"})");
}

// An update feed that answers only when the test lets it.
struct SlowFeed {
  SlowFeed() {
    http::ServerOptions options;
    auto pool = TrySemaphore::create(4);
    options.pool_for = [pool](const http::Request&) { return pool; };
    auto bound = http::HttpServer::bind("127.0.0.1", 0, std::move(options));
    if (!bound) throw std::runtime_error(bound.error());
    server = std::move(*bound);
    // The handler reports its arrival through asked, then waits. wait_for lets go of mu meanwhile,
    // so release() can take it, and the 10 s limit keeps a failed test from hanging.
    server->start([this](http::Exchange&) {
      std::unique_lock lock(mu);
      asked = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
      return http::Response::json(200, R"({"version":"9.0"})");
    });
  }
  ~SlowFeed() {
    // Releasing before stop lets a waiting handler finish at once instead of sitting out its 10 s.
    release();
    server->stop();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/latest.json"; }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  std::unique_ptr<http::HttpServer> server;
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, released = false;
};

// SlowFeed comes first so that the feed is up before the site's update manager is made.
class ServeSiteSlowFeed : protected SlowFeed, public ServeSite {
 protected:
  // Bases are destroyed in reverse order, so the update manager is gone before the feed it asks.
  ServeSiteSlowFeed() : ServeSite(SlowFeed::url()) {}
};

TEST_F(ServeSiteSlowFeed, AnUpdateCheckInFlightDoesNotHoldUpOtherCommands) {
  const http::Headers json_post = {{"Host", "127.0.0.1:47830"},
                                   {"Origin", "http://127.0.0.1:47830"},
                                   {"Content-Type", "application/json"}};
  // launch::async forces a second thread; the default policy could put the call off until get(),
  // and the feed would never be asked.
  auto check = std::async(std::launch::async, [&] { return post(json_post, R"({"cmd":"check_updates_now"})"); });
  {
    // The inner scope drops mu before release() below, which locks the same mutex on this thread
    // and would otherwise deadlock.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked; }));
  }
  EXPECT_EQ(post(json_post, R"({"cmd":"app_version"})").body, R"({"ok":"3.0.135"})");
  // A wait of zero only reads the state: timeout proves the check was still pending when
  // app_version answered.
  EXPECT_EQ(check.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release();
  const auto body = check.get().body;
  EXPECT_NE(body.find(R"("latestVersion":"9.0")"), std::string::npos) << body;
}

}  // namespace
}  // namespace vx
