/*
 * Exercises the HTTP client against a loopback server whose path selects the behaviour: plain
 * replies, bodies of known or unknown length, redirects and a delayed answer. Most tests make one
 * blocking get and examine the reply, or the error text when the transfer itself failed. The last
 * one reads through a stream with its own hooks for resolving names and connecting. Handlers run
 * in detached workers that use the fixture, so teardown first releases the delayed ones and then
 * waits until every pool slot is free again.
 */
#include "util/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"
#include "util/http_server.h"
#include "util/url.h"

namespace vx::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

Response reply(unsigned status, std::string body, Headers headers = {}) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// A loopback server answering by path; stopped when the test ends.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One pool serves all requests, so its free slots also tell teardown how many workers are
    // still busy.
    pool_ = TrySemaphore::create(16);
    ServerOptions options;
    options.pool_for = [pool = pool_](const Request&) { return pool; };
    auto bound = HttpServer::bind("127.0.0.1", 0, std::move(options));
    ASSERT_TRUE(bound.ok()) << bound.error();
    server_ = std::move(bound).value();
    server_->start([this](Exchange& ex) { return route(ex.request()); });
  }

  void TearDown() override {
    // Must come before the wait below, because a /slow handler holds its slot until it is
    // released. Stopping the server does not end it.
    release_.set_value();
    // Null when binding failed in SetUp; there is nothing to stop then.
    if (!server_) return;
    server_->stop();
    // Workers are detached; let the slow ones finish before the fixture goes.
    for (int i = 0; i < 10'000 && pool_->available() != 16; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool_->available(), 16u);
  }

  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(target);
  }

  // Called from several workers at once. It reads only the request and the shared future, so it
  // needs no lock.
  Response route(const Request& req) {
    const auto [path, query] = split_target(req.target);
    const auto q = parse_query(query, false);
    const auto param = [&](std::string_view key) {
      const auto* v = query_value(q, key);
      return v ? *v : std::string();
    };
    if (path == "/plain") return reply(200, "hello", {{"Content-Type", "text/plain; charset=utf-8"}});
    if (path == "/untyped") return reply(200, "raw");
    if (path == "/missing") return reply(404, "no such thing", {{"Content-Type", "text/html"}});
    if (path == "/broken") return reply(500, "");
    if (path == "/echo") {
      std::string seen;
      for (const auto& [k, v] : req.headers) seen += k + "=" + v + "\n";
      // Sends back the request headers as "name=value" lines, and two response headers whose names
      // differ only in case.
      return reply(200, seen, {{"X-Multi", "one"}, {"x-multi", "two"}});
    }
    if (path == "/bytes") {
      // A missing or malformed number counts as 0 and gives an empty body.
      const auto n = parse_u64(param("n")).value_or(0);
      return reply(200, std::string(n, 'b'));
    }
    if (path == "/chunked") {
      // Unknown length: the client cannot tell the size before reading.
      const auto n = parse_u64(param("n")).value_or(0);
      Response r;
      r.producer = [n](const BodySink& sink) {
        // Sends pieces of up to 7000 bytes: for n=10000, one of 7000 and one of 3000. A false from
        // the sink means that no more is wanted, which ends the loop early when the client hangs
        // up.
        for (std::uint64_t sent = 0; sent < n;) {
          const std::string piece(std::min<std::uint64_t>(n - sent, 7000), 'c');
          if (!sink(piece)) return;
          sent += piece.size();
        }
      };
      return r;
    }
    // The target arrives percent-decoded, so callers encode it once for each hop it has to pass
    // through.
    if (path == "/hop") return reply(302, "", {{"Location", param("to")}});
    if (path == "/slow") {
      // Returns as soon as teardown releases it; the 20 seconds are only an upper bound. The tests
      // using it must give up well before that.
      released_.wait_for(20s);
      return reply(200, "late");
    }
    return reply(404, "");
  }

  std::shared_ptr<TrySemaphore> pool_;
  std::unique_ptr<HttpServer> server_;
  std::promise<void> release_;
  // Initialised from release_, which therefore has to be declared first. It is a shared future
  // because more than one slow request can wait on it.
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(HttpClientTest, ReturnsStatusContentTypeHeadersAndBody) {
  struct Case {
    std::string target;
    long status;
    // Nothing means that the header was absent, which the client keeps apart from an empty value.
    std::optional<std::string> content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/plain", 200, "text/plain; charset=utf-8", "hello"},
      {"/untyped", 200, std::nullopt, "raw"},
      // Without fail_on_error_status an error answer is a reply like any other.
      {"/missing", 404, "text/html", "no such thing"},
      {"/broken", 500, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto r = get(url(c.target));
    ASSERT_TRUE(r.ok()) << c.target << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->content_type, c.content_type) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    EXPECT_FALSE(r->over_cap) << c.target;
    if (c.content_type) {
      // Header names are looked up without regard to case.
      EXPECT_EQ(r->header("content-TYPE"), *c.content_type) << c.target;
    }
  }
}

