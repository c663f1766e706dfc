/*
 * Tests an HTTP server through real loopback sockets, judging it by the bytes it sends and by how
 * it ends connections. The fixture's start() binds a port the kernel picks and hands the server a
 * handler and a pool of permits; Client then sends hand-written request bytes. Replies come back
 * in two ways: parse() splits up everything read until the server closed, while
 * Client::read_response() takes one response at a time off a connection that may stay open.
 * Handlers run on other threads, so tests use latches to fix the order of events and eventually()
 * to wait for permits, which return slightly after the client has its answer. At the end of a test
 * the fixture waits until its pool is full again before it drops the server.
 */
#include "util/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/resource.h>

// g++ 12 misreads the boost::optional inside Beast's parser as maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/test_support.h"
#include "util/files.h"
#include "util/origins.h"
#include "util/stall_watch.h"

namespace vx::http {
namespace {

using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;

// Handlers return this directly; framing headers such as Content-Length are left out, since the
// server is expected to add them.
Response text(unsigned status, std::string body, Headers headers = {}) {
  Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// The size check comes first because this form of std::equal reads as many characters from b as a
// has. The casts matter too: std::tolower is undefined for negative char values.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// What a client made of one response. Both parse() and Client::read_response() fill it, but
// parse() leaves complete false, so that flag means something only for read_response().
struct Reply {
  int status = 0;  // 0: no response
  Headers headers;
  std::string body;
  bool complete = false;  // the whole body arrived (set by Client::read_response)

  // Returns the first match, ignoring case. A missing header and an empty one both give "", so
  // tests that care about the difference use count().
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (same_text(k, name)) return v;
    }
    return {};
  }
  // Shows duplicates, which header() would hide by stopping at the first match.
  int count(std::string_view name) const {
    return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                          [&](const auto& h) { return same_text(h.first, name); }));
  }
};

