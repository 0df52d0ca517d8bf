// macOS pins a socket to an interface by index with IP_BOUND_IF.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "netutil/udpbind.h"

namespace zv::netutil {

base::Result<void> bindToInterface(int fd, int index) {
  if (index <= 0) return {};
  const std::int32_t value = index;
  if (setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &value, sizeof(value)) != 0) {
    return base::Fail(base::Wrapf(base::Error::LastErrno(), "bind to interface {}", index));
  }
  return {};
}

}  // namespace zv::netutil
