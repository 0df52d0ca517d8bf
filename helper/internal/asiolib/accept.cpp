#include "asiolib/accept.h"

#include <cerrno>

namespace zv::asiolib {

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

}  // namespace zv::asiolib
