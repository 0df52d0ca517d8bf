// Test support: the TCP options of this process's own end of a connection,
// read back from the kernel. Not part of the helper.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace zv::asiolib::testing {

struct TCPOptions {
  int KeepAlive = -1;
  int KeepIdle = -1;
  int KeepInterval = -1;
  int KeepCount = -1;
  int NoDelay = -1;
};

inline int sockaddrPort(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
  return -1;
}

// The options of every connected TCP socket of this process whose local port
// is `port`: the connections a server of this process accepted there (its
// listeners have no peer; the clients' ends have other local ports).
inline std::vector<TCPOptions> AcceptedTCPOptions(int port) {
  std::vector<TCPOptions> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || sockaddrPort(local) != port) continue;
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int type = 0;
    len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    TCPOptions o;
    auto read = [fd](int level, int name, int& v) {
      socklen_t n = sizeof v;
      if (::getsockopt(fd, level, name, &v, &n) != 0) v = -1;
    };
    read(SOL_SOCKET, SO_KEEPALIVE, o.KeepAlive);
    read(IPPROTO_TCP, TCP_KEEPIDLE, o.KeepIdle);
    read(IPPROTO_TCP, TCP_KEEPINTVL, o.KeepInterval);
    read(IPPROTO_TCP, TCP_KEEPCNT, o.KeepCount);
    read(IPPROTO_TCP, TCP_NODELAY, o.NoDelay);
    out.push_back(o);
  }
  ::closedir(dir);
  return out;
}

// The one connection accepted on `port` has keep-alive probes short enough to
// notice a vanished phone within half a minute, and no Nagle delay.
inline void ExpectAcceptedHasHelperOptions(int port) {
  auto opts = AcceptedTCPOptions(port);
  ASSERT_EQ(opts.size(), 1u);
  EXPECT_NE(opts[0].KeepAlive, 0);
  EXPECT_EQ(opts[0].KeepIdle, 10);
  EXPECT_EQ(opts[0].KeepInterval, 5);
  EXPECT_EQ(opts[0].KeepCount, 3);
  EXPECT_NE(opts[0].NoDelay, 0);
}

}  // namespace zv::asiolib::testing
