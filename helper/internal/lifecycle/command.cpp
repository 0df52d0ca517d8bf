#include "lifecycle/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "lifecycle/paths.h"

extern char** environ;

namespace zv::lifecycle {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string signalName(int sig) {
  const char* d = ::strsignal(sig);
  std::string s = d ? d : fmt::format("signal {}", sig);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What a limited run keeps of a program's output.
constexpr std::size_t kMaxLimitedOutput = 1 << 20;

// Closes what it holds on every path out of RunCommand.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Starts `program` with the child set-up every run shares: standard input
// from /dev/null, output as asked, no blocked signals, default stop actions,
// and every other descriptor closed.
base::Result<pid_t> spawnChild(const std::string& program, const std::string& name,
                               const std::vector<std::string>& args, Output output, int writeFd, bool ownGroup) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  switch (output) {
    case Output::kInherit:
      break;
    case Output::kDiscard:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
      break;
    case Output::kStdout:
      posix_spawn_file_actions_adddup2(&actions, writeFd, 1);
      break;
    case Output::kCombined:
      posix_spawn_file_actions_adddup2(&actions, writeFd, 1);
      posix_spawn_file_actions_adddup2(&actions, writeFd, 2);
      break;
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Sockets opened by Asio are not close-on-exec, and a descriptor opened on
  // another thread meanwhile may not be either: close all of them here.
#ifdef __APPLE__
  // Everything not set up above closes, our own standard streams included
  // unless named.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  if (output == Output::kInherit) posix_spawn_file_actions_addinherit_np(&actions, 1);
  if (output == Output::kInherit || output == Output::kStdout) posix_spawn_file_actions_addinherit_np(&actions, 2);
#else
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  // The helper blocks SIGINT and SIGTERM during start-up; its children must
  // not inherit that, nor an ignored SIGPIPE.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (ownGroup) {
    // A group of its own, so that the limit also ends what it started.
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return base::Fail(base::Wrapf(base::Error::FromErrno(err), "exec: {:?}", name));
  return pid;
}

}  // namespace

base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return base::Fail(base::Errorf("exec: {:?}: not an executable file", name));
  }
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      if (std::string candidate = Join(dir, name); isExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return base::Fail(base::Errorf("exec: {:?}: executable file not found in $PATH", name));
}

CommandResult RunCommand(const std::string& name, const std::vector<std::string>& args, Output output,
                         std::chrono::nanoseconds limit) {
  const bool limited = limit.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  CommandResult res;
  auto program = LookPath(name);
  if (!program) {
    res.Status = base::Fail(program.error());
    return res;
  }

  Fd readEnd, writeEnd;
  if (output == Output::kStdout || output == Output::kCombined) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      res.Status = base::Fail(base::Wrapf(base::Error::LastErrno(), "pipe"));
      return res;
    }
    readEnd.fd = fds[0];
    writeEnd.fd = fds[1];
  }

  auto started = spawnChild(*program, name, args, output, writeEnd.fd, limited);
  writeEnd.reset();  // so that the read below ends when the child's copies close
  if (!started) {
    res.Status = base::Fail(started.error());
    return res;
  }
  const pid_t pid = *started;

  auto msLeft = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  bool timedOut = false;
  if (readEnd.fd >= 0) {
    char buf[4096];
    for (;;) {
      if (limited) {
        pollfd p{readEnd.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, msLeft());
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
          timedOut = true;
          break;
        }
      }
      const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
      if (n > 0) {
        if (!limited || res.Output.size() < kMaxLimitedOutput) res.Output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }

  int status = 0;
  // A program that closed its output may still be running; it gets the rest
  // of the limit to end.
  while (limited && !timedOut) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (msLeft() == 0) {
      timedOut = true;
    } else if (r == 0) {
      ::usleep(5000);
    }
  }
  if (timedOut) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.Status = base::Fail(base::Errorf("{}: no answer within {}s; killed", name,
                                         std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    return res;
  }
  if (!limited) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        res.Status = base::Fail(base::Wrapf(base::Error::LastErrno(), "wait {}", name));
        return res;
      }
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    res.Status = base::Fail(base::Errorf("exit status {}", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    res.Status = base::Fail(base::Errorf("signal: {}", signalName(WTERMSIG(status))));
  }
  return res;
}

base::Result<void> StartCommand(const std::string& name, const std::vector<std::string>& args) {
  auto program = LookPath(name);
  if (!program) return base::Fail(program.error());
  auto pid = spawnChild(*program, name, args, Output::kDiscard, -1, false);
  if (!pid) return base::Fail(pid.error());
  std::thread([pid = *pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace zv::lifecycle
