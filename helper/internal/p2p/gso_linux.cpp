#include "p2p/gso.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zv::p2p {

int sendSegmented(int fd, const void* data, std::size_t len, const sockaddr* to, socklen_t tolen, std::size_t seg) {
  iovec iov{const_cast<void*>(data), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = tolen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const std::uint16_t size = static_cast<std::uint16_t>(seg);
  std::memcpy(CMSG_DATA(cm), &size, sizeof size);
  if (::sendmsg(fd, &msg, MSG_DONTWAIT) < 0) return errno;
  return 0;
}

}  // namespace zv::p2p
