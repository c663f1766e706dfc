#include "local_server/folder_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace vx {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Writes in progress count too: a long copy of one file must not look quiet halfway.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Which folder a path names, and whether it is a drive's mount point.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool mount_point = false;
};

std::optional<Identity> identify(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  Identity id{st.st_dev, st.st_ino, false};
  struct stat up {};
  if (::stat((folder / "..").c_str(), &up) == 0) id.mount_point = up.st_dev != st.st_dev;
  return id;
}

bool starts_with_path(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty() && std::next(q) == prefix.end()) break;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

unsigned char type_of(const fs::path& dir, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type;
  struct stat st {};
  if (::lstat((dir / e->d_name).c_str(), &st) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

// The entries of one folder, without "." and "..".
template <class F>
void list_folder(const fs::path& dir, F&& each) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    each(e->d_name, type_of(dir, e));
  }
  ::closedir(d);
}

void mix(std::uint64_t& h, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    h ^= bytes[i];
    h *= 1099511628211ull;
  }
}

std::string seconds_text(std::chrono::milliseconds ms) {
  return ms.count() % 1000 == 0 ? std::to_string(ms.count() / 1000) + " s" : std::to_string(ms.count()) + " ms";
}

}  // namespace

// Everything but `stopping`, `live` and `wake` belongs to the watch's thread.
struct FolderWatch::Core {
  Core(fs::path given, FolderWatchOptions o, Notify n)
      : root(std::move(given)), options(std::move(o)), notify(std::move(n)) {
    for (auto& folder : options.ignored) {
      std::error_code ec;
      auto real = fs::weakly_canonical(folder, ec);
      if (!ec) folder = std::move(real);
    }
  }

  const fs::path root;
  FolderWatchOptions options;
  const Notify notify;
  std::atomic<bool> stopping{false};
  std::atomic<bool> live{false};  // the root is there and watched
  UniqueFd wake;  // an eventfd the destructor writes to

  UniqueFd inotify;
  int root_wd = -1;
  fs::path real_root;
  std::unordered_map<int, fs::path> folders;  // watch descriptor -> folder
  std::optional<Identity> watched;            // the root as watched; none while it is gone
  bool was_mount_point = false;
  // Some folders could not be watched: the whole tree is compared every so often instead.
  bool partial = false;
  bool limit_logged = false;
  std::uint64_t fingerprint = 0;
  std::optional<FolderEvent> pending;
  Clock::time_point last_activity{};
  Clock::time_point next_recheck{};
  Clock::time_point next_comparison{};

  void run();

 private:
  void note(FolderEvent e, Clock::time_point now) {
    // Where the folder stands (gone, back) outranks a change inside it; the later of the
    // two stands.
    if (e != FolderEvent::changed || !pending) pending = e;
    last_activity = now;
  }

  bool ignored(const fs::path& p) const {
    return std::any_of(options.ignored.begin(), options.ignored.end(),
                       [&](const fs::path& i) { return starts_with_path(p, i); });
  }

  void reached_limit(const fs::path& folder, int err) {
    if (!partial) {
      partial = true;
      fingerprint = tree_fingerprint();
      next_comparison = Clock::now() + options.fallback_check;
    }
    if (limit_logged) return;
    limit_logged = true;
    const std::string why = err ? std::string(std::strerror(err)) : "at most " + std::to_string(options.max_watched_folders) + " folders";
    log_line("folder watch: cannot watch every folder of " + to_valid_utf8(root.string()) + " (" + why + ", stopped at " +
                 to_valid_utf8(folder.string()) + "); checking it every ",
             seconds_text(options.fallback_check) + " instead");
  }

