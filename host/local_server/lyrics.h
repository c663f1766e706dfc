// Lyrics kept beside an audio file, and their reading into timed lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/files.h"

namespace vx {

// The sidecar text of an audio file: the path with its last extension replaced by "lrc";
// if that is not an existing regular file or cannot be read as valid UTF-8 text, the same
// with "txt"; nullopt when neither works. A path without extension gets ".lrc"/".txt"
// appended. With folders given, a sidecar that does not really lie inside one of them
// (a link out of the music folder) counts as absent.
std::optional<std::string> read_sidecar_lyrics(const std::filesystem::path& audio_path,
                                               const Containment& folders = {});

struct LyricLine {
  std::optional<std::uint64_t> start_ms;  // nullopt for a line without a usable time tag
  std::string value;

  bool operator==(const LyricLine&) const = default;
};

struct StructuredLyrics {
  bool synced = true;  // false as soon as one non-empty line is untimed
  std::vector<LyricLine> lines;

  bool operator==(const StructuredLyrics&) const = default;
};

// One entry per non-empty line (trimmed of Unicode white space). "[mm:ss.xx]text" is
// timed at that point when text is not empty; only the first tag of a line counts.
StructuredLyrics parse_lyrics(std::string_view text);

}  // namespace vx
