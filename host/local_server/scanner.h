// The folder scan: walk, read tags (on every core), group into albums and artists, find
// cover and artist images, pair and list music videos.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "local_server/library.h"
#include "local_server/tag_reader.h"
#include "local_server/video_remux.h"

namespace vx {

// Where an album's or artist's picture comes from: an image file, and/or a song whose
// file embeds a picture.
struct ArtSource {
  std::optional<std::string> image;
  std::optional<Id> song;
};

using ArtSources = std::unordered_map<Id, ArtSource>;

struct ScanOptions {
  std::string root;  // the folder exactly as given
  std::optional<std::filesystem::path> video_cache_dir;
  VideoTools tools;
  std::function<TagRead(const std::filesystem::path&)> read_tags = vx::read_tags;
  unsigned threads = 0;  // tag-reading threads; 0: one per core
  // A file not read by then is skipped and the scan goes on without it.
  std::chrono::milliseconds file_time_limit{10'000};
};

// Files a scan passed over, by reason.
struct Skipped {
  std::size_t no_audio = 0;            // audio-named files with no audio that could be read
  std::size_t unreadable_tags = 0;     // files whose structure asks for more than they hold
  std::size_t too_slow = 0;            // not read within the time limit
  std::size_t not_files = 0;           // pipes, sockets and devices
  std::size_t unreadable_folders = 0;  // folders that could not be listed
  std::size_t total() const { return no_audio + unreadable_tags + too_slow + not_files + unreadable_folders; }
};

struct ScanResult {
  bool folder_missing = false;
  Library library;  // songs, albums, artists, videos filled; scanning false
  ArtSources art;
  Skipped skipped;
  std::size_t cut_fields = 0;  // tag texts cut to their limit
};

// The longest tag text kept (title, artist, album, genre); no real file needs more.
inline constexpr std::size_t kMaxTagText = 1024;

// Runs a whole scan. add_path publishes each song's and video's file as soon as it is
// known, so that streaming works while the scan goes on.
ScanResult run_scan(const ScanOptions& options,
                    const std::function<void(Id, std::string)>& add_path);

}  // namespace vx
