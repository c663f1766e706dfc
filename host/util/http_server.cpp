#include "util/http_server.h"

// Asio in Boost 1.74 uses std::exchange without including <utility>; g++ 12 no longer
// pulls it in transitively.
#include <utility>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
// g++ 12 misreads the boost::optional inside Beast's parser as maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include "util/files.h"
#include "util/log.h"
#include "util/stall_watch.h"
#include "util/text.h"

namespace vx::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

using HeadParser = bhttp::request_parser<bhttp::empty_body>;
using BodyParser = bhttp::request_parser<bhttp::string_body>;

constexpr char kTooLarge[] = "request body too large";
constexpr char kInternalError[] = R"({"error":"internal error"})";

// After refusing a request whose body is still on its way, keep reading (and dropping)
// for a while: closing with unread input makes the kernel send a reset, and the client
// may then lose the answer it has not read yet.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::chrono::milliseconds kLingerTime{2'000};
constexpr std::size_t kDrainChunk = 4096;

// A failing accept (out of file descriptors, say) would otherwise spin the listener.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

constexpr std::size_t kFileChunk = 64 * 1024;
// Each idle connection costs a descriptor; past this many, finished ones are closed.
constexpr std::size_t kMaxIdleConnections = 512;
// As many as a full permit pool keeps busy, so steady load creates no threads; more
// would only hold stacks.
constexpr std::size_t kMaxIdleThreads = 64;
constexpr std::chrono::seconds kThreadIdle{10};
constexpr int kBackgroundNice = 19;
constexpr std::chrono::seconds kStopWait{2};
// Most request heads fit, so the head parser rarely needs another read.
constexpr std::size_t kFirstRead = 4096;
// How long a worker keeps a kept-alive connection for its next request before handing it
// to the listener, and how many workers may wait so at once (each holds a thread, never a
// permit). A busy machine often takes a few milliseconds to bring the next request.
constexpr int kStayForNextMs = 10;
constexpr std::size_t kMaxStaying = 64;

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// How many connections or permits each outside client address holds, for the caps.
class ClientCounts : public std::enable_shared_from_this<ClientCounts> {
 public:
  // One unit held by one client; given back when destroyed.
  class Hold {
   public:
    Hold(std::shared_ptr<ClientCounts> owner, std::string client) : owner_(std::move(owner)), client_(std::move(client)) {}
    Hold(Hold&& o) noexcept = default;
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        give_back();
        owner_ = std::move(o.owner_);
        client_ = std::move(o.client_);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { give_back(); }

   private:
    void give_back() {
      if (owner_) owner_->release(client_);
      owner_.reset();
    }
    std::shared_ptr<ClientCounts> owner_;
    std::string client_;
  };

  // A unit for the client unless it already holds per_client (or all clients together
  // hold total); zero means no cap.
  std::optional<Hold> try_take(const std::string& client, std::size_t per_client, std::size_t total) {
    std::lock_guard lock(mu_);
    if (total && total_ >= total) return std::nullopt;
    std::size_t& mine = by_client_[client];
    if (per_client && mine >= per_client) return std::nullopt;
    ++mine;
    ++total_;
    return Hold(shared_from_this(), client);
  }

 private:
  void release(const std::string& client) {
    std::lock_guard lock(mu_);
    auto it = by_client_.find(client);
    if (it == by_client_.end()) return;
    if (--it->second == 0) by_client_.erase(it);
    --total_;
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::size_t> by_client_;
  std::size_t total_ = 0;
};

using ClientHold = ClientCounts::Hold;

std::string endpoint_text(const asio::ip::address& a, std::uint16_t port) {
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

Request make_request(const HeadParser& parser) {
  const auto& head = parser.get();
  Request r;
  r.method = std::string(head.method_string());
  r.target = std::string(head.target());
  r.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
  for (const auto& field : head) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return r;
}

Request make_request(const HeadParser& parser, const tcp::socket& socket) {
  Request r = make_request(parser);
  error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (!ec) {
    r.remote_ip = peer.address().to_string();
    r.remote_is_loopback = is_loopback(peer.address());
  }
  return r;
}

std::unique_ptr<HeadParser> new_head_parser(std::size_t header_limit) {
  auto parser = std::make_unique<HeadParser>();
  parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(header_limit, UINT32_MAX)));
  // The body limit is the handler's call; it is applied when the body is read. (Not
  // boost::none: Beast 1.74 compares a declared length against it as "length > none".)
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  return parser;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void append_number(std::string& out, std::uint64_t n, int base = 10) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n, base).ptr;
  out.append(digits, end);
}

// How the body's end is marked on the wire.
enum class Framing { kLength, kChunked, kNone };
// What the Connection header says: close, keep-alive (for HTTP/1.0), or nothing (1.1).
enum class Persist { kClose, kKeepAlive, kDefault };

