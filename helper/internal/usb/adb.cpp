#include "usb/adb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

extern char** environ;

namespace zv::usb {

namespace {

// What adb prints for a handful of devices is well under this; more means
// something else answers as "adb".
constexpr std::size_t kMaxOutput = 1 << 20;

std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(kSpace);
  return std::string(s.substr(a, b - a + 1));
}

struct fd {
  int n = -1;
  ~fd() {
    if (n >= 0) ::close(n);
  }
};

}  // namespace

std::string adbPath(const std::string& dataDir) {
  if (const char* env = std::getenv("ZV_ADB_PATH"); env != nullptr && *env != '\0') return env;
  if (!dataDir.empty()) {
    const std::string bundled = dataDir + "/platform-tools/adb";
    struct stat st {};
    if (::stat(bundled.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return bundled;
  }
  return "adb";
}

base::Result<std::string> runProgram(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::nanoseconds limit) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "pipe"));
  fd readEnd{pipefd[0]};
  fd writeEnd{pipefd[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.n, 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.n, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Its own process group, so that a limit kills whatever it started too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  const int err = search ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                         : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return base::Fail(base::Wrapf(base::Error::FromErrno(err), "exec {}", program));
  ::close(writeEnd.n);
  writeEnd.n = -1;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto remainingMs = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  std::string out;
  bool timedOut = false;
  for (;;) {
    pollfd p{readEnd.n, POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMs());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = true;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(readEnd.n, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kMaxOutput) out.append(buf, static_cast<std::size_t>(std::min<std::size_t>(n, kMaxOutput - out.size())));
  }
  // A program that closed its output may still be running; it gets the rest
  // of the limit to exit.
  int status = 0;
  while (!timedOut) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (remainingMs() == 0) timedOut = true;
    else if (r == 0) ::usleep(5000);
  }
  if (timedOut) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timedOut) {
    return base::Fail(base::Error(fmt::format("{}: no answer within {}s; killed", program,
                                              std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  std::string why = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                      : fmt::format("killed by signal {}", WTERMSIG(status));
  if (auto said = trimmed(out); !said.empty()) why += ": " + said.substr(0, 200);
  return base::Fail(base::Error(fmt::format("{}: {}", program, why)));
}

std::vector<AndroidDevice> parseAdbDevices(std::string_view output) {
  std::vector<AndroidDevice> devices;
  std::istringstream lines(trimmed(output));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(std::move(w));
    if (f.size() == 2 && f[1] == "device") devices.push_back({f[0]});
  }
  return devices;
}

base::Result<std::vector<AndroidDevice>> ListAndroidDevices(const std::string& adb, std::chrono::nanoseconds limit) {
  auto out = runProgram(adb, {"devices"}, limit);
  if (!out) return base::Fail(out.error());
  return parseAdbDevices(*out);
}

base::Result<void> AndroidForward(const std::string& adb, const std::string& serial, int localPort, int devicePort,
                                  std::chrono::nanoseconds limit) {
  auto out = runProgram(adb, {"-s", serial, "forward", fmt::format("tcp:{}", localPort), fmt::format("tcp:{}", devicePort)},
                        limit);
  if (!out) return base::Fail(out.error());
  return {};
}

}  // namespace zv::usb
