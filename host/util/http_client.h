// Outbound HTTP(S) requests on libcurl. Each call uses its own handle, so any worker
// thread may call at any time; `get` blocks until the transfer ends, a `Stream` hands its
// body out as it arrives.
//
// Only http and https are spoken (also after a redirect), proxies from the environment
// are ignored, and no signals are raised. Redirects are not followed unless asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vx::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Receives the body piece by piece instead of it being collected; returning false stops
// the transfer (reported as GetReply::stopped, not as an error).
using ChunkHandler = std::function<bool(std::string_view piece)>;

struct GetOptions {
  Headers headers;  // sent in addition to curl's own (Host, Accept: */*)
  std::string user_agent = "Vellumox";
  // The whole transfer, connecting included; zero: no limit (then set stall_timeout).
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // Fails a transfer that moves less than one byte per second for this long; zero: off.
  std::chrono::seconds stall_timeout{0};
  // Reads at most max_body + 1 bytes, then stops and sets GetReply::over_cap.
  std::optional<std::size_t> max_body;
  // How many redirects to follow; zero answers the 3xx itself.
  int max_redirects = 0;
  // A status of 400 or more fails the call with status_error(status), without reading
  // the body.
  bool fail_on_error_status = false;
  // When set, body pieces go here and GetReply::body stays empty.
  ChunkHandler on_chunk;
};

struct GetReply {
  long status = 0;
  std::optional<std::string> content_type;  // of the last response, as sent
  Headers headers;                           // of the last response, in order
  std::string body;
  bool over_cap = false;  // more than max_body bytes came; body holds max_body + 1
  bool stopped = false;   // on_chunk asked to stop

  // Value of the first header with this name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Transport failures (refused, timed out, bad address, unsupported scheme) fail with
// curl's description.
Result<GetReply> get(const std::string& url, const GetOptions& options = {});

// "HTTP status 404".
std::string status_error(long status);

// An address to connect to: numeric IPv4 or IPv6 text (no brackets) and a port.
struct Endpoint {
  std::string ip;
  std::uint16_t port = 0;
};

struct StreamOptions {
  Headers headers;  // sent in addition to curl's own (Host, Accept: */*)
  std::string user_agent = "Vellumox";
  std::chrono::milliseconds connect_timeout{10'000};
  // Fails the response head or a body read that waits this long for a byte.
  std::chrono::milliseconds stall_timeout{30'000};
  // Redirects (301, 302, 303, 307, 308 with a Location) followed, each as a new GET on a
  // new connection; zero answers the 3xx itself.
  int max_redirects = 0;
  // Called with the host (IPv6 literals in brackets) and port of every request, redirects
  // included, before it connects: the only addresses it may use for a host name, or the
  // reason to refuse. Unset: curl resolves.
  std::function<Result<std::vector<std::string>>(const std::string& host, std::uint16_t port)> resolve;
  // Called with the address of every socket just before it connects: where to connect
  // instead (usually the same), or the reason to refuse. Unset: connects as given.
  std::function<Result<Endpoint>(const Endpoint& to)> connect;
  // Asked about once per 250 ms while waiting on the network; false abandons the wait
  // (the call fails with "cancelled").
  std::function<bool()> keep_going;
};

// One GET whose body is read as it arrives, holding at most one network buffer of it
// (curl's, 16 KiB) however slowly it is read. Not thread-safe: one thread drives it.
class Stream {
 public:
  // Connects and reads the response head (after redirects). Failures to connect or to
  // read the head fail with a short description of what went wrong (curl's wording,
  // "read timed out", or the text the resolve or connect hook refused with).
  static Result<std::unique_ptr<Stream>> open(const std::string& url, StreamOptions options);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  long status() const;
  const Headers& headers() const;  // of the final response, in order
  std::optional<std::string_view> header(std::string_view name) const;

  // Copies up to size bytes of body into out as soon as any are there; 0 at the end of
  // the body. Fails on a transport error or a stall.
  Result<std::size_t> read(char* out, std::size_t size);

 private:
  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::http
