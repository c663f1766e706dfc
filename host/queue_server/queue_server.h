// The guest queue server: guests' phones on the venue network, and the kiosk on loopback.
//
// Admission (the HTTP core's permit pools) keeps the kiosk's own polling apart from the
// guests: 32 permits for loopback clients, 64 for everyone else, refused at once when
// spent. Each admitted request is routed here on its own worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/http_routes.h"
#include "util/http_server.h"
#include "util/url.h"
#include "util/try_semaphore.h"

namespace vx {

// The music server the kiosk signed in to; memory only, replaced whole.
struct NavConfig {
  std::string base_url;
  std::string username;
  std::string password;
};

// What the server hands out as files: the guest page template (with the placeholders
// __VX_TOKEN__, __VX_CSP_NONCE__ and __VX_THEME__) and the product logo.
struct GuestAssets {
  std::string page;
  std::string logo;
};

// A header that passes the checks: name of ASCII letters, digits and "-"; value trimmed,
// 1 to limit bytes of TAB or printable ASCII. Nothing otherwise.
std::optional<std::pair<std::string, std::string>> header_opt_limited(std::string_view name, std::string_view value,
                                                                      std::size_t limit);

class QueueServer {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kGuestPermits = 64;
  static constexpr std::size_t kKioskPermits = 32;
  static constexpr std::size_t kBodyLimit = 524288;
  static constexpr std::size_t kListLimit = 200;
  // Each list also holds at most this many bytes of serialised entries.
  static constexpr std::size_t kListBytes = 256 * 1024;

  QueueServer(std::uint16_t port, std::vector<std::string> network_addresses, GuestAssets assets = {});
  ~QueueServer();

  std::uint16_t port() const { return port_; }
  const std::vector<std::string>& network_addresses() const { return network_addresses_; }

  void set_nav_config(NavConfig config);
  std::optional<NavConfig> nav_config() const;
  void set_theme(std::string css_vars);
  std::optional<std::string> theme() const;
  void set_local_port(std::optional<std::uint16_t> port);
  std::optional<std::uint16_t> local_port() const;
  // The on-disk cover-art folder and its byte budget; without one, covers stay in memory.
  void set_art_dir(std::optional<std::filesystem::path> dir, std::uint64_t budget);
  // Base addresses of the radio directory, tried in order; blank entries and trailing "/"
  // are dropped. Empty (the initial value) means the default mirrors.
  void set_radio_bases(std::vector<std::string> bases);
  // The base addresses in use: those set, else the default mirrors.
  std::vector<std::string> radio_bases() const;

  // The HTTP core's pool choice: loopback clients use the kiosk's permits.
  std::shared_ptr<TrySemaphore> pool_for(const http::Request& request) const;
  // Guests' requests run at lower priority, so a flood of them cannot slow the kiosk's.
  static bool is_guest(const http::Request& request) { return !request.remote_is_loopback; }
  http::Response handle(http::Exchange& exchange);

  // Counts a request of ip against bucket; true when it is over limit in its 10 s window.
  bool rate_limited(const std::string& ip, const std::string& bucket, std::uint32_t limit);
  // Tests move time forward without waiting.
  void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct Art;
  struct Guest;
  struct RateWindow {
    Clock::time_point start;
    std::uint32_t count = 0;
  };

  struct Call;
  // Every route of the server, with the guards it passes first.
  static const std::vector<http::Route<Call>>& routes();
  http::Response guest_page();
  http::Response take_pending(const QueryMap& query, bool songs);
  http::Response post_state(http::Exchange& exchange);
  http::Response post_entry(http::Exchange& exchange, bool add);
  bool check_token(const std::optional<std::string>& presented) const;
  std::string theme_css() const;

  const std::uint16_t port_;
  const std::vector<std::string> network_addresses_;
  const GuestAssets assets_;
  const std::shared_ptr<TrySemaphore> guest_permits_;
  const std::shared_ptr<TrySemaphore> kiosk_permits_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };

  mutable std::mutex nav_mu_;
  std::optional<NavConfig> nav_;
  mutable std::mutex theme_mu_;
  std::optional<std::string> theme_;
  mutable std::mutex local_port_mu_;
  std::optional<std::uint16_t> local_port_;
  mutable std::mutex token_mu_;
  std::optional<std::string> token_;
  std::mutex rate_mu_;
  std::map<std::pair<std::string, std::string>, RateWindow> rate_windows_;
  std::mutex state_mu_;
  nlohmann::json state_;
  // What GET "/api/queue" answers for state_: phones poll it every second, so it is made
  // once per publication instead of once per request.
  std::shared_ptr<const std::string> state_answer_;
  std::mutex pending_mu_;
  std::vector<nlohmann::json> pending_;  // each with its "seq"
  std::size_t pending_bytes_ = 0;
  std::uint64_t pending_seq_ = 0;
  // Names this run's sequence numbers: a kiosk that sees it change starts counting afresh.
  const std::string pending_epoch_;
  std::mutex controls_mu_;
  std::vector<nlohmann::json> controls_;
  std::size_t controls_bytes_ = 0;
  std::unique_ptr<Art> art_;
  std::unique_ptr<Guest> guest_;  // guest search and radio
};

}  // namespace vx
