/*
 * Tests the choice between serving a video as it is and serving a cached copy with re-encoded
 * audio, along with the cleaning of that cache. Some tests run the real ffmpeg and ffprobe on tiny
 * generated videos; others use shell scripts in their place to force a given codec, failure or
 * delay. Calls report the ids of copies in use through a set, and pruning takes such a set to
 * decide what stays. Whenever probing or re-encoding fails, the source itself is expected back.
 */
#include "local_server/video_remux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <thread>

#include "tests/test_support.h"
#include "util/subprocess.h"
#include "util/text.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Sixteen hex digits in lower case, the form that the tests below accept as an id for a cache
// path.
constexpr std::string_view kId = "0123456789abcdef";

// Sorted because directory order is unspecified. With the error code passed in, a missing folder
// gives an empty list instead of an exception.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Asks the real ffprobe for the first audio stream's codec name, with keys and wrappers turned off
// so that the output is the bare name.
std::string audio_codec(const fs::path& video) {
  const ProcessResult r = run_process({"ffprobe", "-v", "error", "-select_streams", "a:0",
                                       "-show_entries", "stream=codec_name", "-of",
                                       "default=noprint_wrappers=1:nokey=1", video.string()},
                                      milliseconds(30'000), true);
  return std::string(trim_whitespace(r.out));
}

fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  test::write_all(p, "#!/bin/sh\n" + body + "\n");
  // A newly written file is not executable, so the owner's execute bit has to be set before the
  // script can be run as a tool.
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Stand-in for ffmpeg: writes `bytes` to the output path (the last argument), then runs `then`.
std::string fake_ffmpeg_body(const std::string& bytes, const std::string& then) {
  // The loop walks the script's arguments and leaves the last one in out. The bytes become a
  // printf format inside single quotes, so they must not contain a percent sign or a quote.
  return "for a; do out=$a; done\nprintf '" + bytes + "' > \"$out\"\n" + then;
}

// Tiny real videos, made once for the suite.
class VideoRemux : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = std::make_unique<test::TempDir>();
    // Returns nothing, as ASSERT_EQ requires of the function it is used in.
    const auto make = [](const std::string& name, const std::vector<std::string>& audio) {
      std::vector<std::string> argv{"ffmpeg", "-nostdin", "-y", "-loglevel", "error",
                                    "-f", "lavfi", "-i", "color=c=blue:s=64x64:r=10:d=0.5"};
      // With no audio arguments there is no second input, so the result has no audio stream at
      // all.
      if (!audio.empty()) {
        argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5"});
      }
      argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
      argv.insert(argv.end(), audio.begin(), audio.end());
      // ffmpeg takes its output path last, so it is added after the codec options.
      argv.push_back((media_->path() / name).string());
      const ProcessResult r = run_process(argv, milliseconds(60'000), false);
      ASSERT_EQ(r.exit_status, 0) << "cannot make " << name << ": " << r.error;
    };
    make("aac.mp4", {"-c:a", "aac", "-b:a", "32k"});
    make("ac3.mkv", {"-c:a", "ac3", "-b:a", "64k"});
    make("silent.mkv", {});
  }
  static void TearDownTestSuite() { media_.reset(); }

  static fs::path media(const char* name) { return media_->path() / name; }

  test::TempDir dir_;
  // Built from dir_, so it must be declared after it. The folder is not created here, which lets
  // tests check that serving the source leaves no cache behind.
  fs::path cache_ = dir_.path() / "cache";

 private:
  // Static because the suite's setup and teardown are static, and the videos are shared by all
  // tests of the fixture.
  static inline std::unique_ptr<test::TempDir> media_;
};

TEST_F(VideoRemux, SafeAudioOrNoAudioServesTheSource) {
  for (const char* name : {"aac.mp4", "silent.mkv"}) {
    std::set<std::string> keep;
    EXPECT_EQ(audio_safe_video(VideoTools{}, media(name), kId, cache_, keep), media(name)) << name;
    EXPECT_TRUE(keep.empty()) << name;
    EXPECT_FALSE(fs::exists(cache_)) << name;
  }
}

TEST_F(VideoRemux, UnsafeAudioIsReencodedOnceUntilTheSourceChanges) {
  const fs::path source = dir_.path() / "show.mkv";
  fs::copy_file(media("ac3.mkv"), source);
  const fs::path cached = cache_ / "0123456789abcdef.mp4";

  std::set<std::string> keep;
  ASSERT_EQ(audio_safe_video(VideoTools{}, source, kId, cache_, keep), cached);
  EXPECT_EQ(keep, std::set<std::string>{std::string(kId)});
  EXPECT_EQ(audio_codec(cached), "aac");
  EXPECT_EQ(entries(cache_), std::vector<std::string>{"0123456789abcdef.mp4"}) << "no work files left";

  // Reused without running ffmpeg.
  VideoTools no_ffmpeg;
  // A path with nothing behind it: if the call tried to re-encode, it would fail and return the
  // source, so getting the cached path proves reuse.
  no_ffmpeg.ffmpeg = (dir_.path() / "missing-ffmpeg").string();
  keep.clear();
  EXPECT_EQ(audio_safe_video(no_ffmpeg, source, kId, cache_, keep), cached);
  EXPECT_EQ(keep.count(std::string(kId)), 1u);

  // A source as new as its copy counts as changed: the stale copy is not served...
  test::write_all(cached, "stale");
  // Equal times are the boundary case: the copy must be strictly newer than the source to be
  // reused. As ffmpeg cannot run here, the source is served and no id is kept.
  fs::last_write_time(source, fs::last_write_time(cached));
  keep.clear();
  EXPECT_EQ(audio_safe_video(no_ffmpeg, source, kId, cache_, keep), source);
  EXPECT_TRUE(keep.empty());

  // ...and is replaced when ffmpeg can run.
  EXPECT_EQ(audio_safe_video(VideoTools{}, source, kId, cache_, keep), cached);
  EXPECT_EQ(audio_codec(cached), "aac");
}

// Two scans' requests for the same video at once remux it once; the second waits and
// takes the finished copy.
TEST_F(VideoRemux, OneRemuxPerVideoAtATime) {
  const fs::path source = dir_.path() / "show.mkv";
  fs::copy_file(media("ac3.mkv"), source);
  const fs::path runs = dir_.path() / "runs";
  VideoTools tools;
  tools.ffprobe = script(dir_.path(), "ffprobe", "printf ac3").string();
  // Each run appends a line to the runs file. The sleep keeps the first remux going long enough
  // for the second request to arrive meanwhile.
  tools.ffmpeg = script(dir_.path(), "ffmpeg", "echo run >> '" + runs.string() + "'\nsleep 0.3\n" +
                                                   fake_ffmpeg_body("copy", "exit 0")).string();
  std::set<std::string> keep_a, keep_b;
  fs::path a, b;
  // Each thread has its own result and keep set, so the cache path and id are all the two calls
  // share.
  std::thread first([&] { a = audio_safe_video(tools, source, kId, cache_, keep_a); });
  std::thread second([&] { b = audio_safe_video(tools, source, kId, cache_, keep_b); });
  first.join();
  second.join();
  EXPECT_EQ(a, cache_ / "0123456789abcdef.mp4");
  EXPECT_EQ(b, a);
  std::ifstream in(runs);
  // The extra parentheses keep this from being read as a function declaration.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A second remux would have added another line.
  EXPECT_EQ(all, "run\n");
}

TEST_F(VideoRemux, ProbeResultDecidesWhetherToReencode) {
  const fs::path ffmpeg = script(dir_.path(), "ffmpeg", fake_ffmpeg_body("copy", "exit 0"));
  const fs::path source = media("ac3.mkv");
  const fs::path cached = cache_ / "0123456789abcdef.mp4";
  const struct {
    std::string probe;
    std::string id;
    bool reencode;
  } cases[] = {
      {"printf 'aac\\n'", std::string(kId), false},
      {"printf opus", std::string(kId), false},
      {"printf ' vorbis\\n'", std::string(kId), false},
      {"printf flac", std::string(kId), false},
      {"printf ' ac3 \\n'", std::string(kId), true},
      {"printf AAC", std::string(kId), true},  // compared exactly
      {"printf mp3", std::string(kId), true},
      {"printf ' \\n'", std::string(kId), false},
      {"printf ac3; exit 1", std::string(kId), false},
      {"exec sleep 5", std::string(kId), false},  // past the probe limit
      {"printf ac3", "0123456789ABCDEF", false},   // not an id: never names a cache path
      {"printf ac3", "../0123456789abc", false},
      {"printf ac3", "0123456789abcde", false},
  };
  for (const auto& c : cases) {
    // Without this, a copy made by one case could be reused by the next and hide whether ffmpeg
    // ran.
    fs::remove_all(cache_);
    VideoTools tools;
    tools.ffprobe = script(dir_.path(), "ffprobe", c.probe).string();
    tools.ffmpeg = ffmpeg.string();
    // Far shorter than the sleep of 5 seconds, so that case ends by timeout. The exec there makes
    // the sleep replace the shell, leaving one process to kill.
    tools.probe_limit = milliseconds(200);
    std::set<std::string> keep;
    const fs::path served = audio_safe_video(tools, source, c.id, cache_, keep);
    EXPECT_EQ(served, c.reencode ? cached : source) << c.probe << " " << c.id;
    EXPECT_EQ(keep.size(), c.reencode ? 1u : 0u) << c.probe << " " << c.id;
  }

  std::set<std::string> keep;
  VideoTools missing;
  missing.ffprobe = (dir_.path() / "missing-ffprobe").string();
  EXPECT_EQ(audio_safe_video(missing, media("ac3.mkv"), kId, cache_, keep), media("ac3.mkv"));
}

TEST_F(VideoRemux, FailedReencodeLeavesNothingBehind) {
  const fs::path source = media("ac3.mkv");
  const struct {
    std::string ffmpeg;
    const char* why;
  } cases[] = {
      {fake_ffmpeg_body("partial", "exit 1"), "non-zero exit"},
      {fake_ffmpeg_body("partial", "exec sleep 5"), "killed past the limit"},
      {"exit 0", "no output"},
  };
  for (const auto& c : cases) {
    fs::remove_all(cache_);
    VideoTools tools;
    tools.ffprobe = script(dir_.path(), "ffprobe", "printf ac3").string();
    tools.ffmpeg = script(dir_.path(), "ffmpeg", c.ffmpeg).string();
    tools.remux_limit = milliseconds(200);
    std::set<std::string> keep;
    EXPECT_EQ(audio_safe_video(tools, source, kId, cache_, keep), source) << c.why;
    EXPECT_TRUE(keep.empty()) << c.why;
    // Covers work files as well as a finished copy; a cache folder that does not exist also lists
    // as empty.
    EXPECT_EQ(entries(cache_), std::vector<std::string>{}) << c.why;
  }
}

TEST(VideoRemuxTools, OverrideThenEnvironmentThenPath) {
  const struct {
    std::optional<std::string> override_value;
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "ffmpeg"},
      {std::nullopt, "/opt/ff/ffmpeg", "/opt/ff/ffmpeg"},
      {"/usr/local/bin/ffmpeg", "/opt/ff/ffmpeg", "/usr/local/bin/ffmpeg"},
      {"", "/opt/ff/ffmpeg", "/opt/ff/ffmpeg"},
      {std::nullopt, "", "ffmpeg"},
      {std::nullopt, "/opt/\xFF/ffmpeg", "ffmpeg"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv ffmpeg("VELLUMOX_FFMPEG", c.env);
    // Fixed in all cases to show that the ffmpeg override and variable have no effect on the
    // choice of ffprobe.
    test::ScopedEnv ffprobe("VELLUMOX_FFPROBE", "/opt/ff/ffprobe");
    const VideoTools t = video_tools(std::nullopt, c.override_value);
    EXPECT_EQ(t.ffmpeg, c.want) << c.override_value.value_or("-") << " " << c.env.value_or("-");
    EXPECT_EQ(t.ffprobe, "/opt/ff/ffprobe");
  }
}

TEST(VideoRemuxPrune, RemovesUnkeptIdEntriesOnly) {
  test::TempDir dir;
  const struct {
    const char* name;
    bool stays;
  } cases[] = {
      {"0123456789abcdef.mp4", false},
      {"fedcba9876543210.mp4", true},  // kept
      {"0123456789ABCDEF.tmp", false},
      {"00112233445566ff", false},
      {"0123456789abcde.mp4", true},   // 15 characters
      {"0123456789abcdeg.mp4", true},  // not hex
      {"0123456789abcdef.mp4.part", true},
      {"notes.txt", true},
  };
  for (const auto& c : cases) test::write_all(dir.path() / c.name, "x");
  // A folder whose name is an id plus a suffix is pruned like a file.
  fs::create_directory(dir.path() / "aaaaaaaaaaaaaaaa.Xy12Zq");  // work folder left by a crash

  prune_video_cache(dir.path(), {"fedcba9876543210"});
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), c.stays) << c.name;
  EXPECT_FALSE(fs::exists(dir.path() / "aaaaaaaaaaaaaaaa.Xy12Zq"));

  prune_video_cache(dir.path() / "missing", {});  // nothing to list: no effect, no throw
}

// At start, work folders of remuxes that never finished go, even for videos still in use;
// finished copies and anything else stay.
TEST(VideoRemuxPrune, StaleWorkFoldersGoWhenTheCacheIsTakenIntoUse) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "fedcba9876543210.Xy12Zq");
  test::write_all(dir.path() / "fedcba9876543210.mp4", "finished");
  fs::create_directory(dir.path() / "notes.Xy12Zq");
  // Takes no set of kept ids. The folder and the finished copy share one id, so what decides is
  // the kind of entry and not whether the video is in use.
  remove_stale_remux_work(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "fedcba9876543210.Xy12Zq"));
  EXPECT_TRUE(fs::exists(dir.path() / "fedcba9876543210.mp4"));
  EXPECT_TRUE(fs::exists(dir.path() / "notes.Xy12Zq"));
}

}  // namespace
}  // namespace vx
