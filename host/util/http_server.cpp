#include "util/http_server.h"

// Asio in Boost 1.74 uses std::exchange without including <utility>; g++ 12 no longer
// pulls it in transitively.
#include <utility>

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "util/log.h"
#include "util/text.h"

namespace vx::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using HeadParser = bhttp::request_parser<bhttp::empty_body>;
using BodyParser = bhttp::request_parser<bhttp::string_body>;
using Message = bhttp::response<bhttp::string_body>;

constexpr char kTooLarge[] = "request body too large";

// After refusing a request whose body is still on its way, keep reading (and dropping)
// for a while: closing with unread input makes the kernel send a reset, and the client
// may then lose the answer it has not read yet.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::chrono::milliseconds kLingerTime{2'000};
constexpr std::size_t kDrainChunk = 4096;

// A failing accept (out of file descriptors, say) would otherwise spin the listener.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

std::string endpoint_text(const asio::ip::address& a, std::uint16_t port) {
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

Request make_request(const HeadParser& parser, const tcp::socket& socket) {
  const auto& head = parser.get();
  Request r;
  r.method = std::string(head.method_string());
  r.target = std::string(head.target());
  for (const auto& field : head) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (!ec) {
    r.remote_ip = peer.address().to_string();
    r.remote_is_loopback = is_loopback(peer.address());
  }
  return r;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Throws std::invalid_argument for what cannot go on the wire: a status outside
// 100..999 or a header that would split the response.
Message to_message(Response response) {
  Message m;
  m.version(11);
  m.result(response.status);
  bool has_length = false;
  for (auto& [name, value] : response.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value)) {
      throw std::invalid_argument("malformed response header \"" + name + "\"");
    }
    if (iequals_ascii(name, "Connection")) continue;  // every connection carries one request
    if (iequals_ascii(name, "Content-Length")) has_length = true;
    m.insert(name, value);
  }
  m.set(bhttp::field::connection, "close");
  m.body() = std::move(response.body);
  if (!has_length) m.content_length(m.body().size());
  return m;
}

Message json_message(unsigned status, std::string body) {
  return to_message(Response::json(status, std::move(body)));
}

// Everything the listener's connections need; immutable once the server starts, and
// shared so that nothing on a connection's path refers back to the server object.
struct Config {
  ServerOptions options;
  std::shared_ptr<const Handler> handler;
};

// One admitted request on its own thread and io_context. Synchronous code on top of
// async operations, so that every read and write is bounded by a timer.
class Worker final : public Exchange {
 public:
  Worker(std::optional<TryPermit> permit, std::shared_ptr<const Handler> handler,
         std::chrono::milliseconds io_timeout, Request request, beast::flat_buffer buffer,
         std::unique_ptr<HeadParser> head)
      : permit_(std::move(permit)),
        handler_(std::move(handler)),
        io_timeout_(io_timeout),
        request_(std::move(request)),
        stream_(ioc_),
        buffer_(std::move(buffer)),
        head_(std::move(head)),
        body_pending_(!head_->is_done()) {}

  // Takes ownership of fd, closing it on failure.
  error_code adopt(const tcp& protocol, tcp::socket::native_handle_type fd) {
    error_code ec;
    stream_.socket().assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
  }

  void run() noexcept {
    try {
      serve();
    } catch (const std::exception& e) {
      log_line("HTTP worker failed: ", e.what());
    } catch (...) {
      log_line("HTTP worker failed");
    }
  }

  const Request& request() const override { return request_; }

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
    if (const auto expect = request_.header("Expect"); expect && iequals_ascii(*expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(io_timeout_);
      if (const auto ec = await([&](auto done) {
            asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), done);
          })) {
        return make_error(ec.message());
      }
    }
    BodyParser parser(std::move(*head_));
    parser.body_limit(limit);
    stream_.expires_after(io_timeout_);
    const auto ec = await([&](auto done) { bhttp::async_read(stream_, buffer_, parser, done); });
    if (ec == bhttp::error::body_limit) return make_error(kTooLarge);
    if (ec) return make_error(ec.message());
    body_pending_ = false;
    return std::move(parser.get().body());
  }

 private:
  void serve() {
    Message message;
    try {
      message = to_message((*handler_)(*this));
    } catch (const std::exception& e) {
      log_line("HTTP handler failed: ", e.what());
      message = json_message(500, R"({"error":"internal error"})");
    } catch (...) {
      log_line("HTTP handler failed");
      message = json_message(500, R"({"error":"internal error"})");
    }

    bhttp::response_serializer<bhttp::string_body> serializer(message);
    stream_.expires_after(io_timeout_);
    const auto ec = await([&](auto done) {
      if (request_.method == "HEAD") {
        bhttp::async_write_header(stream_, serializer, done);
      } else {
        bhttp::async_write(stream_, serializer, done);
      }
    });
    if (ec) return;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (body_pending_) linger();
    stream_.socket().close(ignored);
  }

  void linger() {
    // One deadline for the whole drain; tcp_stream keeps it across operations.
    stream_.expires_after(std::min(io_timeout_, kLingerTime));
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
      std::size_t n = 0;
      const auto ec = await([&](auto done) {
        stream_.async_read_some(buffer_.prepare(kDrainChunk), done);
      }, &n);
      if (ec) return;
      drained += n;
    }
  }

  // Starts one async operation through start(handler) and runs the io_context until it
  // completes.
  template <class Start>
  error_code await(Start&& start, std::size_t* transferred = nullptr) {
    error_code result = asio::error::would_block;
    std::size_t n = 0;
    start([&result, &n](error_code ec, std::size_t bytes) {
      result = ec;
      n = bytes;
    });
    ioc_.restart();
    ioc_.run();
    if (transferred) *transferred = n;
    return result;
  }

  // Declared first so it is released last, once the connection is closed.
  std::optional<TryPermit> permit_;
  std::shared_ptr<const Handler> handler_;
  std::chrono::milliseconds io_timeout_;
  Request request_;
  asio::io_context ioc_{1};
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;        // may already hold the start of the body
  std::unique_ptr<HeadParser> head_;  // emptied into the body parser by read_body
  bool body_pending_;                 // request bytes may still be unread
  bool body_read_ = false;
};

