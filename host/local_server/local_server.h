// The local library server: one scanned music folder, served on loopback to the kiosk UI
// and the guest queue server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "local_server/artist_bio.h"
#include "local_server/folder_watch.h"
#include "local_server/kept_files.h"
#include "local_server/library.h"
#include "local_server/radio_proxy.h"
#include "local_server/scanner.h"
#include "local_server/star_store.h"
#include "util/byte_cache.h"
#include "util/files.h"
#include "util/http_server.h"
#include "util/url.h"

namespace vx {

// Pictures extracted from audio files, first in, first out.
// Embedded pictures, extracted once: bounded in entries and in bytes, oldest out first.
// A stream read of the music drive that has not returned after this long is given up on
// (like a tag read in a scan), and past this many such reads still stuck, streams are
// refused at once: the drive itself is not answering.
inline constexpr std::chrono::milliseconds kStreamReadStallLimit{10'000};
inline constexpr std::size_t kMaxStuckStreamReads = 16;

// What started a scan, as its log line says.
enum class ScanCause { kiosk, folder_change, folder_gone, folder_returned };
std::string_view scan_cause_text(ScanCause cause);

class LocalServer : public std::enable_shared_from_this<LocalServer> {
 public:
  explicit LocalServer(std::uint16_t port);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Starts a scan on its own thread; false (and nothing else) while one runs. A scan the
  // kiosk asked for moves the folder watch to its folder.
  bool start_scan(std::string root, ScanCause cause = ScanCause::kiosk);
  bool scan_running() const { return scan_running_.load(); }

  // The library as served with whether a scan runs and how many have ended, read together.
  struct ScanState {
    std::shared_ptr<const Library> library;
    bool scanning = false;
    std::uint64_t generation = 0;
    bool rescan_pending = false;  // a change seen during this scan: one more follows it
  };
  ScanState scan_state() const;

  // Watching the folder of the last scan asked for, so that a change in it (or the folder
  // going and coming back) starts a rescan by itself. Off until set; nullopt turns it off.
  void set_folder_watch(std::optional<FolderWatchOptions> options);
  // Whether the folder of the last scan asked for is being watched now (not while it is
  // gone, nor before its folders are all watched).
  bool watching() const;
  // How a scan reads a file's tags (tests hold one back to keep a scan running).
  void set_tag_reader(std::function<TagRead(const std::filesystem::path&)> read);

  void set_video_cache_dir(std::filesystem::path dir);
  void set_video_tool_overrides(std::optional<std::string> ffprobe, std::optional<std::string> ffmpeg);
  StarStore& stars() { return stars_; }
  // Where artist biographies come from (tests and operators point them elsewhere).
  void set_bio_services(BioServices services);
  std::shared_ptr<ArtistBios> bios() const;
  // How many threads read tags during a scan (0: one per core).
  void set_scan_threads(unsigned n) { scan_threads_ = n; }
  // How long a stream's read of the music drive may take before it is given up on.
  void set_read_stall_limit(std::chrono::milliseconds limit) { read_stall_limit_ = limit; }
  std::chrono::milliseconds read_stall_limit() const { return read_stall_limit_.load(); }
  // How the radio proxy resolves and connects (tests point it at fakes).
  void set_radio_net(RadioNet net);
  RadioNet radio_net() const;

  // The request handler the HTTP server runs for every admitted request.
  http::Response handle(http::Exchange& exchange);

  // Snapshots and lookups for the route handlers.
  std::shared_ptr<const Library> library() const;
  std::optional<std::string> song_path(Id id) const;
  std::optional<ArtSource> art_source(Id id) const;
  ByteCache& art_cache() { return art_cache_; }
  KeptFiles& kept_songs() { return kept_songs_; }
  // Where served files must really lie: the scanned folder and the video cache.
  Containment served_folders() const;

  // A music file that could not be opened or read: logged once per file, so a dying drive
  // that fails every retry of a song says so once and not once a second.
  void note_unreadable(const std::string& path, std::string_view why);

  // Replaces the library outright (benchmarks build large ones in memory); its files may
  // lie anywhere.
  void install_library(Library lib, std::unordered_map<Id, std::string> paths, ArtSources art);

 private:
  void run_scan_thread(std::string root, ScanCause cause, std::shared_ptr<const Library> previous);
  // One scan of root, its result published. Returns the cause of the next scan to run
  // at once (a change seen meanwhile), with library_mu_ released.
  std::optional<ScanCause> scan_once(const std::string& root, ScanCause cause, std::shared_ptr<const Library>& previous);
  // With library_mu_ held; returns the library served before, for the caller to release
  // outside the lock. A rescan of the same folder keeps serving its catalogue meanwhile.
  std::shared_ptr<const Library> mark_scanning_locked(const std::string& root);
  // Starts the scan thread for a scan already marked as running.
  bool launch_scan(std::string root, ScanCause cause, std::shared_ptr<const Library> previous);
  void follow_folder(const std::string& root);
  void on_folder_event(const std::string& root, FolderEvent event);
  void stop_watch();

  const std::uint16_t port_;
  // Guards library_ together with scan_running_'s changes, rescan_after_ and generation_.
  mutable std::mutex library_mu_;
  std::shared_ptr<const Library> library_;
  std::optional<ScanCause> rescan_after_;  // a change seen while a scan ran
  std::uint64_t generation_ = 0;           // scans ended
  // Whether the folder last scanned with songs was a drive of its own (a USB stick).
  std::atomic<bool> root_on_own_drive_{false};
  mutable std::mutex paths_mu_;
  std::unordered_map<Id, std::string> song_paths_;
  mutable std::mutex art_mu_;
  ArtSources art_sources_;
  // Pictures taken out of songs' files, by the song they come from.
  ByteCache art_cache_{64 * 1024 * 1024, 256};
  // Streamed songs' open files, by song.
  KeptFiles kept_songs_{std::chrono::seconds(2), 64};
  StarStore stars_;
  mutable std::mutex bios_mu_;
  std::shared_ptr<ArtistBios> bios_ = std::make_shared<ArtistBios>();
  mutable std::mutex video_mu_;
  std::optional<std::filesystem::path> video_cache_dir_;
  std::optional<ContainedFolder> video_cache_real_;  // its real path, for containment
  std::optional<ContainedFolder> music_folder_;  // the scanned folder, guarded by video_mu_
  std::optional<std::string> ffprobe_override_, ffmpeg_override_;
  std::function<TagRead(const std::filesystem::path&)> tag_reader_;  // guarded by video_mu_ too
  std::atomic<bool> scan_running_{false};
  std::atomic<unsigned> scan_threads_{0};
  std::atomic<std::chrono::milliseconds> read_stall_limit_{kStreamReadStallLimit};
  // Never held with library_mu_: a notify of the watch takes that one.
  mutable std::mutex watch_mu_;
  std::optional<FolderWatchOptions> watch_options_;
  std::unique_ptr<FolderWatch> watch_;
  mutable std::mutex radio_mu_;
  RadioNet radio_net_;
  std::mutex unreadable_mu_;
  std::unordered_set<std::string> unreadable_;  // files already logged
};

// The library server's answers: JSON, and failures as {"error": message} with the status
// that says what went wrong (a media route's failure is never taken for audio or an image).
http::Response local_json(std::string body);
http::Response local_error(unsigned status, std::string_view message);

// Whether a request target reads files from the music drive (streams and covers), which a
// dying drive can stall, rather than answering from memory.
bool reads_music_drive(std::string_view target);

// How the library server is served: loopback names only, kept connections, and permits
// in two pools, so that streams stalled on a dying drive never take the ones browsing and
// /ping need.
inline constexpr std::size_t kLibraryMediaPermits = 48;
inline constexpr std::size_t kLibraryOtherPermits = 16;
http::ServerOptions library_server_options();

// Whether a request comes from a page on another site (by its Sec-Fetch-Site or Referer):
// a state change by GET must come from our own pages, not from a link elsewhere.
bool cross_site_refused(const http::Request& req);

// One request to the library server, as its routes see it. `error` shapes a failure: the
// Subsonic view wraps it in its envelope.
struct LibraryCall {
  LocalServer& server;
  http::Exchange& exchange;
  std::string_view path;
  const QueryMap& query;
  http::Response (*error)(unsigned status, std::string_view message) = local_error;

  const http::Request& request() const { return exchange.request(); }
};

// Routes defined next to their features.
http::Response handle_subsonic(LibraryCall& call);  // every path under /rest/
http::Response handle_art(LibraryCall& call);
http::Response handle_lyrics(LibraryCall& call);
http::Response handle_stream(LibraryCall& call);
http::Response handle_radio_stream(LibraryCall& call);

}  // namespace vx