  // Watches `top` and every folder under it, not following links.
  void watch_subtree(const fs::path& top) {
    std::vector<fs::path> stack{top};
    while (!stack.empty() && !stopping) {
      fs::path dir = std::move(stack.back());
      stack.pop_back();
      if (ignored(dir)) continue;
      if (folders.size() >= options.max_watched_folders) return reached_limit(dir, 0);
      const int wd = ::inotify_add_watch(inotify.get(), dir.c_str(), kFolderMask | IN_DONT_FOLLOW);
      if (wd < 0) {
        if (errno == ENOSPC || errno == ENOMEM) return reached_limit(dir, errno);
        continue;  // gone meanwhile, or not readable: the scan says so
      }
      folders[wd] = dir;
      list_folder(dir, [&](const char* name, unsigned char type) {
        if (type == DT_DIR) stack.push_back(dir / name);
      });
    }
  }

  void forget_subtree(const fs::path& top) {
    for (auto it = folders.begin(); it != folders.end();) {
      if (it->first != root_wd && starts_with_path(it->second, top)) {
        ::inotify_rm_watch(inotify.get(), it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Names, kinds, sizes and times of everything under the root, in one number.
  std::uint64_t tree_fingerprint() const {
    std::uint64_t h = 14695981039346656037ull;
    std::vector<fs::path> stack{real_root.empty() ? root : real_root};
    while (!stack.empty() && !stopping) {
      const fs::path dir = std::move(stack.back());
      stack.pop_back();
      if (ignored(dir)) continue;
      const std::string text = dir.string();
      mix(h, text.data(), text.size() + 1);
      list_folder(dir, [&](const char* name, unsigned char type) {
        mix(h, name, std::strlen(name) + 1);
        mix(h, &type, 1);
        struct stat st {};
        if (::lstat((dir / name).c_str(), &st) == 0) {
          mix(h, &st.st_size, sizeof st.st_size);
          mix(h, &st.st_mtim, sizeof st.st_mtim);
        }
        if (type == DT_DIR) stack.push_back(dir / name);
      });
    }
    return h;
  }

  // Starts watching the root, which is there. False when it went away meanwhile.
  bool watch_root() {
    const auto id = identify(root);
    if (!id) return false;
    std::error_code ec;
    real_root = fs::canonical(root, ec);
    if (ec) real_root = root;
    folders.clear();
    partial = false;
    inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) {
      reached_limit(real_root, errno);
    } else {
      // The root itself may be a link (a stable name for a drive); nothing under it is followed.
      root_wd = ::inotify_add_watch(inotify.get(), real_root.c_str(), kFolderMask);
      if (root_wd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        reached_limit(real_root, errno);
      } else {
        folders[root_wd] = real_root;
        list_folder(real_root, [&](const char* name, unsigned char type) {
          if (type == DT_DIR) watch_subtree(real_root / name);
        });
      }
    }
    watched = id;
    was_mount_point = id->mount_point;
    live = true;
    return true;
  }

  void lose_root(Clock::time_point now) {
    live = false;
    inotify = UniqueFd();  // drops every watch at once
    folders.clear();
    root_wd = -1;
    watched.reset();
    partial = false;
    note(FolderEvent::gone, now);
  }

  // False once the root went away: the rest of the batch is about watches dropped with it.
  bool handle(const inotify_event& ev, Clock::time_point now) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost, new folders among them perhaps: watch the tree afresh.
      note(FolderEvent::changed, now);
      inotify = UniqueFd();
      if (!watch_root()) lose_root(now);
      return false;
    }
    const auto it = folders.find(ev.wd);
    if (it == folders.end()) return true;
    if (ev.wd == root_wd && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
      lose_root(now);
      return false;
    }
    if (ev.mask & IN_IGNORED) {
      folders.erase(it);
      return true;
    }
    if (ev.mask & IN_UNMOUNT) {
      note(FolderEvent::changed, now);  // a drive mounted inside the folder went away
      return true;
    }
    if (ev.len == 0) return true;  // a subfolder's own events: its parent reports them
    const fs::path child = it->second / ev.name;
    if (ignored(child)) return true;
    if (ev.mask & IN_ISDIR) {
      if (ev.mask & IN_MOVED_FROM) forget_subtree(child);
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) watch_subtree(child);
    }
    note(FolderEvent::changed, now);
    return true;
  }

