// Sockets and DNS lookups pinned to the physical LAN interface.
//
// A VPN tunnel or a proxy tool may own the default route or answer DNS with
// fake addresses (198.18.0.0/15). Pinning sockets to the selected LAN address
// and its interface keeps STUN and lookups on the real network. Stateless;
// any thread may call these. Nothing here logs: failures come back as errors,
// empty lists or unpinned fall-backs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "netutil/dns.h"

namespace zv::netutil {

// A UDP socket over IPv4 on port 0, bound to the selected LAN address and
// pinned to its interface when that works, otherwise on all addresses and
// unpinned.
base::Result<boost::asio::ip::udp::socket> ListenUDPPhysical(const boost::asio::any_io_executor& ex);

// The system-default lookup: blocking, IPv4 only.
using SystemLookupFunc = std::function<std::vector<boost::asio::ip::address_v4>(const std::string& host)>;

// Where lookups go. The defaults are the build's: the system's resolver
// configuration, the fixed public resolver and getaddrinfo. Tests replace
// them with servers of their own.
struct LookupOptions {
  // The file naming the system-configured DNS servers.
  std::string resolvConf = "/etc/resolv.conf";
  // The port the system-configured servers are asked on.
  unsigned short systemPort = 53;
  // The fixed public resolver of the second physical resolver (unset when
  // the build names none).
  std::optional<boost::asio::ip::udp::endpoint> publicResolver = defaultPublicResolver();
  SystemLookupFunc systemLookup;  // empty: getaddrinfo
  std::chrono::milliseconds limit{2000};  // per resolver

  static std::optional<boost::asio::ip::udp::endpoint> defaultPublicResolver();
};

// IPv4 addresses of `host`: an IPv4 (or IPv4-mapped) literal is the only
// result, any other literal gives none; names go to the physical resolver on
// the system's servers, then the physical resolver on the public resolver,
// then the system's resolver, each limited in time, and the first that
// leaves an address outside 198.18.0.0/15 wins.
boost::asio::awaitable<std::vector<boost::asio::ip::address_v4>> LookupIPv4Physical(base::Context ctx, std::string host,
                                                                                    LookupOptions opts = {});

// ---- Building blocks, exposed for the socket code and for tests. ----

// The index of the first interface carrying exactly `addr`; 0 when none.
int interfaceIndexFor(const boost::asio::ip::address_v4& addr);

// Pins the socket to the interface with `index`; an index of 0 or less does
// nothing.
base::Result<void> bindToInterface(int fd, int index);

// The selected LAN address and its interface index, read afresh.
SocketPin physicalPin();

// The DNS servers named in a resolv.conf text, IPv4 ones only, in order.
std::vector<boost::asio::ip::address_v4> parseResolvConf(std::string_view text);

// Drops addresses in 198.18.0.0/15.
std::vector<boost::asio::ip::address_v4> realIPs(std::vector<boost::asio::ip::address_v4> addrs);

// The resolver chain under a given pin, so that tests choose the pin.
boost::asio::awaitable<std::vector<boost::asio::ip::address_v4>> lookupWithPin(base::Context ctx, std::string host,
                                                                               LookupOptions opts, SocketPin pin);

}  // namespace zv::netutil
