/*
 * Answers the library server's HTTP requests. handle() checks the Origin header, splits and parses
 * the target, and dispatches through one route table to handlers that reach the server through a
 * LibraryCall. Handlers work on a shared snapshot of the library, so a scan can replace it while
 * an answer is being written. Song paths and art sources sit behind locks of their own, so an id
 * from a snapshot may no longer resolve and must be handled as unknown. A stream goes from id to
 * path to a file opened inside the served folders, and its later read errors come back through a
 * callback.
 */
#include "local_server/local_server.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "local_server/lyrics.h"
#include "local_server/media_response.h"
#include "local_server/video_remux.h"
#include "util/http_routes.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/origins.h"
#include "util/stall_watch.h"
#include "util/text.h"

namespace vx {

namespace fs = std::filesystem;
using http::Response;

namespace {

constexpr std::size_t kScanBodyLimit = 8192;
constexpr std::size_t kSearchSongs = 200;
constexpr std::size_t kSearchAlbums = 100;
constexpr std::size_t kSearchArtists = 100;

// The last header of that name: later duplicates replace earlier ones here.
std::optional<std::string_view> last_header(const http::Request& req, std::string_view name) {
  // The view points into the request's headers, so it must not outlive the request. A header sent
  // with an empty value still counts as found.
  std::optional<std::string_view> found;
  for (const auto& [k, v] : req.headers) {
    if (iequals_ascii(k, name)) found = v;
  }
  return found;
}

// An early way out for cross_site_refused(): a request with none of these headers would get the
// same answer from the checks that follow.
bool has_any_vetted_header(const http::Request& req) {
  static constexpr std::string_view kNames[] = {"range", "origin", "referer", "content-type",
                                                "sec-fetch-site", "sec-fetch-mode"};
  for (const auto& [k, v] : req.headers) {
    for (auto n : kNames) {
      if (iequals_ascii(k, n)) return true;
    }
  }
  return false;
}


// Names the one origin that asked instead of a wildcard. The exposed headers let a page's script
// read the range and length of a partial answer, which browsers otherwise hide from it.
void add_cors(Response& r, std::string_view origin) {
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  r.headers.emplace_back("Access-Control-Allow-Headers", "Range, Content-Type");
  r.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
}

bool is_absolute_path(std::string_view p) { return !p.empty() && p.front() == '/'; }

}  // namespace

// The first header present decides, in the order Origin, Sec-Fetch-Site, Referer. A client that
// sends none of them is let through, as programs other than browsers often do.
bool cross_site_refused(const http::Request& req) {
  if (!has_any_vetted_header(req)) return false;
  if (last_header(req, "origin")) return false;  // vetted by the origin gate already
  // When this header is present the Referer is not looked at: "same-origin", "none" and unknown
  // values pass, and only the two values below are refused.
  if (const auto site = last_header(req, "sec-fetch-site")) {
    const std::string v = ascii_lower(trim_whitespace(*site));
    return v == "same-site" || v == "cross-site";
  }
  const auto referer = last_header(req, "referer");
  if (!referer) return false;
  const auto sep = referer->find("://");
  if (sep == std::string_view::npos) return true;
  const std::string_view after = referer->substr(sep + 3);
  const std::string_view host = after.substr(0, after.find_first_of("/?#"));
  if (host.empty()) return true;
  return !is_allowed_local_origin(std::string(referer->substr(0, sep)) + "://" + std::string(host));
}

Response local_json(std::string body) { return Response::json(200, std::move(body)); }

Response local_error(unsigned status, std::string_view message) { return http::error_response(status, message); }

http::ServerOptions library_server_options() {
  http::ServerOptions options;
  auto media = TrySemaphore::create(kLibraryMediaPermits);
  auto others = TrySemaphore::create(kLibraryOtherPermits);
  // The pool is picked from the raw target, before any routing. The lambda holds both semaphores,
  // so every request draws on the same two.
  options.pool_for = [media, others](const http::Request& r) { return reads_music_drive(r.target) ? media : others; };
  // Loopback clients (the web view, the guest server) reuse connections for streams and
  // art; an idle connection holds no permit.
  options.keep_alive_idle = std::chrono::seconds(15);
  options.host_allowed = is_loopback_host;
  return options;
}

// Compares whole paths, after the query and one ".view" ending are cut: "/rest/stream.view?id=3"
// becomes "/rest/stream" and counts as media, while "/stream/x" does not. A new route that reads
// the drive has to be added to this list, or it takes permits from the browsing pool.
bool reads_music_drive(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.size() > 5 && path.substr(path.size() - 5) == ".view") path.remove_suffix(5);
  for (std::string_view media : {"/stream", "/art", "/radio/stream", "/rest/stream", "/rest/getCoverArt"}) {
    if (path == media) return true;
  }
  return false;
}