// A blocking client on raw sockets, so the tests see exactly the bytes the server sends.
// Reads give up after a while: a broken server then fails a test instead of hanging it.
class Client {
 public:
  // Why the last read stopped. kEof is an orderly close by the server, kGaveUp is the receive
  // timeout, and kReset stands for whatever other error recv() reported. It stays kOpen while
  // reads end because they found what they wanted.
  enum class End { kOpen, kEof, kReset, kGaveUp };

  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // 20 seconds and 0 microseconds. When it runs out, recv() fails with EAGAIN or EWOULDBLOCK,
    // which the read methods turn into kGaveUp.
    timeval guard{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Loops because the kernel may take part of the bytes at a time. True means the kernel accepted
  // them all, not that the server has read them.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL makes writing to a closed connection an ordinary error; without it, SIGPIPE
      // would end the whole test program.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Closes the sending half alone: the server sees the end of the input, while its answer can
  // still be read.
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // Keeps most of a large upload out of kernel buffers, so that sending it completes only
  // if the server reads it.
  void limit_send_buffer() {
    // Tiny beside the 200 KiB uploads that use it, even though Linux doubles the value it is
    // given.
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }

  // Reads until the bytes contain marker, or (empty marker) until the stream ends.
  std::string read_until(std::string_view marker) {
    // Starts with what an earlier read_response() left over, so bytes already received are neither
    // lost nor reordered.
    std::string out = std::move(pending_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    pending_.clear();
    char chunk[4096];
    // The search runs before the first recv(), so a marker that is already there is found without
    // blocking. Whatever arrived behind the marker is returned as well and is not put back into
    // pending_.
    while (marker.empty() || out.find(marker) == std::string::npos) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        out.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // errno means something only when recv() returned a negative value, so zero, the orderly
      // close, has to be tested first.
      end_ = n == 0                                       ? End::kEof
             : (errno == EAGAIN || errno == EWOULDBLOCK) ? End::kGaveUp
                                                         : End::kReset;
      break;
    }
    return out;
  }
  std::string read_to_end() { return read_until({}); }

  // Reads one response with Beast's parser (so chunks are joined), keeping what follows
  // for the next read. A response to HEAD has no body whatever its head says.
  Reply read_response(bool to_head = false) {
    // A parser handles a single message, so each call makes a new one; what connects one call with
    // the next is pending_.
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast limits body sizes by default. The limit is lifted so that the size of a test's file or
    // stream cannot make the client fail.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // The answer to a HEAD request may announce a length that no body follows. Without the skip,
    // the parser would wait for those bytes until the timeout.
    parser.skip(to_head);
    Reply r;
    char chunk[4096];
    while (!parser.is_done()) {
      boost::system::error_code ec;
      // put() reports how many bytes it used. Those alone are erased, so the start of a following
      // response stays in pending_ for the next call.
      const auto used = parser.put(boost::asio::buffer(pending_), ec);
      pending_.erase(0, used);
      // need_more just says that the bytes so far end in the middle of something; the loop then
      // goes on to receive more.
      if (ec && ec != bhttp::error::need_more) {
        ADD_FAILURE() << "bad response: " << ec.message();
        return r;
      }
      // put() may stop after the head although the body is already in pending_. As long as it
      // makes progress it is called again before recv(), which would otherwise wait for bytes that
      // have already come.
      if (used > 0 || parser.is_done()) continue;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        pending_.append(chunk, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        end_ = n == 0                                       ? End::kEof
               : (errno == EAGAIN || errno == EWOULDBLOCK) ? End::kGaveUp
                                                           : End::kReset;
        // Tells the parser that nothing more follows. A body without a length or chunks, as in an
        // HTTP/1.0 answer, is complete at this point; one that falls short of its announced length
        // or lacks its last chunk stays unfinished, and complete reports that.
        parser.put_eof(ec);
        break;
      }
    }
    // Without a whole head there is nothing to report, and status stays 0.
    if (!parser.is_header_done()) return r;
    const auto& message = parser.get();
    r.status = static_cast<int>(message.result_int());
    for (const auto& field : message) {
      r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = message.body();
    r.complete = parser.is_done();
    return r;
  }

  End end() const { return end_; }

 private:
  // Owned by this object and closed in the destructor, which is why copying is deleted: two copies
  // would close the same descriptor.
  int fd_;
  End end_ = End::kOpen;
  std::string pending_;  // received but not yet returned
};

// Splits the raw bytes of a connection that has ended. The body is whatever follows the blank
// line, with chunks not joined and Content-Length not applied, so surplus bytes show up in
// comparisons. Input without a full HTTP/1.1 head gives status 0.
Reply parse(const std::string& raw) {
  Reply r;
  const auto head_end = raw.find("\r\n\r\n");
  // rfind() with position 0 can match at the very start only, which makes it a prefix test.
  if (head_end == std::string::npos || raw.rfind("HTTP/1.1 ", 0) != 0) return r;
  // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 201 Created" the three characters from
  // index 9 are "201".
  r.status = std::stoi(raw.substr(9, 3));
  const std::string_view head(raw.data(), head_end);
  // The first line break ends the status line, so headers start behind it. The head was cut before
  // its final break, so the last header finds no further one; next is then npos, which takes the
  // rest of the text and ends the loop.
  for (auto pos = head.find("\r\n"); pos != std::string_view::npos;) {
    pos += 2;
    const auto next = head.find("\r\n", pos);
    const auto line = head.substr(pos, next == std::string_view::npos ? next : next - pos);
    const auto colon = line.find(':');
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    pos = next;
  }
  r.body = raw.substr(head_end + 4);
  return r;
}

// Suits requests after which the server closes. On a connection that is kept open, read_to_end()
// would wait for the receive timeout and the kEof check would fail.
Reply fetch(std::uint16_t port, std::string_view request) {
  Client c(port);
  c.send(request);
  const std::string raw = c.read_to_end();
  EXPECT_EQ(c.end(), Client::End::kEof) << "request: " << request;
  return parse(raw);
}

// The body really is sent along with the head, whether or not the server wants it. Together with
// limit_send_buffer() this shows if the server drains an upload it refuses.
std::string upload_request(std::size_t size) {
  return "POST /up HTTP/1.1\r\nHost: vx\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
         std::string(size, 'u');
}

// A complete request that ends in its blank line, so tests can also append it to another one to
// send two in a single write.
std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: vx\r\n\r\n";
}

using test::eventually;

// The idle time defaults to 10 seconds, long enough that connections in the other tests do not
// expire while in use.
ServerOptions keep_alive(std::chrono::milliseconds idle = 10s) {
  ServerOptions options;
  options.keep_alive_idle = idle;
  return options;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Binds and starts a server for the test. A pool_for set by the test is left alone; otherwise
  // requests draw on a pool of the given size, so permits decides how many can be handled at once.
  void start(Handler handler, ServerOptions options = {}, std::size_t permits = 4) {
    permits_ = permits;
    pool_ = TrySemaphore::create(permits);
    // The lambda holds its own reference to the pool, so this server keeps using it even if a
    // later start() puts a new one into pool_.
    if (!options.pool_for) options.pool_for = [pool = pool_](const Request&) { return pool; };
    // Port 0 lets the kernel choose a free port, so tests running side by side do not collide;
    // port() tells the clients which one it was.
    auto bound = HttpServer::bind("127.0.0.1", 0, std::move(options));
    ASSERT_TRUE(bound.ok()) << bound.error();
    server_ = std::move(bound).value();
    ASSERT_NE(server_->port(), 0);
    server_->start(std::move(handler));
  }

  std::uint16_t port() const { return server_->port(); }

  // pool_ is null in a test that never called start(), and then there is nothing to wait for.
  void TearDown() override {
    // Workers are detached; wait for their permits so none outlives the test's state.
    if (pool_) {
      EXPECT_TRUE(eventually([&] { return pool_->available() == permits_; }));
    }
    server_.reset();
  }

  std::shared_ptr<TrySemaphore> pool_;
  // The size of the full pool. available() gets back to this number once no worker holds a permit.
  std::size_t permits_ = 0;
  std::unique_ptr<HttpServer> server_;
};

// Checks that the handler sees method, target and headers just as they were sent: the escape in
// /a%20b stays undecoded and the header names keep their order and case.
TEST_F(HttpServerTest, RoundTripDeliversRequestAsSentAndClosesAfterResponse) {
  std::mutex mu;
  Request seen;
  start([&](Exchange& ex) {
    // The handler runs on a server thread while the test reads seen on its own, so both sides take
    // the lock.
    std::lock_guard lock(mu);
    seen = ex.request();
    return text(201, seen.method + " " + seen.target, {{"X-Reply", "yes"}});
  });

  Client c(port());
  c.send("GET /a%20b?x=1 HTTP/1.1\r\nHost: vx\r\nX-B: 2\r\nx-a: 1\r\n\r\n");
  const Reply r = parse(c.read_to_end());
  EXPECT_EQ(c.end(), Client::End::kEof);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "GET /a%20b?x=1");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.header("X-Reply"), "yes");

  {
    std::lock_guard lock(mu);
    // The stored names keep the sender's spelling, while the lookups below ignore case: "X-A"
    // finds "x-a".
    EXPECT_EQ(seen.headers, (Headers{{"Host", "vx"}, {"X-B", "2"}, {"x-a", "1"}}));
    EXPECT_EQ(seen.header("X-A"), "1");
    EXPECT_EQ(seen.header("HOST"), "vx");
    EXPECT_FALSE(seen.header("X-C"));
    EXPECT_EQ(seen.remote_ip, "127.0.0.1");
    EXPECT_TRUE(seen.remote_is_loopback);
  }

  // Methods Beast has no name for, and odd targets, still arrive as sent.
  for (const std::string line : {"BREW /pot HTTP/1.1", "OPTIONS * HTTP/1.1", "GET /%2F%zz HTTP/1.0"}) {
    const Reply other = fetch(port(), line + "\r\nHost: vx\r\n\r\n");
    // The handler answers with method and target, so the expected text is the line up to its last
    // space: "BREW /pot HTTP/1.1" gives "BREW /pot". Since parse() accepts just HTTP/1.1 status
    // lines, the HTTP/1.0 request must get one too.
    EXPECT_EQ(other.body, line.substr(0, line.rfind(' '))) << line;
  }
}

