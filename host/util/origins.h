// Which page origins the host's servers trust.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// The origins the kiosk UI is served under inside the window (its custom scheme and the
// plain and TLS forms of its internal host); both servers grant them cross-origin access.
inline constexpr std::array<std::string_view, 3> kWebViewOrigins = {
    "vellumox://localhost", "http://vellumox.localhost", "https://vellumox.localhost"};

// One of the web view origins, or "http://" + a loopback host ("127.0.0.1", "::1" in
// brackets, "localhost" in any case) with an optional port.
bool is_allowed_local_origin(std::string_view origin);

// The name part of a Host header ("a.b:80" -> "a.b", "[::1]:80" -> "::1"); nothing when
// the header is empty or malformed.
std::optional<std::string_view> host_header_name(std::string_view host);

// Host headers the loopback servers answer: "localhost", "127.0.0.1" or "[::1]", with or
// without a port. Anything else is a page on another name (DNS rebinding) reaching them.
bool is_loopback_host(std::string_view host);

// Host headers the guest queue server answers: IP literals, "localhost", names under
// ".local", and the names listed in VELLUMOX_GUEST_HOSTS (comma-separated, any case).
bool is_guest_host(std::string_view host, const std::vector<std::string>& listed);
std::vector<std::string> guest_hosts_from_env();

}  // namespace vx
