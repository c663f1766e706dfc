/*
 * Runs guest searches through the queue server against two kinds of source: the local library,
 * real or imitated, and an imitated Subsonic music server. A source takes part once its port or
 * configuration has been registered with the queue server, and its songs are merged into one list
 * with the local ones first. The tests pin down the shape of the merged records, the requests each
 * source receives, and what guests still get when the music server fails or stays silent. Search
 * texts double as switches that select the music server's behaviour.
 */
#include "queue_server/guest_search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "local_server/library.h"
#include "queue_server/queue_server.h"
#include "tests/fake_server.h"
#include "tests/library_fixture.h"
#include "tests/test_support.h"
#include "util/hash.h"
#include "util/url.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The blank in the name and the & in the password need escaping in a query string, so a request
// built without it would be rejected.
constexpr const char* kUser = "dj user";
constexpr const char* kPassword = "pa55&word";

http::Response json_answer(unsigned status, std::string body) { return http::Response::json(status, std::move(body)); }

// A missing parameter and an empty one look the same to callers. The reference points into q or to
// the static empty string, so it must not be kept longer than q.
const std::string& param(const QueryMap& q, std::string_view key) {
  static const std::string none;
  const auto* v = query_value(q, key);
  return v ? *v : none;
}

json song_list(const std::string& prefix, int n) {
  json songs = json::array();
  for (int i = 0; i < n; ++i) songs.push_back({{"id", prefix + std::to_string(i)}, {"title", "Tune " + std::to_string(i)}});
  return songs;
}

// A Subsonic server: a wrong token gets Subsonic's error object with status 200, as real
// servers answer; the search text picks other misbehaviour.
http::Response music_server(std::string_view path, const QueryMap& q) {
  if (path != "/rest/search3") return json_answer(404, "{}");
  const std::string& salt = param(q, "s");
  // Subsonic's token is the MD5 of the password followed by the salt. An empty salt is turned down
  // as well, so a client cannot pass by leaving it out.
  if (param(q, "u") != kUser || salt.empty() || param(q, "t") != md5_hex(kPassword + salt)) {
    return json_answer(200, R"({"subsonic-response":{"status":"failed","error":{"code":40}}})");
  }
  const std::string& query = param(q, "query");
  // The body claims success, so only the HTTP status reveals the failure.
  if (query == "unauthorized") return json_answer(401, R"({"subsonic-response":{"status":"ok"}})");
  if (query == "garbage") return json_answer(200, "<html>not json");
  // Longer than the search is willing to wait, so its answer comes too late to be used.
  if (query == "slow") std::this_thread::sleep_for(6s);
  const char* result = query == "legacy" ? "searchResult" : "searchResult3";
  json songs = song_list("n", 40);
  // Looks for the word anywhere, because the test sends it with a leading blank.
  if (query.find("fields") != std::string::npos) {
    // The first song has values of the wrong kind: a number as artist, a fractional duration and a
    // negative track. Its cover id contains a slash, which must be escaped in a path. The second
    // lacks a title and has an empty cover id.
    songs = json::array({
        {{"id", "n1"}, {"title", "Half"}, {"artist", 5}, {"duration", 215.5}, {"track", -1}, {"coverArt", "c/1"},
         {"artistId", "ar1"}, {"album", "Alb"}, {"albumId", "al1"}},
        {{"id", "n2"}, {"duration", 215}, {"track", 4}, {"coverArt", ""}},
    });
  }
  return json_answer(200, json{{"subsonic-response", {{"status", "ok"}, {result, {{"song", songs}}}}}}.dump());
}

// A local library stand-in, for entries the real one never writes.
http::Response odd_library(std::string_view path, const QueryMap&) {
  if (path != "/search") return json_answer(404, "{}");
  // The album id with a blank tests escaping, the null one tests absence, and the bare 7 is not a
  // song object at all.
  return json_answer(200, json{{"songs",
                                {{{"id", "l1"},
                                  {"title", "Spaced"},
                                  {"artist", "Band"},
                                  {"artist_id", "ar"},
                                  {"album", "Rec"},
                                  {"album_id", "a b"},
                                  {"duration", 215},
                                  {"track", 3}},
                                 {{"id", "l2"}, {"title", "Loose"}, {"album_id", nullptr}},
                                 7}}}
                              .dump());
}

