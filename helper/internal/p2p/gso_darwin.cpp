#include "p2p/gso.h"

#include <cerrno>

namespace zv::p2p {

// macOS has no UDP segmentation offload for applications.
int sendSegmented(int, const void*, std::size_t, const sockaddr*, socklen_t, std::size_t) { return EOPNOTSUPP; }

}  // namespace zv::p2p
