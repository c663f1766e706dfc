// The library's scans: when one runs, what started it (the kiosk, or the folder watch
// when the music folder changes, goes or comes back), and how its result replaces what is
// served without interrupting what plays.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "local_server/local_server.h"
#include "util/log.h"
#include "util/text.h"

namespace vx {

namespace fs = std::filesystem;

std::string_view scan_cause_text(ScanCause cause) {
  switch (cause) {
    case ScanCause::kiosk: return "kiosk";
    case ScanCause::folder_change: return "folder change";
    case ScanCause::folder_gone: return "folder gone";
    case ScanCause::folder_returned: return "folder returned";
  }
  return "kiosk";
}

LocalServer::ScanState LocalServer::scan_state() const {
  std::lock_guard lock(library_mu_);
  return {library_, scan_running_.load(), generation_, rescan_after_.has_value()};
}

std::shared_ptr<const Library> LocalServer::mark_scanning_locked(const std::string& root) {
  // A rescan of the folder served keeps its catalogue on screen and its songs playing
  // until the new one is out.
  if (library_ && library_->root == root) return library_;
  std::shared_ptr<const Library> scanning = [&] {
    auto lib = std::make_shared<Library>();
    lib->scanning = true;
    lib->root = root;
    return lib;
  }();
  library_.swap(scanning);
  return scanning;
}

bool LocalServer::start_scan(std::string root, ScanCause cause) {
  // The flag changes under the library's lock, together with what /library shows: a scan
  // accepted is shown as scanning from that moment, and one shown as done accepts the next.
  std::shared_ptr<const Library> previous;
  {
    std::lock_guard lock(library_mu_);
    if (scan_running_) return false;
    scan_running_ = true;
    previous = mark_scanning_locked(root);
  }
  if (!launch_scan(root, cause, std::move(previous))) return false;
  if (cause == ScanCause::kiosk) follow_folder(root);
  return true;
}

bool LocalServer::launch_scan(std::string root, ScanCause cause, std::shared_ptr<const Library> previous) {
  try {
    // Freeing a large library takes milliseconds; the scan thread does it once the new one
    // is out, so neither the request that asked nor the scan waits for it.
    std::thread([self = shared_from_this(), root, cause, previous]() mutable {
      self->run_scan_thread(std::move(root), cause, std::move(previous));
    }).detach();
  } catch (...) {
    auto failed = std::make_shared<Library>();
    failed->root = root;
    failed->error = "could not start the scan";
    std::lock_guard lock(library_mu_);
    library_ = std::move(failed);
    rescan_after_.reset();
    scan_running_ = false;
    return false;
  }
  return true;
}

void LocalServer::run_scan_thread(std::string root, ScanCause cause, std::shared_ptr<const Library> previous) {
  for (std::optional<ScanCause> next = cause; next;) next = scan_once(root, *next, previous);
}

std::optional<ScanCause> LocalServer::scan_once(const std::string& root, ScanCause cause,
                                                std::shared_ptr<const Library>& previous) {
  const bool same_folder = previous && previous->root == root;
  ScanOptions options;
  {
    std::lock_guard lock(video_mu_);
    options.video_cache_dir = video_cache_dir_;
    options.tools = video_tools(ffprobe_override_, ffmpeg_override_);
    if (tag_reader_) options.read_tags = tag_reader_;
  }
  options.root = root;
  options.threads = scan_threads_;
  {
    // Fixed when the scan starts: a folder swapped for a link later does not move it.
    std::error_code ec;
    fs::path real = fs::canonical(root, ec);
    std::lock_guard lock(video_mu_);
    // Its handle, taken now, is what every later open of a song is walked from.
    if (ec) {
      music_folder_.emplace(fs::path(root));
    } else {
      music_folder_.emplace(real, open_folder_handle(real));
    }
  }
  // Released at the end, outside the locks.
  std::unordered_map<Id, std::string> old_paths;
  ArtSources old_art;
  auto forget_served_files = [&] {
    {
      std::lock_guard lock(paths_mu_);
      old_paths.swap(song_paths_);
    }
    std::lock_guard lock(art_mu_);
    old_art.swap(art_sources_);
  };
  // Another folder: nothing of the one before is served any more. The same folder keeps
  // its songs' files and pictures until this scan's replace them.
  if (!same_folder) forget_served_files();
  art_cache_.clear();
  kept_songs_.clear();
  const auto started = std::chrono::steady_clock::now();

  ScanResult result;
  std::unordered_map<Id, std::string> found;
  const bool own_drive = is_mount_point(root);
  auto empty_folder = [&] {
    std::error_code ec;
    return fs::directory_iterator(root, ec) == fs::directory_iterator();
  };
  if (cause == ScanCause::folder_gone) {
    // The watch saw it go, and a mount point left behind empty is no folder of music.
    result.folder_missing = true;
  } else if (same_folder && !previous->songs.empty() && root_on_own_drive_ && !own_drive && empty_folder()) {
    // The same, asked for by the kiosk ("Look again now") before the stick is back: scanning
    // the empty mount point would empty the catalogue and the watch would not see the drive
    // mounted over it again.
    result.folder_missing = true;
  } else {
    try {
      result = run_scan(options, [this, &found](Id id, std::string path) {
        std::lock_guard lock(paths_mu_);
        song_paths_.insert_or_assign(id, path);
        found.insert_or_assign(id, std::move(path));
      });
    } catch (...) {
      // An unexpected failure still ends the scan, with whatever was found.
    }
  }

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string scan_of = "scan of " + to_valid_utf8(root) + " (started by: " + std::string(scan_cause_text(cause)) + ")";
  std::shared_ptr<const Library> published;
  if (result.folder_missing) {
    log_line(scan_of + ": folder not found", "");
    auto failed = std::make_shared<Library>();
    if (same_folder && !previous->songs.empty()) {
      // A drive pulled out of the kiosk: the catalogue found before stays on screen, marked,
      // until a scan finds the folder again.
      *failed = *previous;
    } else if (same_folder) {
      forget_served_files();
    }
    failed->root = root;
    failed->scanning = false;
    failed->error = "Folder not found";
    published = std::move(failed);
  } else {
    char took[32];
    std::snprintf(took, sizeof took, "%.1f s", seconds);
    const Skipped& skip = result.skipped;
    log_line(scan_of + ": " + std::to_string(result.library.songs.size()) + " songs, " +
                 std::to_string(result.library.albums.size()) + " albums, " +
                 std::to_string(result.library.videos.size()) + " videos; skipped " + std::to_string(skip.total()) +
                 " (" + std::to_string(skip.no_audio) + " without readable audio, " +
                 std::to_string(skip.unreadable_tags) + " unreadable tags, " +
                 std::to_string(skip.too_slow) + " too slow to read, " + std::to_string(skip.not_files) +
                 " pipes or devices, " + std::to_string(skip.unreadable_folders) + " unreadable folders); " +
                 std::to_string(result.cut_fields) + " tag texts cut to " + std::to_string(kMaxTagText) + " bytes; ",
             took);
    {
      std::lock_guard lock(paths_mu_);
      song_paths_.swap(found);
    }
    {
      std::lock_guard lock(art_mu_);
      art_sources_.swap(result.art);
    }
    // A path may now name another file, and a fixed cover shows rather than the one
    // extracted before.
    art_cache_.clear();
    kept_songs_.clear();
    result.library.scanning = false;
    result.library.root = root;
    if (!result.library.songs.empty()) root_on_own_drive_ = own_drive;
    auto texts = [](const std::vector<std::pair<Id, Id>>& ids) {
      StarStore::Renames out;
      for (const auto& [from, to] : ids) out.emplace_back(id_text(from), id_text(to));
      return out;
    };
    stars_.rename(texts(result.library.aliases.albums), texts(result.library.aliases.artists));
    published = std::make_shared<const Library>(std::move(result.library));
  }
  std::shared_ptr<const Library> replaced;
  std::optional<ScanCause> next;
  {
    std::lock_guard lock(library_mu_);
    replaced = std::exchange(library_, published);
    ++generation_;
    // A change seen while this scan ran is scanned for now, as one more scan.
    next = std::exchange(rescan_after_, std::nullopt);
    if (!next) scan_running_ = false;
  }
  previous = next ? std::move(published) : nullptr;
  replaced.reset();
  old_paths.clear();
  old_art.clear();
  found.clear();
  // Tag reading may have held large tags and pictures for a moment; give that memory back.
  ::malloc_trim(0);
  return next;
}

void LocalServer::on_folder_event(const std::string& root, FolderEvent event) {
  // Held to the end: should this be the last owner, the server goes only after this returns.
  const auto self = weak_from_this().lock();
  if (!self) return;
  const ScanCause cause = event == FolderEvent::gone       ? ScanCause::folder_gone
                          : event == FolderEvent::returned ? ScanCause::folder_returned
                                                           : ScanCause::folder_change;
  std::shared_ptr<const Library> previous;
  {
    std::lock_guard lock(library_mu_);
    if (!library_ || library_->root != root) return;  // the kiosk has moved to another folder
    if (scan_running_) {
      // Where the folder stands outranks a change inside it.
      if (cause != ScanCause::folder_change || !rescan_after_) rescan_after_ = cause;
      return;
    }
    scan_running_ = true;
    previous = mark_scanning_locked(root);
  }
  launch_scan(root, cause, std::move(previous));
}

void LocalServer::set_folder_watch(std::optional<FolderWatchOptions> options) {
  const bool off = !options;
  {
    std::lock_guard lock(watch_mu_);
    watch_options_ = std::move(options);
  }
  if (off) stop_watch();
}

bool LocalServer::watching() const {
  std::lock_guard lock(watch_mu_);
  return watch_ && watch_->watching();
}

void LocalServer::set_tag_reader(std::function<TagRead(const fs::path&)> read) {
  std::lock_guard lock(video_mu_);
  tag_reader_ = std::move(read);
}

void LocalServer::follow_folder(const std::string& root) {
  std::optional<fs::path> cache;
  {
    std::lock_guard lock(video_mu_);
    cache = video_cache_dir_;
  }
  std::unique_ptr<FolderWatch> replaced;
  {
    std::lock_guard lock(watch_mu_);
    if (!watch_options_ || (watch_ && watch_->root() == fs::path(root))) return;
    FolderWatchOptions options = *watch_options_;
    if (cache) options.ignored.push_back(*cache);
    auto started = FolderWatch::start(root, std::move(options), [this, root](FolderEvent e) { on_folder_event(root, e); });
    replaced = std::move(watch_);
    if (started) {
      watch_ = std::move(*started);
    } else {
      log_line("folder watch could not start: ", started.error());
    }
  }
  // The old watch stops outside the lock: a notify of its may be waiting for the library.
}

void LocalServer::stop_watch() {
  std::unique_ptr<FolderWatch> stopped;
  {
    std::lock_guard lock(watch_mu_);
    stopped = std::move(watch_);
  }
}

}  // namespace vx
