#include "queue_server/queue_server.h"

#include <algorithm>

#include "queue_server/art_cache.h"
#include "queue_server/exchange.h"
#include "queue_server/guest_radio.h"
#include "queue_server/guest_search.h"
#include "util/hash.h"
#include "util/log.h"
#include "util/origins.h"
#include "util/text.h"
#include "util/url.h"

namespace vx {

namespace fs = std::filesystem;
using http::Response;

namespace {

constexpr std::uint32_t kPostLimit = 120;
constexpr std::uint32_t kArtLimit = 900;
constexpr auto kRateWindow = std::chrono::seconds(10);
constexpr auto kRateForget = std::chrono::seconds(20);
constexpr std::size_t kRateSweepAbove = 512;

Response json_resp(const json& value) { return Response::json(200, value.dump()); }

Response error_resp(std::string_view message) {
  json body = json::object();
  // Messages can quote what a guest sent (a path, a parser's last read bytes).
  body["error"] = to_valid_utf8(message);
  return Response::json(400, body.dump());
}

json ok_json() {
  json body = json::object();
  body["ok"] = true;
  return body;
}

void add_header_safe(Response& r, std::string_view name, std::string_view value) {
  if (auto h = header_opt_limited(name, value, 256)) r.headers.push_back(std::move(*h));
}

void cors_for(Response& r, const std::string& origin) {
  if (origin.empty() || !is_allowed_local_origin(origin)) return;
  add_header_safe(r, "Access-Control-Allow-Origin", origin);
  add_header_safe(r, "Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  add_header_safe(r, "Access-Control-Allow-Headers", "Content-Type");
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}


}  // namespace

std::optional<std::pair<std::string, std::string>> header_opt_limited(std::string_view name, std::string_view value,
                                                                      std::size_t limit) {
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  const std::string_view v = trim_whitespace(value);
  if (v.empty() || v.size() > limit) return std::nullopt;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  return std::make_pair(std::string(name), std::string(v));
}

struct QueueServer::Art {
  MemArtCache memory;
  DiskArtCache disk;  // no folder until start-up gives one
};

struct QueueServer::Guest {
  // Guests reach each search source one at a time.
  std::timed_mutex local_turn;
  std::timed_mutex nav_turn;
  RememberedStations stations;
  std::mutex radio_bases_mu;
  std::vector<std::string> radio_bases;  // empty: the default mirrors
};

namespace {

Response bytes_resp(std::string_view content_type, std::string bytes, bool long_cache) {
  Response r;
  r.body = std::move(bytes);
  auto type = header_opt_limited("Content-Type", content_type, 256);
  r.headers.push_back(type ? std::move(*type) : std::make_pair(std::string("Content-Type"), std::string("application/octet-stream")));
  r.headers.emplace_back("Cache-Control", long_cache ? "public, max-age=3600" : "no-store");
  return r;
}

// "size" when it parses as an unsigned 32-bit number, kept within 50..2048; else 300. A
// guest's size is rounded up to one of a few buckets, so phones cannot make every size its
// own cache entry and upstream fetch; the kiosk's own sizes stay exact.
std::uint32_t cover_size(const QueryMap& query, bool guest) {
  const std::string* text = query_value(query, "size");
  const auto n = text ? parse_u32(*text) : std::nullopt;
  const std::uint32_t size = n ? std::clamp<std::uint32_t>(*n, 50, 2048) : 300;
  if (!guest) return size;
  static constexpr std::uint32_t kBuckets[] = {64, 128, 256, 512, 1024, 2048};
  return *std::lower_bound(std::begin(kBuckets), std::end(kBuckets), size);
}

}  // namespace

QueueServer::QueueServer(std::uint16_t port, std::vector<std::string> network_addresses, GuestAssets assets)
    : port_(port),
      network_addresses_(std::move(network_addresses)),
      assets_(std::move(assets)),
      guest_permits_(TrySemaphore::create(kGuestPermits)),
      kiosk_permits_(TrySemaphore::create(kKioskPermits)),
      state_(initial_snapshot()),
      state_answer_(std::make_shared<const std::string>(initial_snapshot().dump())),
      pending_epoch_(random_hex32()),
      art_(std::make_unique<Art>()),
      guest_(std::make_unique<Guest>()) {}

QueueServer::~QueueServer() = default;

void QueueServer::set_nav_config(NavConfig config) {
  std::lock_guard lock(nav_mu_);
  nav_ = std::move(config);
}
std::optional<NavConfig> QueueServer::nav_config() const {
  std::lock_guard lock(nav_mu_);
  return nav_;
}
void QueueServer::set_theme(std::string css_vars) {
  std::lock_guard lock(theme_mu_);
  theme_ = std::move(css_vars);
}
std::optional<std::string> QueueServer::theme() const {
  std::lock_guard lock(theme_mu_);
  return theme_;
}
void QueueServer::set_local_port(std::optional<std::uint16_t> port) {
  std::lock_guard lock(local_port_mu_);
  local_port_ = port;
}
std::optional<std::uint16_t> QueueServer::local_port() const {
  std::lock_guard lock(local_port_mu_);
  return local_port_;
}
void QueueServer::set_art_dir(std::optional<fs::path> dir, std::uint64_t budget) {
  art_->disk.set_directory(std::move(dir));
  art_->disk.set_byte_budget(budget);
}

void QueueServer::set_radio_bases(std::vector<std::string> bases) {
  std::vector<std::string> kept;
  for (auto& base : bases) {
    std::string trimmed(trim_whitespace(base));
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    if (!trimmed.empty()) kept.push_back(std::move(trimmed));
  }
  std::lock_guard lock(guest_->radio_bases_mu);
  guest_->radio_bases = std::move(kept);
}
std::vector<std::string> QueueServer::radio_bases() const {
  {
    std::lock_guard lock(guest_->radio_bases_mu);
    if (!guest_->radio_bases.empty()) return guest_->radio_bases;
  }
  return {kRadioBrowserMirrors.begin(), kRadioBrowserMirrors.end()};
}

std::shared_ptr<TrySemaphore> QueueServer::pool_for(const http::Request& request) const {
  return request.remote_is_loopback ? kiosk_permits_ : guest_permits_;
}

bool QueueServer::rate_limited(const std::string& ip, const std::string& bucket, std::uint32_t limit) {
  std::lock_guard lock(rate_mu_);
  const auto now = now_();
  if (rate_windows_.size() > kRateSweepAbove) {
    std::erase_if(rate_windows_, [&](const auto& e) { return now - e.second.start >= kRateForget; });
  }
  auto [it, fresh] = rate_windows_.try_emplace({ip, bucket}, RateWindow{now, 0});
  RateWindow& w = it->second;
  if (now - w.start >= kRateWindow) {
    w.start = now;
    w.count = 1;
  } else if (w.count < UINT32_MAX) {
    ++w.count;
  }
  return w.count > limit;
}

bool QueueServer::check_token(const std::optional<std::string>& presented) const {
  if (!presented || presented->empty()) return false;
  std::lock_guard lock(token_mu_);
  return token_ && *token_ == *presented;
}

std::string QueueServer::theme_css() const {
  std::lock_guard lock(theme_mu_);
  if (!theme_ || trim_whitespace(*theme_).empty()) return {};
  return ":root{" + *theme_ + "}";
}

Response QueueServer::guest_page() {
  std::string token;
  {
    std::lock_guard lock(token_mu_);
    if (!token_) token_ = random_hex32();
    token = *token_;
  }
  const std::string nonce = random_hex32();
  std::string page = replace_all(assets_.page, "__VX_TOKEN__", token);
  page = replace_all(std::move(page), "__VX_CSP_NONCE__", nonce);
  page = replace_all(std::move(page), "__VX_THEME__", theme_css());
  Response r;
  r.status = 200;
  r.body = std::move(page);
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  const std::string csp =
      "default-src 'none'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; form-action 'none'; "
      "script-src 'nonce-" + nonce + "'; style-src 'unsafe-inline'; img-src http: https: data:; connect-src 'self'";
  if (auto h = header_opt_limited("Content-Security-Policy", csp, 4096)) r.headers.push_back(std::move(*h));
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Response QueueServer::handle(http::Exchange& exchange) {
  const http::Request& req = exchange.request();
  const std::string origin(req.header("origin").value_or(""));
  std::optional<std::string> token;
  if (auto t = req.header("x-vx-token")) token = std::string(*t);
  Response r;
  if (req.method == "OPTIONS") {
    r.status = 204;
    // The kiosk posts its state every 800 ms: one preflight lasts it ten minutes.
    if (!origin.empty() && is_allowed_local_origin(origin)) r.headers.emplace_back("Access-Control-Max-Age", "600");
  } else {
    try {
      r = route(exchange, origin, token);
    } catch (const std::exception& e) {
      log_line("guest queue request failed: ", e.what());
      r = error_resp("internal error");
    }
  }
  cors_for(r, origin);
  return r;
}

Response QueueServer::route(http::Exchange& exchange, const std::string& origin,
                            const std::optional<std::string>& token) {
  const http::Request& req = exchange.request();
  const Target target = split_target(req.target);
  const std::string path(target.path);
  const QueryMap query = parse_query(target.query, true);
  const bool loopback = req.remote_is_loopback;
  const std::string& ip = req.remote_ip;
  const std::string not_found = "not found: " + req.method + " " + path;

  if (req.method == "POST") {
    if (path == "/api/state" || path == "/art/clear") {
      if (!loopback) return error_resp("forbidden");
      if (path == "/art/clear") {
        const ArtClearCounts cleared = clear_art_cache(art_->memory, art_->disk);
        json out = ok_json();
        out["memory"] = cleared.memory;
        out["disk"] = cleared.disk;
        return json_resp(out);
      }
    } else if (path == "/api/queue/add" || path == "/api/control") {
      if (!check_token(token)) return error_resp("forbidden");
      if (rate_limited(ip, "post", kPostLimit)) return error_resp("rate limited");
    } else {
      return error_resp(not_found);
    }
    if (auto length = req.header("content-length")) {
      if (auto n = parse_u64(*length); n && *n > kBodyLimit) return error_resp("request body too large");
    }
    auto body = exchange.read_body(kBodyLimit);
    if (!body) return error_resp(body.error());
    if (!is_valid_utf8(*body)) return error_resp("stream did not contain valid UTF-8");

    if (path == "/api/state") {
      auto snapshot = parse_state_body(*body);
      if (!snapshot) return error_resp(snapshot.error());
      json enriched = *snapshot;
      enrich_snapshot(enriched);
      auto answer = std::make_shared<const std::string>(enriched.dump());
      std::lock_guard lock(state_mu_);
      state_ = std::move(*snapshot);
      state_answer_ = std::move(answer);
      return json_resp(ok_json());
    }
    if (path == "/api/queue/add" || path == "/api/control") {
      const bool add = path == "/api/queue/add";
      auto entry = add ? parse_add_body(*body) : parse_control_body(*body);
      if (!entry) return error_resp(entry.error());
      std::mutex& mu = add ? pending_mu_ : controls_mu_;
      auto& list = add ? pending_ : controls_;
      auto& bytes = add ? pending_bytes_ : controls_bytes_;
      const std::size_t size = entry->dump().size();
      std::lock_guard lock(mu);
      if (list.size() >= kListLimit || bytes + size > kListBytes) {
        return error_resp(add ? "queue is full \xE2\x80\x94 try again in a moment" : "control queue full");
      }
      if (add) (*entry)["seq"] = ++pending_seq_;
      list.push_back(std::move(*entry));
      bytes += add ? list.back().dump().size() : size;
      return json_resp(ok_json());
    }
    return error_resp(not_found);
  }

  if (req.method != "GET") return error_resp(not_found);
  if (path == "/") return guest_page();
  constexpr std::string_view kNdArt = "/art/nd/", kLocalArt = "/art/local/";
  const bool nd_art = path.compare(0, kNdArt.size(), kNdArt) == 0;
  if (nd_art || path.compare(0, kLocalArt.size(), kLocalArt) == 0) {
    if (!loopback && rate_limited(ip, "art", kArtLimit)) return error_resp("rate limited");
    const std::string id = percent_decode(std::string_view(path).substr(nd_art ? kNdArt.size() : kLocalArt.size()), true);
    auto answer = nd_art ? proxy_nd_art(nav_config(), id, cover_size(query, !loopback), art_->memory, art_->disk)
                         : proxy_local_art(local_port(), art_->memory, id);
    if (!answer) return error_resp(answer.error());
    return bytes_resp(answer->content_type, std::move(answer->bytes), answer->long_cache);
  }
  if (path == "/logo.png") {
    Response r;
    r.body = assets_.logo;
    r.headers.emplace_back("Content-Type", "image/png");
    r.headers.emplace_back("Cache-Control", "public, max-age=3600");
    return r;
  }
  if (path == "/api/info") {
    json info = json::object();
    info["kiosk"] = "Vellumox";
    json sources = json::array();
    if (nav_config()) sources.push_back("navidrome");
    if (local_port()) sources.push_back("local");
    info["sources"] = std::move(sources);
    info["songCount"] = 0;
    return json_resp(info);
  }
  if (path == "/api/theme") {
    json theme = json::object();
    theme["css"] = theme_css();
    return json_resp(theme);
  }
  if (path == "/api/queue") {
    std::shared_ptr<const std::string> answer;
    {
      std::lock_guard lock(state_mu_);
      answer = state_answer_;
    }
    return Response::json(200, *answer);
  }
  if (path == "/api/search" || path == "/api/radio/search") {
    if (!check_token(token)) return error_resp("forbidden");
    if (rate_limited(ip, "post", kPostLimit)) return error_resp("rate limited");
    if (path == "/api/search") {
      const SearchSources sources{[this] { return local_port(); }, [this] { return nav_config(); },
                                  &guest_->local_turn, &guest_->nav_turn};
      return json_resp(handle_search(query, sources));
    }
    auto found = handle_radio_search(guest_->stations, radio_bases(), query);
    return found ? json_resp(*found) : error_resp(found.error());
  }
  if (path == "/api/radio/station") {
    if (!loopback) return error_resp("forbidden");
    auto found = handle_radio_station(guest_->stations, radio_bases(), query);
    return found ? json_resp(*found) : error_resp(found.error());
  }
  if (path == "/api/pending" || path == "/api/controls") {
    if (!loopback) return error_resp("forbidden");
    const bool songs = path == "/api/pending";
    json out = json::object();
    std::vector<json> taken;
    const auto* ack = songs ? query_value(query, "ack") : nullptr;
    if (ack) {
      // Acknowledged takes: songs stay until the kiosk names the last one it applied, so an
      // answer lost on the way loses no guest's song and none is applied twice.
      // An acknowledgement counted in another run's numbers (the host restarted) drops nothing.
      const auto* epoch = query_value(query, "epoch");
      const std::uint64_t applied = epoch && *epoch != pending_epoch_ ? 0 : parse_u64(*ack).value_or(0);
      std::lock_guard lock(pending_mu_);
      std::erase_if(pending_, [&](const json& e) { return e.value("seq", std::uint64_t{0}) <= applied; });
      pending_bytes_ = 0;
      for (const json& e : pending_) pending_bytes_ += e.dump().size();
      taken = pending_;
    } else {
      std::lock_guard lock(songs ? pending_mu_ : controls_mu_);
      taken.swap(songs ? pending_ : controls_);
      (songs ? pending_bytes_ : controls_bytes_) = 0;
    }
    if (songs) out["epoch"] = pending_epoch_;
    out[songs ? "songs" : "controls"] = std::move(taken);
    return json_resp(out);
  }
  return error_resp(not_found);
}

}  // namespace vx
