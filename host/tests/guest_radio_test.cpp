/*
 * Checks guest radio at two levels: the planning, parsing and memory code called directly, and the
 * HTTP routes driven through a running server. In the routed tests a request goes from the fixture
 * to the HTTP server, on to the queue server, and from there to a scripted directory whose answers
 * the test has set beforehand. Stations returned by a search stay in the queue server's memory and
 * later lookups draw on them, so the order of requests within a test matters. Counting the
 * directory's requests shows which answers came from memory.
 */
#include "queue_server/guest_radio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "queue_server/queue_server.h"
#include "tests/fake_server.h"
#include "tests/test_support.h"
#include "util/text.h"
#include "util/files.h"
#include "util/url.h"

namespace vx {
namespace {

using nlohmann::json;
using test::FakeServer;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Kind = RadioPlan::Kind;

json station(const std::string& uuid, std::uint64_t clicks, const std::string& name = "") {
  return {{"stationuuid", uuid},
          {"name", name.empty() ? "Station " + uuid : name},
          {"url", "http://listed.example/" + uuid},
          {"url_resolved", "https://stream.example/" + uuid},
          {"lastcheckok", 1},
          {"tags", "jazz,smooth"},
          {"country", "Norway"},
          {"favicon", ""},
          {"bitrate", 128},
          {"clickcount", clicks}};
}

// A null in changes is stored as null and does not remove the key, because update overwrites
// values. That is how the cases below get a field that is present but null.
json with(json entry, const json& changes) {
  entry.update(changes);
  return entry;
}

// The radio directory: answers by name, tag and UUID, or one status for everything.
class Directory {
 public:
  std::string base_url() const { return server_.base_url(); }
  std::size_t requests() const { return server_.requests(); }
  std::vector<std::string> targets() const { return server_.targets(); }
  // Keys are "name:", "tag:" or "uuid:" followed by the exact text asked for. An array is sent as
  // the JSON answer; a number is sent as that HTTP status instead, which lets one query fail while
  // the others work.
  void set(std::string key, json answer) {
    std::lock_guard lock(mu_);
    answers_[std::move(key)] = std::move(answer);
  }
  void fail_with(unsigned status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }

 private:
  http::Response route(std::string_view path, const QueryMap& q) {
    std::lock_guard lock(mu_);
    // The overall status comes before any lookup, so after fail_with(500) even a query with a
    // scripted answer fails.
    if (status_ != 200) return http::Response::json(status_, "{}");
    std::string key;
    constexpr std::string_view kByUuid = "/json/stations/byuuid/";
    if (path.substr(0, kByUuid.size()) == kByUuid) {
      key = "uuid:" + std::string(path.substr(kByUuid.size()));
    } else if (const auto* name = query_value(q, "name")) {
      key = "name:" + *name;
    } else if (const auto* tag = query_value(q, "tagList")) {
      key = "tag:" + *tag;
    }
    const auto it = answers_.find(key);
    // An unscripted query succeeds with no stations. Tests can therefore leave out the tag probes
    // they do not care about without causing errors.
    if (it == answers_.end()) return http::Response::json(200, "[]");
    if (it->second.is_number()) return http::Response::json(it->second.get<unsigned>(), "{}");
    return http::Response::json(200, it->second.dump());
  }

