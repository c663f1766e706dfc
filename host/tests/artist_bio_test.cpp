/*
 * Checks how an artist name becomes a biography and an image, with the outside services replaced
 * by one loopback server. A test sets the replies it needs, runs the lookup and then compares the
 * list of requests, so both the result and the path to it are pinned. Pauses and the clock go
 * through hooks, which lets retries and cache lifetimes be tested without waiting. The last test
 * goes through the HTTP route of a full server instead.
 */
#include "local_server/artist_bio.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/library_fixture.h"
#include "util/try_semaphore.h"

namespace vx {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Wikipedia, MusicBrainz and Wikidata on one loopback port: answers are set per request
// target, and every target asked for is recorded.
class FakeServices {
 public:
  FakeServices() {
    http::ServerOptions options;
    auto pool = TrySemaphore::create(8);
    options.pool_for = [pool](const http::Request&) { return pool; };
    auto bound = http::HttpServer::bind("127.0.0.1", 0, std::move(options));
    if (!bound) throw std::runtime_error(bound.error());
    server_ = std::move(*bound);
    server_->start([this](http::Exchange& ex) {
      std::lock_guard lock(mu_);
      const std::string target = ex.request().target;
      asked_.push_back(target);
      if (const auto ua = ex.request().header("user-agent")) user_agent_ = std::string(*ua);
      auto it = answers_.find(target);
      if (it == answers_.end()) return http::Response::json(404, R"({"title":"Not found."})");
      auto& queue = it->second;
      http::Response r = queue.front();
      // Dropping the front stops at one entry: for 503, 429, 200 the fourth request gets 200
      // again. The queue must not be set empty, since front() would then be undefined.
      if (queue.size() > 1) queue.erase(queue.begin());
      return r;
    });
  }
  // Stops the server before the members go: the handler uses mu_, answers_ and asked_, which are
  // declared after server_ and so are destroyed before it.
  ~FakeServices() { server_->stop(); }

  // The /mb and /wd prefixes keep the three services apart in one table of targets; Wikipedia has
  // none, so its targets begin at its own path.
  BioServices services() const {
    const std::string base = "http://127.0.0.1:" + std::to_string(server_->port());
    return {base, base + "/mb", base + "/wd"};
  }
  // Answers in turn (the last one repeats).
  void answer(const std::string& target, std::vector<http::Response> replies) {
    std::lock_guard lock(mu_);
    answers_[target] = std::move(replies);
  }
  void answer(const std::string& target, const json& doc) { answer(target, {http::Response::json(200, doc.dump())}); }
  // Hands over the list and leaves it empty, so each call reports just the requests made since the
  // one before.
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return std::exchange(asked_, {});
  }
  std::string user_agent() {
    std::lock_guard lock(mu_);
    return user_agent_;
  }

 private:
  std::unique_ptr<http::HttpServer> server_;
  std::mutex mu_;
  std::map<std::string, std::vector<http::Response>> answers_;
  std::vector<std::string> asked_;
  std::string user_agent_;
};

json summary(const std::string& type, const std::string& extract, const std::string& image = "") {
  json j{{"type", type}, {"extract", extract}};
  if (!image.empty()) j["thumbnail"] = {{"source", image}};
  return j;
}

const std::string kSummary = "/api/rest_v1/page/summary/";
// Targets are matched as raw text, so the percent-encoding and the order of the parameters are
// part of what is tested. Decoded, the query is artistname:"Genesis" AND (type:group OR
// type:person).
const std::string kSearch =
    "/mb/ws/2/artist?query=artistname%3A%22Genesis%22%20AND%20%28type%3Agroup%20OR%20type%3Aperson%29"
    "&fmt=json&limit=1&inc=url-rels";
const std::string kLookup = "/mb/ws/2/artist/mb-1?fmt=json&inc=url-rels";

class ArtistBioTest : public ::testing::Test {
 protected:
  ArtistBioTest() {
    bios_.set_sleep([this](std::chrono::milliseconds d) { waits_.push_back(d.count()); });
    bios_.set_clock([this] { return now_; });
  }

  FakeServices fake_;
  // Needs the port of fake_, so it has to be declared after it.
  ArtistBios bios_{fake_.services()};
  std::vector<long> waits_;
  ArtistBios::Clock::time_point now_{};
};

TEST(Underscored, JoinsWordsAtUnicodeWhiteSpace) {
  EXPECT_EQ(underscored("  Daft \t Punk  "), "Daft_Punk");
  EXPECT_EQ(underscored("Sigur\xE2\x80\x83R\xC3\xB3s"), "Sigur_R\xC3\xB3s");  // em space
  EXPECT_EQ(underscored(" \n "), "");
}