TEST_F(HttpServerTest, HandlerHeadersAreKeptWithoutDuplicatingFraming) {
  start([](Exchange&) {
    // The body is 7 bytes long, so the handler's own length is correct and the question is whether
    // it is sent twice. The other two headers contradict what the server does with the connection
    // and must give way.
    return Response::json(200, R"({"a":1})")
        .with_header("content-length", "7")
        .with_header("Connection", "keep-alive")
        .with_header("Transfer-Encoding", "chunked")
        .with_header("X-Extra", "1");
  });
  struct Case {
    std::string method;
    std::string body;
  };
  // HEAD must give the same headers as GET, including the length of the body that is left out.
  for (const auto& [method, body] : {Case{"GET", R"({"a":1})"}, Case{"HEAD", ""}}) {
    // Keep-alive is off by default, whatever the client asks for.
    const Reply r = fetch(port(), method + " / HTTP/1.1\r\nHost: vx\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, body) << method;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << method;
    EXPECT_EQ(r.count("Content-Length"), 1) << method;
    EXPECT_EQ(r.header("Content-Length"), "7") << method;
    EXPECT_EQ(r.count("Connection"), 1) << method;
    EXPECT_EQ(r.header("Connection"), "close") << method;
    EXPECT_EQ(r.count("Transfer-Encoding"), 0) << method;
    EXPECT_EQ(r.header("X-Extra"), "1") << method;
  }
}

// Echoes the body read with a 16-byte limit; a failed read becomes 413 or 400 with the
// error text.
Response echo_body(Exchange& ex) {
  auto body = ex.read_body(16);
  if (!body) return text(body.error() == "request body too large" ? 413 : 400, body.error());
  // A body can be read once. The second attempt puts its error into X-Again, where the test can
  // check it.
  auto again = ex.read_body(16);
  return text(200, *body, {{"X-Again", again.ok() ? "read twice" : again.error()}});
}

// Runs the 16-byte limit of echo_body() against bodies framed by length and by chunks.
TEST_F(HttpServerTest, ReadBodyEnforcesLimitAndReportsBadBodies) {
  start(echo_body);
  struct Case {
    const char* name;
    std::string request;
    // Ends the client's sending side after the request, so the server meets the end of the input
    // after 3 of the 10 announced bytes instead of waiting for the rest.
    bool then_close;
    int status;
    std::string body;  // empty for errors whose text is Beast's
  };
  const std::string post = "POST /up HTTP/1.1\r\nHost: vx\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // The limit is inclusive: 16 bytes pass and 17 do not. Chunk sizes are hexadecimal, so "a" is 10
  // bytes; two such chunks make 20, which is too much although each one would fit.
  const Case cases[] = {
      {"no body", get("/"), false, 200, ""},
      {"length", post + "Content-Length: 5\r\n\r\nhello", false, 200, "hello"},
      {"length at limit", post + "Content-Length: 16\r\n\r\n0123456789abcdef", false, 200,
       "0123456789abcdef"},
      {"chunked", chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false, 200, "hello world"},
      {"length over limit", post + "Content-Length: 17\r\n\r\n0123456789abcdefg", false, 413,
       "request body too large"},
      {"chunks over limit", chunked + "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", false,
       413, "request body too large"},
      {"bad chunk size", chunked + "zz\r\nhello\r\n0\r\n\r\n", false, 400, ""},
      {"cut short", post + "Content-Length: 10\r\n\r\nabc", true, 400, ""},
  };
  for (const auto& c : cases) {
    Client client(port());
    client.send(c.request);
    if (c.then_close) client.shutdown_send();
    const Reply r = parse(client.read_to_end());
    EXPECT_EQ(client.end(), Client::End::kEof) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.header("X-Again"), "request body already read") << c.name;
    }
    // An empty expected body is compared literally in the 200 cases. In the error cases it means
    // the wording comes from Beast, so the test asks only that there is some text and that it is
    // not the size error.
    if (!c.body.empty() || c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.name;
    } else {
      EXPECT_FALSE(r.body.empty()) << c.name;
      EXPECT_NE(r.body, "request body too large") << c.name;
    }
  }
}

// Three clients against the 16-byte limit of echo_body(): one that waits for permission and is
// refused, one that waits and is invited, and one that sends too much without asking.
TEST_F(HttpServerTest, DeclaredLengthIsCheckedBeforeTheBodyIsSent) {
  start(echo_body);
  const std::string head = "POST /up HTTP/1.1\r\nHost: vx\r\nExpect: 100-continue\r\n";

  // Too large: refused on the head alone, without inviting the body.
  Client big(port());
  big.send(head + "Content-Length: 1000000\r\n\r\n");
  // This client sends no body at all, so getting an answer here shows that the server judged the
  // announced length without waiting for the bytes.
  const std::string raw = big.read_to_end();
  EXPECT_EQ(raw.find("100 Continue"), std::string::npos);
  const Reply refused = parse(raw);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "request body too large");

  // Within the limit: the client is invited to send, then the body is read.
  Client small(port());
  small.send(head + "Content-Length: 5\r\n\r\n");
  // An exact match: at this point nothing but the interim response may have been sent, as the body
  // is still missing.
  EXPECT_EQ(small.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  small.send("hello");
  const Reply accepted = parse(small.read_to_end());
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, "hello");

  // Too large and sent regardless: dropped, so the client can finish sending and read.
  Client eager(port());
  eager.limit_send_buffer();
  EXPECT_TRUE(eager.send(upload_request(200 * 1024)));
  const Reply dropped = parse(eager.read_to_end());
  // Closing a socket that still has unread input makes the kernel send a reset, which can destroy
  // an answer on its way. An orderly end therefore shows that the upload was drained first.
  EXPECT_EQ(eager.end(), Client::End::kEof);
  EXPECT_EQ(dropped.status, 413);
}

// With a single permit, one held request fills the pool, and whatever comes next has to be
// answered without reaching the handler.
TEST_F(HttpServerTest, FullPoolAnswersBusyAndPermitComesBack) {
  std::latch entered(1);
  std::latch release(1);
  std::atomic<int> calls{0};
  start(
      [&](Exchange& ex) {
        ++calls;
        if (ex.request().target == "/hold") {
          entered.count_down();
          release.wait();
        }
        return text(200, ex.request().target);
      },
      {}, 1);

  Client holder(port());
  holder.send(get("/hold"));
  // Waits until the handler is running and so holds the permit; otherwise the upload might get it
  // first.
  entered.wait();

  // An upload meeting a full pool is read and dropped rather than reset mid-send.
  Client uploader(port());
  uploader.limit_send_buffer();
  EXPECT_TRUE(uploader.send(upload_request(200 * 1024)));
  const Reply busy = parse(uploader.read_to_end());
  const Reply busy_get = fetch(port(), get("/free"));
  // Both refusals are in hand by now, so the held request may finish. Until then the pool had to
  // stay full.
  release.count_down();

  for (const Reply& r : {busy, busy_get}) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"busy"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("Connection"), "close");
  }
  // Only /hold was counted, so neither refused request got as far as the handler.
  EXPECT_EQ(calls.load(), 1);

  const Reply held = parse(holder.read_to_end());
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, "/hold");

  // The worker returns its permit a little after the client has its answer, so asking for /free
  // straight away could still meet a full pool.
  ASSERT_TRUE(eventually([&] { return pool_->available() == 1; }));
  const Reply after = fetch(port(), get("/free"));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "/free");
}