// Ids come from the library's own functions, so a test can call this again with the same title and
// know what to expect. Titles must be lowercase, since the title goes into the search text
// unchanged.
LocalSong local_song(const std::string& title, int i) {
  LocalSong s;
  s.title = title;
  s.artist = "Band";
  s.album = "Record";
  s.id = song_id_for("/music/" + title);
  s.artist_id = artist_id_for(s.artist);
  s.album_id = album_id_for(s.artist, s.album);
  s.duration = 200 + i;
  s.track = i + 1;
  // The fields are separated by NUL characters. They are built as one-character strings because a
  // "\0" literal would be read as an empty string.
  s.lower = title + std::string(1, '\0') + "band" + std::string(1, '\0') + "record";
  return s;
}

// The real local library server, with a guest queue server in front of it.
class GuestSearch : public test::LibraryServer {
 protected:
  void SetUp() override {
    // The base fixture provides the library server and its HTTP port, which the tests register
    // with the queue server later. Registration is left to them, so each starts with no source.
    test::LibraryServer::SetUp();
    queue_ = std::make_shared<QueueServer>(0, std::vector<std::string>{}, GuestAssets{"__VX_TOKEN__", ""});
    http::ServerOptions options;
    options.pool_for = [q = queue_](const http::Request& r) { return q->pool_for(r); };
    auto bound = http::HttpServer::bind("127.0.0.1", 0, std::move(options));
    ASSERT_TRUE(bound.ok()) << bound.error();
    queue_http_ = std::move(*bound);
    queue_http_->start([q = queue_](http::Exchange& ex) { return q->handle(ex); });
    // The page is just the placeholder, so its body is the token, available only once the server
    // runs.
    token_ = {{"X-VX-Token", test::http_request(queue_http_->port(), "GET", "/").body}};
  }
  void TearDown() override {
    // The guest server stops first because its searches call the library server.
    queue_http_->stop();
    test::LibraryServer::TearDown();
  }

  void install_songs(const std::vector<std::string>& titles) {
    Library lib;
    for (std::size_t i = 0; i < titles.size(); ++i) lib.songs.push_back(local_song(titles[i], static_cast<int>(i)));
    server_->install_library(std::move(lib), {}, {});
  }
  // Takes the query string with its question mark, or nothing, so tests can also send a request
  // without q.
  test::HttpReply search(const std::string& query_string, const Headers& headers) {
    return test::http_request(queue_http_->port(), "GET", "/api/search" + query_string, headers);
  }
  json songs_for(const std::string& q) {
    const auto r = search("?q=" + percent_encode(q), token_);
    EXPECT_EQ(r.status, 200u) << q << ": " << r.body;
    return json::parse(r.body).at("songs");
  }

  std::shared_ptr<QueueServer> queue_;
  std::unique_ptr<http::HttpServer> queue_http_;
  Headers token_;
};

std::vector<std::string> sources_of(const json& songs) {
  std::vector<std::string> out;
  for (const auto& s : songs) out.push_back(s.at("source"));
  return out;
}