// Appends status line and headers. Framing and Connection belong to the server: the
// handler's Connection and Transfer-Encoding are dropped, and its Content-Length is kept
// only for length framing. Throws std::invalid_argument for what cannot go on the wire:
// a status outside 100..999 or a header that would split the response.
void append_head(std::string& out, const Response& r, Framing framing, std::uint64_t length,
                 Persist persist) {
  if (r.status < 100 || r.status > 999) {
    throw std::invalid_argument("invalid status " + std::to_string(r.status));
  }
  out += "HTTP/1.1 ";
  append_number(out, r.status);
  out += ' ';
  if (const auto known = bhttp::int_to_status(r.status); known != bhttp::status::unknown) {
    out += bhttp::obsolete_reason(known);
  }
  out += "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : r.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value)) {
      throw std::invalid_argument("malformed response header \"" + name + "\"");
    }
    if (iequals_ascii(name, "Connection") || iequals_ascii(name, "Transfer-Encoding")) continue;
    if (iequals_ascii(name, "Content-Length")) {
      if (framing != Framing::kLength) continue;
      has_length = true;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (framing == Framing::kLength && !has_length) {
    out += "Content-Length: ";
    append_number(out, length);
    out += "\r\n";
  } else if (framing == Framing::kChunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  if (persist == Persist::kClose) out += "Connection: close\r\n";
  if (persist == Persist::kKeepAlive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

// A whole answer from the listener, which then closes the connection.
std::string refusal(unsigned status, std::string_view json) {
  std::string wire;
  append_head(wire, Response::json(status, {}), Framing::kLength, json.size(), Persist::kClose);
  wire += json;
  return wire;
}

// The answer to a head that failed to parse; empty when the client just went away.
std::string head_failure(error_code ec) {
  // Timeouts, resets and clients that went away need no answer.
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category() ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return {};
  }
  if (ec == bhttp::error::header_limit) return refusal(431, R"({"error":"request header too large"})");
  return refusal(400, R"({"error":"bad request"})");
}

// What an admitted request holds until its answer is out: a permit of its pool and, for an
// outside client under a cap, one of that client's share.
struct Permit {
  TryPermit pool;
  std::optional<ClientHold> share;
};

// A parsed request either gets a permit of its pool or the whole answer refusing it.
struct Admission {
  std::optional<Permit> permit;
  std::string refusal;
  bool background = false;
};

bool capped(const ServerOptions& options, bool loopback) { return !loopback || options.cap_loopback; }

Admission admit(const ServerOptions& options, ClientCounts& shares, const Request& request) {
  if (options.host_allowed) {
    const auto host = request.header("host");
    bool allowed = false;
    try {
      allowed = host && options.host_allowed(*host);
    } catch (...) {
      // A host that cannot be judged is not answered.
    }
    if (!allowed) return {std::nullopt, refusal(421, R"({"error":"misdirected request"})")};
  }
  std::shared_ptr<TrySemaphore> pool;
  try {
    pool = options.pool_for(request);
  } catch (const std::exception& e) {
    log_line("HTTP pool choice failed: ", e.what());
    return {std::nullopt, refusal(500, kInternalError)};
  } catch (...) {
    log_line("HTTP pool choice failed");
    return {std::nullopt, refusal(500, kInternalError)};
  }
  const std::string busy = refusal(503, R"({"error":"busy"})");
  std::optional<ClientHold> share;
  if (options.max_permits_per_client && capped(options, request.remote_is_loopback)) {
    share = shares.try_take(request.remote_ip, options.max_permits_per_client, 0);
    if (!share) return {std::nullopt, busy};
  }
  auto permit = pool ? pool->try_acquire() : std::nullopt;
  if (!permit) return {std::nullopt, busy};
  bool background = false;
  try {
    background = options.background && options.background(request);
  } catch (...) {
    // A request whose class cannot be told runs at normal priority.
  }
  return {Permit{std::move(*permit), std::move(share)}, {}, background};
}

iovec io(std::string_view s) { return {const_cast<char*>(s.data()), s.size()}; }

// The worker's side of a connection: a non-blocking socket used synchronously, each
// operation waiting in poll() up to a deadline, so a worker needs no io_context.
class Conn {
 public:
  // The descriptor comes from Asio after it has read the request head asynchronously,
  // which left it non-blocking; setting that again costs a syscall per request.
  explicit Conn(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd release() { return std::move(fd_); }
  void close() { fd_ = UniqueFd(); }
  int native() const { return fd_.get(); }
  void shutdown_send() { ::shutdown(fd_.get(), SHUT_WR); }
  void deadline(Clock::time_point at) { deadline_ = at; }

  // Beast's synchronous reads use these, bounded by deadline().
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    iovec iov[16];
    int count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < 16; ++it) {
      const asio::mutable_buffer b(*it);
      if (b.size() > 0) iov[count++] = {b.data(), b.size()};
    }
    ec = {};
    if (count == 0) return 0;
    for (;;) {
      const ssize_t n = ::readv(fd_.get(), iov, count);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if ((ec = wait(POLLIN))) return 0;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends all of iov (which it consumes) within timeout. MSG_MORE in flags holds a short
  // head back to share a packet with what follows.
  error_code write_all(iovec* iov, int count, std::chrono::milliseconds timeout, int flags = 0) {
    deadline_ = Clock::now() + timeout;
    while (count > 0) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | flags);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          return error_code(errno, boost::system::system_category());
        }
        if (const auto ec = wait(POLLOUT)) return ec;
        continue;
      }
      auto left = static_cast<std::size_t>(n);
      while (count > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --count;
      }
      if (count > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
    return {};
  }

  // False once the peer has closed or reset the connection; never waits. Unread request
  // bytes do not count as a close.
  bool peer_open() {
    pollfd p{fd_.get(), POLLRDHUP, 0};
    for (;;) {
      const int n = ::poll(&p, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      return n <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
    }
  }

  // Whether bytes (or the end of the connection) arrive within ms.
  bool readable_within(int ms) {
    pollfd p{fd_.get(), POLLIN, 0};
    for (;;) {
      const int n = ::poll(&p, 1, ms);
      if (n < 0 && errno == EINTR) continue;
      return n > 0;
    }
  }

  // Sends count bytes of a file from offset straight from the page cache. Each step must
  // make progress within timeout. kNotSupported: nothing was sent, copy instead.
  enum class FileSend { kDone, kFailed, kNotSupported };
  // Each sendfile call reads the drive, and is marked so on watch when there is one.
  FileSend send_file(int file, std::uint64_t offset, std::uint64_t count, std::chrono::milliseconds timeout,
                     StallWatch::Watch* watch) {
    bool sent_any = false;
    deadline_ = Clock::now() + timeout;
    while (count > 0) {
      if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return FileSend::kFailed;
      off_t at = static_cast<off_t>(offset);
      const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 30));
      if (watch) watch->begin_read();
      const int fault = disk_fault_at(DiskStep::read, {});
      const ssize_t n = fault ? (errno = fault, -1) : ::sendfile(fd_.get(), file, &at, step);
      if (watch) watch->end_read();
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (wait(POLLOUT)) return FileSend::kFailed;
          continue;
        }
        if (!sent_any && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) return FileSend::kNotSupported;
        return FileSend::kFailed;
      }
      if (n == 0) return FileSend::kFailed;  // the file got shorter
      sent_any = true;
      offset += static_cast<std::uint64_t>(n);
      count -= static_cast<std::uint64_t>(n);
      deadline_ = Clock::now() + timeout;
    }
    return FileSend::kDone;
  }

 private:
  error_code wait(short events) {
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline_) return beast::error::timeout;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      pollfd p{fd_.get(), events, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, INT32_MAX)));
      // Readiness, or an error the next read or write reports.
      if (ready > 0) return {};
      if (ready < 0 && errno != EINTR) return error_code(errno, boost::system::system_category());
    }
  }

  UniqueFd fd_;
  Clock::time_point deadline_{};
};

