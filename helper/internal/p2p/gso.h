// Sending a run of equal-sized datagrams in one system call, where the
// kernel segments them (UDP generic segmentation offload). A keyframe is
// hundreds of datagrams; one call per datagram made the QUIC stream several
// times slower than TCP.
#pragma once

#include <sys/socket.h>

#include <cstddef>

namespace zv::p2p {

// Sends `len` bytes to `to` as datagrams of `seg` bytes each (the last may
// be shorter). Returns 0, or the errno value of the failure; EOPNOTSUPP (and
// EINVAL or EIO from a kernel or device without segmentation) mean the
// caller must send them one by one.
int sendSegmented(int fd, const void* data, std::size_t len, const sockaddr* to, socklen_t tolen, std::size_t seg);

}  // namespace zv::p2p
