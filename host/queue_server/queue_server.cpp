/*
 * Serves the guest page, its API and cover pictures, and passes guests' songs and playback
 * requests on to the kiosk. Each request goes through handle, which finds a route in one table;
 * the guards there decide between the kiosk's own machine and guests holding the page's token. The
 * kiosk posts its state, which phones read back as ready-made text. Guests' additions and controls
 * wait in two bounded lists until the kiosk collects them. Each piece of shared state has its own
 * mutex, held for short copies and updates; only the search turns are held across a request to a
 * source.
 */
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

// Requests per client address in one window: the 120th still passes, the 121st is refused.
constexpr std::uint32_t kPostLimit = 120;
constexpr std::uint32_t kArtLimit = 900;
constexpr auto kRateWindow = std::chrono::seconds(10);
// Longer than the window, so a sweep drops only entries whose window has already run out.
constexpr auto kRateForget = std::chrono::seconds(20);
constexpr std::size_t kRateSweepAbove = 512;

Response json_resp(const json& value) { return Response::json(200, value.dump()); }

Response error_resp(unsigned status, std::string_view message) { return http::error_response(status, message); }

// Refused for a while: the phone may ask again after this many seconds.
Response retry_later(unsigned status, std::string_view message, int seconds) {
  Response r = error_resp(status, message);
  r.headers.emplace_back("Retry-After", std::to_string(seconds));
  return r;
}


json ok_json() {
  json body = json::object();
  body["ok"] = true;
  return body;
}

void add_header_safe(Response& r, std::string_view name, std::string_view value) {
  // A value that does not fit the rules costs the header, not the response.
  if (auto h = header_opt_limited(name, value, 256)) r.headers.push_back(std::move(*h));
}

void cors_for(Response& r, const std::string& origin) {
  // Without these headers a browser keeps the answer from a page of another origin. The allowed
  // origin is echoed back rather than opened to all.
  if (origin.empty() || !is_allowed_local_origin(origin)) return;
  add_header_safe(r, "Access-Control-Allow-Origin", origin);
  add_header_safe(r, "Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  add_header_safe(r, "Access-Control-Allow-Headers", "Content-Type");
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, as that matches at every position.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}


}  // namespace

// Refuses an unfit name or value instead of repairing it. A line break inside a value would begin
// a new header, so control characters other than tab are out, and so is everything beyond ASCII.
// The limit applies to the trimmed value and is inclusive.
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

// Covers of the music server use both caches; those of the local library use memory only.
struct QueueServer::Art {
  MemArtCache memory;
  DiskArtCache disk;  // no folder until start-up gives one
};

struct QueueServer::Guest {
  // Guests reach each search source one at a time.
  std::timed_mutex local_turn;
  std::timed_mutex nav_turn;
  // Filled by the guests' radio search and read by the kiosk's station lookup, which is how an id
  // from a phone finds its stream.
  RememberedStations stations;
  std::mutex radio_bases_mu;
  std::vector<std::string> radio_bases;  // empty: the default mirrors
};

namespace {

Response bytes_resp(std::string_view content_type, std::string bytes, bool long_cache) {
  Response r;
  r.body = std::move(bytes);
  auto type = header_opt_limited("Content-Type", content_type, 256);
  // A type that cannot stand in a header is replaced by the generic one, so the picture still goes
  // out.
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
  // The first bucket not below the size: 50 gives 64, 300 gives 512 and 2048 stays. The clamp to
  // 2048 above keeps the search from running off the end, so the last bucket must not be smaller
  // than that bound.
  return *std::lower_bound(std::begin(kBuckets), std::end(kBuckets), size);
}

}  // namespace

// The answer text is filled from the start, so a phone asking before the kiosk's first post still
// gets valid JSON. The random epoch marks this run's song numbers.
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

// Defined here because destroying the two owned pointers needs the complete Art and Guest types,
// which only this file has.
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
    // Paths appended to a base begin with a slash, so those at its end are taken off. Blank bases
    // are dropped, and when none remain the default mirrors are used again.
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

// With separate pools, guests who use up their permits leave the kiosk's untouched.
std::shared_ptr<TrySemaphore> QueueServer::pool_for(const http::Request& request) const {
  return request.remote_is_loopback ? kiosk_permits_ : guest_permits_;
}