// Reused by a worker thread across requests.
struct Scratch {
  std::string head;
  std::unique_ptr<char[]> chunk;  // file data and drained bytes; allocated on first use

  char* chunk_buffer() {
    if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(kFileChunk);
    return chunk.get();
  }
};

class Worker;
struct IdleThread;

// What the listener, its connections and the workers share. The options and handler are
// fixed once the server starts; workers and idle threads may outlive the server, so they
// reach the listener only through `home`.
struct Core : std::enable_shared_from_this<Core> {
  Core(ServerOptions o, Handler h, tcp p, asio::io_context& listener)
      : options(std::move(o)), handler(std::move(h)), protocol(p), home(&listener) {}

  // Runs the worker on an idle thread, or on a new one; throws std::system_error when
  // no thread can be started.
  void run(std::unique_ptr<Worker> worker);
  void close_threads();

  const ServerOptions options;
  const Handler handler;
  const tcp protocol;
  // Per outside client: connections open, and permits held.
  const std::shared_ptr<ClientCounts> connections = std::make_shared<ClientCounts>();
  const std::shared_ptr<ClientCounts> permit_shares = std::make_shared<ClientCounts>();
  // Connections waiting for their next request; changed on the listener thread only.
  std::atomic<std::size_t> idle_connections{0};
  // Workers waiting for their connection's next request.
  std::atomic<std::size_t> staying{0};

  std::mutex home_mu;
  asio::io_context* home;  // the listener's; null once the server stops

  std::mutex threads_mu;
  std::condition_variable threads_gone;
  std::size_t live_threads = 0;  // worker threads started and not yet ended
  std::vector<IdleThread*> idle_threads[2];  // by class (background or not), most recently idle last
  bool threads_closed = false;
};

// Runs on the listener thread: a kept-alive connection waits there for its next request.
void welcome_back(const std::shared_ptr<Core>& core, asio::io_context& ioc, UniqueFd fd,
                  beast::flat_buffer buffer, std::optional<ClientHold> slot);

// One admitted request, served synchronously on a thread of its own.
class Worker final : public Exchange {
 public:
  Worker(std::shared_ptr<Core> core, Permit permit, bool background, Request request, beast::flat_buffer buffer,
         std::unique_ptr<HeadParser> head, UniqueFd fd, std::optional<ClientHold> slot)
      : background_(background),
        slot_(std::move(slot)),
        permit_(std::move(permit)),
        core_(std::move(core)),
        request_(std::move(request)),
        conn_(std::move(fd)),
        buffer_(std::move(buffer)),
        head_(std::move(head)),
        http10_(head_->get().version() < 11),
        wants_keep_alive_(head_->get().keep_alive()),
        body_pending_(!head_->is_done()) {}

