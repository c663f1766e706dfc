// Serving the embedded kiosk UI: to the window's custom scheme, and in serve mode to an
// ordinary browser on a fixed loopback origin together with the bootstrap values and the
// command bridge over HTTP.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "startup/assets.h"
#include "kiosk/commands.h"
#include "util/http_server.h"

namespace vx {

struct UiFile {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

// The file for a request path of the UI ("/" and "/index.html" give the entry document);
// a 404 text when absent. The query and fragment are ignored.
UiFile ui_file(const AssetTable& assets, std::string_view target);

inline constexpr std::string_view kServeBootstrapPath = "/__vx/bootstrap.js";
inline constexpr std::string_view kServeBridgePath = "/__vx/bridge.js";
inline constexpr std::string_view kServeInvokePath = "/__vx/invoke";

// Inserts the serve-mode bootstrap and bridge scripts ahead of every other script.
std::string with_serve_scripts(std::string_view index_html);

class ServeModeSite {
 public:
  ServeModeSite(const AssetTable& assets, std::uint16_t port, std::string bootstrap_js,
                CommandContext& commands);

  std::string origin() const { return "http://" + host_; }
  http::Response handle(http::Exchange& exchange);

 private:
  http::Response invoke(http::Exchange& exchange);

  const AssetTable& assets_;
  std::string host_;  // "127.0.0.1:PORT", the only Host and Origin answered
  std::string bootstrap_js_;
  std::string bridge_js_;
  CommandContext& commands_;
  std::mutex event_loop_;  // commands run one at a time, as on the window's event loop
};

// Window operations where there is no window.
class NoWindow : public WindowOps {
 public:
  std::optional<std::string> pick_music_folder() override { return std::nullopt; }
  Result<void> set_fullscreen(bool) override;
  Result<void> open_url(const std::string& url) override;
};

// Serves the UI on 127.0.0.1:port until the process is stopped; returns the exit status.
int run_serve_mode(const AssetTable& assets, std::uint16_t port, const std::string& bootstrap_js,
                   CommandContext& commands);

}  // namespace vx