// Counts requests per address and bucket in fixed windows that begin with the first request.
// Refused requests count too, but do not extend the window.
bool QueueServer::rate_limited(const std::string& ip, const std::string& bucket, std::uint32_t limit) {
  std::lock_guard lock(rate_mu_);
  const auto now = now_();
  if (rate_windows_.size() > kRateSweepAbove) {
    std::erase_if(rate_windows_, [&](const auto& e) { return now - e.second.start >= kRateForget; });
  }
  // A new entry starts at 0 because the increment below counts this request; an expired window
  // restarts at 1 instead.
  auto [it, fresh] = rate_windows_.try_emplace({ip, bucket}, RateWindow{now, 0});
  RateWindow& w = it->second;
  if (now - w.start >= kRateWindow) {
    w.start = now;
    w.count = 1;
  } else if (w.count < UINT32_MAX) {
    // Stops at the largest value, since wrapping to 0 would let a blocked client through again.
    ++w.count;
  }
  return w.count > limit;
}

bool QueueServer::check_token(const std::optional<std::string>& presented) const {
  if (!presented || presented->empty()) return false;
  std::lock_guard lock(token_mu_);
  // Until a first guest page has been served there is no token, and every presented one is
  // refused.
  return token_ && *token_ == *presented;
}

std::string QueueServer::theme_css() const {
  std::lock_guard lock(theme_mu_);
  // A blank theme gives an empty text, not an empty rule.
  if (!theme_ || trim_whitespace(*theme_).empty()) return {};
  return ":root{" + *theme_ + "}";
}