  // Serves the request; returns the connection's next request when it came while this
  // thread still had the connection.
  std::unique_ptr<Worker> run(Scratch& scratch) noexcept {
    try {
      return serve(scratch);
    } catch (const std::exception& e) {
      log_line("HTTP worker failed: ", e.what());
    } catch (...) {
      log_line("HTTP worker failed");
    }
    return nullptr;
  }

  const Request& request() const override { return request_; }
  bool background() const { return background_; }
  std::chrono::milliseconds io_timeout() const {
    const auto& o = core_->options;
    return background_ && o.background_io_timeout.count() > 0 ? std::min(o.io_timeout, o.background_io_timeout)
                                                              : o.io_timeout;
  }

  // One call per request: the body is handed over by value, so a second call fails.
  Result<std::string> read_body(std::size_t limit) override {
    if (body_read_) return make_error("request body already read");
    body_read_ = true;
    if (head_->is_done()) return std::string();
    // Beast checks a declared length against its limit only while parsing the head, which
    // was done without a limit; chunked bodies it checks as they arrive.
    if (const auto length = head_->content_length(); length && *length > limit) {
      return make_error(kTooLarge);
    }
    const auto timeout = io_timeout();
    if (const auto expect = request_.header("Expect"); expect && iequals_ascii(*expect, "100-continue")) {
      iovec iov = io("HTTP/1.1 100 Continue\r\n\r\n");
      if (const auto ec = conn_.write_all(&iov, 1, timeout)) return make_error(ec.message());
    }
    BodyParser parser(std::move(*head_));
    parser.body_limit(limit);
    conn_.deadline(Clock::now() + timeout);
    error_code ec;
    bhttp::read(conn_, buffer_, parser, ec);
    if (ec == bhttp::error::body_limit) return make_error(kTooLarge);
    if (ec) return make_error(ec.message());
    body_pending_ = false;
    return std::move(parser.get().body());
  }

 private:
  std::unique_ptr<Worker> serve(Scratch& scratch) {
    Response response = call_handler();
    bool keep = core_->options.keep_alive_idle.count() > 0 && wants_keep_alive_ &&
                !body_pending_ &&
                core_->idle_connections.load(std::memory_order_relaxed) < kMaxIdleConnections;

    std::string& head = scratch.head;
    head.clear();
    try {
      keep = prepare(response, head, keep);
    } catch (const std::invalid_argument& e) {
      log_line("HTTP handler failed: ", e.what());
      response = Response::json(500, kInternalError);
      head.clear();
      keep = prepare(response, head, keep);
    }

    bool complete;
    const auto timeout = io_timeout();
    if (!sends_body(response.status)) {
      iovec iov = io(head);
      complete = !conn_.write_all(&iov, 1, timeout);
    } else if (response.file) {
      complete = send_file(*response.file, head, scratch);
    } else if (response.producer) {
      complete = send_produced(response.producer, head);
    } else {
      iovec iov[] = {io(head), io(response.body)};
      complete = !conn_.write_all(iov, 2, timeout);
    }

    // The permit goes back before the connection can bring its next request, so a client
    // that waits for each answer is not refused by its own previous request.
    if (!complete) {
      conn_.close();
      return nullptr;
    }
    if (keep) {
      permit_.reset();
      return next_request(scratch);
    }
    if (body_pending_) {
      conn_.shutdown_send();
      linger(scratch);
    } else {
      permit_.reset();
      conn_.shutdown_send();
    }
    conn_.close();
    return nullptr;
  }

  // A client that sends its next request as soon as it has this answer is served on this
  // thread: a brief wait costs far less than the trip through the listener and back.
  std::unique_ptr<Worker> next_request(Scratch& scratch) {
    if (buffer_.size() == 0 && !stay_for_next()) {
      hand_back();
      return nullptr;
    }
    {
      std::lock_guard lock(core_->home_mu);
      if (!core_->home) return nullptr;  // the server stopped
    }
    // Only a head that is all here is read on this thread, which holds no permit: one that
    // is still coming goes back to the listener with what has arrived, so connections
    // trickling their next request cannot pile up threads.
    if (!take_whole_head()) {
      hand_back();
      return nullptr;
    }
    auto parser = new_head_parser(core_->options.header_limit);
    conn_.deadline(Clock::now() + core_->options.header_timeout);
    error_code ec;
    bhttp::read_header(conn_, buffer_, *parser, ec);
    if (ec) {
      // Like the listener: after a bad head anything may follow, so it is drained too.
      if (std::string wire = head_failure(ec); !wire.empty()) refuse(wire, !parser->is_done(), scratch);
      return nullptr;
    }
    Request request = make_request(*parser);
    request.remote_ip = request_.remote_ip;  // the same connection, the same peer
    request.remote_is_loopback = request_.remote_is_loopback;
    Admission admission = admit(core_->options, *core_->permit_shares, request);
    if (!admission.permit) {
      refuse(admission.refusal, !parser->is_done(), scratch);
      return nullptr;
    }
    return std::make_unique<Worker>(core_, std::move(*admission.permit), admission.background, std::move(request),
                                    std::move(buffer_), std::move(parser), conn_.release(), std::move(slot_));
  }