  std::mutex mu_;
  unsigned status_ = 200;
  std::map<std::string, json> answers_;
  // Declared last so that the mutex, status and answers exist before the server can call route,
  // and are still there while it is being destroyed.
  FakeServer server_{[this](std::string_view path, const QueryMap& q) { return route(path, q); }};
};

// A loopback port where connections are refused: bound, never listening.
class RefusingPort {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back. Keeping the socket open holds the port, so no other process can start listening there
  // during the test.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("bind failed");
    }
    port_ = ntohs(addr.sin_port);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// Puts the queue server behind a real HTTP server and points it at the scripted directory. Each
// test gets fresh ones, so remembered stations and rate-limit counts do not carry over.
class GuestRadio : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guest page consists of the token placeholder alone, so the whole body served at / can be
    // used as the token further down.
    queue_ = std::make_shared<QueueServer>(0, std::vector<std::string>{}, GuestAssets{"__VX_TOKEN__", ""});
    http::ServerOptions options;
    options.pool_for = [q = queue_](const http::Request& r) { return q->pool_for(r); };
    // Listens on every interface, not just loopback, because the last test also connects from a
    // non-loopback client.
    auto bound = http::HttpServer::bind("0.0.0.0", 0, std::move(options));
    ASSERT_TRUE(bound.ok()) << bound.error();
    http_ = std::move(*bound);
    http_->start([q = queue_](http::Exchange& ex) { return q->handle(ex); });
    // Needs the server already started, since the token is fetched over HTTP like a guest's page
    // load.
    token_ = {{"X-VX-Token", get("/").body}};
    queue_->set_radio_bases({directory_.base_url()});
  }
  void TearDown() override { http_->stop(); }

  // Sends no token unless given one; search adds it. The station lookups use this form and depend
  // on coming from loopback.
  test::HttpReply get(const std::string& target, const Headers& headers = {}) {
    return test::http_request(http_->port(), "GET", target, headers);
  }
  test::HttpReply search(const std::string& q) { return get("/api/radio/search?q=" + percent_encode(q), token_); }
  json stations_for(const std::string& q) {
    const auto r = search(q);
    EXPECT_EQ(r.status, 200u) << q << ": " << r.body;
    return json::parse(r.body).at("stations");
  }
  std::vector<std::string> ids_of(const json& stations) {
    std::vector<std::string> out;
    for (const auto& s : stations) out.push_back(s.at("id"));
    return out;
  }

  Directory directory_;
  std::shared_ptr<QueueServer> queue_;
  std::unique_ptr<http::HttpServer> http_;
  Headers token_;
};

TEST(RadioPlans, NamePlanThenUpToFiveTagProbes) {
  struct Case {
    std::string text;
    std::string name;
    std::vector<std::string> tags;
  };
  // Whole pieces between separators come first, then their single words, then the hyphen or
  // underscore turned into a blank and finally dropped. Repeats are skipped: "Jazz, Smooth-Jazz"
  // yields "jazz" once. One-letter pieces give no probe, so "a/b;c|d" has a name plan only. In the
  // Deep House case "drum" is the fifth tag, and "bass" no longer fits.
  const Case cases[] = {
      {"Jazz, Smooth-Jazz", "Jazz, Smooth-Jazz", {"jazz", "smooth-jazz", "smooth", "smooth jazz", "smoothjazz"}},
      {"  Rock  ", "Rock", {"rock"}},
      {"a/b;c|d", "a/b;c|d", {}},
      {"Deep House / Drum and Bass", "Deep House / Drum and Bass",
       {"deep house", "drum and bass", "deep", "house", "drum"}},
      {"\xC3\x89LAN_Radio", "\xC3\x89LAN_Radio",
       {"\xC3\xA9lan_radio", "\xC3\xA9lan", "radio", "\xC3\xA9lan radio", "\xC3\xA9lanradio"}},
  };
  // Ten words of 4 bytes and 32 of 5 make exactly 200 bytes, ending in the blank after "w41,". The
  // expected name therefore has to be trimmed after cutting.
  std::string many;  // 16 KiB of distinct words: the plans take the first 200 bytes
  for (int i = 0; many.size() < 16 * 1024; ++i) many += "w" + std::to_string(i) + ", ";
  // 101 bytes of x and 49 two-byte letters make 199; the fiftieth letter would take bytes 200 and
  // 201. The cut must fall back to 199 bytes, as half a letter would be invalid UTF-8.
  std::string accented(101, 'x'), cut(101, 'x');
  for (int i = 0; i < 60; ++i) accented += "\xC3\xA9";  // an é straddles byte 200
  for (int i = 0; i < 49; ++i) cut += "\xC3\xA9";
  const Case more[] = {
      {many, std::string(trim_whitespace(many.substr(0, 200))), {"w0", "w1", "w2", "w3", "w4"}},
      {accented, cut, {cut}},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(more), std::end(more));
  for (const auto& c : all) {
    std::vector<RadioPlan> expected{{Kind::name, c.name}};
    for (const auto& tag : c.tags) expected.push_back({Kind::tag, tag});
    const auto plans = radio_search_plans(c.text);
    // Fatal on a size mismatch, because the loop below indexes both vectors by the same position.
    ASSERT_EQ(plans.size(), expected.size()) << c.text;
    for (std::size_t i = 0; i < plans.size(); ++i) {
      EXPECT_TRUE(plans[i] == expected[i]) << c.text << " #" << i << ": " << plans[i].text;
    }
  }
}

