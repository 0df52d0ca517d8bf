// Linux has no IP_BOUND_IF; SO_BINDTODEVICE pins a socket by interface name.
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>

#include "netutil/udpbind.h"

namespace zv::netutil {

base::Result<void> bindToInterface(int fd, int index) {
  if (index <= 0) return {};
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
    return base::Fail(base::Wrapf(base::Error::LastErrno(), "bind to interface {}", index));
  }
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0) {
    return base::Fail(base::Wrapf(base::Error::LastErrno(), "bind to interface {}", name));
  }
  return {};
}

}  // namespace zv::netutil