  // Reads what has arrived without waiting; whether the buffer then holds a whole head
  // (or more than a head may be, which the parser refuses).
  bool take_whole_head() {
    constexpr std::string_view kEnd = "\r\n\r\n";
    auto whole = [&] {
      const auto data = buffer_.cdata();
      const std::string_view have(static_cast<const char*>(data.data()), data.size());
      return have.find(kEnd) != std::string_view::npos || have.size() > core_->options.header_limit;
    };
    while (!whole()) {
      conn_.deadline(Clock::now());
      error_code ec;
      const std::size_t n = conn_.read_some(buffer_.prepare(kFirstRead), ec);
      buffer_.commit(n);
      if (ec) return ec != beast::error::timeout;  // gone or failed: let the parser say so
    }
    return true;
  }

  bool stay_for_next() {
    if (core_->staying.fetch_add(1, std::memory_order_relaxed) >= kMaxStaying) {
      core_->staying.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    const bool readable = conn_.readable_within(kStayForNextMs);
    core_->staying.fetch_sub(1, std::memory_order_relaxed);
    return readable;
  }

  // The listener's refusal, given here: the answer, then the connection ends.
  void refuse(const std::string& wire, bool body_follows, Scratch& scratch) {
    iovec iov = io(wire);
    if (conn_.write_all(&iov, 1, io_timeout())) return;
    conn_.shutdown_send();
    if (body_follows) linger(scratch);
  }

  Response call_handler() {
    try {
      return core_->handler(*this);
    } catch (const std::exception& e) {
      log_line("HTTP handler failed: ", e.what());
    } catch (...) {
      log_line("HTTP handler failed");
    }
    return Response::json(500, kInternalError);
  }

  bool sends_body(unsigned status) const {
    return request_.method != "HEAD" && status >= 200 && status != 204 && status != 304;
  }

  // Writes the head into `head`; returns whether the connection may stay open.
  bool prepare(const Response& r, std::string& head, bool keep) {
    Framing framing = Framing::kLength;
    std::uint64_t length = r.body.size();
    if (r.status < 200 || r.status == 204 || r.status == 304) {
      framing = Framing::kNone;
    } else if (r.file) {
      if (!r.file->file) throw std::invalid_argument("file body without a file");
      length = r.file->length;
    } else if (r.producer) {
      // HTTP/1.0 has no chunks: the end of the connection ends the body.
      framing = http10_ ? Framing::kNone : Framing::kChunked;
      if (http10_ && sends_body(r.status)) keep = false;
    }
    const Persist persist = !keep ? Persist::kClose : http10_ ? Persist::kKeepAlive : Persist::kDefault;
    append_head(head, r, framing, length, persist);
    return keep;
  }

  // With a stall limit, the permit waits in a hand-off the watcher can empty: a read that
  // never returns then cuts the connection and gives the permit back from the watcher.
  bool send_file(const FileBody& body, std::string_view head, Scratch& scratch) {
    if (body.stall_limit.count() <= 0) return send_file_body(body, head, scratch, nullptr);
    struct HeldPermit {
      std::mutex mu;
      std::optional<Permit> permit;
    };
    auto held = std::make_shared<HeldPermit>();
    held->permit = std::move(permit_);
    permit_.reset();
    auto watch = StallWatch::watch(body.stall_limit, [held, sock = conn_.native(), on_error = body.on_read_error] {
      {
        std::lock_guard lock(held->mu);
        held->permit.reset();
      }
      ::shutdown(sock, SHUT_RDWR);
      if (on_error) {
        on_error(ETIMEDOUT);
      } else {
        log_line("HTTP file body read did not return in time", "");
      }
    });
    const bool sent = send_file_body(body, head, scratch, watch.get());
    const bool stalled = watch->stalled();
    watch.reset();  // from here the watcher leaves the permit and the connection alone
    std::lock_guard lock(held->mu);
    permit_ = std::move(held->permit);
    return sent && !stalled;
  }

  bool send_file_body(const FileBody& body, std::string_view head, Scratch& scratch, StallWatch::Watch* watch) {
    const auto timeout = io_timeout();
    iovec iov[2] = {io(head), {}};
    if (body.length == 0) return !conn_.write_all(iov, 1, timeout);
    const int fd = body.file->get();
    // Kernel copy first; a file the kernel cannot splice falls back to reading it here.
    if (conn_.write_all(iov, 1, timeout, MSG_MORE)) return false;
    switch (conn_.send_file(fd, body.offset, body.length, timeout, watch)) {
      case Conn::FileSend::kDone: return true;
      case Conn::FileSend::kFailed: return false;  // mostly a listener that went away
      case Conn::FileSend::kNotSupported: break;
    }
    char* chunk = scratch.chunk_buffer();
    std::uint64_t offset = body.offset;
    std::uint64_t left = body.length;
    while (left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk));
      if (!read_file_exactly(body, chunk, want, offset, watch)) return false;
      iov[1] = {chunk, want};
      if (conn_.write_all(iov + 1, 1, timeout)) return false;
      offset += want;
      left -= want;
    }
    return true;
  }

  static bool read_file_exactly(const FileBody& body, char* out, std::size_t size, std::uint64_t offset,
                                StallWatch::Watch* watch) {
    const int fd = body.file->get();
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - size) {
      log_line("HTTP file body out of range");
      return false;
    }
    while (size > 0) {
      if (watch) watch->begin_read();
      const int fault = disk_fault_at(DiskStep::read, {});
      const ssize_t n = fault ? (errno = fault, -1) : ::pread(fd, out, size, static_cast<off_t>(offset));
      if (watch) watch->end_read();
      if (watch && watch->stalled()) return false;  // given up on and already reported
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (body.on_read_error) {
          body.on_read_error(errno);
        } else {
          log_line("HTTP file body read failed: ", std::strerror(errno));
        }
        return false;
      }
      if (n == 0) {
        log_line("HTTP file body ended early");
        return false;
      }
      out += n;
      size -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  bool send_produced(const BodyProducer& producer, std::string_view head) {
    const auto timeout = io_timeout();
    iovec head_iov = io(head);
    if (conn_.write_all(&head_iov, 1, timeout)) return false;
    const bool chunked = !http10_;
    bool good = true;
    const BodySink sink = [&](std::string_view piece) {
      if (!good) return false;
      if (piece.empty()) return good = conn_.peer_open();
      if (!chunked) {
        iovec iov = io(piece);
        good = !conn_.write_all(&iov, 1, timeout);
        return good;
      }
      char size_line[24];
      char* end = std::to_chars(size_line, size_line + 20, piece.size(), 16).ptr;
      *end++ = '\r';
      *end++ = '\n';
      iovec iov[] = {{size_line, static_cast<std::size_t>(end - size_line)}, io(piece), io("\r\n")};
      good = !conn_.write_all(iov, 3, timeout);
      return good;
    };
    try {
      producer(sink);
    } catch (const std::exception& e) {
      log_line("HTTP body producer failed: ", e.what());
      return false;
    } catch (...) {
      log_line("HTTP body producer failed");
      return false;
    }
    if (!good) return false;
    if (!chunked) return true;
    iovec last = io("0\r\n\r\n");
    return !conn_.write_all(&last, 1, timeout);
  }

  void hand_back() {
    UniqueFd fd = conn_.release();
    std::lock_guard lock(core_->home_mu);
    if (!core_->home) return;
    asio::post(*core_->home, [core = core_, ioc = core_->home, fd = std::move(fd), buffer = std::move(buffer_),
                              slot = std::move(slot_)]() mutable {
      welcome_back(core, *ioc, std::move(fd), std::move(buffer), std::move(slot));
    });
  }

  void linger(Scratch& scratch) {
    conn_.deadline(Clock::now() + std::min<std::chrono::milliseconds>(io_timeout(), kLingerTime));
    char* sink = scratch.chunk_buffer();
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
      error_code ec;
      drained += conn_.read_some(asio::buffer(sink, kFileChunk), ec);
      if (ec) return;
    }
  }

  const bool background_;
  // The connection's place under the per-client cap; it moves with the connection.
  std::optional<ClientHold> slot_;
  // Given back once the response is out, or (declared first) last of all, after a
  // lingering or aborted connection is closed.
  std::optional<Permit> permit_;
  std::shared_ptr<Core> core_;
  Request request_;
  Conn conn_;
  beast::flat_buffer buffer_;        // may hold the start of the body or the next request
  std::unique_ptr<HeadParser> head_;  // emptied into the body parser by read_body
  const bool http10_;
  const bool wants_keep_alive_;
  bool body_pending_;  // request bytes may still be unread
  bool body_read_ = false;
};

