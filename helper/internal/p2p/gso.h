// Moving many datagrams per system call. A keyframe is hundreds of
// datagrams; one call per datagram made the QUIC stream several times
// slower than TCP, on the sending side and on the receiving side alike.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::p2p {

// Sends `len` bytes to `to` as datagrams of `seg` bytes each (the last may
// be shorter). Returns 0, or the errno value of the failure; EOPNOTSUPP (and
// EINVAL or EIO from a kernel or device without segmentation) mean the
// caller must send them one by one.
int sendSegmented(int fd, const void* data, std::size_t len, const sockaddr* to, socklen_t tolen, std::size_t seg);

// Room for the datagrams one receiveBatch call returns. Where the kernel
// coalesces datagrams of one sender (UDP generic receive offload), a slot
// holds several of them back to back, each `seg` bytes but the last.
struct rxBatch {
  struct slot {
    std::uint8_t* data;
    std::size_t len;
    std::size_t seg;  // 0: one datagram
    sockaddr_storage from;
    socklen_t fromLen;
  };
  std::vector<std::uint8_t> buf;
  std::vector<slot> slots;
  std::size_t slotSize = 0;
  // Filled by the platform: opaque per-slot bookkeeping (msghdrs, cmsgs).
  std::vector<std::uint8_t> scratch;
};

// Asks the kernel to coalesce received datagrams and sizes `b` for it: a
// few large slots with coalescing, more small ones without. Returns whether
// coalescing is on.
bool prepareReceive(int fd, rxBatch& b);

// Reads what the socket holds into `b`'s slots without blocking. Returns
// the number of slots filled (0 when nothing is waiting), or -errno for a
// failure the caller may read past (an ICMP error of an earlier send).
int receiveBatch(int fd, rxBatch& b);

}  // namespace zv::p2p
