/*
 * Sorts accept errors into passing and lasting ones by their errno value, and applies a table of
 * keep-alive and no-delay options to a socket.
 */
#include "asiolib/accept.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace zv::asiolib {

// Only the number is compared, not the error's category, so callers should pass system errors.
bool TransientAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

void SetTCPOptions(int fd) {
  // macOS names the idle time TCP_KEEPALIVE.
#ifdef TCP_KEEPIDLE
  constexpr int kIdleOption = TCP_KEEPIDLE;
#else
  constexpr int kIdleOption = TCP_KEEPALIVE;
#endif
  struct option {
    int level, name, value;
  };
  const option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, kIdleOption, kKeepAliveIdleSec},
      {IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSec},
      {IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveCount},
      {IPPROTO_TCP, TCP_NODELAY, 1},
  };
  // Results are dropped so that one refused option does not keep the later ones from being set.
  for (const auto& o : options) ::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value);
}

}  // namespace zv::asiolib
