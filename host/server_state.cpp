/*
 * Reports where the two embedded servers listen and hands settings to the guest queue server. Each
 * server pointer has its own mutex, held while the server is used, so the pointer is tested and
 * followed under one lock. With no server running, the info calls return default values,
 * registration returns an error and a theme is ignored.
 */
#include "server_state.h"

#include "local_server/local_server.h"
#include "queue_server/queue_server.h"

namespace vx {

std::string loopback_base(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

nlohmann::ordered_json to_json(const LocalLibraryInfo& info) {
  nlohmann::ordered_json j;
  // ordered_json keeps insertion order, where plain json would sort the keys.
  j["baseUrl"] = info.base_url;
  j["port"] = info.port;
  j["ready"] = info.ready;
  return j;
}

nlohmann::ordered_json to_json(const QueueInfo& info) {
  nlohmann::ordered_json j;
  j["baseUrl"] = info.base_url;
  j["urls"] = info.urls;
  return j;
}

LocalLibraryInfo ServerState::local_library_info() const {
  std::lock_guard lock(local_mu_);
  if (!local_) return {};
  return {loopback_base(local_->port()), local_->port(), true};
}

QueueInfo ServerState::queue_server_info() const {
  std::lock_guard lock(queue_mu_);
  if (!queue_) return {};
  return {loopback_base(queue_->port()), queue_->network_addresses()};
}

Result<void> ServerState::queue_register_navidrome(std::string url, std::string username,
                                                   std::string password) {
  std::lock_guard lock(queue_mu_);
  if (!queue_) return make_error("Guest queue server is not running.");
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Trailing slashes are gone by now: "base//" is stored as "base".
  queue_->set_nav_config({std::move(url), std::move(username), std::move(password)});
  return {};
}

void ServerState::set_theme(std::string vars) {
  std::lock_guard lock(queue_mu_);
  if (queue_) queue_->set_theme(std::move(vars));
}

}  // namespace vx