TEST_F(GuestSearch, AsksEachRegisteredSourceAndKeepsTwentyFiveOfEach) {
  std::vector<std::string> titles;
  for (int i = 0; i < 30; ++i) titles.push_back("tune " + std::to_string(i));
  install_songs(titles);
  FakeServer music(music_server);

  EXPECT_EQ(songs_for("tune"), json::array()) << "no source known yet";

  queue_->set_local_port(http_->port());
  const json local_only = songs_for("tune");
  ASSERT_EQ(local_only.size(), 25u);
  EXPECT_EQ(sources_of(local_only), std::vector<std::string>(25, "local"));
  // Rebuilds the first installed song to get its ids. The cover is the album's: coverArt repeats
  // the album id and coverPath adds it to the local art route.
  const LocalSong first = local_song("tune 0", 0);
  const std::string album = id_text(first.album_id);
  EXPECT_EQ(local_only[0], json({{"id", id_text(first.id)},
                                 {"source", "local"},
                                 {"title", "tune 0"},
                                 {"artist", "Band"},
                                 {"artistId", id_text(first.artist_id)},
                                 {"album", "Record"},
                                 {"albumId", album},
                                 {"coverArt", album},
                                 {"coverPath", "/art/local/" + album},
                                 {"duration", 200},
                                 {"track", 1}}));

  queue_->set_nav_config({music.base_url(), kUser, kPassword});
  const json both = songs_for("tune");
  ASSERT_EQ(both.size(), 50u);
  std::vector<std::string> expected(25, "local");
  // resize keeps the 25 local entries and fills positions 25 to 49 with the second source.
  expected.resize(50, "navidrome");
  EXPECT_EQ(sources_of(both), expected);
  EXPECT_EQ(both[25].at("id"), "n0");
  // The music server was asked for 40 songs and sent n0 to n39; the first 25 are kept, in its
  // order.
  EXPECT_EQ(both[49].at("id"), "n24");

  // Token authentication with a fresh hex salt; the password itself never travels.
  ASSERT_EQ(music.requests(), 1u);
  const std::string target = music.targets().front();
  const QueryMap q = parse_query(split_target(target).query, false);
  EXPECT_EQ(music.last_path(), "/rest/search3");
  EXPECT_TRUE(std::regex_match(param(q, "s"), std::regex("[0-9a-f]+"))) << target;
  EXPECT_EQ(param(q, "t"), md5_hex(kPassword + param(q, "s")));
  EXPECT_EQ(music.last_query(), "u=dj%20user&t=" + param(q, "t") + "&s=" + param(q, "s") +
                                    "&v=1.16.1&c=vellumox&f=json&query=tune&songCount=40&artistCount=0&albumCount=0");
  // Looks for a part of the password without special characters. The whole one would appear as
  // pa55%26word if it were sent, and a search for it as typed would miss that.
  EXPECT_EQ(target.find("pa55"), std::string::npos) << target;
}

TEST_F(GuestSearch, RecordsKeepOnlyWhatTheSourcesGaveInTheRightShape) {
  FakeServer local(odd_library);
  FakeServer music(music_server);
  queue_->set_local_port(local.port());
  queue_->set_nav_config({music.base_url(), kUser, kPassword});

  const json songs = songs_for(" fields");  // sent as typed, blank included
  ASSERT_EQ(songs.size(), 5u);
  // Values of the wrong kind are left out, except that artist falls back to "Unknown Artist" and
  // id and title to empty text. Without a usable album or cover id both cover fields are missing.
  // Even the bare 7 gives a record, so the count is three local and two remote.
  const json expected[] = {
      {{"id", "l1"}, {"source", "local"}, {"title", "Spaced"}, {"artist", "Band"}, {"artistId", "ar"},
       {"album", "Rec"}, {"albumId", "a b"}, {"coverArt", "a b"}, {"coverPath", "/art/local/a%20b"},
       {"duration", 215}, {"track", 3}},
      {{"id", "l2"}, {"source", "local"}, {"title", "Loose"}, {"artist", "Unknown Artist"}},
      {{"id", ""}, {"source", "local"}, {"title", ""}, {"artist", "Unknown Artist"}},
      {{"id", "n1"}, {"source", "navidrome"}, {"title", "Half"}, {"artist", "Unknown Artist"}, {"artistId", "ar1"},
       {"album", "Alb"}, {"albumId", "al1"}, {"coverArt", "c/1"}, {"coverPath", "/art/nd/c%2F1"}},
      {{"id", "n2"}, {"source", "navidrome"}, {"title", ""}, {"artist", "Unknown Artist"}, {"duration", 215},
       {"track", 4}},
  };
  for (std::size_t i = 0; i < songs.size(); ++i) EXPECT_EQ(songs[i], expected[i]) << i;
  EXPECT_EQ(local.last_query(), "q=%20fields");
  EXPECT_NE(music.last_query().find("&query=%20fields&"), std::string::npos) << music.last_query();

  // An older server's "searchResult" serves as well.
  EXPECT_EQ(songs_for("legacy").size(), 3u + 25u);
}

