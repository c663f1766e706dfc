#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vx {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

Error errno_error(std::string_view what, const fs::path& path, int err) {
  return make_error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

}  // namespace

bool fd_inside(int fd, const Containment& folders) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::error_code ec;
  const fs::path real = fs::read_symlink(link, ec);
  if (ec || !real.is_absolute()) return false;
  for (const auto& folder : folders) {
    auto r = real.begin();
    bool inside = true;
    for (auto f = folder.begin(); f != folder.end(); ++f, ++r) {
      if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
      if (r == real.end() || *r != *f) {
        inside = false;
        break;
      }
    }
    if (inside) return true;
  }
  return false;
}

UniqueFd open_read_only(const fs::path& path, const Containment& folders, int extra_flags) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags;
  const std::string& text = path.native();
  UniqueFd fd;
  bool tail_checked = false;
  if (text.size() < PATH_MAX) {
    fd = UniqueFd(::open(text.c_str(), flags));
  } else {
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
      const bool last = text.find_first_not_of('/', end) == std::string::npos;
      UniqueFd next(::openat(dir.get(), part.c_str(), last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return {};
      if (last) {
        fd = std::move(next);
        break;
      }
      dir = std::move(next);
    }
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
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return make_error("file too large: " + path.string());
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> write_durably(const fs::path& tmp, const fs::path& target, std::string_view bytes,
                           bool remove_tmp_on_failure) {
  auto fail = [&](Error e) -> Result<void> {
    if (remove_tmp_on_failure) ::unlink(tmp.c_str());
    return e;
  };
  UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (f.get() < 0) return errno_error("cannot create", tmp, errno);  // nothing to remove
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(f.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("cannot write", tmp, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(f.get()) != 0) return fail(errno_error("cannot flush", tmp, errno));
  if (::close(f.release()) != 0) return fail(errno_error("cannot close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(errno_error("cannot rename onto", target, errno));
  }
  // Make the rename itself durable; a failure here no longer risks the data.
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
  return {};
}

}  // namespace vx