struct IdleThread {
  std::condition_variable wake;
  std::unique_ptr<Worker> next;
};

// A thread serves one request at a time; when done it waits a while to be given
// another of its class instead of ending, so most requests skip creating a thread.
void worker_thread(std::shared_ptr<Core> core, std::unique_ptr<Worker> worker) {
  // Counted until libcrypto (digests, the HTTP client) has let go of this thread's state,
  // which it would otherwise free only after the thread has ended.
  struct Live {
    Core& core;
    ~Live() {
      OPENSSL_thread_stop();
      std::lock_guard lock(core.threads_mu);
      --core.live_threads;
      core.threads_gone.notify_all();
    }
  } live{*core};
  const bool background = worker->background();
  // Per thread on Linux; raising it needs no privilege, lowering it again would.
  if (background) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
  auto& idle = core->idle_threads[background];
  Scratch scratch;
  IdleThread self;
  for (;;) {
    while (worker) {
      if (worker->background() != background) {
        // New threads inherit their creator's priority, so the listener starts this one.
        std::lock_guard lock(core->home_mu);
        if (core->home) {
          asio::post(*core->home, [core, w = std::move(worker)]() mutable {
            try {
              core->run(std::move(w));
            } catch (const std::system_error& e) {
              log_line("cannot start HTTP worker: ", e.what());
            }
          });
        }
        break;
      }
      worker = worker->run(scratch);
    }
    std::unique_lock lock(core->threads_mu);
    if (core->threads_closed || idle.size() >= kMaxIdleThreads) return;
    idle.push_back(&self);
    self.wake.wait_for(lock, kThreadIdle, [&] { return self.next || core->threads_closed; });
    if (!self.next) {
      std::erase(idle, &self);
      return;
    }
    worker = std::move(self.next);
  }
}

