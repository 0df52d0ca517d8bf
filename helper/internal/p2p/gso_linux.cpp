/*
 * Sends and receives runs of UDP datagrams with one system call each, using segmentation on the
 * way out and, where the kernel agrees, coalescing on the way in. prepareReceive must size an
 * rxBatch before receiveBatch uses it, because the slots point into its buffer and the scratch
 * bytes hold the per-slot headers. Each receiveBatch overwrites the previous contents, so a caller
 * has to consume the slots first.
 */
#include "p2p/gso.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdint>
#include <cstring>

#ifndef UDP_GRO
#define UDP_GRO 104  // Linux 5.0; older headers lack it
#endif

namespace zv::p2p {

// The kernel does the cutting, told the size by a control message: 3000 bytes with seg 1200 leave
// as 1200, 1200 and 600. The size travels in 16 bits, so seg must not exceed 65535.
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

namespace {

// The kernel reports the segment size of a coalesced slot as an int.
constexpr std::size_t kControl = CMSG_SPACE(sizeof(int));

// Lives in the batch's scratch bytes. The alignment matters because the kernel writes cmsghdr
// records into the control area.
struct perSlot {
  mmsghdr msg;
  iovec iov;
  alignas(cmsghdr) char control[kControl];
};

}  // namespace

bool prepareReceive(int fd, rxBatch& b) {
  int on = 1;
  const bool gro = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  // A coalesced slot can hold up to 64 KB; without coalescing a slot is
  // one datagram, never larger than a path's MTU in practice.
  const std::size_t slots = gro ? 16 : 64;
  // The buffer comes to 16 x 65536 bytes, 1 MiB, with coalescing and 64 x 2048 bytes, 128 KiB,
  // without.
  b.slotSize = gro ? 65536 : 2048;
  b.buf.assign(slots * b.slotSize, 0);
  b.slots.assign(slots, rxBatch::slot{});
  b.scratch.assign(slots * sizeof(perSlot), 0);
  // These pointers go stale if buf is reallocated or the batch is copied.
  for (std::size_t i = 0; i < slots; ++i) b.slots[i].data = b.buf.data() + i * b.slotSize;
  return gro;
}

int receiveBatch(int fd, rxBatch& b) {
  auto* ps = reinterpret_cast<perSlot*>(b.scratch.data());
  mmsghdr msgs[64];
  // Keeps the count within the stack array even if a batch has more slots.
  const std::size_t n = std::min<std::size_t>(b.slots.size(), std::size(msgs));
  for (std::size_t i = 0; i < n; ++i) {
    auto& s = b.slots[i];
    ps[i].iov = {s.data, b.slotSize};
    msghdr& h = msgs[i].msg_hdr;
    // The headers are rebuilt on every call because the kernel overwrites the name and control
    // lengths with what it stored.
    h = {};
    h.msg_name = &s.from;
    h.msg_namelen = sizeof s.from;
    h.msg_iov = &ps[i].iov;
    h.msg_iovlen = 1;
    h.msg_control = ps[i].control;
    h.msg_controllen = kControl;
    msgs[i].msg_len = 0;
  }
  const int got = ::recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
  for (int i = 0; i < got; ++i) {
    auto& s = b.slots[i];
    const msghdr& h = msgs[i].msg_hdr;
    s.len = msgs[i].msg_len;
    s.fromLen = h.msg_namelen;
    s.seg = 0;
    // A datagram larger than a slot was cut: it is garbage to QUIC.
    if (h.msg_flags & MSG_TRUNC) s.len = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
        // Set only when the slot really holds several datagrams: length 3000 with segment 1200
        // means three, while length 1200 with segment 1200 stays 0, a single one.
        if (seg > 0 && static_cast<std::size_t>(seg) < s.len) s.seg = static_cast<std::size_t>(seg);
      }
    }
  }
  return got;
}

}  // namespace zv::p2p
