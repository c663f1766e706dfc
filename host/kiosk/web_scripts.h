// What the host gives every kiosk UI document: its content security policy, the
// bootstrap values, the command bridge and the link opener.
#pragma once

#include <string>
#include <string_view>

#include "startup/server_state.h"
#include "util/origins.h"

namespace vx {

// The command bridge travels by WebKit script messages in the window and by same-origin
// HTTP in serve mode; neither needs a connect-src source of its own.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: http: https:; media-src 'self' http: https:; "
    "font-src 'self' data:; connect-src 'self' http://127.0.0.1:* http: https:; "
    "object-src 'none'; base-uri 'none'";

inline constexpr std::string_view kUiScheme = "vellumox";
inline constexpr std::string_view kUiOrigin = "vellumox://localhost";
inline constexpr std::string_view kUiEntryUrl = "vellumox://localhost/index.html";

// Script message handler name of the window's bridge.
inline constexpr std::string_view kBridgeHandlerName = "vellumox";
// Command name of the link opener.
inline constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";

std::string bootstrap_script(const std::string& local_base, const QueueInfo& queue_info,
                             const nlohmann::json& services = nlohmann::json::object());

// Define window.__VX_BRIDGE__.invoke(cmd, args): a promise of the command's result that
// rejects with the error message text.
std::string window_bridge_script();
std::string http_bridge_script(std::string_view invoke_path);

// Hands qualifying link clicks to the system's default handler.
std::string link_opener_script();

}  // namespace vx
