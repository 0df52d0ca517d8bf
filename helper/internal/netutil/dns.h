// A minimal DNS client for A records: the query and answer wire format
// (pure, never touching a socket) and one query over UDP with a TCP retry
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

namespace zv::netutil {

// A query for the A records of `host` (a trailing dot is allowed); an error
// when the name cannot be encoded (empty or over-long labels).
base::Result<std::vector<std::uint8_t>> BuildAQuery(std::uint16_t id, std::string_view host);

struct DNSAnswer {
  bool truncated = false;
  std::uint8_t rcode = 0;
  std::vector<boost::asio::ip::address_v4> addrs;
};

// Reads the answer to `query` (as built by BuildAQuery): none unless it
// carries the query's ID and question; the A records of the answer section in
// order. Never reads outside `msg`.
std::optional<DNSAnswer> ParseAResponse(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> query);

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
