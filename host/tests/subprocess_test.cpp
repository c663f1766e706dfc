#include "util/subprocess.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using std::chrono::milliseconds;

const milliseconds kGenerous{30'000};

TEST(Subprocess, CapturesOutputAndExitStatus) {
  const struct {
    const char* script;
    int status;
    std::string out;
  } cases[] = {
      {"printf hi", 0, "hi"},
      {"printf 'partial\\n'; exit 3", 3, "partial\n"},
      {"cat; printf done", 0, "done"},  // stdin is /dev/null, so cat ends at once
      {"printf err >&2", 0, ""},        // stderr is not captured
      {"kill -9 $$", -1, ""},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run_process({"sh", "-c", c.script}, kGenerous, true);
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
    EXPECT_EQ(r.exit_status, c.status) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
  }
}

TEST(Subprocess, WithoutCaptureOutputIsDiscarded) {
  const ProcessResult r = run_process({"sh", "-c", "printf hi; exit 4"}, kGenerous, false);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_status, 4);
  EXPECT_EQ(r.out, "");
}

TEST(Subprocess, MissingProgramDoesNotStart) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"vx-no-such-program-3f9a"},
        std::vector<std::string>{"/nonexistent/vx-tool"}, std::vector<std::string>{}}) {
    const ProcessResult r = run_process(argv, kGenerous, true);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(r.exit_status, -1);
  }
}

TEST(Subprocess, TimeoutKillsTheChild) {
  // Output read before the kill is kept.
  const ProcessResult r =
      run_process({"sh", "-c", "printf early; sleep 5; sleep 5"}, milliseconds(200), true);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_EQ(r.out, "early");
}

TEST(Subprocess, OutputBeyondTheLimitIsDrainedAndDropped) {
  // 1 MiB is far more than a pipe buffers: the child only exits if we keep reading.
  const ProcessResult r =
      run_process({"sh", "-c", "head -c 1048576 /dev/zero; exit 7"}, kGenerous, true, 1000);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 7);
  EXPECT_EQ(r.out, std::string(1000, '\0'));
}

}  // namespace
}  // namespace vx
