// HTTP/1.1 server core shared by the host's servers.
//
// One listener thread accepts connections and reads each request head (bounded in size
// and time) asynchronously. It then takes a permit from the pool chosen for the client;
// with none free it answers 503 {"error":"busy"} itself and closes. With a permit, a
// worker thread owns the connection for that one request: it runs the handler, which may
// read the body with a size limit, writes the response and gives the permit back. Worker
// threads wait a while for another request before ending, but never queue requests: with
// none idle, a new thread starts.
//
// Bodies are a string, a range of an open file (read in 64 KiB pieces while sending), or
// the output of a producer (chunked, for bodies of unknown length). A response that
// cannot be completed (client gone, write timed out, file shorter than announced,
// producer failed) ends the connection mid-body.
//
// With keep_alive_idle set, a connection whose request allows it (and whose body was read
// in full) is kept after a complete response: its worker waits a few milliseconds for the
// next request, then hands it back to the listener, where it holds neither thread nor
// permit while it waits; each request is admitted afresh either way.
// Otherwise, and after the listener's own answers (503 busy, malformed heads), the
// connection closes ("Connection: close").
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

// A body sent from an open file: `length` bytes from `offset`, with that Content-Length
// unless the handler set one. The file is read while sending, never loaded whole.
struct FileBody {
  std::shared_ptr<UniqueFd> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // Told of a read that failed while the body was sent (the errno); the core logs nothing
  // itself when it is set.
  std::function<void(int)> on_read_error;
  // A read of the file that has not returned after this long (a failing drive) is given
  // up: the connection is cut and the permit given back at once, and on_read_error hears
  // ETIMEDOUT. The thread stays until the read returns. Zero: no limit.
  std::chrono::milliseconds stall_limit{0};
};

// A body of unknown length, sent with chunked transfer encoding (to HTTP/1.0 clients, as
// is, ended by closing). The producer runs on the worker thread and hands pieces to
// `sink`, each written before sink returns; it returns false once the client is gone or a
// write timed out, and from then on, so the producer should stop. An empty piece writes
// nothing and only checks that the client has not closed the connection, so a producer
// waiting on its own source can notice a departed client. Returning ends the body; an
// exception aborts it. Not run for HEAD.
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
  // Requests it picks run on worker threads of the lowest scheduling priority (nice 19):
  // dozens of them together then weigh less than one normal thread, so the others keep
  // their latency while a flood of these saturates the CPUs. A thread never changes
  // class. Optional; runs on the listener thread too.
  std::function<bool(const Request&)> background;
  // The Host headers this server answers; any other (or none) gets 421 at once, before a
  // permit is taken. Optional: without it every Host is answered.
  std::function<bool(std::string_view host)> host_allowed;
  std::size_t header_limit = 16 * 1024;
  std::chrono::milliseconds header_timeout{10'000};
  // Bounds reading a request body, and each write of a response: its head, a file piece,
  // a produced piece. A long body is never cut for taking long, only for stalling.
  std::chrono::milliseconds io_timeout{30'000};
  // How long a kept-alive connection may wait for its next request; zero closes every
  // connection after one response. At most 512 connections wait at a time.
  std::chrono::milliseconds keep_alive_idle{0};
  // The io_timeout of background requests, when shorter: a slow body or an unread answer
  // from an outsider then holds its permit for less time. Zero: io_timeout.
  std::chrono::milliseconds background_io_timeout{0};

  // Caps for clients not on loopback (the kiosk on loopback is never capped), counted per
  // client address at every stage of a connection, from accept to close: past one, a new
  // connection is answered "busy" at once and closed, without reading from it. Zero: no
  // cap.
  std::size_t max_connections = 0;             // all outside clients together
  std::size_t max_connections_per_client = 0;  // one client address
  // Permits of any pool one outside client address may hold at once; past it, "busy".
  std::size_t max_permits_per_client = 0;
  // Applies the caps above to loopback clients too (tests reach servers on loopback).
  bool cap_loopback = false;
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
  // Stops accepting, closes connections waiting for a request and joins the listener
  // thread; requests in flight finish on their own, then close. Production servers run
  // until the process ends; tests stop theirs.
  virtual void stop() = 0;
};

}  // namespace vx::http
