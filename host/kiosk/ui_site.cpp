/*
 * Turns embedded assets into HTTP responses and, in serve mode, runs the page's commands.
 * ServeModeSite::handle compares Host first, then routes by path: the invoke path goes to invoke,
 * the two script paths return strings made in the constructor, and other paths go to ui_file, with
 * HTML passed through with_serve_scripts. Requests may run on separate threads; they only read the
 * assets and scripts, while event_loop_ keeps commands that are not for a worker apart.
 * run_serve_mode owns server and site and blocks until a signal ends it.
 */
#include "kiosk/ui_site.h"

#include <csignal>
#include <cstdio>

#include "util/log.h"
#include "util/origins.h"
#include "util/text.h"
#include "kiosk/web_scripts.h"

namespace vx {

using json = nlohmann::json;
using http::Response;

namespace {

constexpr std::size_t kMaxInvokeBody = 256 * 1024;

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

// The page's bridge looks for an error member in every reply, so a refused command rejects its
// promise with this message, whatever the status.
Response refuse(unsigned status, std::string_view message) {
  return Response::json(status, json{{"error", message}}.dump())
      .with_header("Cache-Control", "no-store");
}

// A missing header counts as not same-origin here, so such a client gets no scripts; invoke is
// laxer and checks the header only when it is sent.
bool is_same_origin_fetch(const http::Request& req) {
  const auto site = req.header("sec-fetch-site");
  return site && *site == "same-origin";
}

}  // namespace

// "/app.js?v=2" is cut to "/app.js" and looked up as "app.js". An empty path becomes the entry
// document first, which also keeps front() from running on an empty view.
UiFile ui_file(const AssetTable& assets, std::string_view target) {
  std::string_view path = path_of(target);
  if (path == "/" || path.empty()) path = "/index.html";
  if (path.front() == '/') path.remove_prefix(1);
  if (const Asset* a = assets.find(path)) {
    return {200, std::string(mime_for_asset(path)), std::string(a->bytes())};
  }
  return {404, "text/plain; charset=utf-8", "not found"};
}

std::string with_serve_scripts(std::string_view index_html) {
  const std::string tags = "<script src=\"" + std::string(kServeBootstrapPath) +
                           "\"></script><script src=\"" + std::string(kServeBridgePath) +
                           "\"></script>";
  std::string html(index_html);
  // The tag is six characters long, so head + 6 is the spot right behind it. A head tag with
  // attributes or capitals is not found, and the scripts then go before the whole document.
  const auto head = html.find("<head>");
  if (head == std::string::npos) return tags + html;
  html.insert(head + 6, tags);
  return html;
}

ServeModeSite::ServeModeSite(const AssetTable& assets, std::uint16_t port, std::string bootstrap_js,
                             CommandContext& commands)
    : assets_(assets),
      host_("127.0.0.1:" + std::to_string(port)),
      bootstrap_js_(std::move(bootstrap_js)),
      bridge_js_(http_bridge_script(kServeInvokePath)),
      commands_(commands) {}

Response ServeModeSite::handle(http::Exchange& exchange) {
  const http::Request& req = exchange.request();
  // Another host name that resolves to loopback (DNS rebinding) is a different site.
  const auto host = req.header("host");
  // The match is exact, port included. substr(10) below cuts the numeric address and colon off
  // host_, so with port 8080 a GET for "LocalHost:8080" is redirected, while a POST there gets
  // 421.
  if (!host || *host != host_) {
    // Someone typing "localhost" gets the one origin whose local storage holds the settings.
    if (host && req.method == "GET" && !req.target.empty() && req.target[0] == '/' &&
        iequals_ascii(*host, "localhost:" + host_.substr(10))) {
      Response r;
      r.status = 308;
      // Browsers may store a 308 by default; no-store keeps the redirect from outliving this run.
      r.headers = {{"Location", origin() + req.target}, {"Cache-Control", "no-store"}};
      return r;
    }
    return refuse(421, "this server answers only " + origin());
  }

  const std::string_view path = path_of(req.target);
  if (path == kServeInvokePath) return invoke(exchange);
  if (req.method != "GET" && req.method != "HEAD") return refuse(405, "method not allowed");

  if (path == kServeBootstrapPath || path == kServeBridgePath) {
    // Only the UI's own pages may load these: a script tag on another site would
    // otherwise hand it the bootstrap values and the bridge.
    if (!is_same_origin_fetch(req)) return refuse(403, "same-origin requests only");
    Response r;
    r.headers = {{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", "no-store"}};
    r.body = path == kServeBootstrapPath ? bootstrap_js_ : bridge_js_;
    return r;
  }

  UiFile file = ui_file(assets_, req.target);
  Response r;
  r.status = file.status;
  r.headers = {{"Content-Type", file.content_type},
               {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
               {"X-Content-Type-Options", "nosniff"},
               {"X-Frame-Options", "DENY"}};
  const bool document = file.status == 200 && file.content_type.rfind("text/html", 0) == 0;
  r.headers.emplace_back("Cache-Control", document ? "no-store" : "no-cache");
  r.body = document ? with_serve_scripts(file.body) : std::move(file.body);
  if (req.method == "HEAD") r.body.clear();
  return r;
}

Response ServeModeSite::invoke(http::Exchange& exchange) {
  const http::Request& req = exchange.request();
  if (req.method != "POST") return refuse(405, "commands are sent with POST");
  // Browsers always send Origin on POST; JSON bodies also force a preflight from any
  // other origin, which this server never grants.
  const auto origin_header = req.header("origin");
  if (!origin_header || *origin_header != origin()) return refuse(403, "same-origin requests only");
  if (const auto site = req.header("sec-fetch-site"); site && *site != "same-origin") {
    return refuse(403, "same-origin requests only");
  }
  const auto type = req.header("content-type");
  // 16 is the length of "application/json", so a charset parameter after it is accepted.
  if (!type || type->substr(0, 16) != "application/json") {
    return refuse(415, "commands are sent as application/json");
  }
  auto body = exchange.read_body(kMaxInvokeBody);
  if (!body) return refuse(413, body.error());

  std::string answer;
  auto call = parse_bridge_call(*body);
  if (!call) {
    answer = bridge_reply(make_error(call.error()));
  } else {
    // This is already a request thread of its own, so worker commands just skip the lock.
    std::unique_lock<std::mutex> lock(event_loop_, std::defer_lock);
    if (!runs_on_worker(call->name)) lock.lock();
    // The callback fills the local answer, which is read once dispatch_command has returned, so
    // the reply must have been given by then.
    dispatch_command(commands_, call->name, call->args,
                     [&](Result<nlohmann::ordered_json> r) { answer = bridge_reply(r); });
  }
  // The status is 200 even when the call could not be parsed or the command failed: the outcome
  // travels in the reply text, where the bridge reads it.
  return Response::json(200, std::move(answer))
      .with_header("Cache-Control", "no-store");
}

Result<void> NoWindow::set_fullscreen(bool) {
  return make_error("there is no kiosk window in serve mode; use the browser's own full screen");
}

Result<void> NoWindow::open_url(const std::string&) {
  return make_error("links open in the browser itself in serve mode");
}

int run_serve_mode(const AssetTable& assets, std::uint16_t port, const std::string& bootstrap_js,
                   CommandContext& commands) {
  http::ServerOptions options;
  auto pool = TrySemaphore::create(64);
  options.pool_for = [pool](const http::Request&) { return pool; };
  options.host_allowed = is_loopback_host;
  auto server = http::HttpServer::bind("127.0.0.1", port, options);
  if (!server) {
    log_line("serve mode could not start: ", server.error());
    return 1;
  }
  // Uses the port the server reports, since Host and Origin are compared with it. The handler
  // holds a reference to this local, so stop() has to come before the return that destroys it.
  ServeModeSite site(assets, (*server)->port(), bootstrap_js, commands);
  (*server)->start([&site](http::Exchange& ex) { return site.handle(ex); });
  log_line("serve mode: open the kiosk UI at ", site.origin() + "/");

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  int sig = 0;
  sigwait(&stop, &sig);
  log_line("stopping on signal ", std::to_string(sig));
  (*server)->stop();
  return 0;
}

}  // namespace vx
