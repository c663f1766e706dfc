#include "util/subprocess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/test_support.h"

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

// A child ends with the process that started it: a remux must not outlive a host that
// was killed.
TEST(Subprocess, TheChildEndsWithItsParent) {
  test::TempDir dir;
  const std::string pid_file = (dir.path() / "child.pid").string();
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    run_process({"sh", "-c", "echo $$ > '" + pid_file + "'; exec sleep 60"}, std::chrono::seconds(60), false);
    ::_exit(0);
  }
  std::string text;
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = test::read_all(pid_file);
  }
  ASSERT_FALSE(text.empty());
  const pid_t child = std::stoi(text);
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  bool gone = false;
  // Gone, or a zombie waiting for whoever reaps orphans here.
  auto ended = [&] {
    if (::kill(child, 0) != 0) return true;
    const std::string stat = test::read_all("/proc/" + std::to_string(child) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ended();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!gone) ::kill(child, SIGKILL);
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace vx
