// What the coroutines over Asio share: a completion token that hands back
// the error code with the results instead of throwing, and that error code as
// one of ours.
#pragma once

#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace zv::base {

inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

inline Error IOError(const boost::system::error_code& ec) {
  return Error::FromCode(static_cast<std::error_code>(ec));
}

}  // namespace zv::base
