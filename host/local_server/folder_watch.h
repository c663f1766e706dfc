// The music folder watching itself: files and folders added, changed, moved or deleted
// anywhere inside it, and the folder itself going away (a USB stick pulled) and coming
// back, reported once things have gone quiet so that a copied album is one rescan.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "util/result.h"

namespace vx {

enum class FolderEvent {
  changed,   // something inside it changed
  gone,      // the folder is no longer there
  returned,  // the folder is there again after it was gone (or was never there)
};

struct FolderWatchOptions {
  // An event is reported once the folder has been quiet this long.
  std::chrono::milliseconds quiet{10'000};
  // How often a folder that is gone is looked for, and one that is there checked to still
  // be the same folder (a drive mounted over it sends no event).
  std::chrono::milliseconds recheck{2'000};
  // When not every subfolder can be watched, how often the whole tree is compared instead.
  std::chrono::milliseconds fallback_check{60'000};
  // Past this many watched folders the rest is left to the periodic comparison, so one
  // kiosk never takes every watch the system allows its user.
  std::size_t max_watched_folders = 65'536;
  // Folders inside the watched one whose changes never matter (the host's own data).
  std::vector<std::filesystem::path> ignored;
};

// Whether the folder is the root of a drive mounted there (its parent lies on another).
bool is_mount_point(const std::filesystem::path& folder);

class FolderWatch {
 public:
  // Runs on the watch's own thread, never two at once.
  using Notify = std::function<void(FolderEvent)>;

  // Watches root on a thread of its own. A root that is not there (yet) is looked for.
  static Result<std::unique_ptr<FolderWatch>> start(std::filesystem::path root, FolderWatchOptions options,
                                                    Notify notify);
  // Stops the thread; no notify starts after this returns.
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // True while the folder is there and its folders are watched (its first walk done).
  bool watching() const;

  struct Core;

 private:
  FolderWatch(std::filesystem::path root, std::shared_ptr<Core> core);

  std::filesystem::path root_;
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace vx