void Core::run(std::unique_ptr<Worker> worker) {
  {
    std::lock_guard lock(threads_mu);
    auto& idle = idle_threads[worker->background()];
    if (!idle.empty()) {
      IdleThread* thread = idle.back();
      idle.pop_back();
      thread->next = std::move(worker);
      // Under the lock: the thread cannot leave, taking `wake` with it, before this.
      thread->wake.notify_one();
      return;
    }
  }
  // A thread that cannot start takes the worker, its connection and permit with it.
  {
    std::lock_guard lock(threads_mu);
    ++live_threads;  // counted before it runs, so stop() cannot miss it
  }
  try {
    std::thread(worker_thread, shared_from_this(), std::move(worker)).detach();
  } catch (...) {
    std::lock_guard lock(threads_mu);
    --live_threads;
    throw;
  }
}

void Core::close_threads() {
  std::lock_guard lock(threads_mu);
  threads_closed = true;
  for (auto& idle : idle_threads) {
    for (IdleThread* thread : idle) thread->wake.notify_one();
    idle.clear();
  }
}

// A connection on the listener thread while its next request head is awaited and read,
// until the request is either refused or handed to a worker.
class HeadSession : public std::enable_shared_from_this<HeadSession> {
 public:
  HeadSession(tcp::socket socket, std::shared_ptr<Core> core, std::optional<ClientHold> slot,
              beast::flat_buffer buffer = {})
      : core_(std::move(core)), slot_(std::move(slot)), stream_(std::move(socket)), buffer_(std::move(buffer)) {}

  ~HeadSession() { leave_idle(); }

  void read_head() {
    parser_ = new_head_parser(core_->options.header_limit);
    stream_.expires_after(core_->options.header_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) {
                               self->on_head(ec);
                             });
  }

  // A kept-alive connection: waits for the first bytes of its next request, then gives
  // the rest of the head the usual time.
  void await_next() {
    if (buffer_.size() > 0) return read_head();
    idle_ = true;
    core_->idle_connections.fetch_add(1, std::memory_order_relaxed);
    stream_.expires_after(core_->options.keep_alive_idle);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->leave_idle();
                              if (ec) return;  // idled out or gone: close without a word
                              self->buffer_.commit(n);
                              self->read_head();
                            });
  }

 private:
  void leave_idle() {
    if (idle_) core_->idle_connections.fetch_sub(1, std::memory_order_relaxed);
    idle_ = false;
  }

  void on_head(error_code ec) {
    if (ec) {
      if (std::string wire = head_failure(ec); !wire.empty()) refuse(std::move(wire));
      return;
    }
    Request request = make_request(*parser_, stream_.socket());
    Admission admission = admit(core_->options, *core_->permit_shares, request);
    if (!admission.permit) return refuse(std::move(admission.refusal));
    hand_over(std::move(request), std::move(*admission.permit), admission.background);
  }

  void hand_over(Request request, Permit permit, bool background) {
    error_code ec;
    stream_.expires_never();
    UniqueFd fd(stream_.socket().release(ec));
    if (ec) {
      log_line("cannot hand over HTTP connection: ", ec.message());
      return;
    }
    try {
      core_->run(std::make_unique<Worker>(core_, std::move(permit), background, std::move(request),
                                          std::move(buffer_), std::move(parser_), std::move(fd), std::move(slot_)));
    } catch (const std::system_error& e) {
      log_line("cannot start HTTP worker: ", e.what());
    }
  }

  void refuse(std::string wire) {
    wire_ = std::move(wire);
    stream_.expires_after(core_->options.header_timeout);
    asio::async_write(stream_, asio::buffer(wire_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec) return;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
                        // A head that failed to parse may be followed by anything; a good
                        // one only by its body.
                        if (!self->parser_->is_done()) {
                          self->stream_.expires_after(
                              std::min(self->core_->options.header_timeout, kLingerTime));
                          self->drain();
                        }
                      });
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(kDrainChunk),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (!ec && self->drained_ < kLingerBytes) self->drain();
                            });
  }

  std::shared_ptr<Core> core_;
  std::optional<ClientHold> slot_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::unique_ptr<HeadParser> parser_;
  std::string wire_;
  std::size_t drained_ = 0;
  bool idle_ = false;
};

