/*
 * Opens and reads files, confined to given folders when asked, replaces files through a temporary
 * one, and clears temporary files whose process is gone. Reading goes from read_file through
 * open_regular to open_read_only, which first tries a kernel-confined open against a folder handle
 * and otherwise opens by path and compares the descriptor's real path. Failures travel as errno
 * until open_regular turns them into an Error, so errno has to survive on the way. Writing asks
 * the fault hook before its main steps. The cleanup reads the names that write_durably gives, so
 * the two must change together.
 */
#include "util/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

namespace vx {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed before the new one is taken over. Without the self check,
    // moving an object onto itself would close the descriptor it goes on holding.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Takes err as a parameter because building the text may change errno.
Error errno_error(std::string_view what, const fs::path& path, int err) {
  return make_error(std::string(what) + " " + path.string() + ": " + std::strerror(err), err);
}

}  // namespace

bool fd_inside(int fd, const Containment& folders) {
  // Linux shows an open descriptor's current path as a link here, so the answer concerns the file
  // actually opened, wherever the name used to reach it points by now.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::error_code ec;
  const fs::path real = fs::read_symlink(link, ec);
  if (ec || !real.is_absolute()) return false;
  for (const auto& contained : folders) {
    const fs::path& folder = contained.real;
    auto r = real.begin();
    bool inside = true;
    for (auto f = folder.begin(); f != folder.end(); ++f, ++r) {
      if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
      // Whole components are compared, which keeps /music2 out of /music, while /music/a/b uses up
      // the folder's parts without a mismatch and counts as inside.
      if (r == real.end() || *r != *f) {
        inside = false;
        break;
      }
    }
    if (inside) return true;
  }
  return false;
}

std::shared_ptr<const UniqueFd> open_folder_handle(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nullptr;
  return std::make_shared<const UniqueFd>(std::move(fd));
}

namespace {

// What is left of path after folder, when path names something under it (whole
// components); nullopt otherwise.
std::optional<std::string_view> below(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty() || path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0) {
    return std::nullopt;
  }
  // For the folder /music, /music/a/b leaves a/b, while /music2/a fails because the character
  // after the prefix is 2, not a slash.
  if (folder != "/" && path[folder.size()] != '/') return std::nullopt;
  std::string_view rest = path.substr(folder.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  return rest;
}

// Opens path under a folder's handle with the kernel keeping every step (links and ".."
// included) beneath it. nullopt when this kernel cannot, or when the walk left the folder:
// the kernel refuses every absolute link, even one that points back inside, so that case
// is settled by where the file really is.
std::optional<UniqueFd> open_beneath(const ContainedFolder& folder, std::string_view rest, int flags) {
  // Shared by all calls: once the system call itself has been refused, later opens go straight to
  // the open by path.
  static std::atomic<bool> unsupported{false};
  if (unsupported.load(std::memory_order_relaxed) || rest.size() >= PATH_MAX) return std::nullopt;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string name(rest);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const long fd = ::syscall(SYS_openat2, folder.handle->get(), name.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the walk
    if (errno == ENOSYS || errno == EPERM) {
      unsupported.store(true, std::memory_order_relaxed);  // seccomp or an old kernel
      return std::nullopt;
    }
    if (errno == EXDEV) return std::nullopt;
    // A result that holds no descriptor is final: the caller returns it, for a missing file say,
    // and does not try again by path.
    return UniqueFd();  // errno says why
  }
  // Four interrupted or raced tries end here, and the caller falls back to opening by path and
  // checking afterwards.
  return std::nullopt;
}

}  // namespace