// Starts with an empty library, not a null one: handlers dereference the snapshot without a check,
// so whatever replaces it must be non-null too.
LocalServer::LocalServer(std::uint16_t port) : port_(port), library_(std::make_shared<Library>()) {}

// The watch's callback holds a plain pointer to this server, so the watch has to stop while the
// members are still alive.
LocalServer::~LocalServer() { stop_watch(); }

std::shared_ptr<const Library> LocalServer::library() const {
  std::lock_guard lock(library_mu_);
  return library_;
}

// Returns a copy, because a scan may swap the whole map as soon as the lock is released.
std::optional<std::string> LocalServer::song_path(Id id) const {
  std::lock_guard lock(paths_mu_);
  auto it = song_paths_.find(id);
  if (it == song_paths_.end()) return std::nullopt;
  return it->second;
}

std::optional<ArtSource> LocalServer::art_source(Id id) const {
  std::lock_guard lock(art_mu_);
  auto it = art_sources_.find(id);
  if (it == art_sources_.end()) return std::nullopt;
  return it->second;
}

void LocalServer::set_video_cache_dir(fs::path dir) {
  remove_stale_remux_work(dir);
  // Resolved once here, not on every request that opens a file.
  std::error_code ec;
  // The weak form accepts a folder that does not exist yet.
  fs::path real = fs::weakly_canonical(dir, ec);
  std::lock_guard lock(video_mu_);
  // If resolving failed this stays empty, and served_folders() leaves the cache out; scans still
  // get the path as given.
  video_cache_real_.reset();
  if (!ec) video_cache_real_.emplace(real, open_folder_handle(real));
  video_cache_dir_ = std::move(dir);
}

// A scan copies these when it starts, so a change reaches the next scan and not one already
// running.
void LocalServer::set_video_tool_overrides(std::optional<std::string> ffprobe, std::optional<std::string> ffmpeg) {
  std::lock_guard lock(video_mu_);
  ffprobe_override_ = std::move(ffprobe);
  ffmpeg_override_ = std::move(ffmpeg);
}

void LocalServer::set_bio_services(BioServices services) {
  auto fresh = std::make_shared<ArtistBios>(std::move(services));
  std::lock_guard lock(bios_mu_);
  bios_ = std::move(fresh);
}

// The caller shares ownership, so a lookup under way keeps its instance even if set_bio_services()
// replaces it meanwhile.
std::shared_ptr<ArtistBios> LocalServer::bios() const {
  std::lock_guard lock(bios_mu_);
  return bios_;
}

void LocalServer::set_radio_net(RadioNet net) {
  std::lock_guard lock(radio_mu_);
  radio_net_ = std::move(net);
}

RadioNet LocalServer::radio_net() const {
  std::lock_guard lock(radio_mu_);
  return radio_net_;
}

// The order matters: the watch stops first, so that a change in the old folder cannot start a
// rescan over this library, and paths and art go in before the library that refers to them. The
// indexes are built before publishing because the snapshot is const from then on. The generation
// is left as it was, since no scan ended.
void LocalServer::install_library(Library lib, std::unordered_map<Id, std::string> paths, ArtSources art) {
  stop_watch();  // no folder of its own to watch
  lib.build_indexes();
  {
    std::lock_guard lock(video_mu_);
    // With the root as the music folder, every absolute path lies inside it.
    music_folder_.emplace(fs::path("/"));
  }
  {
    std::lock_guard lock(paths_mu_);
    song_paths_ = std::move(paths);
  }
  // Open files are kept by song id, and the same id may now belong to another path.
  kept_songs_.clear();
  {
    std::lock_guard lock(art_mu_);
    art_sources_ = std::move(art);
  }
  auto snapshot = std::make_shared<const Library>(std::move(lib));
  std::lock_guard lock(library_mu_);
  library_ = std::move(snapshot);
}

// Returns copies, so files are opened without holding video_mu_. Before any folder is set, the
// list still begins with an entry, one that does not open up the whole filesystem.
Containment LocalServer::served_folders() const {
  std::lock_guard lock(video_mu_);
  Containment out{music_folder_ ? *music_folder_ : ContainedFolder(fs::path("/nonexistent/"))};
  if (video_cache_real_) out.push_back(*video_cache_real_);
  return out;
}

