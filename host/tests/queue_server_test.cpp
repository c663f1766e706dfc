#include "queue_server/queue_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "queue_server/exchange.h"
#include "tests/test_support.h"
#include "util/text.h"
#include "util/files.h"
#include "util/url.h"

namespace vx {
namespace {

using nlohmann::json;
using test::http_request;
using test::http_request_at;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kPage[] =
    "<html><head><style id=\"vx-theme\">__VX_THEME__</style></head>"
    "<body><script nonce=\"__VX_CSP_NONCE__\">const TOKEN = \"__VX_TOKEN__\";</script></body></html>";

class QueueServerTest : public ::testing::Test {
 protected:
  // Listening on every IPv4 interface, as the host runs it.
  void SetUp() override {
    queue_ = std::make_shared<QueueServer>(0, std::vector<std::string>{}, GuestAssets{kPage, "PNGBYTES"});
    http::ServerOptions options;
    options.pool_for = [q = queue_](const http::Request& r) { return q->pool_for(r); };
    options.keep_alive_idle = std::chrono::milliseconds(5'000);
    options.background = QueueServer::is_guest;
    options.io_timeout = std::chrono::milliseconds(20'000);
    auto bound = http::HttpServer::bind("0.0.0.0", 0, std::move(options));
    ASSERT_TRUE(bound.ok()) << bound.error();
    http_ = std::move(*bound);
    http_->start([q = queue_](http::Exchange& ex) { return q->handle(ex); });
  }
  void TearDown() override {
    if (http_) http_->stop();
  }

  std::uint16_t port() const { return http_->port(); }
  test::HttpReply get(const std::string& target, const Headers& headers = {}) {
    return http_request(port(), "GET", target, headers);
  }
  test::HttpReply post(const std::string& target, const std::string& body, const Headers& headers = {}) {
    return http_request(port(), "POST", target, headers, body);
  }
  static json body(const test::HttpReply& r) { return json::parse(r.body); }
  static std::string error_of(const test::HttpReply& r) {
    const json j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "(status " + std::to_string(r.status) + ") " + r.body;
  }
  std::string page_token() {
    const auto page = get("/");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(page.body, m, std::regex("TOKEN = \"([0-9a-f]{32})\"")));
    return m.size() > 1 ? m[1].str() : "";
  }

  std::shared_ptr<QueueServer> queue_;
  std::unique_ptr<http::HttpServer> http_;
};

TEST_F(QueueServerTest, PageTokenGuardsGuestPostsFromTheFirstPageOn) {
  const std::string add = R"({"song":{"id":"s1","title":"One"}})";
  // Before any page was served nothing matches, not even from loopback.
  EXPECT_EQ(error_of(post("/api/queue/add", add, {{"X-VX-Token", "0123"}})), "forbidden");

  const auto first = get("/");
  const auto second = get("/");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(first.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_search(first.body, a, std::regex("nonce=\"([0-9a-f]{32})\".*TOKEN = \"([0-9a-f]{32})\"")));
  ASSERT_TRUE(std::regex_search(second.body, b, std::regex("nonce=\"([0-9a-f]{32})\".*TOKEN = \"([0-9a-f]{32})\"")));
  EXPECT_EQ(a[2], b[2]) << "one token per run";
  EXPECT_NE(a[1], b[1]) << "a nonce per page";
  EXPECT_NE(first.header("Content-Security-Policy").find("script-src 'nonce-" + a[1].str() + "'"), std::string::npos);
  const std::string token = a[2];

  struct Case {
    const char* name;
    Headers headers;
    std::string error;
  };
  const Case cases[] = {
      {"no header", {}, "forbidden"},
      {"empty", {{"X-VX-Token", ""}}, "forbidden"},
      {"wrong", {{"X-VX-Token", std::string(32, 'a')}}, "forbidden"},
      {"prefix", {{"X-VX-Token", token.substr(0, 31)}}, "forbidden"},
      {"right, any header case", {{"x-vx-TOKEN", token}}, ""},
  };
  for (const auto& c : cases) {
    const auto r = post("/api/queue/add", add, c.headers);
    EXPECT_EQ(r.status, c.error.empty() ? 200u : 403u) << c.name;
    EXPECT_EQ(c.error.empty() ? r.body : error_of(r), c.error.empty() ? R"({"ok":true})" : c.error) << c.name;
  }
  const json pending = body(get("/api/pending"));
  ASSERT_EQ(pending["songs"].size(), 1u);
  EXPECT_EQ(pending["songs"][0]["id"], "s1");
  EXPECT_EQ(body(get("/api/pending"))["songs"].size(), 0u) << "taking empties the list";
}

TEST_F(QueueServerTest, RoutesAnswerAndRefuseAsTabled) {
  queue_->set_theme("--jade-400:#ff0000;");
  struct Case {
    std::string method, target;
    Headers headers;
    unsigned status;
    std::string body;  // exact, or empty to skip
  };
  const Case cases[] = {
      {"GET", "/api/info", {}, 200, R"({"kiosk":"Vellumox","songCount":0,"sources":[]})"},
      {"GET", "/api/theme", {}, 200, R"({"css":":root{--jade-400:#ff0000;}"})"},
      {"GET", "/api/queue", {}, 200, R"({"current":null,"items":[]})"},
      {"GET", "/logo.png", {}, 200, "PNGBYTES"},
      {"GET", "/index.html", {}, 404, R"({"error":"not found: GET /index.html"})"},
      {"HEAD", "/", {}, 200, ""},
      {"PUT", "/api/state", {}, 405, R"({"error":"method not allowed: PUT /api/state"})"},
      {"POST", "/api/nothing", {}, 404, R"({"error":"not found: POST /api/nothing"})"},
      {"GET", "/API/queue", {}, 404, R"({"error":"not found: GET /API/queue"})"},
      {"GET", "/api/pending", {}, 200, ""},
      {"GET", "/art/local/x", {}, 404, ""},
      {"OPTIONS", "/anything", {{"Origin", "http://localhost:5173"}}, 204, ""},
      {"OPTIONS", "/anything", {{"Origin", "http://192.168.1.5:8080"}}, 204, ""},
      {"GET", "/api/queue", {{"Origin", "vellumox://localhost"}}, 200, ""},
  };
  for (const auto& c : cases) {
    const auto r = http_request(port(), c.method, c.target, c.headers);
    const std::string what = c.method + " " + c.target;
    EXPECT_EQ(r.status, c.status) << what;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << what;
    }
    const std::string origin = c.headers.empty() ? "" : c.headers[0].second;
    const bool allowed = origin == "http://localhost:5173" || origin == "vellumox://localhost";
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), allowed ? origin : "") << what;
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), allowed ? "GET, POST, OPTIONS" : "") << what;
    // A preflight the kiosk's page gets lasts, so its state post every 800 ms needs no other.
    EXPECT_EQ(r.header("Access-Control-Max-Age"), allowed && c.method == "OPTIONS" ? "600" : "") << what;
  }
  EXPECT_EQ(get("/logo.png").header("Cache-Control"), "public, max-age=3600");
  queue_->set_local_port(1234);
  queue_->set_nav_config({"http://music", "u", "p"});
  EXPECT_EQ(get("/api/info").body, R"({"kiosk":"Vellumox","songCount":0,"sources":["navidrome","local"]})");
}

