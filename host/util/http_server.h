// HTTP/1.1 server core shared by the host's servers.
//
// One listener thread accepts connections and reads each request head (bounded in size
// and time). It then takes a permit from the pool chosen for the client; with none free
// it answers 503 {"error":"busy"} itself and closes. With a permit, a new worker thread
// owns the connection: it runs the handler, which may read the body with a size limit,
// and writes the response. One request per connection ("Connection: close").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/files.h"
#include "util/result.h"
#include "util/try_semaphore.h"

namespace vx::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // raw request target, not decoded, e.g. "/a%20b?x=1"
  Headers headers;     // in the order received
  std::string remote_ip;  // peer address in text form; empty when unknown
  bool remote_is_loopback = false;  // IPv4 127.0.0.0/8 (also IPv4-mapped) or IPv6 ::1

  // Value of the first header with this name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A body sent from an open file: `length` bytes from `offset`, with that Content-Length.
// The file is read while sending, never loaded whole.
struct FileBody {
  std::shared_ptr<UniqueFd> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A body of unknown length, sent with chunked transfer encoding. The producer runs on the
// worker thread and hands pieces to `sink`, which returns false once the client is gone
// or a write timed out; the producer should then stop. Returning ends the body.
using BodySink = std::function<bool(std::string_view piece)>;
using BodyProducer = std::function<void(const BodySink& sink)>;

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;                 // used when neither of the two below is set
  std::optional<FileBody> file;     // a known-length body from a file
  BodyProducer producer;            // an unknown-length body

  static Response json(unsigned status, std::string body);
  Response& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// One admitted request, owned by its worker thread.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& request() const = 0;
  // Reads the whole body, failing with "request body too large" past limit bytes; a
  // declared Content-Length over the limit fails before any of the body is read.
  // Without a body (no Content-Length, no chunked encoding) the result is empty.
  // Call at most once: later calls fail with "request body already read".
  virtual Result<std::string> read_body(std::size_t limit) = 0;
};

using Handler = std::function<Response(Exchange&)>;

struct ServerOptions {
  // Picks the permit pool for a request's client; runs on the listener thread, so it
  // must not block. A null pool refuses the request as busy. Required.
  std::function<std::shared_ptr<TrySemaphore>(const Request&)> pool_for;
  std::size_t header_limit = 16 * 1024;
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds io_timeout{30'000};  // per body read and response write
  // How long a kept-alive connection may wait for its next request; zero closes every
  // connection after one response.
  std::chrono::milliseconds keep_alive_idle{0};
};

class HttpServer {
 public:
  // Binds and listens on address:port (port 0: chosen by the operating system).
  static Result<std::unique_ptr<HttpServer>> bind(const std::string& address, std::uint16_t port,
                                                   ServerOptions options);
  virtual ~HttpServer() = default;

  virtual std::uint16_t port() const = 0;
  // Starts the listener thread and returns; handler runs on worker threads.
  virtual void start(Handler handler) = 0;
  // Stops accepting and joins the listener thread; requests in flight finish on their
  // own. Production servers run until the process ends; tests stop theirs.
  virtual void stop() = 0;
};

}  // namespace vx::http