namespace {

Response handle_ping(LibraryCall&) { return local_json(R"({"ok":true})"); }

Response handle_library(LibraryCall& call) {
  const auto state = call.server.scan_state();
  const Library& lib = *state.library;
  JsonWriter w(1024 + lib.songs.size() * 320);
  // The scanning flag comes from the state, not from the library: during a rescan of the same
  // folder the old catalogue is still served, and its own flag says false.
  write_library_json(w, lib, state.scanning);
  return local_json(w.take());
}

// What the kiosk polls between scans: a few bytes that say a scan ran, where /library
// would be the whole catalogue.
Response handle_library_status(LibraryCall& call) {
  // Read under one lock, so the counts belong to the generation reported with them. While a
  // different folder is being scanned, the counts are those of the empty library put in its place.
  const auto state = call.server.scan_state();
  JsonWriter w;
  w.begin_object()
      .member("scanning", state.scanning)
      .member("generation", state.generation)
      .member("songs", static_cast<std::uint64_t>(state.library->songs.size()))
      .member("albums", static_cast<std::uint64_t>(state.library->albums.size()))
      .end_object();
  return local_json(w.take());
}

Response handle_search(LibraryCall& call) {
  const auto* q = query_value(call.query, "q");
  const std::string needle = search_fold(trim_whitespace(q ? *q : std::string_view()));
  // One snapshot serves all three sections: the positions an index yields are valid only in the
  // vectors of the same library.
  const auto lib = call.server.library();
  JsonWriter w(16384);
  // The first `limit` matches of one index, written by `write`.
  auto section = [&](std::string_view key, const auto& index, std::size_t limit, auto write) {
    w.key(key).begin_array();
    std::size_t n = 0;
    index.for_each_match(needle, [&](std::size_t i) {
      write(i);
      // Counts after writing, so with a limit of 200 the 200th match is written, 200 < 200 is
      // false, and the search ends there.
      return ++n < limit;
    });
    w.end_array();
  };
  w.begin_object();
  section("albums", lib->album_text, kSearchAlbums, [&](std::size_t i) { write_album_json(w, lib->albums[i], KeyOrder::sorted); });
  section("artists", lib->artist_text, kSearchArtists, [&](std::size_t i) { write_artist_json(w, lib->artists[i], KeyOrder::sorted); });
  section("songs", lib->song_text, kSearchSongs, [&](std::size_t i) { write_song_json(w, lib->songs[i], KeyOrder::sorted); });
  w.end_object();
  return local_json(w.take());
}

Response handle_scan(LibraryCall& call) {
  auto body = http::read_text_body(call.exchange, kScanBodyLimit);
  if (!body) return http::body_refusal(body.error(), local_error);
  const auto doc = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    try {
      // Parsed a second time only for the exception's text, which the quiet parse above does not
      // give.
      [[maybe_unused]] const auto again = nlohmann::json::parse(*body);
    } catch (const nlohmann::json::exception& e) {
      return local_error(400, std::string("bad JSON: ") + e.what());
    }
  }
  // The order of the tests matters: on a const document, looking up a key that is absent is
  // undefined behaviour in this JSON library.
  if (!doc.is_object() || !doc.contains("path") || !doc["path"].is_string()) return local_error(400, "missing path");
  const std::string root = doc["path"].get<std::string>();
  if (!is_absolute_path(root)) return local_error(400, "path must be absolute");
  // A scan already running makes this false while the status stays 200, and the path asked for is
  // not queued.
  const bool started = call.server.start_scan(root);
  JsonWriter w;
  w.begin_object().member("ok", true).member("scanning", true).member("started", started).end_object();
  return local_json(w.take());
}

// Old ids of albums and artists the last scan regrouped, for what the kiosk keeps itself.
Response handle_aliases(LibraryCall& call) {
  const auto lib = call.server.library();
  JsonWriter w(64 + (lib->aliases.albums.size() + lib->aliases.artists.size()) * 40);
  auto map = [&](std::string_view key, const std::vector<std::pair<Id, Id>>& ids) {
    w.key(key).begin_object();
    for (const auto& [from, to] : ids) w.member(id_text(from), id_text(to));
    w.end_object();
  };
  w.begin_object();
  map("albums", lib->aliases.albums);
  map("artists", lib->aliases.artists);
  w.end_object();
  return local_json(w.take());
}

// Every route of the library server. The Subsonic view has its own table of methods.
const http::Routes<LibraryCall>& library_routes() {
  // Built on the first call and shared by all threads afterwards. OPTIONS has no entry because
  // handle() answers it before dispatching.
  static const http::Routes<LibraryCall> routes = {
      {"GET", "/ping", {}, handle_ping},
      {"GET", "/library", {}, handle_library},
      {"GET", "/aliases", {}, handle_aliases},
      {"GET", "/library/status", {}, handle_library_status},
      {"GET", "/search", {}, handle_search},
      {"GET", "/stream", {}, handle_stream},
      {"GET", "/art", {}, handle_art},
      {"GET", "/lyrics", {}, handle_lyrics},
      {"GET", "/radio/stream", {}, handle_radio_stream},
      {"GET", "/rest/", {}, handle_subsonic},
      {"POST", "/scan", {}, handle_scan},
  };
  return routes;
}

}  // namespace