TEST_F(QueueServerTest, ErrorRepliesAreValidUtf8WhateverTheGuestSent) {
  const std::string token = page_token();
  struct Case {
    std::string method, target, body, error_starts;
    unsigned status;
  };
  const Case cases[] = {
      {"GET", "/\xff", "", "not found: GET /", 404},
      {"GET", "/%FF%C3", "", "not found: GET /", 404},
      {"POST", "/api/nothing\xc3", "", "not found: POST /api/nothing", 404},
      {"POST", "/api/control", "{\"a\"\xc3\xa9}", "bad JSON: ", 400},  // the parser's last read cuts the é
      {"POST", "/api/queue/add", "[\"\xff\"]", "stream did not contain valid UTF-8", 400},
  };
  for (const auto& c : cases) {
    const auto r = http_request(port(), c.method, c.target, {{"X-VX-Token", token}, {"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_TRUE(is_valid_utf8(r.body)) << c.target;
    EXPECT_EQ(error_of(r).rfind(c.error_starts, 0), 0u) << c.target << ": " << r.body;
  }
}

TEST_F(QueueServerTest, SnapshotIsStoredWholeAndAnsweredWithCoverPaths) {
  const auto r = post("/api/state", R"({"items":[{"id":"a","coverArt":"al 1"},{"id":"b","source":"local","cover_art":"x/y"},
      {"id":"c","coverPath":"/mine"}, 5],"current":{"id":"a","coverArt":"al 1"},"positionMs":1500,"volume":62,
      "playing":true,"unknown":1})");
  ASSERT_EQ(r.body, R"({"ok":true})");
  const json q = body(get("/api/queue"));
  EXPECT_EQ(q["items"][0]["coverPath"], "/art/nd/al%201");
  EXPECT_EQ(q["items"][1]["coverPath"], "/art/local/x%2Fy");
  EXPECT_EQ(q["items"][2]["coverPath"], "/mine");
  EXPECT_EQ(q["items"][3], 5);
  EXPECT_EQ(q["current"]["coverPath"], "/art/nd/al%201");
  EXPECT_EQ(q["positionMs"], 1500);
  EXPECT_EQ(q["muted"], nullptr);
  // Without a window the items are the whole queue.
  EXPECT_EQ(q["itemsOffset"], 0);
  EXPECT_EQ(q["itemsTotal"], 4);
  EXPECT_EQ(q.size(), 12u);
  EXPECT_FALSE(q.contains("unknown"));
  EXPECT_NE(get("/api/queue").body.find("\"volume\":62.0"), std::string::npos);

  // Bad bodies leave the stored snapshot alone.
  for (const char* bad : {R"({"positionMs":12.5})", R"({"items":{}})", R"({"playing":"yes"})", R"({"itemsOffset":-1})",
                          R"({"itemsTotal":"many"})", "[1]", "{"}) {
    const auto refused = post("/api/state", bad);
    EXPECT_EQ(error_of(refused).rfind("bad JSON: ", 0), 0u) << bad << " -> " << refused.body;
  }
  EXPECT_EQ(body(get("/api/queue"))["positionMs"], 1500);
}

TEST(QueueExchange, GuestSongsAreCheckedAndNormalised) {
  auto with = [](json extra) {
    json song = {{"id", "s"}, {"title", "T"}};
    song.update(extra);
    return song;
  };
  struct Case {
    const char* name;
    json song;
    std::string error;        // expected message, or empty for success
    json expect = json::object();  // members that must hold these values
  };
  const Case cases[] = {
      {"title of 512 bytes", with({{"title", std::string(512, 't')}}), ""},
      {"title of 513 bytes", with({{"title", std::string(513, 't')}}), "song title is too long (max 512 bytes)"},
      {"duration clamped", with({{"duration", 90000}}), "", {{"duration", 86400}}},
      {"duration fraction", with({{"duration", 12.5}}), "song duration must be a whole, non-negative number"},
      {"duration negative", with({{"duration", -1}}), "song duration must be a whole, non-negative number"},
      {"duration text", with({{"duration", "12"}}), "song duration must be a number"},
      {"track clamped", with({{"track", 5000}}), "", {{"track", 2000}}},
      {"id of spaces", with({{"id", "   "}}), "song must have id"},
      {"no title", json{{"id", "s"}}, "song must have title"},
      {"id a number", with({{"id", 5}}), "song id must be a string"},
      {"control chars", with({{"album", "a\tb"}}), "song album contains control characters"},
      {"C1 control", with({{"artist", "a\xC2\x85" "b"}}), "song artist contains control characters"},
      {"not an object", json::array({1}), "song must be a JSON object"},
      {"source local trimmed", with({{"source", " local "}, {"coverArt", "c"}}), "",
       {{"source", "local"}, {"coverPath", "/art/local/c"}}},
      {"source Local", with({{"source", "Local"}}), "", {{"source", "navidrome"}}},
      {"cover id encoded", with({{"coverArt", "a b/c"}}), "", {{"coverPath", "/art/nd/a%20b%2Fc"}}},
      {"defaults and trimming", with({{"title", "  T  "}, {"extra", 1}}), "",
       {{"title", "T"}, {"artist", "Unknown Artist"}, {"source", "navidrome"}}},
  };
  for (const auto& c : cases) {
    const auto r = normalize_song(c.song, std::nullopt);
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok()) << c.name;
      if (!r.ok()) {
        EXPECT_EQ(r.error(), c.error) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ((*r)[k], v) << c.name << " " << k;
    EXPECT_FALSE(r->contains("extra")) << c.name;
    EXPECT_EQ(r->contains("coverPath"), r->contains("coverArt")) << c.name;
  }

  struct Name {
    std::optional<std::string> sent;
    std::optional<std::string> stored;
  };
  const Name names[] = {
      {std::string(60, 'n'), std::string(40, 'n')},
      {"\x01\x02\x1f", std::nullopt},
      {"  Ana  ", "Ana"},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
      {"\xC3\xA9" + std::string(45, 'e'), "\xC3\xA9" + std::string(39, 'e')},  // characters, not bytes
  };
  for (const auto& n : names) {
    const auto r = normalize_song(json{{"id", "s"}, {"title", "t"}}, n.sent);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->contains("addedBy") ? std::optional<std::string>((*r)["addedBy"]) : std::nullopt, n.stored)
        << n.sent.value_or("(none)");
  }
}