TEST_F(ArtistBioTest, ANameWithItsOwnPageNeedsOnlyWikipediaAndIsCachedForADay) {
  fake_.answer(kSummary + "Daft_Punk",
               json{{"extract", "  French duo. "},
                    {"originalimage", {{"source", "https://img/original.jpg"}}},
                    {"thumbnail", {{"source", "https://img/thumb.jpg"}}}});
  const ArtistBio bio = bios_.get(1, " Daft  Punk ");
  EXPECT_EQ(bio.biography, "French duo.");
  EXPECT_EQ(bio.image, "https://img/original.jpg");
  EXPECT_EQ(fake_.asked(), std::vector<std::string>{kSummary + "Daft_Punk"});
  EXPECT_EQ(fake_.user_agent(), kBioUserAgent);

  // 86399 s is one second short of a day. One more second reaches 86400 s exactly, where the entry
  // already counts as stale and is fetched again.
  now_ += 86399s;
  EXPECT_EQ(bios_.get(1, "Daft Punk").biography, "French duo.");
  EXPECT_TRUE(fake_.asked().empty()) << "fresh for 24 hours";
  now_ += 1s;
  bios_.get(1, "Daft Punk");
  EXPECT_EQ(fake_.asked().size(), 1u);
}

TEST_F(ArtistBioTest, AmbiguousNamesGoThroughMusicBrainzLinks) {
  struct Case {
    const char* what;
    json relations;
    std::vector<std::string> then_asked;  // after the two MusicBrainz requests
    std::string biography;
  };
  // In the first case the Wikipedia link wins although a Wikidata link comes before it, and its
  // closing slash is dropped. In the second the Wikidata entity supplies the page title, whose
  // space becomes an underscore and whose UTF-8 bytes are percent-encoded, so "ö" turns into
  // %C3%B6. In the last the link holds no page title, so nothing more is asked.
  const Case cases[] = {
      {"Wikipedia link, percent-encoded title fetched as the same page",
       json::array({{{"url", {{"resource", "https://example.org/a-very-long-link-about-the-band"}}}},
                    {{"url", {{"resource", "https://www.wikidata.org/wiki/Q1"}}}},
                    {{"url", {{"resource", "https://en.wikipedia.org/wiki/Genesis_%28band%29/"}}}}}),
       {kSummary + "Genesis_%28band%29"},
       "English rock band."},
      {"only a Wikidata link",
       json::array({{{"url", {{"resource", "https://www.wikidata.org/wiki/Q2"}}}}}),
       {"/wd/w/api.php?action=wbgetentities&ids=Q2&props=sitelinks&format=json", kSummary + "Bj%C3%B6rk_Gu%C3%B0mundsd%C3%B3ttir"},
       "Icelandic singer."},
      {"no usable link", json::array({{{"url", {{"resource", "https://en.wikipedia.org/"}}}}}), {}, ""},
  };
  for (const auto& c : cases) {
    // A fresh object per case, as the answer cached for id 7 would otherwise carry over to the
    // next one.
    ArtistBios bios(fake_.services());
    std::vector<long> waits;
    bios.set_sleep([&](std::chrono::milliseconds d) { waits.push_back(d.count()); });
    // The page exists and has text, so it is the type that sends the lookup on to MusicBrainz.
    fake_.answer(kSummary + "Genesis", summary("disambiguation", "Genesis may refer to:"));
    fake_.answer(kSearch, json{{"artists", json::array({{{"id", "mb-1"}}})}});
    fake_.answer(kLookup, json{{"relations", c.relations}});
    fake_.answer("/wd/w/api.php?action=wbgetentities&ids=Q2&props=sitelinks&format=json",
                 json{{"entities", {{"Q2", {{"sitelinks", {{"enwiki", {{"title", "Bj\xC3\xB6rk Gu\xC3\xB0mundsd\xC3\xB3ttir"}}}}}}}}}});
    fake_.answer(kSummary + "Genesis_%28band%29", summary("standard", "English rock band.", "https://img/g.jpg"));
    fake_.answer(kSummary + "Bj%C3%B6rk_Gu%C3%B0mundsd%C3%B3ttir", summary("standard", "Icelandic singer."));

    const ArtistBio bio = bios.get(7, "Genesis");
    EXPECT_EQ(bio.biography, c.biography) << c.what;
    std::vector<std::string> expected{kSummary + "Genesis", kSearch, kLookup};
    expected.insert(expected.end(), c.then_asked.begin(), c.then_asked.end());
    EXPECT_EQ(fake_.asked(), expected) << c.what;
    EXPECT_EQ(waits, std::vector<long>{1100}) << c.what << ": the pause between the two MusicBrainz requests";
  }
}