  void read_events(Clock::time_point now) {
    alignas(inotify_event) char buf[64 * 1024];
    while (inotify) {
      const ssize_t n = ::read(inotify.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // The kernel pads each name so that the next event is aligned.
      for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += sizeof(inotify_event) + ev->len;
        if (!handle(*ev, now)) return;
      }
    }
  }

  // Whether the root is where it was: looked for while gone, and checked for what sends no
  // event: a drive mounted over it, a parent renamed, or the root deleted while the library
  // still holds it open (its deletion is reported only once it is let go).
  void recheck(Clock::time_point now) {
    const auto id = identify(root);
    // A drive's mount point left behind empty is not the drive: it is gone, not back.
    const bool there = id && (!was_mount_point || id->mount_point);
    if (watched) {
      if (id && id->dev == watched->dev && id->ino == watched->ino) return;
      lose_root(now);
    }
    if (there && watch_root()) note(FolderEvent::returned, now);
  }

  void compare_tree(Clock::time_point now) {
    const std::uint64_t now_print = tree_fingerprint();
    if (now_print == fingerprint) return;
    fingerprint = now_print;
    note(FolderEvent::changed, now);
  }
};

void FolderWatch::Core::run() {
  const auto started = Clock::now();
  watch_root();
  next_recheck = started + options.recheck;
  while (!stopping) {
    auto deadline = next_recheck;
    if (partial) deadline = std::min(deadline, next_comparison);
    if (pending) deadline = std::min(deadline, last_activity + options.quiet);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fds[2] = {{wake.get(), POLLIN, 0}, {inotify ? inotify.get() : -1, POLLIN, 0}};
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count() + 1, 0, 60'000));
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      log_line("folder watch stopped: ", std::strerror(errno));
      return;
    }
    if (stopping) return;
    auto now = Clock::now();
    if (fds[1].revents & POLLIN) read_events(now);
    now = Clock::now();
    if (now >= next_recheck) {
      recheck(now);
      next_recheck = now + options.recheck;
    }
    if (partial && now >= next_comparison) {
      compare_tree(now);
      next_comparison = Clock::now() + options.fallback_check;
    }
    if (pending && now - last_activity >= options.quiet && !stopping) {
      const FolderEvent e = *pending;
      pending.reset();
      try {
        notify(e);
      } catch (...) {
        // The listener's own failure; the watch goes on.
      }
    }
  }
}

FolderWatch::FolderWatch(fs::path root, std::shared_ptr<Core> core) : root_(std::move(root)), core_(std::move(core)) {}

Result<std::unique_ptr<FolderWatch>> FolderWatch::start(fs::path root, FolderWatchOptions options, Notify notify) {
  auto core = std::make_shared<Core>(root, std::move(options), std::move(notify));
  core->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!core->wake) return make_error(std::string("eventfd: ") + std::strerror(errno), errno);
  std::unique_ptr<FolderWatch> watch(new FolderWatch(std::move(root), core));
  try {
    // The thread owns the core: should the last owner of whoever listens be let go inside
    // a notify, the watch is destroyed on its own thread and the thread ends by itself.
    watch->thread_ = std::thread([core] {
      try {
        core->run();
      } catch (const std::exception& e) {
        log_line("folder watch stopped: ", to_valid_utf8(e.what()));
      } catch (...) {
        log_line("folder watch stopped", "");
      }
    });
  } catch (const std::system_error& e) {
    return make_error(std::string("thread: ") + e.what());
  }
  return watch;
}

bool FolderWatch::watching() const { return core_->live; }

FolderWatch::~FolderWatch() {
  core_->stopping = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto wrote = ::write(core_->wake.get(), &one, sizeof one);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool is_mount_point(const fs::path& folder) {
  const auto id = identify(folder);
  return id && id->mount_point;
}

}  // namespace vx
