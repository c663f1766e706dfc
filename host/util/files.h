// File helpers for the small files the host keeps in its data directory.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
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

// A folder, as a real path, that an opened file must really lie in. With a handle (the
// folder opened when it was fixed), a path under it is opened relative to that handle and
// the kernel keeps the walk inside: one call, no check after.
struct ContainedFolder {
  ContainedFolder(std::filesystem::path real_path) : real(std::move(real_path)) {}
  ContainedFolder(std::filesystem::path real_path, std::shared_ptr<const UniqueFd> folder_handle)
      : real(std::move(real_path)), handle(std::move(folder_handle)) {}
  std::filesystem::path real;
  std::shared_ptr<const UniqueFd> handle;  // O_PATH; null: checked by the real path only
};

// Folders that an opened file must really lie in: a file reached through a link that leads
// elsewhere, or swapped for such a link after it was found, is refused.
using Containment = std::vector<ContainedFolder>;

// An O_PATH handle on a folder, for ContainedFolder; null when it cannot be opened.
std::shared_ptr<const UniqueFd> open_folder_handle(const std::filesystem::path& folder);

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

// The one way the host writes a file it keeps: the bytes go to a temporary file beside
// target (named target's name + ".tmp." + process id + "." + a counter), which is flushed
// to stable storage and renamed over target, and the folder is flushed, so a crash leaves
// the old file or the new one and never a truncated one. Missing folders are made. On
// failure the temporary file is removed and target is untouched; the error carries errno.
// The new file gets `mode` (0600 for a file only its owner may read).
Result<void> write_durably(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644);

// The steps of write_durably that a test can make fail, and each read of a file sent as
// an HTTP body (`read`, whose path is empty).
enum class DiskStep { create, write, flush, rename, read };

// Test seam: when set, asked before each step; an errno it returns makes the step fail
// with that error, as the disk would, and one that blocks stalls the step. Empty restores
// the real disk.
using DiskFault = std::function<int(DiskStep, const std::filesystem::path&)>;
void set_disk_fault(DiskFault fault);
// What the seam says of a step: 0 when it may go ahead.
int disk_fault_at(DiskStep step, const std::filesystem::path& path);

// Removes temporary files that a write of target left behind when its process died: the
// siblings named target's name + ".tmp." + a process id (and anything after), and the
// older form target's name + "." + a process id + … + ".tmp", whose process is gone.
// Returns how many were removed.
std::size_t remove_stale_temps(const std::filesystem::path& target);

// The same for every temporary file directly inside folder (a name with ".tmp." in it, or
// one ending ".tmp") whose name holds the id of a process that is gone.
std::size_t remove_stale_temps_in(const std::filesystem::path& folder);

// A short text for a write that failed with errno err: "disk full", "read-only disk", ...
std::string disk_problem(int err);

}  // namespace vx
