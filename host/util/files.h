// File helpers for the small files the host keeps in its data directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vx {

// Owns a file descriptor; closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// Folders, as real paths, that an opened file must really lie in: a file reached through a
// link that leads elsewhere, or swapped for such a link after it was found, is refused.
using Containment = std::vector<std::filesystem::path>;

// Whether the open file's real path is inside one of the folders (compared by whole path
// components).
bool fd_inside(int fd, const Containment& folders);

// Opens path read-only, without waiting (a FIFO never blocks) and without taking a terminal.
// A path past the system's length limit is opened a part at a time from the longest
// prefix that fits, the parts after it without following links. With folders given, a
// file that does not really lie inside one of them is refused with errno EXDEV. The
// handle may be of any type; callers check that it is what they expect.
UniqueFd open_read_only(const std::filesystem::path& path, const Containment& folders = {}, int extra_flags = 0);

// Opens a regular file for reading without waiting (a FIFO in its place never blocks the
// caller) and, when folders are given, only when it really lies inside one of them.
Result<UniqueFd> open_regular(const std::filesystem::path& path, const Containment& folders = {});

// Reads a whole regular file; fails past max_bytes so a huge or endless file cannot
// exhaust memory.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes,
                              const Containment& folders = {});

// Writes bytes to tmp, flushes them to stable storage, then renames tmp over target
// (and flushes the folder), so a crash leaves the old target or the new one.
// On failure the temporary file is removed when remove_tmp_on_failure is set.
Result<void> write_durably(const std::filesystem::path& tmp, const std::filesystem::path& target,
                           std::string_view bytes, bool remove_tmp_on_failure = true);

}  // namespace vx
