#include "util/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/files.h"

extern char** environ;

namespace vx {

namespace {

constexpr int kTickMs = 50;

// Keeps the pipe off descriptors 0-2, which the child's file actions rewrite.
bool lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) return false;
  fd = std::move(moved);
  return true;
}

// Frees the spawn attributes and file actions on every path out of run_process.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Reads what the pipe holds now; false once it reports end of file or fails.
bool drain(int fd, std::string& out, std::size_t max_output) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = max_output - out.size();
      out.append(buf, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          bool capture_stdout, std::size_t max_output) {
  ProcessResult r;
  if (argv.empty() || argv[0].empty()) {
    r.error = "no program to run";
    return r;
  }
  auto fail = [&](const char* what, int err) {
    r.error = std::string(what) + " " + argv[0] + ": " + std::strerror(err);
    return r;
  };

  UniqueFd read_end;
  UniqueFd write_end;
  if (capture_stdout) {
    int fds[2];
    // Close-on-exec, so children spawned concurrently by other threads never hold the
    // write end and delay end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("cannot create a pipe for", errno);
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
    if (!lift_above_stdio(read_end) || !lift_above_stdio(write_end)) {
      return fail("cannot create a pipe for", errno);
    }
    ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture_stdout) {
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);

  // Own process group, so a timeout also kills whatever the child started; default
  // signal dispositions, since the host ignores SIGPIPE and the child should not.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return fail("cannot start", rc);
  r.started = true;
  write_end = UniqueFd();  // the child holds its own copy; ours would hide end of file

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (read_end) {
      pollfd p{read_end.get(), POLLIN, 0};
      if (::poll(&p, 1, kTickMs) > 0 && !drain(read_end.get(), r.out, max_output)) {
        read_end = UniqueFd();
      }
    } else {
      ::poll(nullptr, 0, kTickMs);
    }

    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      r.exit_status = decode_status(status);
      // Whatever the child wrote before exiting is still buffered in the pipe.
      if (read_end) drain(read_end.get(), r.out, max_output);
      return r;
    }
    if (w < 0 && errno != EINTR) return r;  // reaped elsewhere (SIGCHLD ignored): status unknown

    if (std::chrono::steady_clock::now() >= deadline) {
      // The child is not reaped yet, so its pid still names its group.
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      r.timed_out = true;
      r.exit_status = -1;
      return r;
    }
  }
}

}  // namespace vx