TEST_F(GuestSearch, AMusicServerThatFailsLeavesJustTheLocalRecords) {
  // Each title equals one of the queries below, so every search finds exactly one local song and a
  // lost local result would show.
  install_songs({"unauthorized", "garbage", "refused"});
  FakeServer music(music_server);
  queue_->set_local_port(http_->port());
  struct Case {
    std::string query;
    std::string password;
  };
  const Case cases[] = {
      {"unauthorized", kPassword},  // HTTP 401
      {"garbage", kPassword},       // not JSON
      {"refused", "wrong"},         // Subsonic's own error object
  };
  for (const auto& c : cases) {
    queue_->set_nav_config({music.base_url(), kUser, c.password});
    const json songs = songs_for(c.query);
    EXPECT_EQ(sources_of(songs), std::vector<std::string>{"local"}) << c.query << ": " << songs;
  }
}

TEST_F(GuestSearch, BlankQueriesAskNoSourceAndSearchesShareThePostBucket) {
  FakeServer local(odd_library);
  FakeServer music(music_server);
  queue_->set_local_port(local.port());
  queue_->set_nav_config({music.base_url(), kUser, kPassword});

  // Refused before it is counted: with the token check second, the 120 searches below would run
  // out one early.
  const auto refused = search("?q=x", {});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"error":"forbidden"})");
  // Blanks, no parameter, an empty one, and a tab followed by a plus sign, which also counts as
  // blank here.
  for (const std::string qs : {"?q=%20%20%20", "", "?q=", "?q=%09+"}) {
    const auto r = search(qs, token_);
    EXPECT_EQ(r.status, 200u) << qs;
    EXPECT_EQ(r.body, R"({"songs":[]})") << qs;
  }
  EXPECT_EQ(local.requests(), 0u);
  EXPECT_EQ(music.requests(), 0u);

  // The four blank searches above count, so these 116 use up the 120 allowed. The next request is
  // an addition to the queue and finds the shared bucket empty.
  for (int i = 4; i < 120; ++i) ASSERT_EQ(search("?q=", token_).status, 200u) << i;
  const auto add = test::http_request(queue_http_->port(), "POST", "/api/queue/add", token_,
                                      R"({"song":{"id":"s","title":"t"}})");
  EXPECT_EQ(add.body, R"({"error":"rate limited"})");
  EXPECT_EQ(search("?q=", token_).body, R"({"error":"rate limited"})");
}

// The one slow case: the search gives up on the music server at its limit, and nobody
// else waits for it meanwhile.
TEST_F(GuestSearch, ASilentMusicServerIsGivenUpWithoutHoldingUpOthers) {
  install_songs({"slow"});
  FakeServer music(music_server);
  queue_->set_local_port(http_->port());
  queue_->set_nav_config({music.base_url(), kUser, kPassword});

  // Runs in its own thread because the call blocks until the search has given up.
  auto pending = std::async(std::launch::async, [&] { return songs_for("slow"); });
  // Waits up to five seconds for the music server to receive the query. Only then is the search
  // known to be in flight, and the calls below prove something.
  for (int i = 0; i < 500 && music.requests() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(music.requests(), 1u);
  // The registration and the info route are not kept waiting by the search in flight.
  queue_->set_nav_config({music.base_url(), kUser, kPassword});
  EXPECT_EQ(test::http_request(queue_http_->port(), "GET", "/api/info").body,
            R"({"kiosk":"Vellumox","songCount":0,"sources":["navidrome","local"]})");
  // Checked after the two calls: had either waited for the search, the future would be ready by
  // now.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the search is still waiting";
  // The music server would have sent songs after its sleep, so a list with the local song alone
  // shows the search did not wait for them.
  EXPECT_EQ(sources_of(pending.get()), std::vector<std::string>{"local"});
}

}  // namespace
}  // namespace vx