UniqueFd open_read_only(const fs::path& path, const Containment& folders, int extra_flags) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags;
  const std::string& text = path.native();
  for (const auto& folder : folders) {
    if (!folder.handle) continue;
    const auto rest = below(text, folder.real.native());
    if (!rest) continue;
    if (auto fd = open_beneath(folder, *rest, flags)) return std::move(*fd);
    // Only the first folder that holds the path is tried by handle; the check after the plain open
    // still considers all of them.
    break;
  }
  UniqueFd fd;
  bool tail_checked = false;
  if (text.size() < PATH_MAX) {
    fd = UniqueFd(::open(text.c_str(), flags));
  } else {
    // Linux's PATH_MAX of 4096 counts the ending null byte. Searching back from index 4094 gives a
    // prefix of at most 4094 bytes, which fits.
    const std::size_t cut = text.rfind('/', PATH_MAX - 2);
    if (cut == std::string::npos || cut == 0) {
      errno = ENAMETOOLONG;
      return {};
    }
    UniqueFd dir(::open(text.substr(0, cut).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {};
    // The prefix is checked where it stands; the rest, taken without links, stays in it.
    if (!folders.empty() && !fd_inside(dir.get(), folders)) {
      errno = EXDEV;
      return {};
    }
    tail_checked = true;
    std::size_t pos = cut + 1;
    while (pos < text.size()) {
      std::size_t end = text.find('/', pos);
      if (end == std::string::npos) end = text.size();
      const std::string part = text.substr(pos, end - pos);
      pos = end + 1;
      if (part.empty()) continue;
      // Trailing slashes add no part: in a/b// the part b is last and gets the caller's flags,
      // while the parts before it are opened only as folder handles to continue from.
      const bool last = text.find_first_not_of('/', end) == std::string::npos;
      UniqueFd next(::openat(dir.get(), part.c_str(), last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return {};
      if (last) {
        fd = std::move(next);
        break;
      }
      dir = std::move(next);
    }
    // Only slashes followed the prefix, so the path names a folder.
    if (!fd) errno = EISDIR;
  }
  if (fd && !tail_checked && !folders.empty() && !fd_inside(fd.get(), folders)) {
    errno = EXDEV;
    return {};
  }
  return fd;
}

Result<UniqueFd> open_regular(const fs::path& path, const Containment& folders) {
  UniqueFd f = open_read_only(path, folders);
  if (!f) {
    if (errno == EXDEV) return make_error("outside the music folder: " + path.string());
    return errno_error("cannot open", path, errno);
  }
  struct stat st {};
  // The type is asked of the descriptor, so swapping the name after the open cannot change what is
  // judged. The non-blocking open lets a FIFO get this far, to be refused below.
  if (::fstat(f.get(), &st) != 0) return errno_error("cannot stat", path, errno);
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file: " + path.string());
  return f;
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes, const Containment& folders) {
  auto f = open_regular(path, folders);
  if (!f) return make_error(f.error());
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(f->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("cannot read", path, errno);
    }
    if (n == 0) break;
    // Checked before appending, so out never grows past max_bytes. With a limit of 20000, reads of
    // 16384 and 3616 bytes pass, and one more byte fails.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return make_error("file too large: " + path.string());
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

std::mutex fault_mu;
DiskFault disk_fault;
// Streams ask before every read: without a fault set, that costs one load, not a lock.
std::atomic<bool> fault_set{false};

// The process id that a temporary file's name holds at its first all-digit part after
// prefix; 0 when there is none.
long pid_in(std::string_view rest) {
  // For json.412.3.tmp, json is skipped and 412 returned. At most nine digits are accepted, so
  // std::stol cannot overflow even a 32-bit long.
  while (!rest.empty()) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (!part.empty() && part.size() < 10 &&
        std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::stol(std::string(part));
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return 0;
}

bool process_gone(long pid) {
  // To kill, zero and negative ids mean process groups, so they must not reach it.
  if (pid <= 0) return false;
  if (pid == static_cast<long>(::getpid())) return false;
  // Signal 0 only tests for existence. ESRCH alone means gone; EPERM means the process exists but
  // may not be signalled, so its file stays.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::size_t remove_matching(const fs::path& folder, const std::function<std::optional<std::string_view>(std::string_view)>& rest_of) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // symlink_status does not follow links, so a link is left alone, as is an entry whose status
    // cannot be read.
    if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
    const std::string name = it->path().filename().string();
    const auto rest = rest_of(name);
    // rest points into name, which must outlive it. A name without a process id yields 0, which
    // process_gone does not count as gone, so that file is kept.
    if (!rest || !process_gone(pid_in(*rest))) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

void set_disk_fault(DiskFault fault) {
  std::lock_guard lock(fault_mu);
  disk_fault = std::move(fault);
  fault_set.store(static_cast<bool>(disk_fault), std::memory_order_release);
}

int disk_fault_at(DiskStep step, const fs::path& path) {
  if (!fault_set.load(std::memory_order_acquire)) return 0;
  DiskFault fault;
  {
    std::lock_guard lock(fault_mu);
    // The fault may have been cleared between the load of the flag and this lock.
    if (!disk_fault) return 0;
    fault = disk_fault;
  }
  // Outside the lock: a fault that stalls one step must not stall every other.
  return fault(step, path);
}

Result<void> write_durably(const fs::path& target, std::string_view bytes, unsigned mode) {
  // The process id and this counter together give concurrent writers, in one process or several,
  // separate temporary names.
  static std::atomic<std::uint64_t> counter{0};
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  // A failure is not reported here: without the folder, the open below fails and reports its own
  // error.
  fs::create_directories(dir, ec);
  const fs::path tmp = dir / (target.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
                              std::to_string(counter.fetch_add(1)));
  // err arrives by value, so the unlink cannot overwrite the errno being reported.
  auto fail = [&](std::string_view what, const fs::path& path, int err) -> Result<void> {
    ::unlink(tmp.c_str());
    return errno_error(what, path, err);
  };
  if (const int err = disk_fault_at(DiskStep::create, tmp)) return errno_error("cannot create", tmp, err);
  UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (f.get() < 0) return errno_error("cannot create", tmp, errno);  // nothing to remove
  if (const int err = disk_fault_at(DiskStep::write, tmp)) return fail("cannot write", tmp, err);
  std::size_t done = 0;
  // write may take fewer bytes than asked, so each round resumes at done.
  while (done < bytes.size()) {
    const ssize_t n = ::write(f.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write", tmp, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (const int err = disk_fault_at(DiskStep::flush, tmp)) return fail("cannot flush", tmp, err);
  // Must come before the rename: otherwise a crash could leave target's name on a file whose bytes
  // never reached the disk.
  if (::fsync(f.get()) != 0) return fail("cannot flush", tmp, errno);
  // release gives up ownership first, so the destructor does not close the same number again after
  // another thread may have been given it.
  if (::close(f.release()) != 0) return fail("cannot close", tmp, errno);
  if (const int err = disk_fault_at(DiskStep::rename, target)) return fail("cannot rename onto", target, err);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("cannot rename onto", target, errno);
  // Make the rename itself durable; a failure here no longer risks the data.
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
  return {};
}

std::size_t remove_stale_temps(const fs::path& target) {
  const std::string name = target.filename().string();
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::size_t removed = remove_matching(dir, [&](std::string_view file) -> std::optional<std::string_view> {
    const std::string current = name + ".tmp.";
    if (file.substr(0, current.size()) == current) return file.substr(current.size());
    // The form stores once used: "stars.json.<pid>.<n>.tmp".
    if (file.size() > name.size() + 4 && file.substr(0, name.size() + 1) == name + "." &&
        file.substr(file.size() - 4) == ".tmp") {
      // stars.json.412.3.tmp leaves 412.3.tmp, from which pid_in takes 412.
      return file.substr(name.size() + 1);
    }
    return std::nullopt;
  });
  // "updates.json.tmp", from before temporary names held a process id, is always stale.
  const fs::path plain = dir / (name + ".tmp");
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(plain, ec)) && ::unlink(plain.c_str()) == 0) ++removed;
  return removed;
}

std::size_t remove_stale_temps_in(const fs::path& folder) {
  return remove_matching(folder, [](std::string_view file) -> std::optional<std::string_view> {
    // The 5 skips ".tmp." itself: stars.json.tmp.412.0 leaves 412.0.
    if (const std::size_t at = file.find(".tmp."); at != std::string_view::npos) return file.substr(at + 5);
    const std::size_t dot = file.find('.');
    if (dot == std::string_view::npos || file.size() < 4 || file.substr(file.size() - 4) != ".tmp") return std::nullopt;
    // The target's name is not known here, so the rest starts after the first dot:
    // stars.json.412.3.tmp leaves json.412.3.tmp, and pid_in passes over json.
    return file.substr(dot + 1);
  });
}

std::string disk_problem(int err) {
  switch (err) {
    // A used-up quota is reported like a full disk.
    case ENOSPC:
    case EDQUOT:
      return "disk full";
    case EROFS:
      return "disk is read-only";
    case EACCES:
    case EPERM:
      return "no permission to write";
    case 0:
      return "unknown error";
    default:
      return "disk error";
  }
}

}  // namespace vx