Response QueueServer::guest_page() {
  std::string token;
  {
    std::lock_guard lock(token_mu_);
    // Made with the first page and reused for later ones, so a new visitor does not invalidate the
    // pages already open.
    if (!token_) token_ = random_hex32();
    token = *token_;
  }
  const std::string nonce = random_hex32();
  // The theme goes in last, so its own text is not searched for the other two placeholders.
  std::string page = replace_all(assets_.page, "__VX_TOKEN__", token);
  page = replace_all(std::move(page), "__VX_CSP_NONCE__", nonce);
  page = replace_all(std::move(page), "__VX_THEME__", theme_css());
  Response r;
  r.status = 200;
  r.body = std::move(page);
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // The nonce here must be the one put into the page, or the browser runs none of its scripts.
  const std::string csp =
      "default-src 'none'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; form-action 'none'; "
      "script-src 'nonce-" + nonce + "'; style-src 'unsafe-inline'; img-src http: https: data:; connect-src 'self'";
  if (auto h = header_opt_limited("Content-Security-Policy", csp, 4096)) r.headers.push_back(std::move(*h));
  // A stored copy could carry the token of an earlier run, with which its requests would be
  // refused.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// One request as the routes see it.
struct QueueServer::Call {
  QueueServer& server;
  http::Exchange& exchange;
  std::string_view path;
  const QueryMap& query;
  std::optional<std::string> token;

  const http::Request& request() const { return exchange.request(); }
  bool loopback() const { return request().remote_is_loopback; }
};

Response QueueServer::handle(http::Exchange& exchange) {
  const http::Request& req = exchange.request();
  const std::string origin(req.header("origin").value_or(""));
  Response r;
  if (req.method == "OPTIONS") {
    // Answered ahead of the routes and their guards: a browser sends a preflight without the
    // page's token, which a guard would refuse.
    r.status = 204;
    // The kiosk posts its state every 800 ms: one preflight lasts it ten minutes.
    if (!origin.empty() && is_allowed_local_origin(origin)) r.headers.emplace_back("Access-Control-Max-Age", "600");
  } else {
    try {
      const Target target = split_target(req.target);
      const QueryMap query = parse_query(target.query, true);
      Call call{*this, exchange, target.path, query, std::nullopt};
      if (auto t = req.header("x-vx-token")) call.token = std::string(*t);
      r = http::dispatch(routes(), req.method, target.path, call);
    } catch (const std::exception& e) {
      log_line("guest queue request failed: ", e.what());
      r = error_resp(500, "internal error");
    }
  }
  // Added after routing so that refusals and errors carry the headers too, and a page of an
  // allowed origin can read their message.
  cors_for(r, origin);
  return r;
}

// A guard returns nothing to let the request pass, or the response that refuses it. The guards and
// the table are built once, on first use, and hold no state of a request; whatever they need comes
// in through the Call.
const std::vector<http::Route<QueueServer::Call>>& QueueServer::routes() {
  using Guard = http::Route<Call>::Guard;
  // The kiosk's own routes: only from this machine.
  static const Guard kiosk_only = [](Call& c) -> std::optional<Response> {
    if (c.loopback()) return std::nullopt;
    return error_resp(403, "forbidden");
  };
  // A guest's requests: with the page's token, and within the rate.
  static const Guard guest_token = [](Call& c) -> std::optional<Response> {
    if (!c.server.check_token(c.token)) return error_resp(403, "forbidden");
    return std::nullopt;
  };
  static const Guard guest_rate = [](Call& c) -> std::optional<Response> {
    // Despite the bucket's name, searches count here as well: song search, radio search, additions
    // and controls of one address share the 120.
    if (!c.server.rate_limited(c.request().remote_ip, "post", kPostLimit)) return std::nullopt;
    return retry_later(429, "rate limited", static_cast<int>(kRateWindow.count()));
  };
  static const Guard art_rate = [](Call& c) -> std::optional<Response> {
    // The loopback test stands first, so the kiosk's own cover requests are not even counted.
    if (c.loopback() || !c.server.rate_limited(c.request().remote_ip, "art", kArtLimit)) return std::nullopt;
    return retry_later(429, "rate limited", static_cast<int>(kRateWindow.count()));
  };
  static const auto cover = [](Call& c, bool nd) -> Response {
    QueueServer& s = c.server;
    const std::string id = percent_decode(c.path.substr(nd ? std::string_view("/art/nd/").size() : std::string_view("/art/local/").size()), true);
    // Both settings are read anew for each cover, so a changed server or port applies from the
    // next request on. Only the music server's covers take a size.
    auto answer = nd ? proxy_nd_art(s.nav_config(), id, cover_size(c.query, !c.loopback()), s.art_->memory, s.art_->disk)
                     : proxy_local_art(s.local_port(), s.art_->memory, id);
    // No picture to give, whatever the reason: a browser shows its placeholder.
    if (!answer) return error_resp(404, answer.error());
    return bytes_resp(answer->content_type, std::move(answer->bytes), answer->long_cache);
  };

  static const std::vector<http::Route<Call>> table = {
      {"GET", "/", {}, [](Call& c) { return c.server.guest_page(); }},
      {"GET", "/logo.png", {}, [](Call& c) {
         Response r;
         r.body = c.server.assets_.logo;
         r.headers.emplace_back("Content-Type", "image/png");
         r.headers.emplace_back("Cache-Control", "public, max-age=3600");
         return r;
       }},
      {"GET", "/art/nd/", {art_rate}, [](Call& c) { return cover(c, true); }},
      {"GET", "/art/local/", {art_rate}, [](Call& c) { return cover(c, false); }},
      {"GET", "/api/info", {}, [](Call& c) {
         json info = json::object();
         info["kiosk"] = "Vellumox";
         json sources = json::array();
         if (c.server.nav_config()) sources.push_back("navidrome");
         if (c.server.local_port()) sources.push_back("local");
         info["sources"] = std::move(sources);
         info["songCount"] = 0;
         return json_resp(info);
       }},
      {"GET", "/api/theme", {}, [](Call& c) {
         json theme = json::object();
         theme["css"] = c.server.theme_css();
         return json_resp(theme);
       }},
      {"GET", "/api/queue", {}, [](Call& c) {
         std::shared_ptr<const std::string> answer;
         {
           std::lock_guard lock(c.server.state_mu_);
           // Only the pointer is copied under the lock. The text it points to does not change, and
           // it stays alive here even if the kiosk posts a new state meanwhile.
           answer = c.server.state_answer_;
         }
         return Response::json(200, *answer);
       }},
      {"GET", "/api/search", {guest_token, guest_rate}, [](Call& c) {
         QueueServer& s = c.server;
         // The addresses go in as functions, not values, so each is read when its source's turn
         // has come.
         const SearchSources sources{[&s] { return s.local_port(); }, [&s] { return s.nav_config(); },
                                     &s.guest_->local_turn, &s.guest_->nav_turn};
         return json_resp(handle_search(c.query, sources));
       }},
      {"GET", "/api/radio/search", {guest_token, guest_rate}, [](Call& c) {
         auto found = handle_radio_search(c.server.guest_->stations, c.server.radio_bases(), c.query);
         return found ? json_resp(*found) : error_resp(502, found.error());
       }},
      {"GET", "/api/radio/station", {kiosk_only}, [](Call& c) {
         auto found = handle_radio_station(c.server.guest_->stations, c.server.radio_bases(), c.query);
         if (found) return json_resp(*found);
         const std::string& why = found.error();
         // The status hangs on the exact wording of the messages in handle_radio_station; a
         // reworded one would come out as 502.
         return error_resp(why == "unknown station id" ? 400 : why == "station not found" ? 404 : 502, why);
       }},
      {"GET", "/api/pending", {kiosk_only}, [](Call& c) { return c.server.take_pending(c.query, true); }},
      {"GET", "/api/controls", {kiosk_only}, [](Call& c) { return c.server.take_pending(c.query, false); }},
      {"POST", "/api/state", {kiosk_only}, [](Call& c) { return c.server.post_state(c.exchange); }},
      {"POST", "/art/clear", {kiosk_only}, [](Call& c) {
         const ArtClearCounts cleared = clear_art_cache(c.server.art_->memory, c.server.art_->disk);
         json out = ok_json();
         out["memory"] = cleared.memory;
         out["disk"] = cleared.disk;
         return json_resp(out);
       }},
      {"POST", "/api/queue/add", {guest_token, guest_rate}, [](Call& c) { return c.server.post_entry(c.exchange, true); }},
      {"POST", "/api/control", {guest_token, guest_rate}, [](Call& c) { return c.server.post_entry(c.exchange, false); }},
  };
  return table;
}

Response QueueServer::post_state(http::Exchange& exchange) {
  auto body = http::read_text_body(exchange, kBodyLimit);
  if (!body) return http::body_refusal(body.error());
  auto snapshot = parse_state_body(*body);
  if (!snapshot) return error_resp(400, snapshot.error());
  // Two versions are kept: the snapshot as parsed, and the text for phones with cover paths added.
  json enriched = *snapshot;
  enrich_snapshot(enriched);
  // Serialised before the lock is taken, so readers wait only for the swap. A body that fails to
  // parse has returned by now and leaves the previous state standing.
  auto answer = std::make_shared<const std::string>(enriched.dump());
  std::lock_guard lock(state_mu_);
  state_ = std::move(*snapshot);
  state_answer_ = std::move(answer);
  return json_resp(ok_json());
}

Response QueueServer::post_entry(http::Exchange& exchange, bool add) {
  auto body = http::read_text_body(exchange, kBodyLimit);
  if (!body) return http::body_refusal(body.error());
  auto entry = add ? parse_add_body(*body) : parse_control_body(*body);
  if (!entry) return error_resp(400, entry.error());
  // The mutex, list and byte count chosen here belong together; mixing the two sets would leave a
  // list unguarded or its count wrong.
  std::mutex& mu = add ? pending_mu_ : controls_mu_;
  auto& list = add ? pending_ : controls_;
  auto& bytes = add ? pending_bytes_ : controls_bytes_;
  const std::size_t size = entry->dump().size();
  std::lock_guard lock(mu);
  // Both the number of entries and their total size are bounded, so neither many small nor a few
  // large ones can grow the list without end.
  if (list.size() >= kListLimit || bytes + size > kListBytes) {
    return retry_later(503, add ? "queue is full \xE2\x80\x94 try again in a moment" : "control queue full", 5);
  }
  // Numbered under the lock and only once accepted, so the order in the list is the order of the
  // numbers and a refused song uses none up.
  if (add) (*entry)["seq"] = ++pending_seq_;
  list.push_back(std::move(*entry));
  // A song is measured again because the number has lengthened it; take_pending recounts the same
  // way.
  bytes += add ? list.back().dump().size() : size;
  return json_resp(ok_json());
}

Response QueueServer::take_pending(const QueryMap& query, bool songs) {
  json out = json::object();
  std::vector<json> taken;
  // Controls have no acknowledgement: they are handed over once and forgotten.
  const auto* ack = songs ? query_value(query, "ack") : nullptr;
  if (ack) {
    // Acknowledged takes: songs stay until the kiosk names the last one it applied, so an
    // answer lost on the way loses no guest's song and none is applied twice.
    // An acknowledgement counted in another run's numbers (the host restarted) drops nothing.
    const auto* epoch = query_value(query, "epoch");
    // With ack=7, songs numbered up to 7 go and 8 stays. An unreadable number or another run's
    // epoch counts as 0, which is below every number given out; a missing epoch is taken as this
    // run's.
    const std::uint64_t applied = epoch && *epoch != pending_epoch_ ? 0 : parse_u64(*ack).value_or(0);
    std::lock_guard lock(pending_mu_);
    std::erase_if(pending_, [&](const json& e) { return e.value("seq", std::uint64_t{0}) <= applied; });
    pending_bytes_ = 0;
    for (const json& e : pending_) pending_bytes_ += e.dump().size();
    // A copy, not a swap: the songs remain listed and are sent again until a later request
    // acknowledges them.
    taken = pending_;
  } else {
    std::lock_guard lock(songs ? pending_mu_ : controls_mu_);
    // Taking and emptying happen under one lock, so an entry added meanwhile lands in the next
    // answer and is not lost.
    taken.swap(songs ? pending_ : controls_);
    (songs ? pending_bytes_ : controls_bytes_) = 0;
  }
  // The kiosk needs this value to send back with its acknowledgement.
  if (songs) out["epoch"] = pending_epoch_;
  out[songs ? "songs" : "controls"] = std::move(taken);
  return json_resp(out);
}

}  // namespace vx