TEST_F(HttpClientTest, SendsExtraHeadersAndKeepsEveryResponseHeader) {
  GetOptions o;
  o.headers = {{"X-Token", "abc"}, {"Accept", "image/*"}};
  o.user_agent = "Probe/1";
  const auto r = get(url("/echo"), o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(r->body, HasSubstr("X-Token=abc\n"));
  EXPECT_THAT(r->body, HasSubstr("Accept=image/*\n"));
  EXPECT_THAT(r->body, HasSubstr("User-Agent=Probe/1\n"));
  // Names differing only in case stay separate entries, in the spelling received. A superset is
  // enough, as the server may add headers of its own. The lookup below returns the first match.
  EXPECT_THAT(r->headers, ::testing::IsSupersetOf({std::pair<std::string, std::string>{"X-Multi", "one"},
                                                   std::pair<std::string, std::string>{"x-multi", "two"}}));
  EXPECT_EQ(r->header("X-MULTI"), "one");
  EXPECT_FALSE(r->header("X-Absent"));
}

TEST_F(HttpClientTest, ErrorStatusFailsOnlyWhenAskedTo) {
  GetOptions strict;
  strict.fail_on_error_status = true;
  struct Case {
    std::string target;
    std::string error;  // empty: succeeds
  };
  // A 302 is not an error status, so the unfollowed redirect succeeds even in strict mode.
  for (const auto& c : {Case{"/missing", "HTTP status 404"}, Case{"/broken", "HTTP status 500"},
                        Case{"/plain", ""}, Case{"/hop?to=/plain", ""}}) {
    const auto r = get(url(c.target), strict);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.target << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.target;
      EXPECT_EQ(r.error(), c.error) << c.target;
    }
  }
  EXPECT_EQ(status_error(418), "HTTP status 418");
}

TEST_F(HttpClientTest, BodyCapReadsOneByteMoreThenStops) {
  constexpr std::size_t kCap = 10'000;
  GetOptions o;
  o.max_body = kCap;
  struct Case {
    std::size_t size;
    bool over;
  };
  // With a known length the size could be judged beforehand, without one only while reading; the
  // cap has to work the same way for both.
  for (const std::string route : {"/bytes", "/chunked"}) {
    for (const auto& c : {Case{0, false}, Case{kCap - 1, false}, Case{kCap, false}, Case{kCap + 1, true},
                          Case{3'000'000, true}}) {
      const auto r = get(url(route + "?n=" + std::to_string(c.size)), o);
      ASSERT_TRUE(r.ok()) << route << " " << c.size << ": " << r.error();
      EXPECT_EQ(r->over_cap, c.over) << route << " " << c.size;
      // The extra byte is what tells a body that is too long from one that fits exactly: 10,000
      // bytes are within the cap, while 10,001 and 3,000,000 both leave 10,001.
      EXPECT_EQ(r->body.size(), c.over ? kCap + 1 : c.size) << route << " " << c.size;
      EXPECT_EQ(r->status, 200) << route << " " << c.size;
    }
  }
}

