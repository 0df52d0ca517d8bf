// What the accept loops of the helper's servers share.
#pragma once

#include <boost/system/error_code.hpp>

namespace zv::asiolib {

// True for accept errors that pass (out of descriptors or memory, a client
// that gave up before the accept): the loop waits a moment and goes on
// instead of ending the server.
bool TransientAcceptError(const boost::system::error_code& ec);

}  // namespace zv::asiolib
