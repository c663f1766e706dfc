// The listener's side of a connection: its request head is read asynchronously, then the
// request is refused there or handed to a worker.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "util/files.h"
#include "util/http_admission.h"
#include "util/http_internal.h"
#include "util/http_server.h"

namespace vx::http::detail {

struct Core;

// A connection on the listener thread while its next request head is awaited and read,
// until the request is either refused or handed to a worker.
class HeadSession : public std::enable_shared_from_this<HeadSession> {
 public:
  HeadSession(tcp::socket socket, std::shared_ptr<Core> core, std::optional<ClientHold> slot,
              beast::flat_buffer buffer = {})
      : core_(std::move(core)), slot_(std::move(slot)), stream_(std::move(socket)), buffer_(std::move(buffer)) {}

  ~HeadSession() { leave_idle(); }

  void read_head();

  // A kept-alive connection: waits for the first bytes of its next request, then gives
  // the rest of the head the usual time.
  void await_next();

 private:
  void leave_idle();
  void on_head(error_code ec);
  void hand_over(Request request, Permit permit, bool background);
  void refuse(std::string wire);
  void drain();

  std::shared_ptr<Core> core_;
  std::optional<ClientHold> slot_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::unique_ptr<HeadParser> parser_;
  std::string wire_;
  std::size_t drained_ = 0;
  bool idle_ = false;
};

// Runs on the listener thread: a kept-alive connection waits there for its next request.
void welcome_back(const std::shared_ptr<Core>& core, asio::io_context& ioc, UniqueFd fd,
                  beast::flat_buffer buffer, std::optional<ClientHold> slot);

}  // namespace vx::http::detail
