// A minimal DNS client for A records: one query over UDP with a TCP retry
// when the answer is truncated. It exists so that lookups can be made from a
// chosen local address and interface, which the system resolver cannot do.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "netutil/dnsmsg.h"

namespace zv::netutil {

// Where a query's sockets come from: a local IPv4 address and the index of
// the interface it is pinned to (0: not pinned). Without an address, sockets
// are ordinary unpinned ones.
struct SocketPin {
  std::optional<boost::asio::ip::address_v4> addr;
  int index = 0;
};

// Asks `server` for the A records of `host` until `ctx` ends; an error when
// no usable answer came back.
boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address_v4>>> QueryA(
    base::Context ctx, boost::asio::ip::udp::endpoint server, std::string host, SocketPin pin);

}  // namespace zv::netutil