// A request for a foreign host is refused before it costs anything: the handler is not called and
// no permit stays taken.
TEST_F(HttpServerTest, HostsTheServerDoesNotAnswerGet421BeforeAPermit) {
  std::atomic<int> calls{0};
  ServerOptions options;
  options.host_allowed = is_loopback_host;
  start([&](Exchange&) { ++calls; return text(200, "ok"); }, std::move(options));
  auto with_host = [&](std::string_view host) {
    // An empty host stands for a request with no Host line at all, which has to be refused as
    // well.
    return fetch(port(), "GET / HTTP/1.1\r\n" + (host.empty() ? std::string() : "Host: " + std::string(host) + "\r\n") + "\r\n");
  };
  EXPECT_EQ(with_host("127.0.0.1:8080").status, 200);
  // The last name merely starts with the loopback address, so a check by prefix would wrongly let
  // it in.
  for (std::string_view refused : {"rebind.example.com", "", "127.0.0.1.example:80"}) {
    const Reply r = with_host(refused);
    EXPECT_EQ(r.status, 421) << refused;
    EXPECT_EQ(r.body, R"({"error":"misdirected request"})") << refused;
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(pool_->available(), permits_);
}

TEST(HostNames, LoopbackAndGuestServersAnswerTheirOwnNames) {
  struct Case {
    std::string_view host;
    bool loopback, guest;
  };
  // In this table whatever counts as loopback counts as a guest host too, but not the other way
  // round. Ports, a trailing dot and letter case are tolerated; a port that is not a number, an
  // unclosed bracket or an empty name before ".local" is not.
  const Case cases[] = {
      {"127.0.0.1", true, true},        {"127.0.0.1:5173", true, true},   {"localhost:80", true, true},
      {"LocalHost.", true, true},       {"[::1]:9", true, true},          {"192.168.1.20:8080", false, true},
      {"[fe80::1]:8080", false, true},  {"jukebox.local", false, true},   {"JUKEBOX.LOCAL.:80", false, true},
      {"bar.example", false, true},     // listed below
      {"rebind.example", false, false}, {".local", false, false},         {"127.0.0.1.nip.io", false, false},
      {"", false, false},               {"[::1", false, false},           {"localhost:80x", false, false},
      {"::1", false, false},            // an IPv6 literal needs brackets in a Host header
  };
  // Has to be set before guest_hosts_from_env() reads it. The spaces and the trailing dot are
  // there to be trimmed, while the capitals stay in the list; that "bar.example" still matches
  // shows that the comparison ignores case.
  test::ScopedEnv env("VELLUMOX_GUEST_HOSTS", " Bar.Example. , other.example ");
  const auto listed = guest_hosts_from_env();
  EXPECT_EQ(listed, (std::vector<std::string>{"Bar.Example", "other.example"}));
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
    EXPECT_EQ(is_guest_host(c.host, listed), c.guest) << c.host;
  }
}