TEST(RadioStationFromJson, OnlyLiveHttpStationsOffTheExcludedNetwork) {
  const json base = station("u1", 7);
  struct Case {
    const char* what;
    json entry;
    std::string fallback;
    std::optional<std::string> url;  // nothing: no station
  };
  // A resolved address that is present decides alone: with rtmp there, the good listed address is
  // not used instead. The excluded network, however, rules a station out from either address, and
  // its host is matched without regard to case. The fallback UUID stands in for a null one, but
  // does not rescue an entry that is not an object.
  const Case cases[] = {
      {"usable", base, "", "https://stream.example/u1"},
      {"not checked ok", with(base, {{"lastcheckok", 0}}), "", std::nullopt},
      {"check as text", with(base, {{"lastcheckok", "1"}}), "", std::nullopt},
      {"listed url when none resolved", with(base, {{"url_resolved", ""}}), "", "http://listed.example/u1"},
      {"no http(s) address", with(base, {{"url_resolved", "rtmp://x/y"}}), "", std::nullopt},
      {"neither address", with(base, {{"url_resolved", nullptr}, {"url", nullptr}}), "", std::nullopt},
      {"excluded network, resolved", with(base, {{"url_resolved", "https://live.StreamTheWorld.com/x"}}), "",
       std::nullopt},
      {"excluded network, listed", with(base, {{"url", "http://playerservices.streamtheworld.com/x"}}), "",
       std::nullopt},
      {"no uuid", with(base, {{"stationuuid", ""}}), "", std::nullopt},
      {"fallback uuid", with(base, {{"stationuuid", nullptr}}), "u9", "https://stream.example/u1"},
      {"not an object", json::array({base}), "u1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = radio_station_from_json(c.entry, c.fallback);
    ASSERT_EQ(s.has_value(), c.url.has_value()) << c.what;
    if (s) {
      EXPECT_EQ(s->url, *c.url) << c.what;
    }
  }
  EXPECT_EQ(radio_station_from_json(with(base, {{"stationuuid", nullptr}}), "u9")->id, "rb:u9");

  const auto plain = radio_station_from_json(base, "");
  // The phone's version has no stream address, only the first tag as genre, and null for an empty
  // favicon.
  EXPECT_EQ(phone_station_json(*plain), json({{"id", "rb:u1"}, {"name", "Station u1"}, {"genre", "jazz"},
                                              {"country", "Norway"}, {"bitrate", 128}, {"favicon", nullptr}}));
  // Every optional field is malformed at once, and the station is still accepted. A blank name
  // gets a default, the empty first tag is skipped and "Blues" trimmed with its case kept, while
  // -5 and 1.5 are not whole non-negative numbers and count as 0.
  const auto odd = radio_station_from_json(
      with(base, {{"name", "  "}, {"tags", " , Blues ,jazz"}, {"favicon", "https://x/i.png"}, {"bitrate", -5},
                  {"clickcount", 1.5}, {"country", nullptr}}),
      "");
  EXPECT_EQ(odd->name, "Radio station");
  EXPECT_EQ(odd->genre, "Blues");
  EXPECT_EQ(odd->favicon, "https://x/i.png");
  EXPECT_EQ(odd->bitrate, 0u);
  EXPECT_EQ(odd->click_count, 0u);
  EXPECT_EQ(odd->country, "");
  // The kiosk plays the stream, so its version carries the address and leaves out country, bitrate
  // and favicon.
  EXPECT_EQ(kiosk_station_json(*plain), json({{"id", "rb:u1"}, {"name", "Station u1"},
                                              {"url", "https://stream.example/u1"}, {"genre", "jazz"}}));
}

RadioStation named(std::string id, std::string name) {
  RadioStation s;
  s.id = std::move(id);
  s.name = std::move(name);
  return s;
}

TEST(RememberedStations, KeepsTheNewestThreeHundredEachOnce) {
  RememberedStations memory;
  std::vector<RadioStation> batch;
  for (int i = 0; i < 300; ++i) batch.push_back(named("rb:" + std::to_string(i), "old"));
  memory.remember_stations(batch);
  memory.remember_stations({named("rb:0", "again")});  // moves to the end, nothing dropped
  ASSERT_EQ(memory.ids().size(), 300u);
  EXPECT_EQ(memory.ids().front(), "rb:1");
  EXPECT_EQ(memory.find("rb:0")->name, "again");
  memory.remember_stations({named("rb:new", "")});  // the 301st pushes out the oldest
  ASSERT_EQ(memory.ids().size(), 300u);
  // rb:1 went, not rb:0, because remembering rb:0 again had made it the newest but one. Without
  // that move the first station added would have been dropped despite its recent use.
  EXPECT_EQ(memory.ids().front(), "rb:2");
  EXPECT_FALSE(memory.find("rb:1"));
  EXPECT_EQ(memory.ids().back(), "rb:new");
}

TEST(RadioBases, DefaultMirrorsUntilOthersAreSet) {
  QueueServer queue(0, {});
  const std::vector<std::string> mirrors = {
      "https://de1.api.radio-browser.info", "https://nl1.api.radio-browser.info",
      "https://at1.api.radio-browser.info", "https://fi1.api.radio-browser.info"};
  EXPECT_EQ(queue.radio_bases(), mirrors);
  // Blanks around an address and its trailing slash are removed, and empty entries are dropped.
  // The next call, with nothing in the list, brings the default mirrors back.
  queue.set_radio_bases({" http://127.0.0.1:9/ ", "", "http://b"});
  EXPECT_EQ(queue.radio_bases(), (std::vector<std::string>{"http://127.0.0.1:9", "http://b"}));
  queue.set_radio_bases({});
  EXPECT_EQ(queue.radio_bases(), mirrors);
}

TEST_F(GuestRadio, PlansMergeByIdRankByClicksAndHideStreams) {
  // The three unusable stations have 99 clicks, so any of them slipping through would lead the
  // list and break the expected order.
  directory_.set("name:jazz", json::array({
                                  station("a", 10),
                                  station("b", 5, "B first"),
                                  with(station("dead", 99), {{"lastcheckok", 0}}),
                                  with(station("rtmp", 99), {{"url_resolved", "rtmp://x"}, {"url", "rtmp://x"}}),
                                  with(station("stw", 99), {{"url_resolved", "http://x.streamtheworld.com/s"}}),
                              }));
  // b rises from 5 to 10 clicks here and ties with a and c. Ranking by its first data would put it
  // last.
  directory_.set("tag:jazz", json::array({station("b", 10, "B later"), station("c", 10)}));

  const json stations = stations_for("  jazz ");
  // b keeps the place of its first appearance with the data of its last; equal counts keep that order.
  EXPECT_EQ(ids_of(stations), (std::vector<std::string>{"rb:a", "rb:b", "rb:c"}));
  EXPECT_EQ(stations[1], json({{"id", "rb:b"}, {"name", "B later"}, {"genre", "jazz"}, {"country", "Norway"},
                               {"bitrate", 128}, {"favicon", nullptr}}));
  // The name query goes first, then one exact tag query, as "jazz" yields a single tag. Both carry
  // the trimmed text.
  EXPECT_EQ(directory_.targets(),
            (std::vector<std::string>{
                "/json/stations/search?limit=60&hidebroken=true&order=clickcount&reverse=true&name=jazz",
                "/json/stations/search?limit=60&hidebroken=true&order=clickcount&reverse=true&tagList=jazz&tagExact=true"}));

  // The kiosk resolves a returned id from memory, stream address included.
  const auto r = get("/api/radio/station?id=rb:b");
  EXPECT_EQ(r.body, R"({"station":{"genre":"jazz","id":"rb:b","name":"B later","url":"https://stream.example/b"}})");
  // Still the two requests of the search: the station lookup asked the directory nothing.
  EXPECT_EQ(directory_.requests(), 2u);
}

TEST_F(GuestRadio, ShortTextsAskNothingAndAnswersKeepTheThirtyMostClicked) {
  json many = json::array();
  // Clicks run from 0 to 44, so the thirty highest are s44 down to s15.
  for (int i = 0; i < 45; ++i) many.push_back(station("s" + std::to_string(i), static_cast<std::uint64_t>(i)));
  directory_.set("name:ab", many);

  // Texts under two characters after trimming are answered with an empty list at once, and still
  // count against the rate limit below.
  EXPECT_EQ(search("j").body, R"({"stations":[]})");
  EXPECT_EQ(search(" j ").body, R"({"stations":[]})");
  EXPECT_EQ(search("").body, R"({"stations":[]})");
  EXPECT_EQ(directory_.requests(), 0u);

  const json top = stations_for("ab");
  ASSERT_EQ(top.size(), 30u);
  EXPECT_EQ(top.front().at("id"), "rb:s44");
  EXPECT_EQ(top.back().at("id"), "rb:s15");

  // Token-checked, and counted in the bucket guests' additions share.
  EXPECT_EQ(get("/api/radio/search?q=ab").body, R"({"error":"forbidden"})");
  // Four searches with the token came before: three short ones and "ab". The 116 here bring the
  // total to 120, the last one allowed. The forbidden request is not counted, or this loop would
  // already hit the limit.
  for (int i = 4; i < 120; ++i) ASSERT_EQ(search("j").status, 200u) << i;
  const auto limited = search("j");
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.body, R"({"error":"rate limited"})");
}

TEST_F(GuestRadio, MirrorsAreTriedInOrderAndOnlyTheNameQueryMustSucceed) {
  Directory broken;
  broken.fail_with(500);
  RefusingPort refusing;
  directory_.set("name:rock", json::array({station("r", 1)}));
  directory_.set("tag:rock", 503);  // a failing tag query is skipped

  struct Case {
    const char* what;
    std::vector<std::string> bases;
    std::string body;  // the answer, or the error's beginning
  };
  // The error reported is that of the last mirror tried. For a refused connection the wording
  // comes from the HTTP client, so only the beginning is compared. An empty body means that status
  // and station count are enough.
  const Case cases[] = {
      {"first answers 500", {broken.base_url(), directory_.base_url()},
       R"({"stations":[{"bitrate":128,"country":"Norway","favicon":null,"genre":"jazz","id":"rb:r","name":"Station r"}]})"},
      {"first refuses", {refusing.base_url(), directory_.base_url()}, ""},
      {"all fail", {refusing.base_url(), broken.base_url()}, "RadioBrowser unreachable: HTTP status 500"},
      {"all fail, refused last", {broken.base_url(), refusing.base_url()}, "RadioBrowser unreachable: "},
  };
  for (const auto& c : cases) {
    queue_->set_radio_bases(c.bases);
    const auto r = search("rock");
    if (c.body.rfind("RadioBrowser", 0) == 0) {
      EXPECT_EQ(r.status, 502u) << c.what;  // the directory failed, not the request
      const std::string error = json::parse(r.body).at("error");
      EXPECT_EQ(error.rfind(c.body, 0), 0u) << c.what << ": " << error;
      // The fixed prefix alone would tell nobody anything; a reason must follow it.
      EXPECT_GT(error.size(), std::string("RadioBrowser unreachable: ").size()) << c.what;
    } else {
      EXPECT_EQ(r.status, 200u) << c.what;
      EXPECT_EQ(json::parse(r.body).at("stations").size(), 1u) << c.what;
      if (!c.body.empty()) {
        EXPECT_EQ(r.body, c.body) << c.what;
      }
    }
  }
  RememberedStations memory;
  // Called directly because the queue server cannot be given an empty mirror list: set_radio_bases
  // turns one into the defaults.
  const auto none = handle_radio_search(memory, {}, {{"q", "rock"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "RadioBrowser unreachable: no mirror configured");
}

TEST_F(GuestRadio, KioskResolvesStationIdsFromMemoryThenTheDirectory) {
  directory_.set("name:abc", json::array({station("ABC-123", 3)}));
  ASSERT_EQ(stations_for("abc").size(), 1u);
  // This entry has no UUID of its own, so the station must take its id from the one requested.
  directory_.set("uuid:dead-beef", json::array({with(station("", 1), {{"stationuuid", nullptr}})}));
  // Known to the directory but failing its check, which the lookup reports just like an unknown
  // station.
  directory_.set("uuid:0000", json::array({with(station("0000", 1), {{"lastcheckok", 0}})}));
  const std::size_t after_search = directory_.requests();

  struct Case {
    std::string id;
    std::string body;
    std::size_t directory_requests;  // made by this lookup
  };
  // An id that cannot be one is a bad request; one the directory does not know, not found.
  auto status_of = [](const std::string& body) {
    // The bad-request text is looked for first, since that body contains "error" too and would
    // otherwise pass for a 404.
    return body.find("unknown station id") != std::string::npos ? 400u
           : body.find("\"error\"") != std::string::npos       ? 404u
                                                                : 200u;
  };
  const std::string unknown = R"({"error":"unknown station id"})";
  // The order matters: the second rb:dead-beef needs no request only because the first one
  // remembered it. Ids are checked before anything is asked, so a slash, a missing prefix, letters
  // beyond hex or 129 characters cost no request.
  const Case cases[] = {
      {"rb:ABC-123", R"({"station":{"genre":"jazz","id":"rb:ABC-123","name":"Station ABC-123","url":"https://stream.example/ABC-123"}})", 0},
      {"rb:dead-beef", R"({"station":{"genre":"jazz","id":"rb:dead-beef","name":"Station ","url":"https://stream.example/"}})", 1},
      {"rb:dead-beef", "", 0},  // remembered now
      {"rb:0000", R"({"error":"station not found"})", 1},
      {"rb:ffff", R"({"error":"station not found"})", 1},
      {"rb:abc%2F123", unknown, 0},
      {"ABC-123", unknown, 0},
      {"rb:", unknown, 0},
      {"rb:xyz", unknown, 0},
      {"rb:" + std::string(129, 'a'), unknown, 0},
      {"", unknown, 0},
  };
  std::size_t before = after_search;
  for (const auto& c : cases) {
    const auto r = get("/api/radio/station" + (c.id.empty() ? std::string() : "?id=" + c.id));
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.id;
    }
    EXPECT_EQ(r.status, status_of(r.body)) << c.id;
    EXPECT_EQ(directory_.requests() - before, c.directory_requests) << c.id;
    before = directory_.requests();
  }
  // 128 characters is the longest id accepted; it reaches the directory and is merely not found.
  EXPECT_EQ(get("/api/radio/station?id=rb:" + std::string(128, 'a')).body, R"({"error":"station not found"})");

  test::GuestNet net;
  // Skipping leaves the test body, so this part stays last and all checks above run on every
  // machine.
  if (!net.available()) GTEST_SKIP() << "no non-loopback client: " << net.why();
  net.run([&] {
    // The id is in memory and the same lookup worked from loopback, so only the client's address
    // can be the reason for the refusal.
    EXPECT_EQ(test::http_request_at(net.host_address(), http_->port(), "GET", "/api/radio/station?id=rb:ABC-123").body,
              R"({"error":"forbidden"})");
  });
}

}  // namespace
}  // namespace vx