void welcome_back(const std::shared_ptr<Core>& core, asio::io_context& ioc, UniqueFd fd,
                  beast::flat_buffer buffer, std::optional<ClientHold> slot) {
  if (core->idle_connections.load(std::memory_order_relaxed) >= kMaxIdleConnections) return;
  tcp::socket socket(ioc);
  error_code ec;
  socket.assign(core->protocol, fd.get(), ec);
  if (ec) return;
  fd.release();
  std::make_shared<HeadSession>(std::move(socket), core, std::move(slot), std::move(buffer))->await_next();
}

class Server final : public HttpServer {
 public:
  explicit Server(ServerOptions options)
      : options_(std::move(options)),
        ioc_(std::make_unique<asio::io_context>(1)),
        acceptor_(std::make_unique<tcp::acceptor>(*ioc_)),
        backoff_(std::make_unique<asio::steady_timer>(*ioc_)) {}

  ~Server() override { stop(); }

  Result<void> listen(const asio::ip::address& address, std::uint16_t port) {
    const tcp::endpoint endpoint(address, port);
    const std::string where = endpoint_text(address, port);
    error_code ec;
    acceptor_->open(endpoint.protocol(), ec);
    if (ec) return make_error("cannot open a socket for " + where + ": " + ec.message());
    acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return make_error("cannot set address reuse for " + where + ": " + ec.message());
    acceptor_->bind(endpoint, ec);
    if (ec) return make_error("cannot bind " + where + ": " + ec.message());
    acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return make_error("cannot listen on " + where + ": " + ec.message());
    const auto bound = acceptor_->local_endpoint(ec);
    if (ec) return make_error("cannot read the port of " + where + ": " + ec.message());
    port_ = bound.port();
    protocol_ = bound.protocol();
    return {};
  }

  std::uint16_t port() const override { return port_; }

  void start(Handler handler) override {
    if (started_ || stopped_) return;
    started_ = true;
    core_ = std::make_shared<Core>(options_, std::move(handler), protocol_, *ioc_);
    accept();
    thread_ = std::thread([this] { run(); });
  }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    if (core_) {
      std::lock_guard lock(core_->home_mu);
      core_->home = nullptr;
    }
    ioc_->stop();
    if (thread_.joinable()) thread_.join();
    error_code ignored;
    acceptor_->close(ignored);
    backoff_.reset();
    acceptor_.reset();
    // Destroying the io_context destroys the handlers still waiting, and with them the
    // connections waiting for a request and those handed back but not yet picked up.
    ioc_.reset();
    if (core_) {
      core_->close_threads();
      // Idle threads leave at once; a request still running gets a moment to finish.
      std::unique_lock lock(core_->threads_mu);
      core_->threads_gone.wait_for(lock, kStopWait, [&] { return core_->live_threads == 0; });
    }
  }

 private:
  void run() {
    for (;;) {
      try {
        ioc_->run();
        return;
      } catch (const std::exception& e) {
        log_line("HTTP listener error: ", e.what());
      } catch (...) {
        log_line("HTTP listener error");
      }
    }
  }

  void accept() {
    acceptor_->async_accept([this](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Said once per run of failures: out of descriptors, it would fill the log.
        if (!accept_failing_) log_line("HTTP accept failed: ", ec.message());
        accept_failing_ = true;
        backoff_->expires_after(kAcceptBackoff);
        backoff_->async_wait([this](error_code wait_ec) {
          if (!wait_ec) accept();
        });
        return;
      }
      accept_failing_ = false;
      std::optional<ClientHold> slot;
      const auto& o = core_->options;
      if (o.max_connections || o.max_connections_per_client) {
        const auto peer = socket.remote_endpoint(ec);
        if (!ec && capped(o, is_loopback(peer.address()))) {
          slot = core_->connections->try_take(peer.address().to_string(), o.max_connections_per_client,
                                              o.max_connections);
          if (!slot) {
            refuse_at_once(socket);
            return accept();
          }
        }
      }
      // Heads and bodies go out in as few writes as possible; waiting to merge them
      // with later bytes only delays the answer.
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<HeadSession>(std::move(socket), core_, std::move(slot))->read_head();
      accept();
    });
  }

  // A client over its cap learns so without a byte read, and its descriptor is freed now.
  static void refuse_at_once(tcp::socket& socket) {
    static const std::string wire = refusal(503, R"({"error":"busy"})");
    [[maybe_unused]] const ssize_t sent = ::send(socket.native_handle(), wire.data(), wire.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }

  ServerOptions options_;
  std::shared_ptr<Core> core_;
  bool accept_failing_ = false;
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> backoff_;
  std::uint16_t port_ = 0;
  tcp protocol_ = tcp::v4();
  std::thread thread_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals_ascii(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

Response Response::json(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(const std::string& address,
                                                      std::uint16_t port, ServerOptions options) {
  if (!options.pool_for) return make_error("HTTP server needs a pool_for function");
  // sendfile() has no MSG_NOSIGNAL: a listener that leaves mid-file must cost an EPIPE,
  // not the process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  error_code ec;
  const auto parsed = asio::ip::make_address(address, ec);
  if (ec) return make_error("invalid listen address \"" + address + "\"");
  auto server = std::make_unique<Server>(std::move(options));
  if (auto listening = server->listen(parsed, port); !listening) return make_error(listening.error());
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace vx::http