TEST(QueueExchange, ControlsAreCheckedForPresenceAndStationIds) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
    json value = nullptr;
  };
  const Case cases[] = {
      {R"({"action":"next"})", ""},
      {R"({"action":"next","value":7})", "", 7},
      {R"({"action":"seek","value":null})", "control seek requires a value"},
      {R"({"action":"seek","value":30})", "", 30},
      {R"({"action":"remove"})", "control remove requires a value"},
      {R"({"action":"remove","value":2,"key":7})", "control key must be a short string"},
      {R"({"action":"remove","value":2,"key":")" + std::string(257, 'k') + R"("})", "control key must be a short string"},
      {R"({"action":"set_volume","value":"loud"})", "", "loud"},
      {R"({"action":"play_radio","value":"abc"})", "", "abc"},
      {R"({"action":"play_radio","value":"http://x"})", "control play_radio requires a station id"},
      {R"({"action":"play_radio","value":"a/b"})", "control play_radio requires a station id"},
      {R"({"action":"play_radio","value":""})", "control play_radio requires a station id"},
      {R"({"action":"play_radio","value":5})", "control play_radio requires a station id"},
      {R"({"action":"play_radio","value":")" + std::string(129, 'x') + R"("})", "control play_radio requires a station id"},
      {R"({"action":"dance"})", "unknown control action: dance"},
      // A value is any JSON up to 4096 bytes serialised.
      {R"({"action":"star","value":")" + std::string(4094, 'v') + R"("})", "", std::string(4094, 'v')},
      {R"({"action":"star","value":")" + std::string(4095, 'v') + R"("})", "control value is too large (max 4096 bytes)"},
      {R"({"action":"star","value":[0)" + [] { std::string z; for (int i = 0; i < 2100; ++i) z += ",0"; return z; }() + "]}",
       "control value is too large (max 4096 bytes)"},
  };
  for (const auto& c : cases) {
    const auto r = parse_control_body(c.body);
    if (!c.error.empty()) {
      EXPECT_EQ(r.ok() ? "(accepted)" : r.error(), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
    EXPECT_EQ((*r)["value"], c.value) << c.body;
  }
  // A remove carries the entry's key along to the kiosk.
  const auto keyed = parse_control_body(R"({"action":"remove","value":2,"key":"local:abc"})");
  ASSERT_TRUE(keyed.ok());
  EXPECT_EQ(*keyed, json::parse(R"({"action":"remove","value":2,"key":"local:abc"})"));
  // Values that would nest deeper than anything a kiosk sends are refused, not echoed.
  const std::string deep = R"({"action":"next","value":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  const auto r = parse_control_body(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("bad JSON: ", 0), 0u);
}

// A take names the last song the kiosk applied: songs stay until then, so a lost answer
// loses nothing, and each comes with its number so none is applied twice.
TEST_F(QueueServerTest, AcknowledgedTakesKeepSongsUntilApplied) {
  const Headers token{{"X-VX-Token", page_token()}};
  for (const char* id : {"a", "b"}) {
    ASSERT_EQ(post("/api/queue/add", R"({"song":{"id":")" + std::string(id) + R"(","title":"t"}})", token).status, 200u);
  }
  auto take = [&](const std::string& ack) { return body(get("/api/pending?ack=" + ack)); };
  const json first = take("0");
  ASSERT_EQ(first["songs"].size(), 2u);
  EXPECT_EQ(first["songs"][0]["seq"], 1);
  EXPECT_EQ(first["songs"][1]["seq"], 2);
  EXPECT_EQ(first["epoch"].get<std::string>().size(), 32u);
  // That answer was lost: the next take with the same acknowledgement gets both again.
  EXPECT_EQ(take("0")["songs"], first["songs"]);
  // Numbers from another run of the host drop nothing.
  EXPECT_EQ(take("2&epoch=0123")["songs"].size(), 2u);
  EXPECT_EQ(take("1&epoch=" + first["epoch"].get<std::string>())["songs"].size(), 1u);
  EXPECT_TRUE(take("2")["songs"].empty());
  ASSERT_EQ(post("/api/queue/add", R"({"song":{"id":"c","title":"t"}})", token).status, 200u);
  const json later = take("2");
  ASSERT_EQ(later["songs"].size(), 1u);
  EXPECT_EQ(later["songs"][0]["id"], "c");
  EXPECT_EQ(later["songs"][0]["seq"], 3);
  EXPECT_EQ(later["epoch"], first["epoch"]);
}

TEST_F(QueueServerTest, ListsHoldTwoHundredAndRefuseMoreUntilTaken) {
  const Headers token{{"X-VX-Token", page_token()}};
  // Two hundred each, under the rate limit, by spreading over windows.
  std::atomic<std::int64_t> seconds{0};
  const auto start = QueueServer::Clock::now();
  queue_->set_clock([&] { return start + std::chrono::seconds(seconds.load()); });
  for (int i = 0; i < 200; ++i) {
    if (i % 50 == 0) seconds += 11;
    ASSERT_EQ(post("/api/queue/add", R"({"song":{"id":"s)" + std::to_string(i) + R"(","title":"t"}})", token).status, 200u);
    ASSERT_EQ(post("/api/control", R"({"action":"next"})", token).status, 200u);
  }
  seconds += 11;
  const auto full = post("/api/queue/add", R"({"song":{"id":"late","title":"t"}})", token);
  EXPECT_EQ(error_of(full), "queue is full \xE2\x80\x94 try again in a moment");
  EXPECT_EQ(full.status, 503u);
  EXPECT_NE(full.header("Retry-After"), "");
  EXPECT_EQ(error_of(post("/api/control", R"({"action":"next"})", token)), "control queue full");
  const json songs = body(get("/api/pending"))["songs"];
  ASSERT_EQ(songs.size(), 200u);
  EXPECT_EQ(songs[0]["id"], "s0");
  EXPECT_EQ(songs[199]["id"], "s199");
  EXPECT_EQ(body(get("/api/controls"))["controls"].size(), 200u);
  EXPECT_EQ(post("/api/queue/add", R"({"song":{"id":"again","title":"t"}})", token).status, 200u);

  // Large entries fill a list by bytes before they reach two hundred.
  const std::string big = R"({"action":"star","value":")" + std::string(4000, 'v') + R"("})";
  int kept = 0;
  for (; kept < 200; ++kept) {
    if (kept % 50 == 0) seconds += 11;
    if (post("/api/control", big, token).status != 200u) break;
  }
  const std::size_t entry = json{{"action", "star"}, {"value", std::string(4000, 'v')}}.dump().size();
  EXPECT_EQ(kept, static_cast<int>(QueueServer::kListBytes / entry));
  EXPECT_EQ(error_of(post("/api/control", big, token)), "control queue full");
  EXPECT_EQ(body(get("/api/controls"))["controls"].size(), static_cast<std::size_t>(kept));
  EXPECT_EQ(post("/api/control", big, token).status, 200u);
}

TEST_F(QueueServerTest, PostBucketCountsAllGuestPostsPerAddressPerWindow) {
  std::atomic<std::int64_t> seconds{0};
  const auto start = QueueServer::Clock::now();
  queue_->set_clock([&] { return start + std::chrono::seconds(seconds.load()); });
  const Headers token{{"X-VX-Token", page_token()}};
  for (int i = 0; i < 120; ++i) {
    const auto r = i % 2 ? post("/api/control", R"({"action":"next"})", token)
                         : post("/api/queue/add", R"({"song":{"id":"s","title":"t"}})", token);
    ASSERT_EQ(r.status, 200u) << i << ": " << r.body;
  }
  const auto limited = post("/api/control", R"({"action":"next"})", token);
  EXPECT_EQ(error_of(limited), "rate limited");
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.header("Retry-After"), "10");
  seconds += 9;
  EXPECT_EQ(error_of(post("/api/control", R"({"action":"next"})", token)), "rate limited");
  seconds += 1;  // the window has run 10 s: counting starts again at 1
  EXPECT_EQ(post("/api/control", R"({"action":"next"})", token).status, 200u);
  // Another address has a window of its own; a refused request still counts.
  for (int i = 0; i < 120; ++i) ASSERT_FALSE(queue_->rate_limited("10.0.0.9", "post", 120));
  EXPECT_TRUE(queue_->rate_limited("10.0.0.9", "post", 120));
  EXPECT_FALSE(queue_->rate_limited("10.0.0.10", "post", 120));
}

TEST_F(QueueServerTest, OversizedBodiesAreRefusedBeforeTheyAreRead) {
  // Only the head is sent; the answer must come without the body.
  const std::string token = page_token();
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string head = "POST /api/queue/add HTTP/1.1\r\nHost: x\r\nX-VX-Token: " + token +
                           "\r\nContent-Length: 600000\r\n\r\n";
  ASSERT_EQ(::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; got.find("}") == std::string::npos && (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  EXPECT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got;
  EXPECT_NE(got.find(R"({"error":"request body too large"})"), std::string::npos) << got;

  EXPECT_EQ(error_of(post("/api/state", std::string(524289, ' '))), "request body too large");
  EXPECT_EQ(error_of(post("/api/state", "{\"items\":[\"\xff\"]}")), "stream did not contain valid UTF-8");
}

TEST_F(QueueServerTest, CoverRoutesPassDecodedIdsAndClampedSizes) {
  // A music server on loopback that answers every cover with a tiny PNG and notes what
  // it was asked for.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;  // id, size
  http::ServerOptions options;
  auto pool = TrySemaphore::create(8);
  options.pool_for = [pool](const http::Request&) { return pool; };
  auto music = http::HttpServer::bind("127.0.0.1", 0, std::move(options));
  ASSERT_TRUE(music.ok());
  (*music)->start([&](http::Exchange& ex) {
    const QueryMap q = parse_query(split_target(ex.request().target).query, true);
    std::lock_guard lock(mu);
    asked.emplace_back(*query_value(q, "id"), *query_value(q, "size"));
    http::Response r;
    r.body = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
    r.headers.emplace_back("Content-Type", "image/png");
    return r;
  });
  EXPECT_EQ(error_of(get("/art/nd/x")), "navidrome not registered");
  queue_->set_nav_config({"http://127.0.0.1:" + std::to_string((*music)->port()), "user", "pass"});

  struct Case {
    std::string target, id, size;
  };
  const Case cases[] = {
      {"/art/nd/a%20b?size=10", "a b", "50"},
      {"/art/nd/a+b?size=5000", "a b", "2048"},
      {"/art/nd/c?size=abc", "c", "300"},
      {"/art/nd/d", "d", "300"},
      {"/art/nd/e?size=%2B400", "e", "400"},
  };
  for (const auto& c : cases) {
    const auto r = get(c.target);
    EXPECT_EQ(r.status, 200u) << c.target << " " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "image/png") << c.target;
    EXPECT_EQ(r.header("Cache-Control"), "public, max-age=3600") << c.target;
    std::lock_guard lock(mu);
    ASSERT_FALSE(asked.empty()) << c.target;
    EXPECT_EQ(asked.back(), std::make_pair(c.id, c.size)) << c.target;
  }
  // Served from memory the second time; clearing empties it (and the second clear finds nothing).
  const std::size_t before = asked.size();
  EXPECT_EQ(get("/art/nd/d").status, 200u);
  EXPECT_EQ(asked.size(), before);
  EXPECT_EQ(post("/art/clear", "").body, R"({"disk":0,"memory":5,"ok":true})");

  // A guest's sizes are rounded up to a few buckets.
  test::GuestNet net;
  if (!net.available()) GTEST_SKIP() << "no non-loopback client: " << net.why();
  {
    const Case guest_cases[] = {
        {"/art/nd/g?size=10", "g", "64"},     {"/art/nd/g?size=64", "g", "64"},       {"/art/nd/g?size=65", "g", "128"},
        {"/art/nd/h?size=300", "h", "512"},   {"/art/nd/i", "i", "512"},              {"/art/nd/j?size=1500", "j", "2048"},
        {"/art/nd/k?size=5000", "k", "2048"},
    };
    for (const auto& c : guest_cases) {
      post("/art/clear", "");
      test::HttpReply r;
      net.run([&] { r = http_request_at(net.host_address(), port(), "GET", c.target); });
      EXPECT_EQ(r.status, 200u) << c.target << " " << r.body;
      std::lock_guard lock(mu);
      EXPECT_EQ(asked.back(), std::make_pair(c.id, c.size)) << c.target;
    }
    post("/art/clear", "");
  }
  EXPECT_EQ(post("/art/clear", "").body, R"({"disk":0,"memory":0,"ok":true})");
  EXPECT_EQ(error_of(get("/art/local/x")), "local library not enabled");
  (*music)->stop();
}

// A guest is anyone not on loopback: reached here from a network namespace.
TEST_F(QueueServerTest, GuestsAreKeptFromKioskRoutesAndCannotCrowdOutTheKiosk) {
  test::GuestNet net;
  if (!net.available()) GTEST_SKIP() << "no non-loopback client: " << net.why();
  const std::string host = net.host_address();
  const std::string token = page_token();

  net.run([&] {
    EXPECT_EQ(error_of(http_request_at(host, port(), "GET", "/api/pending")), "forbidden");
    EXPECT_EQ(error_of(http_request_at(host, port(), "GET", "/api/controls")), "forbidden");
    EXPECT_EQ(error_of(http_request_at(host, port(), "POST", "/api/state", {}, "{}")), "forbidden");
    EXPECT_EQ(http_request_at(host, port(), "GET", "/api/queue").status, 200u);
    EXPECT_EQ(error_of(http_request_at(host, port(), "POST", "/art/clear")), "forbidden");
    EXPECT_EQ(http_request_at(host, port(), "POST", "/api/queue/add", {{"X-VX-Token", token}},
                              R"({"song":{"id":"g","title":"From a phone"},"name":"Guest"})")
                  .status,
              200u);
  });
  const json songs = body(get("/api/pending"))["songs"];
  ASSERT_EQ(songs.size(), 1u);
  EXPECT_EQ(songs[0]["addedBy"], "Guest");

  // 64 guests that never send their bodies hold every guest permit.
  std::vector<UniqueFd> slow;
  net.run([&] {
    for (int i = 0; i < 64; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port());
      ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
      ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      const std::string head = "POST /api/control HTTP/1.1\r\nHost: x\r\nX-VX-Token: " + token +
                               "\r\nContent-Length: 100\r\n\r\n";
      ASSERT_EQ(::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
      slow.push_back(std::move(fd));
    }
  });
  // Give the listener time to admit them all: their permits are taken when their heads arrive.
  test::HttpReply busy;
  for (int attempt = 0; attempt < 200; ++attempt) {
    net.run([&] { busy = http_request_at(host, port(), "GET", "/api/queue"); });
    if (busy.status == 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(busy.status, 503u);
  EXPECT_EQ(busy.body, R"({"error":"busy"})");
  EXPECT_EQ(busy.header("Access-Control-Allow-Origin"), "");
  // The kiosk's own polling still gets through on its own permits.
  EXPECT_EQ(get("/api/pending").status, 200u);
  EXPECT_EQ(post("/api/state", R"({"playing":true})").status, 200u);
  slow.clear();
}

}  // namespace
}  // namespace vx
