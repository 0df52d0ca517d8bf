#include "p2p/gso.h"

#include <cerrno>

namespace zv::p2p {

// macOS has no UDP segmentation offload for applications.
int sendSegmented(int, const void*, std::size_t, const sockaddr*, socklen_t, std::size_t) { return EOPNOTSUPP; }

// Nor recvmmsg or receive coalescing: one recvfrom per datagram, but still
// all of them in one wake-up.
bool prepareReceive(int, rxBatch& b) {
  b.slotSize = 2048;
  b.buf.assign(64 * b.slotSize, 0);
  b.slots.assign(64, rxBatch::slot{});
  for (std::size_t i = 0; i < b.slots.size(); ++i) b.slots[i].data = b.buf.data() + i * b.slotSize;
  return false;
}

int receiveBatch(int fd, rxBatch& b) {
  int n = 0;
  for (auto& s : b.slots) {
    s.fromLen = sizeof s.from;
    const ssize_t r = ::recvfrom(fd, s.data, b.slotSize, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&s.from), &s.fromLen);
    if (r < 0) {
      if (n > 0 || errno == EAGAIN || errno == EWOULDBLOCK) return n;
      return -errno;
    }
    s.len = static_cast<std::size_t>(r);
    s.seg = 0;
    ++n;
  }
  return n;
}

}  // namespace zv::p2p
