#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

extern char** environ;

namespace zv::testing {

Process::Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                 const std::string& out_dir) {
  static int counter = 0;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  out_path_ = out_dir + "/stdout-" + tag;
  err_path_ = out_dir + "/stderr-" + tag;

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // A test that gives HOME expects the data folders under it (datadir.h),
  // whatever the XDG variables of the shell running the tests say.
  if (env.contains("HOME")) {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) vars.erase(name);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);

  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    ::usleep(10'000);
  }
}

std::string Process::Stdout() const { return Read(out_path_); }
std::string Process::Stderr() const { return Read(err_path_); }

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool HasLine(const std::string& log, const std::vector<std::string_view>& fragments) {
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    bool all = true;
    for (auto f : fragments) all = all && line.find(f) != std::string_view::npos;
    if (all) return true;
    start = end + 1;
  }
  return false;
}

namespace {

// Whether `port` can be bound on every address, for TCP and for UDP.
bool bindable(int port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (!ok) return false;
  }
  return true;
}

// The lowest port the kernel hands out for outgoing connections.
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low)) return 0;
  return low;
}

}  // namespace

int FreePort() {
  // A port from the kernel's ephemeral range, free a moment ago, can be taken
  // by any test's outgoing connection before the program under test binds
  // it (tests run side by side). Below that range only a bind like this one
  // takes a port, so a random one there stays free.
  // A port is handed out once per process: a test that asks twice gets two.
  static const int low = ephemeralLow();
  static std::mutex mu;
  static std::set<int> handed;
  constexpr int kFrom = 10000;
  if (low > kFrom + 1000) {
    thread_local std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(kFrom, low - 1);
    for (int i = 0; i < 200; ++i) {
      int port = pick(rng);
      std::lock_guard lock(mu);
      if (!handed.contains(port) && bindable(port)) {
        handed.insert(port);
        return port;
      }
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/zv-e2e-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() { std::filesystem::remove_all(path_); }

}  // namespace zv::testing
