#include "util/http_server.h"

// Asio in Boost 1.74 uses std::exchange without including <utility>; g++ 12 no longer
// pulls it in transitively.
#include <utility>

#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "util/http_admission.h"
#include "util/http_connection.h"
#include "util/http_head_session.h"
#include "util/http_internal.h"
#include "util/http_worker.h"
#include "util/log.h"
#include "util/text.h"

namespace vx::http {

using namespace detail;

namespace {

// A failing accept (out of file descriptors, say) would otherwise spin the listener.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
constexpr std::chrono::seconds kStopWait{2};

std::string endpoint_text(const asio::ip::address& a, std::uint16_t port) {
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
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
