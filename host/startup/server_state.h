// The host's two servers, each slot behind its own lock (local before queue when both
// are taken). Slots are filled at most once and never emptied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "queue_server/queue_server.h"
#include "util/result.h"

namespace vx {

class LocalServer;
namespace http {
class HttpServer;
}

struct LocalLibraryInfo {
  std::string base_url;  // "" when the server is not running
  std::uint16_t port = 0;
  bool ready = false;
};

struct QueueInfo {
  std::string base_url;  // "" when the server is not running
  std::vector<std::string> urls;
};

nlohmann::ordered_json to_json(const LocalLibraryInfo& info);
nlohmann::ordered_json to_json(const QueueInfo& info);

class ServerState {
 public:
  // The guest page template and logo the guest queue server will hand out.
  explicit ServerState(GuestAssets guest_assets = {});
  ~ServerState();
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // Starts the local library server on a loopback port and the guest queue server on
  // every IPv4 interface, both on ports of the system's choosing; once only. Failures are
  // logged, never fatal; the guest queue server never runs without the local one. Stars,
  // covers and remuxed videos are kept in data_dir.
  void start_servers(const std::filesystem::path& data_dir);

  LocalLibraryInfo local_library_info() const;
  QueueInfo queue_server_info() const;
  // The base address the UI uses for the local library ("" when not running).
  std::string local_base() const { return local_library_info().base_url; }

  // Registers the music server with the guest queue server; trailing "/" are dropped
  // from url, the rest is kept exactly.
  Result<void> queue_register_navidrome(std::string url, std::string username,
                                        std::string password);
  // Without a running guest queue server the theme is discarded.
  void set_theme(std::string vars);

 private:
  mutable std::mutex local_mu_;
  std::shared_ptr<LocalServer> local_;
  std::unique_ptr<http::HttpServer> local_http_;
  mutable std::mutex queue_mu_;
  std::shared_ptr<QueueServer> queue_;
  std::unique_ptr<http::HttpServer> queue_http_;
  GuestAssets guest_assets_;
};

std::string loopback_base(std::uint16_t port);

// The outside services the UI asks itself (album notes on the home screen), as a JSON
// object {"musicbrainz", "wikipedia"} of base addresses; the same ones the host uses.
nlohmann::json ui_services();

}  // namespace vx
