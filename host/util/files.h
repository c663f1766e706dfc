// File helpers for the small files the host keeps in its data directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vx {

// Reads a whole regular file; fails past max_bytes so a huge or endless file cannot
// exhaust memory.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes bytes to tmp, flushes them to stable storage, then renames tmp over target
// (and flushes the folder), so a crash leaves the old target or the new one.
// On failure the temporary file is removed when remove_tmp_on_failure is set.
Result<void> write_durably(const std::filesystem::path& tmp, const std::filesystem::path& target,
                           std::string_view bytes, bool remove_tmp_on_failure = true);

}  // namespace vx
