// Runs a helper program (ffprobe, ffmpeg) to completion under a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vx {

struct ProcessResult {
  bool started = false;
  bool timed_out = false;
  int exit_status = -1;  // -1 when killed by a signal
  std::string out;
  std::string error;  // why the program could not start
};

// Runs argv (argv[0] looked up in PATH unless it contains a '/') with stdin and stderr
// on /dev/null. With capture_stdout the first max_output bytes of stdout are kept and
// the rest drained, so a chatty child never blocks; otherwise stdout is /dev/null.
// Past timeout the child's process group is killed and reaped. Never throws for a
// failed start or a misbehaving child; safe to call from several threads.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          bool capture_stdout, std::size_t max_output = 1 << 20);

}  // namespace vx
