// The process side of starting the helper: service-manager commands and the
// direct start. Plain POSIX, shared by every host.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "lifecycle/command.h"
#include "lifecycle/start.h"

extern char** environ;

namespace zv::lifecycle {

namespace {

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Reports errno to the parent over the pipe and ends this process; only
// async-signal-safe calls between fork and exec.
[[noreturn]] void childFailed(int pipeFd) {
  const int err = errno;
  (void)!::write(pipeFd, &err, sizeof err);
  ::_exit(127);
}

// Marks every descriptor above standard error close-on-exec, so the program
// gets none of ours (sockets opened by Asio are not close-on-exec) while the
// report pipe still works until the exec. Only async-signal-safe calls.
void closeOursOnExec(long maxFd) {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (long fd = 3; fd < maxFd; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

base::Result<void> runServiceTool(const std::string& program, const std::vector<std::string>& args) {
  auto res = RunCommand(program, args, Output::kCombined);
  if (res.Status) return {};
  if (auto out = trimmed(res.Output); !out.empty()) {
    return base::Fail(base::Errorf("{}: {}", res.Status.error().Text(), out));
  }
  return base::Fail(res.Status.error());
}

base::Result<void> spawnDetached(const std::string& program) {
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return base::Fail(base::Wrapf(base::Error::LastErrno(), "open /dev/null"));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    base::Error e = base::Wrapf(base::Error::LastErrno(), "pipe");
    ::close(devnull);
    return base::Fail(e);
  }

  const long maxFd = ::sysconf(_SC_OPEN_MAX);
  // Two forks: the middle process exits at once and is reaped here, so the
  // program is adopted by init (launchd on macOS) and never becomes a zombie
  // of ours. The exec error, if any, comes back over a close-on-exec pipe:
  // end of file means the program is running.
  const pid_t middle = ::fork();
  if (middle < 0) {
    base::Error e = base::Wrapf(base::Error::LastErrno(), "fork");
    ::close(devnull);
    ::close(report[0]);
    ::close(report[1]);
    return base::Fail(e);
  }
  if (middle == 0) {
    const pid_t child = ::fork();
    if (child < 0) childFailed(report[1]);
    if (child > 0) ::_exit(0);
    if (::setsid() < 0) childFailed(report[1]);
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(devnull, fd) < 0) childFailed(report[1]);
    }
    closeOursOnExec(maxFd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) ::signal(sig, SIG_DFL);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, environ);
    childFailed(report[1]);
  }

  ::close(devnull);
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(childErr), "exec {}", program));
  }
  return {};
}

}  // namespace zv::lifecycle
