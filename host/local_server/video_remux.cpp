#include "local_server/video_remux.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "util/subprocess.h"
#include "util/text.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

// Audio codecs the web view decodes in every container it plays.
constexpr std::array<std::string_view, 4> kSafeCodecs{"aac", "opus", "vorbis", "flac"};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hex16(std::string_view s) { return s.size() == 16 && std::all_of(s.begin(), s.end(), is_hex); }

// Also keeps a caller's odd id from naming a path outside the cache.
bool is_video_id(std::string_view s) {
  return is_hex16(s) && std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

std::string tool(const std::optional<std::string>& override_value, const char* env_name,
                 const char* fallback) {
  if (override_value && !override_value->empty()) return *override_value;
  const char* v = std::getenv(env_name);
  if (v && *v && is_valid_utf8(v)) return v;
  return fallback;
}

// An unreadable time counts as the Unix epoch.
timespec mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return timespec{};
  return st.st_mtim;
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

std::optional<std::string> first_audio_codec(const VideoTools& tools, const fs::path& video) {
  const ProcessResult r = run_process({tools.ffprobe, "-v", "error", "-select_streams", "a:0",
                                       "-show_entries", "stream=codec_name", "-of",
                                       "default=noprint_wrappers=1:nokey=1", video.string()},
                                      tools.probe_limit, true);
  if (!r.started || r.timed_out || r.exit_status != 0) return std::nullopt;
  const std::string_view codec = trim_whitespace(r.out);
  if (codec.empty()) return std::nullopt;
  return std::string(codec);
}

// ffmpeg writes into a private folder named <id>.<random>, and only a complete copy is
// renamed onto the cache file: a failed, killed or crashed run (or two runs for the same
// video at once) never leaves a partial file that would look fresh next time. A folder
// left by a crash is named like the id, so pruning removes it once the id is unused.
bool remux(const VideoTools& tools, const fs::path& video, std::string_view video_id,
           const fs::path& cache_dir, const fs::path& cache_file) {
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  std::string work_name = (cache_dir / (std::string(video_id) + ".XXXXXX")).string();
  if (!::mkdtemp(work_name.data())) return false;
  const fs::path work(work_name);
  const fs::path out = work / (std::string(video_id) + ".mp4");
  const ProcessResult r =
      run_process({tools.ffmpeg, "-y", "-loglevel", "error", "-i", video.string(), "-c:v", "copy",
                   "-c:a", "aac", "-b:a", "256k", "-movflags", "+faststart", out.string()},
                  tools.remux_limit, false);
  const bool ok = r.started && !r.timed_out && r.exit_status == 0 &&
                  fs::is_regular_file(out, ec) && std::rename(out.c_str(), cache_file.c_str()) == 0;
  fs::remove_all(work, ec);
  return ok;
}

}  // namespace

VideoTools video_tools(const std::optional<std::string>& ffprobe_override,
                       const std::optional<std::string>& ffmpeg_override) {
  VideoTools t;
  t.ffprobe = tool(ffprobe_override, "VELLUMOX_FFPROBE", "ffprobe");
  t.ffmpeg = tool(ffmpeg_override, "VELLUMOX_FFMPEG", "ffmpeg");
  return t;
}

fs::path audio_safe_video(const VideoTools& tools, const fs::path& video, std::string_view video_id,
                          const fs::path& cache_dir, std::set<std::string>& keep) {
  if (!is_video_id(video_id)) return video;
  std::error_code ec;
  // Absolute paths start with '/', so ffmpeg never reads one as an option or a protocol.
  const fs::path source = fs::absolute(video, ec);
  if (ec) return video;
  const fs::path cache = fs::absolute(cache_dir, ec);
  if (ec) return video;

  const std::optional<std::string> codec = first_audio_codec(tools, source);
  if (!codec || std::find(kSafeCodecs.begin(), kSafeCodecs.end(), *codec) != kSafeCodecs.end()) {
    return video;
  }

  const fs::path cache_file = cache / (std::string(video_id) + ".mp4");
  // One remux per video at a time: a second caller waits and then finds the copy fresh.
  static std::mutex mu;
  static std::condition_variable cv;
  static std::set<std::string> busy;
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return !busy.count(std::string(video_id)); });
  busy.insert(std::string(video_id));
  lock.unlock();
  struct Release {
    std::string id;
    ~Release() {
      std::lock_guard l(mu);
      busy.erase(id);
      cv.notify_all();
    }
  } release{std::string(video_id)};
  const bool fresh = fs::is_regular_file(cache_file, ec) &&
                     earlier(mtime_of(source), mtime_of(cache_file));
  if (!fresh && !remux(tools, source, video_id, cache, cache_file)) return video;
  keep.insert(std::string(video_id));
  return cache_file;
}

namespace {

// Removes the entries directly inside dir that doomed picks; listed first, then deleted,
// as removing while iterating may skip entries.
template <class Pick>
void remove_entries(const fs::path& dir, Pick doomed) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> picked;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (doomed(*it)) picked.push_back(it->path());
  }
  for (const fs::path& p : picked) fs::remove_all(p, ec);
}

}  // namespace

void prune_video_cache(const fs::path& cache_dir, const std::set<std::string>& keep) {
  remove_entries(cache_dir, [&](const fs::directory_entry& e) {
    const std::string stem = e.path().stem().string();
    return is_hex16(stem) && !keep.contains(stem);
  });
}

void remove_stale_remux_work(const fs::path& cache_dir) {
  remove_entries(cache_dir, [](const fs::directory_entry& e) {
    // "<id>.XXXXXX", as remux() makes them; finished copies are "<id>.mp4" files.
    const std::string name = e.path().filename().string();
    std::error_code ec;
    return name.size() == 23 && name[16] == '.' && is_hex16(name.substr(0, 16)) && e.is_directory(ec);
  });
}

}  // namespace vx
