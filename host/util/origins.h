// Which page origins the host's servers trust.
#pragma once

#include <array>
#include <string_view>

namespace vx {

// The origins the kiosk UI is served under inside the window (its custom scheme and the
// plain and TLS forms of its internal host); both servers grant them cross-origin access.
inline constexpr std::array<std::string_view, 3> kWebViewOrigins = {
    "vellumox://localhost", "http://vellumox.localhost", "https://vellumox.localhost"};

// One of the web view origins, or "http://" + a loopback host ("127.0.0.1", "::1" in
// brackets, "localhost" in any case) with an optional port.
bool is_allowed_local_origin(std::string_view origin);

}  // namespace vx
