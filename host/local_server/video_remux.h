// Music videos play in a web view that cannot decode every audio codec; a video whose
// first audio stream is not safe there is served from a cached copy whose audio is
// re-encoded to AAC (video copied as is).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vx {

struct VideoTools {
  std::string ffprobe = "ffprobe";
  std::string ffmpeg = "ffmpeg";
  std::chrono::milliseconds probe_limit{10'000};
  std::chrono::milliseconds remux_limit{180'000};
};

// Each tool: the override when given and non-empty, else VELLUMOX_FFPROBE /
// VELLUMOX_FFMPEG when set, non-empty and valid UTF-8, else the name looked up in PATH.
VideoTools video_tools(const std::optional<std::string>& ffprobe_override,
                       const std::optional<std::string>& ffmpeg_override);

// The file to serve for one video: the source, or its cached copy
// cache_dir/<video_id>.mp4 (made or refreshed here when needed), in which case video_id
// is added to keep. Any failure (tools missing, probe or remux failing or running past
// its limit, video_id not 16 lowercase hex digits) serves the source.
std::filesystem::path audio_safe_video(const VideoTools& tools, const std::filesystem::path& video,
                                       std::string_view video_id,
                                       const std::filesystem::path& cache_dir,
                                       std::set<std::string>& keep);

// Deletes entries directly inside cache_dir named like a video id (16 hex digits, then
// any extension) whose id is not in keep; everything else is left alone.
void prune_video_cache(const std::filesystem::path& cache_dir, const std::set<std::string>& keep);

// Deletes the private work folders of remuxes that never finished (a host killed
// mid-remux); called when the cache is taken into use, before any remux runs.
void remove_stale_remux_work(const std::filesystem::path& cache_dir);

}  // namespace vx