TEST_F(HttpClientTest, RedirectsAreAnsweredUnlessFollowingIsAsked) {
  const std::string hop = "/hop?to=" + percent_encode(url("/plain"));
  // With default options the redirect itself is the reply, and its target is left to the caller.
  const auto kept = get(url(hop));
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("Location"), url("/plain"));
  EXPECT_EQ(kept->body, "");

  GetOptions follow;
  follow.max_redirects = 1;
  const auto followed = get(url(hop), follow);
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "hello");
  EXPECT_EQ(followed->content_type, "text/plain; charset=utf-8");
  EXPECT_FALSE(followed->header("Location")) << "headers are the final response's";

  // Encodes an address that already contains an encoded one. Each hop decodes one layer, so the
  // second still receives a valid target. That makes two redirects where one is allowed.
  const std::string two_hops = "/hop?to=" + percent_encode(url(hop));
  const auto too_many = get(url(two_hops), follow);
  ASSERT_FALSE(too_many.ok());
  // Leaves out the first letter so that either capitalisation of curl's message matches.
  EXPECT_THAT(too_many.error(), HasSubstr("edirect"));

  // Following never leaves http(s).
  follow.max_redirects = 5;
  const auto elsewhere = get(url("/hop?to=" + percent_encode("file:///etc/passwd")), follow);
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_THAT(elsewhere.error(), HasSubstr("file"));
}

TEST_F(HttpClientTest, SlowAnswerTimesOut) {
  GetOptions o;
  o.timeout = 300ms;
  const auto r = get(url("/slow"), o);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("timed out"));
}

