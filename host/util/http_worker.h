// Worker threads: each serves one admitted request synchronously, then waits a while to be
// given another of its class.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/files.h"
#include "util/http_admission.h"
#include "util/http_connection.h"
#include "util/http_internal.h"
#include "util/http_server.h"
#include "util/result.h"
#include "util/stall_watch.h"

namespace vx::http::detail {

struct Scratch;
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
  std::unique_ptr<Worker> run(Scratch& scratch) noexcept;

  const Request& request() const override { return request_; }
  bool background() const { return background_; }
  std::chrono::milliseconds io_timeout() const;

  // One call per request: the body is handed over by value, so a second call fails.
  Result<std::string> read_body(std::size_t limit) override;

 private:
  std::unique_ptr<Worker> serve(Scratch& scratch);
  std::unique_ptr<Worker> next_request(Scratch& scratch);
  bool take_whole_head();
  bool stay_for_next();
  void refuse(const std::string& wire, bool body_follows, Scratch& scratch);
  Response call_handler();
  bool sends_body(unsigned status) const;
  bool prepare(const Response& r, std::string& head, bool keep);
  bool send_file(const FileBody& body, std::string_view head, Scratch& scratch);
  bool send_file_body(const FileBody& body, std::string_view head, Scratch& scratch, StallWatch::Watch* watch);
  static bool read_file_exactly(const FileBody& body, char* out, std::size_t size, std::uint64_t offset,
                                StallWatch::Watch* watch);
  bool send_produced(const BodyProducer& producer, std::string_view head);
  void hand_back();
  void linger(Scratch& scratch);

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

}  // namespace vx::http::detail