// A connection on the listener thread, from accept until its head is read and the
// request is either refused or handed to a worker.
class HeadSession : public std::enable_shared_from_this<HeadSession> {
 public:
  HeadSession(tcp::socket socket, std::shared_ptr<const Config> config)
      : config_(std::move(config)), stream_(std::move(socket)) {}

  void start() {
    parser_ = std::make_unique<HeadParser>();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(config_->options.header_limit, UINT32_MAX)));
    // The body limit is the handler's call; it is applied when the body is read. (Not
    // boost::none: Beast 1.74 compares a declared length against it as "length > none".)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(config_->options.header_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) {
                               self->on_head(ec);
                             });
  }

 private:
  void on_head(error_code ec) {
    if (ec) {
      // Timeouts, resets and clients that went away need no answer.
      if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category() ||
          ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
        return;
      }
      if (ec == bhttp::error::header_limit) {
        return refuse(json_message(431, R"({"error":"request header too large"})"));
      }
      return refuse(json_message(400, R"({"error":"bad request"})"));
    }

    Request request = make_request(*parser_, stream_.socket());
    std::shared_ptr<TrySemaphore> pool;
    try {
      pool = config_->options.pool_for(request);
    } catch (const std::exception& e) {
      log_line("HTTP pool choice failed: ", e.what());
      return refuse(json_message(500, R"({"error":"internal error"})"));
    } catch (...) {
      log_line("HTTP pool choice failed");
      return refuse(json_message(500, R"({"error":"internal error"})"));
    }
    auto permit = pool ? pool->try_acquire() : std::nullopt;
    if (!permit) return refuse(json_message(503, R"({"error":"busy"})"));
    hand_over(std::move(request), std::move(permit));
  }

  void hand_over(Request request, std::optional<TryPermit> permit) {
    error_code ec;
    stream_.expires_never();
    const auto local = stream_.socket().local_endpoint(ec);
    if (ec) return;
    auto worker = std::make_unique<Worker>(std::move(permit), config_->handler,
                                           config_->options.io_timeout, std::move(request),
                                           std::move(buffer_), std::move(parser_));
    const auto fd = stream_.socket().release(ec);
    if (ec) {
      log_line("cannot hand over HTTP connection: ", ec.message());
      return;
    }
    if (worker->adopt(local.protocol(), fd)) return;
    try {
      std::thread([w = std::move(worker)] { w->run(); }).detach();
    } catch (const std::system_error& e) {
      // The worker, its connection and permit went with the failed thread's arguments.
      log_line("cannot start HTTP worker: ", e.what());
    }
  }

  void refuse(Message message) {
    message_ = std::move(message);
    stream_.expires_after(config_->options.header_timeout);
    bhttp::async_write(stream_, message_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      // A head that failed to parse may be followed by anything; a good one only by its body.
      if (!self->parser_->is_done()) {
        self->stream_.expires_after(std::min(self->config_->options.header_timeout, kLingerTime));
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

  std::shared_ptr<const Config> config_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::unique_ptr<HeadParser> parser_;
  Message message_;
  std::size_t drained_ = 0;
};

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
    return {};
  }

  std::uint16_t port() const override { return port_; }

  void start(Handler handler) override {
    if (started_ || stopped_) return;
    started_ = true;
    config_ = std::make_shared<const Config>(
        Config{options_, std::make_shared<const Handler>(std::move(handler))});
    accept();
    thread_ = std::thread([this] { run(); });
  }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    ioc_->stop();
    if (thread_.joinable()) thread_.join();
    error_code ignored;
    acceptor_->close(ignored);
    backoff_.reset();
    acceptor_.reset();
    // Destroying the io_context destroys the handlers still waiting, and with them the
    // connections whose heads were not read yet.
    ioc_.reset();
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
        log_line("HTTP accept failed: ", ec.message());
        backoff_->expires_after(kAcceptBackoff);
        backoff_->async_wait([this](error_code wait_ec) {
          if (!wait_ec) accept();
        });
        return;
      }
      std::make_shared<HeadSession>(std::move(socket), config_)->start();
      accept();
    });
  }

  ServerOptions options_;
  std::shared_ptr<const Config> config_;
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> backoff_;
  std::uint16_t port_ = 0;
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
  error_code ec;
  const auto parsed = asio::ip::make_address(address, ec);
  if (ec) return make_error("invalid listen address \"" + address + "\"");
  auto server = std::make_unique<Server>(std::move(options));
  if (auto listening = server->listen(parsed, port); !listening) return make_error(listening.error());
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace vx::http