// Linux lists one directory per thread of the process here. The number is a snapshot, since
// threads may come and go meanwhile.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Caps per client (here on loopback, which the kiosk's servers leave uncapped): past
// one, a new connection or request is answered "busy" at once, and the place comes back
// when the holder is done.
TEST_F(HttpServerTest, ClientCapsAnswerBusyAtOnceAndFreeUp) {
  struct Case {
    const char* what;
    // Each case sets one cap and leaves the other at 0. Requests are still served then, so 0 has
    // to mean no cap rather than room for none.
    std::size_t per_client, total;
  };
  for (const Case& c : {Case{"per client", 2, 0}, Case{"all clients", 0, 2}}) {
    SCOPED_TRACE(c.what);
    ServerOptions options;
    // The test's clients connect over loopback, so without this the caps would not apply to them.
    options.cap_loopback = true;
    options.max_connections_per_client = c.per_client;
    options.max_connections = c.total;
    start([](Exchange& ex) { return text(200, ex.request().target); }, std::move(options));
    // Held by pointer so that the test can close this connection in the middle of the function.
    auto first = std::make_unique<Client>(port());  // two silent connections, half a head each
    Client second(port());
    first->send("GET /a HTTP/1.1\r\nHo");
    second.send("GET /b HTTP/1.1\r\nHo");
    // The two open connections have not sent a whole head yet, and still they use up the cap of 2.
    const Reply refused = fetch(port(), get("/c"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, R"({"error":"busy"})");
    first.reset();  // one leaves: its place comes back
    // The server notices the closed connection a little later, so the request is repeated until it
    // gets in.
    EXPECT_TRUE(eventually([&] { return fetch(port(), get("/d")).status == 200; }));
    // Completes the "Ho" sent earlier to "Host: vx". The waiting connection must have survived the
    // refusals around it.
    second.send("st: vx\r\n\r\n");
    EXPECT_EQ(parse(second.read_to_end()).body, "/b");
    // The loop starts another server for the next case, so this one is taken down first.
    server_.reset();
  }
}

// Separates a client's share from the size of the pool: with 4 permits and a share of 2, the third
// request fails although permits are free.
TEST_F(HttpServerTest, OneClientHoldsAtMostItsShareOfPermits) {
  std::latch entered(2);
  std::latch release(1);
  ServerOptions options;
  options.cap_loopback = true;
  options.max_permits_per_client = 2;
  start(
      [&](Exchange& ex) {
        if (ex.request().target == "/hold") {
          entered.count_down();
          release.wait();
        }
        return text(200, ex.request().target);
      },
      std::move(options), 4);
  Client a(port()), b(port());
  a.send(get("/hold"));
  b.send(get("/hold"));
  // The latch counts both held requests, so the client's share is certainly used up when the third
  // one is sent.
  entered.wait();
  const Reply third = fetch(port(), get("/third"));  // the pool has two permits left
  EXPECT_EQ(third.status, 503);
  // The two held requests account for the missing permits; the refused one must not have taken
  // another.
  EXPECT_EQ(pool_->available(), 2u);
  release.count_down();
  EXPECT_EQ(parse(a.read_to_end()).status, 200);
  EXPECT_EQ(parse(b.read_to_end()).status, 200);
  // The share is given back just after the answers are sent, so the request is repeated until it
  // passes.
  EXPECT_TRUE(eventually([&] { return fetch(port(), get("/after")).status == 200; }));
}

// A kept connection that has sent only part of its next request goes back to the
// listener; it does not keep a worker thread waiting for the rest.
TEST_F(HttpServerTest, PartialNextRequestsDoNotHoldThreads) {
  ServerOptions options = keep_alive(60s);
  options.header_timeout = 60s;  // a thread left waiting on a head would stay the whole test
  start([](Exchange& ex) { return text(200, ex.request().target); }, std::move(options), 4);
  constexpr int kConnections = 40;
  std::vector<std::unique_ptr<Client>> clients;
  // Taken once the server is running, so that its own threads are part of the baseline.
  const std::size_t before = thread_count();
  for (int i = 0; i < kConnections; ++i) {
    auto c = std::make_unique<Client>(port());
    c->send(get("/first"));
    // The first request must be answered in full before the partial one is sent, as the test is
    // about a connection that has already been kept.
    EXPECT_EQ(c->read_response().body, "/first");
    c->send("GET /next HTTP/1.1\r\nHo");
    clients.push_back(std::move(c));
  }
  // Threads that served the first requests idle for 10 s, then end; any still waiting on
  // a head would not.
  std::this_thread::sleep_for(11s);
  // If the 40 connections each held a thread, the count would be near before + 40. The margin of
  // 10 leaves room for a few unrelated threads without hiding that.
  EXPECT_LT(thread_count(), before + 10);
  // Each finished in turn: the listener had kept what each had sent. A worker gives its
  // permit back just after its answer, which a loaded machine may delay past the client's
  // next request, so each waits for the whole pool.
  for (auto& c : clients) {
    ASSERT_TRUE(eventually([&] { return pool_->available() == 4; }));
    // Joins up with the "Ho" sent earlier, so /next is answered only if the server kept those
    // first bytes.
    c->send("st: vx\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c->read_response().body, "/next");
  }
}

// Covers failures inside the handler as well as responses that cannot be sent; the client sees the
// same 500 for each.
TEST_F(HttpServerTest, HandlerFailuresAnswer500AndServingContinues) {
  start([](Exchange& ex) -> Response {
    const auto& target = ex.request().target;
    if (target == "/throw") throw std::runtime_error("boom");
    // An int is not a std::exception, so a server that catches just that type would let this one
    // escape its thread.
    if (target == "/throw-int") throw 42;
    if (target == "/bad-status") return text(1000, "");
    // Sent as it is, the line break in the value would start a second header. The whole response
    // has to be replaced, which the X-Injected count confirms.
    if (target == "/bad-header") return text(200, "", {{"X-Split", "a\r\nX-Injected: 1"}});
    return text(200, "fine");
  });
  for (const char* target : {"/throw", "/throw-int", "/bad-status", "/bad-header"}) {
    const Reply r = fetch(port(), get(target));
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.body, R"({"error":"internal error"})") << target;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << target;
    EXPECT_EQ(r.count("X-Injected"), 0) << target;
  }
  // Shows that the four failures did not take the server down.
  EXPECT_EQ(fetch(port(), get("/ok")).body, "fine");
}

TEST_F(HttpServerTest, BadOrAbandonedHeadsCloseTheConnection) {
  std::atomic<int> calls{0};
  ServerOptions options;
  // Small enough that the 4096-byte header in the second case is well over it.
  options.header_limit = 1024;
  // Short because the silent client sits through it, yet far below the client's 20 seconds, so a
  // missing timeout shows as kGaveUp.
  options.header_timeout = 300ms;
  start(
      [&](Exchange&) {
        ++calls;
        return text(200, "fine");
      },
      std::move(options));

  struct Case {
    const char* name;
    std::string bytes;
    bool then_close;
    int status;  // 0: closed without an answer
  };
  const Case cases[] = {
      {"garbage", std::string("\x01\x02\xff nonsense\r\n\r\n"), false, 400},
      {"oversized header", "GET / HTTP/1.1\r\nX-Big: " + std::string(4096, 'b') + "\r\n\r\n", false,
       431},
      {"cut off", "GET / HT", true, 0},
      {"silent past the timeout", "", false, 0},
  };
  for (const auto& c : cases) {
    Client client(port());
    client.send(c.bytes);
    if (c.then_close) client.shutdown_send();
    const Reply r = parse(client.read_to_end());
    // Either an orderly close or a reset will do, since the server may close with bytes unread.
    // Just a connection left hanging is a failure.
    EXPECT_NE(client.end(), Client::End::kGaveUp) << c.name;
    // When nothing was received, parse() returns status 0, which is what the table expects for a
    // close without an answer.
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(fetch(port(), get("/")).body, "fine");
}

// One client stops halfway through its head, another is served completely in between, and then the
// first finishes and gets its own answer.
TEST_F(HttpServerTest, SlowHeadDoesNotHoldUpOtherClients) {
  start([](Exchange& ex) { return text(200, ex.request().target); });
  Client slow(port());
  slow.send("GET /slow HTTP/1.1\r\n");
  EXPECT_EQ(fetch(port(), get("/quick")).body, "/quick");
  slow.send("Host: vx\r\n\r\n");
  EXPECT_EQ(parse(slow.read_to_end()).body, "/slow");
}

// Calls bind() directly rather than start(), so it has to supply a pool itself and leaves the
// fixture's server and pool unset.
TEST_F(HttpServerTest, BindFailuresAreErrors) {
  auto pool = TrySemaphore::create(1);
  ServerOptions options;
  options.pool_for = [pool](const Request&) { return pool; };

  // Stays alive through the test so that its port remains occupied for the second case.
  auto taken = HttpServer::bind("127.0.0.1", 0, options);
  ASSERT_TRUE(taken.ok()) << taken.error();
  const auto taken_port = (*taken)->port();

  struct Case {
    std::string address;
    std::uint16_t port;
    std::string error_prefix;
  };
  // The first address belongs to a block reserved for documentation, so this machine should not
  // own it. The last two are not plain numeric addresses: a name is not resolved, and a port
  // belongs in its own argument.
  const Case cases[] = {
      {"203.0.113.1", 0, "cannot bind 203.0.113.1:0: "},
      {"127.0.0.1", taken_port, "cannot bind 127.0.0.1:" + std::to_string(taken_port) + ": "},
      {"localhost", 0, "invalid listen address"},
      {"127.0.0.1:80", 0, "invalid listen address"},
  };
  for (const auto& c : cases) {
    const auto bound = HttpServer::bind(c.address, c.port, options);
    ASSERT_FALSE(bound.ok()) << c.address;
    EXPECT_EQ(bound.error().rfind(c.error_prefix, 0), 0u) << bound.error();
    // The message must go on after the prefix, so that it also says what was wrong.
    EXPECT_GT(bound.error().size(), c.error_prefix.size()) << bound.error();
  }

  // Default options name no pool, and bind() must report that as an error.
  const auto no_pool = HttpServer::bind("127.0.0.1", 0, ServerOptions{});
  EXPECT_FALSE(no_pool.ok());
}

// Stopping splits the connections in two: one still waiting for its head is dropped, while one
// inside the handler gets to finish, even after the server object is gone.
TEST_F(HttpServerTest, StopDropsPendingHeadsWhileWorkersFinishOnTheirOwn) {
  std::latch entered(1);
  std::latch release(1);
  // With keep-alive, so that the worker finds no listener to hand its connection back to.
  start([&](Exchange& ex) {
    entered.count_down();
    release.wait();
    return text(200, "late");
  }, keep_alive());

  Client working(port());
  working.send(get("/work"));
  entered.wait();
  Client pending(port());
  pending.send("GET /never HTTP/1.1\r\n");

  server_->stop();
  // The second call checks that stopping twice does no harm.
  server_->stop();
  const std::string dropped = pending.read_to_end();
  // The half-sent request gets no answer, just a prompt end of its connection.
  EXPECT_NE(pending.end(), Client::End::kGaveUp);
  EXPECT_EQ(dropped, "");

  server_.reset();  // the worker must not need the server any more
  release.count_down();
  // The read ends because the worker closes the connection itself, in spite of keep-alive: no
  // listener is left to take it.
  const Reply r = parse(working.read_to_end());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "late");

  // Never started: stopping and destroying are still fine.
  ServerOptions idle_options;
  // bind() refuses options without a pool, so even a server that is never started needs one.
  idle_options.pool_for = [pool = pool_](const Request&) { return pool; };
  auto idle = HttpServer::bind("127.0.0.1", 0, idle_options);
  ASSERT_TRUE(idle.ok()) << idle.error();
  (*idle)->stop();
}


// An unlinked temporary file holding bytes.
std::shared_ptr<UniqueFd> temp_file(std::string_view bytes) {
  // A writable array, because mkstemp() replaces the X's in place. Once unlinked, the file lives
  // as long as its descriptor is open, so nothing has to be cleaned up.
  char path[] = "/tmp/vx-http-test-XXXXXX";
  auto file = std::make_shared<UniqueFd>(::mkstemp(path));
  ::unlink(path);
  EXPECT_EQ(::write(file->get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return file;
}

// Sends seven slices of one file over a single kept connection. A byte too many or too few would
// spoil the parsing of the response after it.
TEST_F(HttpServerTest, FileBodiesSendExactBytes) {
  // Longer than many chunks; a period prime to the chunk size shows misplaced chunks.
  std::string content(1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  const auto file = temp_file(content);

  struct Case {
    const char* name;
    std::string method;
    std::uint64_t offset;
    std::uint64_t length;
    std::string handler_length;  // a Content-Length the handler sets itself
  };
  const std::uint64_t size = content.size();
  const std::vector<Case> cases = {
      {"small", "GET", 0, 10, ""},
      {"whole", "GET", 0, size, ""},
      {"range over chunk edges", "GET", 65'000, 200'000, ""},
      {"last byte", "GET", size - 1, 1, ""},
      {"empty", "GET", 5, 0, ""},
      {"head", "HEAD", 0, size, ""},
      {"head, length from handler", "HEAD", 0, 0, "777"},
  };
  start([&](Exchange& ex) {
    // The target is the index of a case: "/2" loses its slash and selects cases[2]. An index
    // outside the table would throw in at() and so become a 500.
    const Case& c = cases.at(std::stoul(ex.request().target.substr(1)));
    Response r = text(200, "");
    // The responses share one descriptor, and writing the file left its position at the end. The
    // right bytes come out only if the server goes by the offset given here.
    r.file = FileBody{file, c.offset, c.length, {}};
    if (!c.handler_length.empty()) r.with_header("Content-Length", c.handler_length);
    return r;
  }, keep_alive());

  // All on one connection: each body must end exactly where its length says.
  Client client(port());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    client.send(c.method + " /" + std::to_string(i) + " HTTP/1.1\r\nHost: vx\r\n\r\n");
    const Reply r = client.read_response(c.method == "HEAD");
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_TRUE(r.complete) << c.name;
    EXPECT_EQ(r.count("Content-Length"), 1) << c.name;
    EXPECT_EQ(r.header("Content-Length"),
              c.handler_length.empty() ? std::to_string(c.length) : c.handler_length)
        << c.name;
    // Staying open is the default in HTTP/1.1, so a kept connection needs no Connection header.
    EXPECT_EQ(r.count("Connection"), 0) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch prints a size rather than a megabyte of
    // content.
    EXPECT_TRUE(r.body == (c.method == "HEAD" ? "" : content.substr(c.offset, c.length)))
        << c.name << ": " << r.body.size() << " bytes";
  }
}

TEST_F(HttpServerTest, FileShorterThanAnnouncedCutsTheConnection) {
  const std::string content(200'000, 'f');
  const auto file = temp_file(content);
  start([&](Exchange&) {
    Response r = text(200, "");
    // Announces 300,000 bytes where the file has 200,000. The head has gone out before the
    // shortage shows, so the one way left to signal it is to end the connection.
    r.file = FileBody{file, 0, content.size() + 100'000, {}};
    return r;
  }, keep_alive());

  Client client(port());
  client.send(get("/"));
  const Reply r = client.read_response();
  EXPECT_EQ(r.header("Content-Length"), std::to_string(content.size() + 100'000));
  EXPECT_FALSE(r.complete);
  EXPECT_NE(client.end(), Client::End::kGaveUp);
  // The client may get less than the file holds if the connection is cut while data is on its way,
  // but what it does get must be the right beginning.
  EXPECT_LE(r.body.size(), content.size());
  EXPECT_EQ(r.body, content.substr(0, r.body.size()));
}

// A read of the file that never returns (a dying drive): the client's answer is cut, the
// permit comes back at once though the thread is still stuck, and the handler hears why.
TEST_F(HttpServerTest, FileReadsThatNeverReturnAreGivenUpOn) {
  const std::string content(200'000, 'f');
  const auto file = temp_file(content);
  std::mutex mu;
  // The error numbers handed to the callback below, which runs on server threads and therefore
  // takes the lock.
  std::vector<int> heard;
  start([&](Exchange&) {
    Response r = text(200, "");
    r.file = FileBody{file, 0, content.size(), [&](int err) {
                        std::lock_guard lock(mu);
                        heard.push_back(err);
                      }};
    // How long a read may stall before it is given up; short, because the test sits through it
    // three times.
    r.file->stall_limit = 100ms;
    return r;
  }, {}, 2);
  std::promise<void> answer;
  // A shared future, as several stuck reads wait for the same event. The hook keeps a copy of its
  // own.
  std::shared_future<void> drive_answers = answer.get_future().share();
  // The hook outlasts this statement and applies to disk steps in general, so it has to be removed
  // again below.
  set_disk_fault([drive_answers](DiskStep step, const std::filesystem::path&) {
    if (step == DiskStep::read) drive_answers.wait();
    return 0;
  });
  for (int i = 0; i < 3; ++i) {  // more than the pool's two permits
    Client client(port());
    client.send(get("/song"));
    const Reply r = client.read_response();
    EXPECT_FALSE(r.complete) << i;
    EXPECT_TRUE(eventually([&] { return pool_->available() == 2; })) << i;
  }
  // The permits are back, but the three threads still sit in the hook because the promise has not
  // been fulfilled yet.
  EXPECT_EQ(StallWatch::stuck(), 3u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(heard, std::vector<int>(3, ETIMEDOUT));
  }
  // Frees the stuck reads. The wait below makes sure their threads have moved on before the file
  // is read normally.
  answer.set_value();
  set_disk_fault({});
  EXPECT_TRUE(eventually([] { return StallWatch::stuck() == 0; }));
  const Reply whole = fetch(port(), get("/song"));
  EXPECT_EQ(whole.body, content);
}

TEST_F(HttpServerTest, ClientLeavingMidFileLeavesTheServerServing) {
  // Far more than the socket buffers hold, so the client leaves while the file is sent.
  auto file = temp_file("");
  // Stretches the empty file to 64 MiB, or 67,108,864 bytes, without writing any data; the gap
  // reads as zeros.
  ASSERT_EQ(::ftruncate(file->get(), 64 << 20), 0);
  start([&](Exchange& ex) {
    if (ex.request().target == "/ping") return text(200, "pong");
    Response r = text(200, "");
    r.file = FileBody{file, 0, 64 << 20, {}};
    return r;
  }, keep_alive());
  for (int i = 0; i < 3; ++i) {
    Client leaver(port());
    leaver.send(get("/big"));
    // Reads little more than the head. The client then goes out of scope and closes with most of
    // the file still unsent.
    EXPECT_NE(leaver.read_until("\r\n\r\n"), "");
  }
  Client after(port());
  after.send(get("/ping"));
  const Reply r = after.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "pong");
}

TEST_F(HttpServerTest, ProducedBodiesAreChunked) {
  // The empty piece matters: a chunk of size zero marks the end of a chunked body, so writing it
  // out literally would lose everything after it. The long piece shows that sizes are written
  // correctly.
  const std::vector<std::string> pieces = {"first ", "", std::string(100'000, 'x') + "y", " last"};
  std::string whole;
  for (const auto& p : pieces) whole += p;
  std::atomic<int> runs{0};
  start([&](Exchange& ex) {
    Response r = text(200, "");
    // A length the handler cannot know yet is dropped.
    r.with_header("Content-Length", "3");
    const bool fail = ex.request().target == "/fail";
    // Runs after the handler has returned, so the handler's local fail is copied. The names
    // captured by reference belong to the test, which is still waiting for the reply.
    r.producer = [&, fail](const BodySink& sink) {
      ++runs;
      for (const auto& p : pieces) EXPECT_TRUE(sink(p));
      if (fail) throw std::runtime_error("upstream lost");
    };
    return r;
  }, keep_alive());

  Client client(port());
  client.send(get("/"));
  const Reply r = client.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.count("Content-Length"), 0);
  EXPECT_TRUE(r.body == whole) << r.body.size() << " bytes";

  client.send("HEAD / HTTP/1.1\r\nHost: vx\r\n\r\n");
  const Reply head = client.read_response(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
  // Still the one run from the GET: HEAD announces the body without producing it.
  EXPECT_EQ(runs.load(), 1);

  // A producer failing midway: the body stays unfinished and the connection ends.
  client.send(get("/fail"));
  const Reply failed = client.read_response();
  // The status went out before the producer threw and cannot be taken back, so the missing last
  // chunk is what tells the client of the failure.
  EXPECT_EQ(failed.status, 200);
  EXPECT_FALSE(failed.complete);
  EXPECT_NE(client.end(), Client::End::kGaveUp);

  // HTTP/1.0 has no chunks: the body runs to the end of the connection.
  Client old(port());
  old.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const Reply plain = old.read_response();
  // Here the end of the connection marks the end of the body, which is also why the client's wish
  // for keep-alive cannot be granted.
  EXPECT_TRUE(plain.complete);
  EXPECT_EQ(plain.count("Transfer-Encoding"), 0);
  EXPECT_EQ(plain.header("Connection"), "close");
  EXPECT_TRUE(plain.body == whole) << plain.body.size() << " bytes";
  EXPECT_EQ(old.end(), Client::End::kEof);
}

// A producer without an end of its own, like a radio stream, has to find out from the sink that
// nobody is listening.
TEST_F(HttpServerTest, ProducerLearnsTheClientLeft) {
  std::promise<bool> stopped;  // whether the sink stayed false once it was
  start([&](Exchange&) {
    Response r = text(200, "");
    r.producer = [&](const BodySink& sink) {
      const std::string piece(64 * 1024, 'r');
      // Runs until the sink returns false. Writes may go on succeeding for a while after the
      // client has left, as long as the socket still takes them.
      while (sink(piece)) {
      }
      stopped.set_value(!sink(piece) && !sink("more"));
    };
    return r;
  });

  {
    Client listener(port());
    listener.send(get("/radio"));
    // Waits for the head, so the producer is known to be wanted; leaving this block then closes
    // the connection.
    EXPECT_NE(listener.read_until("\r\n\r\n"), "");
  }
  auto done = stopped.get_future();
  // A guard against hanging, not a measure of speed.
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// Uses a pool of one permit throughout, so a permit kept by an idle connection would turn the next
// request into a 503.
TEST_F(HttpServerTest, KeptAliveConnectionsIdleWithoutAPermit) {
  std::atomic<int> calls{0};
  std::latch entered(1);
  std::latch release(1);
  start(
      [&](Exchange& ex) {
        ++calls;
        if (ex.request().target == "/hold") {
          entered.count_down();
          release.wait();
        }
        auto body = ex.read_body(64);
        return text(200, ex.request().target + (body ? *body : body.error()));
      },
      keep_alive(), 1);

  Client first(port());
  first.send(get("/1"));
  const Reply one = first.read_response();
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, "/1");
  EXPECT_EQ(one.count("Connection"), 0);

  // With a pool of one, a second client is served while the first connection idles.
  ASSERT_TRUE(eventually([&] { return pool_->available() == 1; }));
  Client second(port());
  second.send(get("/2"));
  EXPECT_EQ(second.read_response().body, "/2");

  // Requests sent back to back, one with a body, are answered in order. (Each permit
  // comes back before its connection is served again, but not necessarily before the
  // client has read the answer.)
  ASSERT_TRUE(eventually([&] { return pool_->available() == 1; }));
  // A single write, so the head of /4 may be read along with the body of /3. Those extra bytes
  // must be kept for the next request.
  first.send("POST /3 HTTP/1.1\r\nHost: vx\r\nContent-Length: 3\r\n\r\nabc" + get("/4"));
  EXPECT_EQ(first.read_response().body, "/3abc");
  EXPECT_EQ(first.read_response().body, "/4");
  EXPECT_EQ(calls.load(), 4);

  // Coming back to a full pool is refused like any other request, and ends the connection.
  ASSERT_TRUE(eventually([&] { return pool_->available() == 1; }));
  Client holder(port());
  holder.send(get("/hold"));
  entered.wait();
  first.send(get("/5"));
  // Read before the release, while /hold still occupies the one permit.
  const Reply busy = first.read_response();
  release.count_down();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("Connection"), "close");
  EXPECT_EQ(first.read_to_end(), "");
  EXPECT_EQ(first.end(), Client::End::kEof);
  EXPECT_EQ(holder.read_response().body, "/hold");

  // Stopping drops the connections that wait for a request.
  ASSERT_TRUE(eventually([&] { return pool_->available() == 1; }));
  server_->stop();
  EXPECT_EQ(second.read_to_end(), "");
  EXPECT_NE(second.end(), Client::End::kGaveUp);
  // Four numbered requests and /hold; the refused /5 never reached the handler.
  EXPECT_EQ(calls.load(), 5);
}

TEST_F(HttpServerTest, NextRequestOnAKeptConnectionIsJudgedLikeAFirstOne) {
  // A pool without permits, so requests sent to it are refused no matter how busy the server is.
  auto none = TrySemaphore::create(0);
  ServerOptions options = keep_alive();
  // The pool is chosen per request, not per connection: on the same connection /1 gets a permit
  // and /none does not.
  options.pool_for = [this, none](const Request& r) { return r.target == "/none" ? none : pool_; };
  std::vector<std::string> peers;
  start([&](Exchange& ex) {
    peers.push_back(ex.request().remote_ip + (ex.request().remote_is_loopback ? " loopback" : ""));
    return text(200, ex.request().target);
  }, options);

  // Sent together, so the second head is already there when the first answer is out.
  const struct {
    const char* name;
    std::string second;
    int status;
  } cases[] = {
      {"served", get("/2"), 200},
      {"bad head", "NOT HTTP\r\n\r\n", 400},
      {"head too large", "GET /x HTTP/1.1\r\nX: " + std::string(20'000, 'h') + "\r\n\r\n", 431},
      {"no permit", get("/none"), 503},
  };
  for (const auto& c : cases) {
    Client client(port());
    client.send(get("/1") + c.second);
    EXPECT_EQ(client.read_response().body, "/1") << c.name;
    const Reply r = client.read_response();
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status != 200) {
      // After a refusal the connection ends, even though the first request on it had been kept
      // open.
      EXPECT_EQ(r.header("Connection"), "close") << c.name;
      EXPECT_EQ(client.read_to_end(), "") << c.name;
    }
  }
  // Later requests on a connection must carry the client's address just as the first one does.
  for (const auto& p : peers) EXPECT_EQ(p, "127.0.0.1 loopback");
}

TEST_F(HttpServerTest, BackgroundRequestsRunOnLowerPriorityThreads) {
  ServerOptions options = keep_alive();
  options.background = [](const Request& r) { return r.target.rfind("/bg", 0) == 0; };
  // On Linux a nice value belongs to a thread, so asking with the thread's own id gives the
  // priority this request runs at.
  start([](Exchange&) { return text(200, std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())))); },
        options);
  const int normal = ::getpriority(PRIO_PROCESS, 0);
  // Alternating on one kept connection: each request still runs in its own class.
  Client client(port());
  for (const char* target : {"/bg1", "/fg1", "/bg2", "/fg2", "/bg3"}) {
    client.send(get(target));
    const bool bg = target[1] == 'b';
    // 19 is the highest nice value and so the lowest priority. A thread without privileges
    // normally cannot go back from it, so a foreground request must not land on a thread that has
    // served a background one.
    EXPECT_EQ(client.read_response().body, std::to_string(bg ? std::max(normal, 19) : normal)) << target;
  }
}

// Whether a connection stays open depends on the HTTP version, on what the client asks for and on
// whether its body was read.
TEST_F(HttpServerTest, KeepAliveOnlyWhenBothSidesCan) {
  start([](Exchange& ex) { return text(200, ex.request().target); }, keep_alive());
  struct Case {
    const char* name;
    std::string request;
    // Empty means that no such header is sent, which is how header() reports a missing one.
    std::string connection;  // the answer's Connection header
    bool stays_open;
  };
  // In the last case the handler ignores the 5-byte body. Were the connection kept with "hello"
  // still in it, those bytes would be taken for the start of the next request.
  const Case cases[] = {
      {"HTTP/1.1", get("/"), "", true},
      {"HTTP/1.1 asking to close", "GET / HTTP/1.1\r\nHost: vx\r\nConnection: close\r\n\r\n",
       "close", false},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "close", false},
      {"HTTP/1.0 asking to keep", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "keep-alive", true},
      {"body left unread", "POST / HTTP/1.1\r\nHost: vx\r\nContent-Length: 5\r\n\r\nhello",
       "close", false},
  };
  for (const auto& c : cases) {
    Client client(port());
    client.send(c.request);
    const Reply r = client.read_response();
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.header("Connection"), c.connection) << c.name;
    if (c.stays_open) {
      // Proves by a second request that the connection is really open, rather than trusting the
      // header.
      client.send(get("/again"));
      EXPECT_EQ(client.read_response().body, "/again") << c.name;
    } else {
      EXPECT_EQ(client.read_to_end(), "") << c.name;
      EXPECT_EQ(client.end(), Client::End::kEof) << c.name;
    }
  }
}

TEST_F(HttpServerTest, IdleConnectionsCloseAfterTheirTime) {
  // 200 ms is far below the client's 20-second receive timeout, so kEof at the end shows that the
  // server closed the connection and the client did not just give up.
  start([](Exchange& ex) { return text(200, ex.request().target); }, keep_alive(200ms));
  Client client(port());
  client.send(get("/"));
  EXPECT_EQ(client.read_response().body, "/");
  EXPECT_EQ(client.read_to_end(), "");
  EXPECT_EQ(client.end(), Client::End::kEof);
}

}  // namespace
}  // namespace vx::http
