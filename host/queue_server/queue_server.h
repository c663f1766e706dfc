// The guest queue server: guests' phones on the venue network, and the kiosk on loopback.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vx {

// The music server the kiosk signed in to; memory only, replaced whole.
struct NavConfig {
  std::string base_url;
  std::string username;
  std::string password;
};

class QueueServer {
 public:
  QueueServer(std::uint16_t port, std::vector<std::string> network_addresses)
      : port_(port), network_addresses_(std::move(network_addresses)) {}

  std::uint16_t port() const { return port_; }
  const std::vector<std::string>& network_addresses() const { return network_addresses_; }

  void set_nav_config(NavConfig config) {
    std::lock_guard lock(nav_mu_);
    nav_ = std::move(config);
  }
  std::optional<NavConfig> nav_config() const {
    std::lock_guard lock(nav_mu_);
    return nav_;
  }

  void set_theme(std::string css_vars) {
    std::lock_guard lock(theme_mu_);
    theme_ = std::move(css_vars);
  }
  std::optional<std::string> theme() const {
    std::lock_guard lock(theme_mu_);
    return theme_;
  }

 private:
  const std::uint16_t port_;
  const std::vector<std::string> network_addresses_;
  mutable std::mutex nav_mu_;
  std::optional<NavConfig> nav_;
  mutable std::mutex theme_mu_;
  std::optional<std::string> theme_;
};

}  // namespace vx
