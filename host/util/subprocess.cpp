#include "util/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/files.h"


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

// The child's side, between fork and exec: only calls that are safe there. Failures go to
// report_fd as an errno, which the parent reads as "cannot start".
[[noreturn]] void exec_child(char* const* args, int out_fd, int report_fd, pid_t parent) {
  // Own process group, so a timeout also kills whatever the child started.
  ::setpgid(0, 0);
  // Ends with the host: a child left running after the host was killed would hold its
  // work folder and a core with no one to use what it makes.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  // Default dispositions and no blocked signals: the host ignores SIGPIPE; the child should not.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in >= 0 && null_out >= 0 && ::dup2(in, 0) >= 0 && ::dup2(out_fd >= 0 ? out_fd : null_out, 1) >= 0 &&
      ::dup2(null_out, 2) >= 0) {
    ::execvp(args[0], args);
  }
  const int err = errno;
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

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

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Closed by a successful exec; carries errno when the child could not start.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail("cannot start", errno);
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail("cannot start", errno);
  if (pid == 0) exec_child(args.data(), capture_stdout ? write_end.get() : -1, report_write.get(), parent);
  ::setpgid(pid, pid);  // also here, so the group exists before any kill below
  report_write = UniqueFd();
  write_end = UniqueFd();  // the child holds its own copy; ours would hide end of file
  int child_errno = 0;
  ssize_t got;
  while ((got = ::read(report_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail("cannot start", child_errno);
  }
  r.started = true;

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
