// Starting the built programs from end-to-end tests: a child process with its
// own environment, its output in files, and a bounded wait for its end.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::testing {

class Process {
 public:
  // Starts `argv[0]` with `argv`, the current environment changed by `env`,
  // standard output and error to files in `out_dir`. When `env` sets HOME,
  // XDG_DATA_HOME and XDG_CONFIG_HOME are dropped unless `env` sets them too.
  Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const std::string& out_dir);
  ~Process();

  pid_t Pid() const { return pid_; }
  // Only a child that was started and not yet reaped: a reaped child's pid
  // may already be another test's process, and kill(-1) reaches every one.
  void Signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // The wait status, or nothing if the process still runs after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_;
};

// The whole file; empty when it cannot be read.
std::string Read(const std::filesystem::path& path);

// A port free a moment ago on every address, for TCP and UDP; below the
// kernel's ephemeral range when there is room, where no outgoing connection
// can take it before the program under test binds it.
int FreePort();

// Whether one line of `log` holds every fragment.
bool HasLine(const std::string& log, const std::vector<std::string_view>& fragments);

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Polls `pred` every 20 ms for at most `limit`.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    ::usleep(20'000);
  }
  return pred();
}

}  // namespace zv::testing
