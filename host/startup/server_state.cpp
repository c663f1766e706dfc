#include "startup/server_state.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

#include "startup/launch.h"
#include "local_server/local_server.h"
#include "queue_server/queue_server.h"
#include "network/network_addresses.h"
#include "util/http_server.h"
#include "util/log.h"
#include "util/origins.h"
#include "util/text.h"
#include "util/url.h"

namespace vx {

std::string loopback_base(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

nlohmann::ordered_json to_json(const LocalLibraryInfo& info) {
  nlohmann::ordered_json j;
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

namespace {

// Phones poll every second; a kept connection holds no permit while it waits.
constexpr std::chrono::milliseconds kQueueKeepAlive{15'000};
constexpr std::uint64_t kArtDiskBudget = 268435456;
// Guests are slower than the kiosk, but a body or an answer that stalls this long is a
// phone that has gone, or one holding a permit on purpose.
constexpr std::chrono::milliseconds kGuestIoTimeout{10'000};
// Descriptors kept out of the guests' reach: the stores, the local library server, the
// kiosk's own connections and the files they stream.
constexpr std::size_t kReservedDescriptors = 256;
constexpr std::size_t kMaxGuestConnections = 4096;
// One address may hold this share of the guest permits (a venue whose phones all share
// one address, behind carrier-grade NAT, raises it), and four times as many connections.
constexpr std::size_t kDefaultGuestPermitsPerAddress = 8;

std::size_t guest_permits_per_address() {
  const char* v = std::getenv("VELLUMOX_GUEST_PERMITS_PER_ADDRESS");
  const auto n = v ? parse_u64(trim_whitespace(v)) : std::nullopt;
  return n && *n > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(*n, QueueServer::kGuestPermits))
                     : kDefaultGuestPermitsPerAddress;
}

// What the descriptor limit leaves for guest connections.
std::size_t guest_connection_budget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxGuestConnections;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  if (soft <= 2 * kReservedDescriptors) return soft / 2;
  return std::min(kMaxGuestConnections, soft - kReservedDescriptors);
}

std::filesystem::path star_file_path(const std::filesystem::path& data_dir) {
  const char* env = std::getenv("VELLUMOX_STAR_DB");
  if (env && *env) return env;
  return data_dir / "stars.json";
}

// A service's base address from its variable, without trailing slashes.
std::string base_address(const char* variable, std::string_view builtin) {
  std::string base = service_address(variable, builtin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The music folder watch: on unless VELLUMOX_WATCH turns it off; VELLUMOX_WATCH_QUIET_MS
// shortens the quiet period for tests. The host's own data folder never counts as a change.
std::optional<FolderWatchOptions> folder_watch_from_env(const std::filesystem::path& data_dir) {
  if (env_off("VELLUMOX_WATCH")) return std::nullopt;
  FolderWatchOptions options;
  const char* quiet = std::getenv("VELLUMOX_WATCH_QUIET_MS");
  if (const auto ms = quiet ? parse_u64(trim_whitespace(quiet)) : std::nullopt; ms && *ms > 0 && *ms <= 3'600'000) {
    options.quiet = std::chrono::milliseconds(*ms);
  }
  options.ignored.push_back(data_dir);
  return options;
}

BioServices bio_services_from_env() {
  const BioServices builtin;
  return {base_address("VELLUMOX_WIKIPEDIA_URL", builtin.wikipedia),
          base_address("VELLUMOX_MUSICBRAINZ_URL", builtin.musicbrainz),
          base_address("VELLUMOX_WIKIDATA_URL", builtin.wikidata)};
}

// Comma-separated base addresses; unset or blank keeps the built-in mirrors.
std::vector<std::string> radio_directory_from_env() {
  std::vector<std::string> bases;
  const std::string list = service_address("VELLUMOX_RADIO_DIRECTORY", "");
  for (std::size_t at = 0; at <= list.size();) {
    const auto comma = std::min(list.find(',', at), list.size());
    bases.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return bases;
}

}  // namespace

ServerState::ServerState(GuestAssets guest_assets) : guest_assets_(std::move(guest_assets)) {}
ServerState::~ServerState() = default;

void ServerState::start_servers(const std::filesystem::path& data_dir) {
  std::lock_guard local_lock(local_mu_);
  std::lock_guard queue_lock(queue_mu_);
  if (local_) return;

  auto http = http::HttpServer::bind("127.0.0.1", 0, library_server_options());
  if (!http) {
    log_line("local library server FAILED to start: ", http.error());
    return;
  }
  auto local = std::make_shared<LocalServer>((*http)->port());
  (*http)->start([local](http::Exchange& ex) { return local->handle(ex); });
  log_line("local library server on ", loopback_base(local->port()));

  const auto stars = star_file_path(data_dir);
  local->stars().load(stars);
  log_line("local star DB at ", stars.string());

  const auto video_cache = data_dir / "video_cache";
  local->set_video_cache_dir(video_cache);
  log_line("local video remux cache at ", video_cache.string());
  local->set_bio_services(bio_services_from_env());
  const auto watch = folder_watch_from_env(data_dir);
  if (!watch) log_line("music folder watch off (VELLUMOX_WATCH)", "");
  local->set_folder_watch(watch);

  // From here on the local server runs whatever happens to the guest queue server.
  local_http_ = std::move(*http);
  local_ = local;

  auto queue_holder = std::make_shared<std::shared_ptr<QueueServer>>();
  http::ServerOptions queue_options;
  // The pools belong to the queue server, which exists only once the port is known.
  queue_options.pool_for = [queue_holder](const http::Request& r) -> std::shared_ptr<TrySemaphore> {
    return *queue_holder ? (*queue_holder)->pool_for(r) : nullptr;
  };
  queue_options.keep_alive_idle = kQueueKeepAlive;
  queue_options.background = QueueServer::is_guest;
  queue_options.background_io_timeout = kGuestIoTimeout;
  const std::size_t per_address = guest_permits_per_address();
  queue_options.max_permits_per_client = per_address;
  queue_options.max_connections_per_client = 4 * per_address;
  queue_options.max_connections = guest_connection_budget();
  queue_options.host_allowed = [listed = guest_hosts_from_env()](std::string_view host) {
    return is_guest_host(host, listed);
  };
  auto queue_http = http::HttpServer::bind("0.0.0.0", 0, std::move(queue_options));
  if (!queue_http) {
    log_line("guest queue server FAILED to start: ", queue_http.error());
    return;
  }
  const std::uint16_t queue_port = (*queue_http)->port();
  auto queue = std::make_shared<QueueServer>(queue_port, network_addresses(queue_port), guest_assets_);
  queue->set_local_port(local->port());
  queue->set_radio_bases(radio_directory_from_env());
  *queue_holder = queue;
  (*queue_http)->start([queue](http::Exchange& ex) { return queue->handle(ex); });
  log_line("guest queue server on ", loopback_base(queue_port));

  const auto art_dir = data_dir / "art-cache";
  std::error_code ec;
  std::filesystem::create_directories(art_dir, ec);
  queue->set_art_dir(art_dir, kArtDiskBudget);
  log_line("cover art cache at ", art_dir.string());

  queue_http_ = std::move(*queue_http);
  queue_ = std::move(queue);
}

LocalLibraryInfo ServerState::local_library_info() const {
  std::lock_guard lock(local_mu_);
  if (!local_) return {};
  return {loopback_base(local_->port()), local_->port(), true};
}

QueueInfo ServerState::queue_server_info() const {
  std::lock_guard lock(queue_mu_);
  if (!queue_) return {};
  // Listed afresh: a kiosk that started before its network came up shows its address now.
  return {loopback_base(queue_->port()), network_addresses(queue_->port())};
}

Result<void> ServerState::queue_register_navidrome(std::string url, std::string username,
                                                   std::string password) {
  std::lock_guard lock(queue_mu_);
  if (!queue_) return make_error("Guest queue server is not running.");
  while (!url.empty() && url.back() == '/') url.pop_back();
  queue_->set_nav_config({std::move(url), std::move(username), std::move(password)});
  return {};
}

void ServerState::set_theme(std::string vars) {
  std::lock_guard lock(queue_mu_);
  if (queue_) queue_->set_theme(std::move(vars));
}

nlohmann::json ui_services() {
  const BioServices services = bio_services_from_env();
  nlohmann::json out = {{"musicbrainz", services.musicbrainz}, {"wikipedia", services.wikipedia}};
  // The radio screen searches the same directory as the guests.
  std::vector<std::string> directory;
  for (std::string& base : radio_directory_from_env()) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.empty()) directory.push_back(std::move(base));
  }
  if (!directory.empty()) out["radioDirectory"] = directory;
  return out;
}

}  // namespace vx