TEST_F(ArtistBioTest, FailuresGiveAnEmptyBiographyRememberedForAnHour) {
  // Summary 404 and a MusicBrainz answer that is not JSON.
  fake_.answer(kSummary + "Genesis", {http::Response{404, {}, "", {}, {}}});
  // Status 200 is not enough: the body fails to parse, so no id is found and the lookup by id is
  // not made, which leaves two requests in all.
  fake_.answer(kSearch, {http::Response{200, {{"Content-Type", "text/html"}}, "<html>busy</html>", {}, {}}});
  EXPECT_EQ(bios_.get(3, "Genesis").biography, "");
  EXPECT_EQ(fake_.asked().size(), 2u);
  // The failed result is cached too: at 3599 s it still answers, at 3600 s both requests are made
  // again.
  now_ += 3599s;
  bios_.get(3, "Genesis");
  EXPECT_TRUE(fake_.asked().empty());
  now_ += 1s;
  bios_.get(3, "Genesis");
  EXPECT_EQ(fake_.asked().size(), 2u) << "a miss is retried after an hour";
  EXPECT_EQ(bios_.get(4, " \t ").biography, "");
  EXPECT_TRUE(fake_.asked().empty()) << "a blank name asks nobody";
}

TEST_F(ArtistBioTest, BusyServicesAreRetriedTwiceWithGrowingWaits) {
  const http::Response busy{503, {}, "", {}, {}}, limited{429, {}, "", {}, {}};
  struct Case {
    std::vector<http::Response> replies;
    bool ok;
    std::size_t requests;
    std::vector<long> waits;
  };
  // The pause grows by 700 ms with each try, and a service that stays busy gets three requests and
  // three pauses. Status 500 is not retried. A body one byte over 10 MiB counts as a failure, and
  // one with an invalid UTF-8 byte is kept with that byte replaced by U+FFFD.
  const Case cases[] = {
      {{busy, limited, http::Response::json(200, "{}")}, true, 3, {700, 1400}},
      {{busy}, false, 3, {700, 1400, 2100}},
      {{http::Response{500, {}, "", {}, {}}}, false, 1, {}},
      {{http::Response::json(200, std::string(10 * 1024 * 1024 + 1, ' '))}, false, 1, {}},
      {{http::Response::json(200, "ok \xFF")}, true, 1, {}},
  };
  for (const auto& c : cases) {
    fake_.answer("/x", c.replies);
    waits_.clear();
    const auto body = bios_.http_get(fake_.services().wikipedia + "/x");
    EXPECT_EQ(body.has_value(), c.ok);
    EXPECT_EQ(fake_.asked().size(), c.requests);
    EXPECT_EQ(waits_, c.waits);
    if (body && body->size() < 10) {
      EXPECT_EQ(*body, c.replies.back().body == "{}" ? "{}" : "ok \xEF\xBF\xBD");
    }
  }
}

using ArtistInfoRoute = test::LibraryServer;

TEST_F(ArtistInfoRoute, AnswersTheBiographyOrAnEmptyOneAtOnce) {
  FakeServices fake;
  server_->set_bio_services(fake.services());
  Library lib;
  LocalArtist artist;
  artist.id = 0x1234;
  artist.name = "Daft Punk";
  lib.artists.push_back(artist);
  server_->install_library(std::move(lib), {}, {});
  fake.answer(kSummary + "Daft_Punk", summary("standard", "French duo.", "https://img/dp.jpg"));

  const std::string empty =
      R"({"subsonic-response":{"artistInfo2":{"artistImageUrl":null,"biography":"","largeImageUrl":null,)"
      R"("lastFmUrl":null,"mediumImageUrl":null,"musicBrainzId":null,"similarArtist":[],"smallImageUrl":null},)"
      R"("status":"ok","type":"local","version":"1.16.1"}})";
  EXPECT_EQ(get("/rest/getArtistInfo2").body, empty);
  EXPECT_EQ(get("/rest/getArtistInfo2?id=0000000000009999").body, empty);
  EXPECT_TRUE(fake.asked().empty());

  // The one picture fills artistImageUrl and largeImageUrl, while the medium and small fields stay
  // null.
  EXPECT_EQ(get("/rest/getArtistInfo2?id=0000000000001234").body,
            R"({"subsonic-response":{"artistInfo2":{"artistImageUrl":"https://img/dp.jpg","biography":"French duo.",)"
            R"("largeImageUrl":"https://img/dp.jpg","lastFmUrl":null,"mediumImageUrl":null,"musicBrainzId":null,)"
            R"("similarArtist":[],"smallImageUrl":null},"status":"ok","type":"local","version":"1.16.1"}})");
}

}  // namespace
}  // namespace vx