TEST_F(HttpClientTest, TransportFailuresCarryCurlsDescription) {
  // A port that was just free: bind, note, close.
  std::uint16_t closed_port = 0;
  {
    // The kernel picks the port. The socket never listens, and once it is closed a connection
    // there is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    closed_port = ntohs(addr.sin_port);
    ::close(fd);
  }
  struct Case {
    std::string url;
    std::string fragment;
  };
  // Only a word of each message is compared, since the full text belongs to curl. The last address
  // lacks its closing bracket and fails as a malformed URL.
  for (const auto& c : {Case{"http://127.0.0.1:" + std::to_string(closed_port) + "/", "connect"},
                        Case{"ftp://127.0.0.1/x", "ftp"}, Case{"file:///etc/passwd", "file"},
                        Case{"http://[::1/", "URL"}}) {
    const auto r = get(c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_THAT(r.error(), HasSubstr(c.fragment)) << c.url;
  }
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentIsIgnored) {
  // Nothing is expected to answer on that port, so a client that obeyed these variables would
  // fail. The first name is lowercase because curl ignores the uppercase form for plain HTTP.
  test::ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:9");
  test::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  const auto r = get(url("/plain"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "hello");
}

TEST_F(HttpClientTest, ChunkHandlerReceivesTheBodyAndCanStopIt) {
  std::string streamed;
  GetOptions o;
  o.on_chunk = [&](std::string_view piece) {
    streamed.append(piece);
    return true;
  };
  const auto all = get(url("/chunked?n=50000"), o);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(streamed, std::string(50'000, 'c'));
  // With a handler set the body goes there alone and is not collected in the reply as well.
  EXPECT_EQ(all->body, "");
  EXPECT_FALSE(all->stopped);

  int calls = 0;
  // Accepts the first piece and declines the second. Stopping this way is still a success, marked
  // by the flag, and the handler is not called again.
  o.on_chunk = [&](std::string_view) { return ++calls < 2; };
  const auto stopped = get(url("/chunked?n=3000000"), o);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(calls, 2);

  // An exception must not pass through curl's C code, so it has to come back as an ordinary error.
  // The return type is spelled out because a lambda that only throws would be deduced as void.
  o.on_chunk = [](std::string_view) -> bool { throw std::runtime_error("disk full"); };
  const auto thrown = get(url("/chunked?n=10"), o);
  ASSERT_FALSE(thrown.ok());
  EXPECT_THAT(thrown.error(), HasSubstr("disk full"));
}

TEST_F(HttpClientTest, ManyThreadsAtOnce) {
  std::vector<std::future<Result<GetReply>>> replies;
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop changes it while the threads are starting.
    replies.push_back(std::async(std::launch::async, [&, i] {
      return get(url("/bytes?n=" + std::to_string(1000 * (i + 1))));
    }));
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto r = replies[i].get();
    ASSERT_TRUE(r.ok()) << r.error();
    // Every request asks for a different size, from 1000 to 8000 bytes, so replies mixed up
    // between threads would be noticed.
    EXPECT_EQ(r->body.size(), 1000 * (i + 1));
  }
}


TEST_F(HttpClientTest, StreamReadsTheBodyPieceByPieceThroughItsHooks) {
  std::vector<std::string> asked;
  StreamOptions o;
  o.max_redirects = 2;
  // Names resolve only through the hook, and every socket goes through the connect hook.
  o.resolve = [&](const std::string& host, std::uint16_t port) -> Result<std::vector<std::string>> {
    asked.push_back(host + ":" + std::to_string(port));
    // The test names do not exist in DNS, so the addresses can only come from this hook.
    if (host == "blocked.test") return make_error("refused by resolve");
    return std::vector<std::string>{"127.0.0.1"};
  };
  int sockets = 0;
  // Gets the endpoint about to be used and may refuse it or hand one back; here it also counts the
  // connections.
  o.connect = [&](const Endpoint& to) -> Result<Endpoint> {
    ++sockets;
    if (to.port == 9) return make_error("refused by connect");
    return to;
  };
  const std::string port = std::to_string(server_->port());
  const std::string big = "http://pinned.test:" + port + "/chunked?n=1000000";
  auto s = Stream::open("http://pinned.test:" + port + "/hop?to=" + percent_encode(big), o);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ((*s)->status(), 200);
  // The redirect leads to the same host and port, yet both hooks run again for it. A check made in
  // them therefore covers every hop and not just the first address.
  EXPECT_EQ(asked, (std::vector<std::string>{"pinned.test:" + port, "pinned.test:" + port}));
  EXPECT_EQ(sockets, 2);
  std::string body;
  char buf[1000];
  for (;;) {
    const auto n = (*s)->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error();
    // Zero bytes mean the end of the body; failures arrive as errors, so the two cannot be
    // confused.
    if (*n == 0) break;
    body.append(buf, *n);
  }
  EXPECT_EQ(body, std::string(1'000'000, 'c'));

  const auto refused_name = Stream::open("http://blocked.test:" + port + "/plain", o);
  ASSERT_FALSE(refused_name.ok());
  // The hook's own text comes back unchanged, unlike the curl messages above.
  EXPECT_EQ(refused_name.error(), "refused by resolve");
  // The name resolves this time, so the refusal comes from the connect hook.
  const auto refused_socket = Stream::open("http://pinned.test:9/plain", o);
  ASSERT_FALSE(refused_socket.ok());
  EXPECT_EQ(refused_socket.error(), "refused by connect");

  o.stall_timeout = 300ms;
  // Opening waits for the response to begin, so the stall is reported here and not at the first
  // read.
  const auto stalled = Stream::open(url("/slow"), o);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), "read timed out");
  // Longer than the route's own 20 seconds, which leaves keep_going as the only thing that can end
  // this attempt.
  o.stall_timeout = 30s;
  o.keep_going = [] { return false; };
  const auto abandoned = Stream::open(url("/slow"), o);
  ASSERT_FALSE(abandoned.ok());
  EXPECT_EQ(abandoned.error(), "cancelled");
}

}  // namespace
}  // namespace vx::http
