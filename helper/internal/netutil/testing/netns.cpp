/*
 * Builds throwaway network namespaces by running shell commands, starts processes in them and
 * moves a thread in and out. A lab records its namespaces by role, and that map later serves
 * placeholder expansion, spawning, port polling and cleanup, so a role has to be added before it
 * is used. Failures are kept in one string that the next failure overwrites.
 */
#include "netutil/testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace zv::netutil::testing {

namespace {

// status gets the raw wait status from pclose, not an exit code (exit 1 reads as 256 on Linux), so
// callers only compare it with 0.
std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return "popen failed";
  }
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

}  // namespace

std::string NetnsUnavailable() {
  if (::geteuid() != 0) return "network namespace tests need root (run as root or in CI)";
  int status = 0;
  run("command -v ip", &status);
  if (status != 0) return "network namespace tests need the ip tool (iproute2)";
  // Being root is not enough in a restricted container, so a namespace is really made and deleted.
  // The pid keeps parallel test processes from colliding.
  const std::string probe = "zv7probe" + std::to_string(::getpid());
  const std::string out = run("ip netns add " + probe + " && ip netns del " + probe, &status);
  if (status != 0) return "cannot create network namespaces here: " + out;
  return "";
}

NetLab::NetLab() {
  static std::atomic<int> counter{0};
  prefix_ = "zv7-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  dir_ = (std::filesystem::temp_directory_path() / prefix_).string();
  std::filesystem::create_directories(dir_);
}

NetLab::~NetLab() {
  for (pid_t pid : pids_) {
    ::kill(pid, SIGTERM);
    // 100 polls of 20 ms give each child about 2 s to exit before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        // Zero marks the child as reaped; its pid may be reused, so it must not be signalled
        // again.
        pid = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid != 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  int status = 0;
  // Children are stopped first because a running process keeps its namespace alive after ip netns
  // del.
  for (const auto& [role, name] : names_) run("ip netns del " + name, &status);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string NetLab::Add(const std::string& role) {
  const std::string name = prefix_ + "-" + role;
  int status = 0;
  const std::string out = run("ip netns add " + name + " && ip -n " + name + " link set lo up", &status);
  if (status != 0) failure_ = "ip netns add " + name + ": " + out;
  // Recorded even on failure: the namespace may exist with just the loopback step failed, and the
  // destructor finds it through this map.
  names_[role] = name;
  return name;
}

std::string NetLab::expand(const std::string& cmd) const {
  std::string out = cmd;
  for (const auto& [role, name] : names_) {
    const std::string key = "{" + role + "}";
    // The search resumes behind the inserted name, so replaced text isn't scanned again for this
    // key.
    for (size_t pos = out.find(key); pos != std::string::npos; pos = out.find(key, pos + name.size())) {
      out.replace(pos, key.size(), name);
    }
  }
  return out;
}

bool NetLab::Sh(const std::string& cmd) {
  const std::string full = expand(cmd);
  int status = 0;
  const std::string out = run(full, &status);
  if (status != 0) {
    failure_ = full + ": " + out;
    return false;
  }
  return true;
}

pid_t SpawnInNetns(const std::string& netns, const std::vector<std::string>& argv, const std::string& log) {
  std::vector<std::string> full = {"ip", "netns", "exec", netns};
  full.insert(full.end(), argv.begin(), argv.end());
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // O_CLOEXEC closes this descriptor at exec, but the copies dup2 puts on 1 and 2 stay open.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

bool NetLab::Spawn(const std::string& role, const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = SpawnInNetns(Name(role), argv, log);
  if (pid < 0) return false;
  pids_.push_back(pid);
  return true;
}

bool NetLab::WaitUDPListening(const std::string& role, const std::vector<int>& ports) {
  // 100 tries 50 ms apart wait about 5 s, plus the time the commands take.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    const std::string out = run("ip netns exec " + Name(role) + " ss -Hlun", &status);
    bool all = status == 0;
    // The colon and trailing space delimit the number, so port 53 doesn't match :5353.
    for (int p : ports) all = all && out.find(":" + std::to_string(p) + " ") != std::string::npos;
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  failure_ = "nothing listening on the udp ports in " + Name(role);
  return false;
}

EnterNetns::EnterNetns(const std::string& name) {
  // setns moves just the calling thread, hence thread-self; the guard must be destroyed on the
  // thread that made it.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ >= 0 && target >= 0) ok_ = ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

EnterNetns::~EnterNetns() {
  if (ok_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();  // the rest of the run would use the wrong network
  if (home_ >= 0) ::close(home_);
}

}  // namespace zv::netutil::testing
