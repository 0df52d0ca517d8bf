// A private data directory for one test: HOME points at a fresh temporary
// folder while the test runs, and the XDG folder variables are unset.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "datadir.h"
#include "lifecycle/paths.h"

namespace zv::lifecycle {

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/zv-home-XXXXXX";
    home_ = mkdtemp(tmpl);
    if (const char* old = getenv("HOME")) old_ = old;
    setenv("HOME", home_.c_str(), 1);
    // The data folders follow HOME only while the XDG variables are unset.
    for (const char* name : kXDG) {
      if (const char* old = getenv(name)) oldXDG_.emplace_back(name, old);
      unsetenv(name);
    }
  }
  ~TempHome() {
    setenv("HOME", old_.c_str(), 1);
    for (const char* name : kXDG) unsetenv(name);
    for (const auto& [name, value] : oldXDG_) setenv(name.c_str(), value.c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  const std::string& Home() const { return home_; }
  std::string DataDir() const { return zv::testing::DataDirFor(home_).string(); }

 private:
  static constexpr const char* kXDG[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  std::string home_, old_;
  std::vector<std::pair<std::string, std::string>> oldXDG_;
};

// A port on 127.0.0.1 held by this test: refused until Listen, so no other
// program can answer on it meanwhile.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  void Listen() { ::listen(fd_, 8); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

}  // namespace zv::lifecycle
