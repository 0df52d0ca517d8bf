// NAT probing with STUN: the public address of a UDP socket, and how this
// host's NAT maps one socket towards two ports of the same server.
//
// Every operation is bounded: a binding makes `attempts` sends and waits
// `attemptWait` after each (3 x 800 ms), each lookup resolver 2 s; callers add
// their own limit through the context. Stateless; nothing here logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/context.h"
#include "netutil/udpbind.h"

namespace zv::netutil {

inline constexpr std::string_view kNATOpen = "open";
inline constexpr std::string_view kNATCone = "cone";
inline constexpr std::string_view kNATSymmetric = "symmetric";
inline constexpr std::string_view kNATUDPBlocked = "udp_blocked";

struct ProbeOptions {
  int attempts = 3;
  std::chrono::milliseconds attemptWait{800};
  LookupOptions lookup;
};

// The public address of `sock` as the STUN server at host:port sees it, or
// none. The socket must not be read by anyone else meanwhile; it is left as
// it was found, ready for its next owner.
boost::asio::awaitable<std::optional<boost::asio::ip::udp::endpoint>> MappedAddress(
    base::Context ctx, boost::asio::ip::udp::socket& sock, std::string host, std::uint16_t port,
    ProbeOptions opts = {});

// The NAT verdict from one physical socket probing each port of `host` in
// turn: "open", "cone", "symmetric", "udp_blocked", or "" when inconclusive.
boost::asio::awaitable<std::string> ProbeNAT(base::Context ctx, std::string host, std::vector<std::uint16_t> ports,
                                             ProbeOptions opts = {});

// The verdict for the mapped addresses of one socket (one entry per probed
// port, none for a failed binding) and the socket's local address.
std::string ClassifyNAT(const std::vector<std::optional<boost::asio::ip::udp::endpoint>>& mapped,
                        const std::optional<boost::asio::ip::udp::endpoint>& local);

// ---- Building blocks, exposed for tests. ----

// One Binding exchange with `server`: only a success response from exactly
// that address and port, with this binding's transaction ID, counts.
boost::asio::awaitable<std::optional<boost::asio::ip::udp::endpoint>> stunBinding(
    base::Context ctx, boost::asio::ip::udp::socket& sock, boost::asio::ip::udp::endpoint server,
    ProbeOptions opts = {});

// The socket's local address with a concrete IP: its own when bound to one,
// else the source the system would use towards `serverIP`.
std::optional<boost::asio::ip::udp::endpoint> localIPv4(boost::asio::ip::udp::socket& sock,
                                                        const boost::asio::ip::address_v4& serverIP);

}  // namespace zv::netutil
