// Outbound HTTP(S) requests on libcurl. Each call uses its own handle, so any worker
// thread may call at any time; calls block until the transfer ends.
//
// Only http and https are spoken (also after a redirect), proxies from the environment
// are ignored, and no signals are raised. Redirects are not followed unless asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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

}  // namespace vx::http