// Origin is checked before anything else, and a refused one gets its 403 without CORS headers.
Response LocalServer::handle(http::Exchange& exchange) {
  const http::Request& req = exchange.request();
  const auto origin = last_header(req, "origin");
  if (origin && !is_allowed_local_origin(*origin)) return local_error(403, "origin not allowed");

  const Target target = split_target(req.target);
  constexpr std::string_view kRest = "/rest/";
  const bool rest = target.path.substr(0, kRest.size()) == kRest;
  // Subsonic clients send a space in a query as '+', as forms do.
  const QueryMap query = parse_query(target.query, /*plus_as_space=*/rest);

  Response r;
  if (req.method == "OPTIONS") {
    r.status = 204;
  } else {
    try {
      // The call only refers to the query and target held in this function, so a handler must copy
      // whatever its response will need after it returns.
      LibraryCall call{*this, exchange, target.path, query};
      r = http::dispatch(library_routes(), req.method, target.path, call);
    } catch (const std::exception& e) {
      // The detail goes to the log alone, and the client sees a fixed message.
      log_line("library request failed: ", to_valid_utf8(e.what()));
      r = local_error(500, "internal error");
    }
  }
  // Added to failures as well, so that a page can read the status and message of an error.
  if (origin) add_cors(r, *origin);
  return r;
}

Response handle_stream(LibraryCall& call) {
  LocalServer& server = call.server;
  const auto* id_text_value = query_value(call.query, "id");
  if (!id_text_value) return call.error(400, "missing id");
  const auto id = parse_id(*id_text_value);
  // An id that does not parse and one that is not in the map both end as 404; only a missing id is
  // a 400.
  const auto path = id ? server.song_path(*id) : std::nullopt;
  if (!path) return call.error(404, "unknown song");
  // Each stuck read holds a thread for good; past a few the drive is gone, not one file.
  if (StallWatch::stuck() >= kMaxStuckStreamReads) return call.error(503, "the music drive is not answering");
  std::optional<std::string_view> range;
  for (const auto& [k, v] : call.request().headers) {
    if (iequals_ascii(k, "range")) range = v;
  }
  // A player often asks for one song in several range requests; passing the opening as a function
  // lets a file still kept open be used again.
  const auto opened = server.kept_songs().get(*id, [&] { return open_served_file(*path, server.served_folders()); });
  if (!opened) {
    const std::string why = "open: " + opened.error();
    server.note_unreadable(*path, why);
    // Gone or not a file: 404; refused: 403; the drive failing: 503, worth another try.
    const unsigned status = why.find(std::strerror(ENOENT)) != std::string::npos || why.find("not a regular file") != std::string::npos ||
                                    why.find(std::strerror(EISDIR)) != std::string::npos
                                ? 404
                            : why.find("outside the music folder") != std::string::npos || why.find(std::strerror(EACCES)) != std::string::npos
                                ? 403
                                : 503;
    return call.error(status, why);
  }
  auto r = file_response(*opened, *path, range);
  if (r.file) {
    const auto limit = server.read_stall_limit();
    r.file->stall_limit = limit;
    // May run long after this handler has returned, so it owns its path and limit and holds the
    // server weakly, which neither keeps it alive nor touches it once gone.
    r.file->on_read_error = [self = server.weak_from_this(), path = *path, limit](int err) {
      const std::string why = err == ETIMEDOUT ? "no answer from the drive within " + std::to_string(limit.count()) + " ms"
                                               : std::strerror(err);
      if (auto live = self.lock()) live->note_unreadable(path, why);
    };
  }
  return r;
}

void LocalServer::note_unreadable(const std::string& path, std::string_view why) {
  {
    std::lock_guard lock(unreadable_mu_);
    // Bounded: a whole dead drive is a few thousand files, each said once.
    if (unreadable_.size() >= 100'000 || !unreadable_.insert(path).second) return;
  }
  // Written after the lock is released, so a slow log does not hold up other failing reads.
  log_line("music file could not be read: ", to_valid_utf8(path) + ": " + std::string(why));
}

Response handle_lyrics(LibraryCall& call) {
  const auto* id_value = query_value(call.query, "id");
  if (!id_value) return local_error(400, "missing id");
  const auto id = parse_id(*id_value);
  const auto path = id ? call.server.song_path(*id) : std::nullopt;
  if (!path) return local_error(404, "unknown song");
  // Given the served folders too, so lyrics beside a song fall under the same containment as the
  // song's own file.
  const auto text = read_sidecar_lyrics(*path, call.server.served_folders());
  JsonWriter w;
  w.begin_object().member("value", text).end_object();
  return local_json(w.take());
}

}  // namespace vx
