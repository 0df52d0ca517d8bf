// LAN address selection: which IPv4 addresses phones can reach this host on,
// and which one sockets should be bound to.
//
// A Mac carries many interfaces besides its LAN ones (VPN tunnels, VM and
// container bridges, peer-to-peer Wi-Fi, proxy tools with fake addresses);
// only addresses of real LAN interfaces are worth advertising. Nothing is
// cached: every call reads the system's interfaces afresh. All functions are
// stateless and may be called from any thread; nothing here logs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/error.h"

namespace zv::netutil {

struct IPv4Selection {
  // Every usable address of every up, non-loopback, non-virtual interface, in
  // interface order then address order, each once.
  std::vector<std::string> Candidates;
  // The address the default route leaves through, when it is usable and not
  // on a virtual interface; empty otherwise.
  std::string Primary;
  // Primary first (when set), then Candidates without it.
  std::vector<std::string> Ordered;

  // The address sockets are bound to: the first of Ordered, or "".
  std::string Selected() const { return Ordered.empty() ? std::string() : Ordered.front(); }
};

IPv4Selection SelectIPv4s();

// The advertised list: SelectIPv4s().Ordered.
std::vector<std::string> UsableIPv4s();

// One diagnostic line per interface plus a last "route-src=" line.
std::vector<std::string> InterfaceReport();

// ---- Building blocks, exposed for the socket code and for tests. ----

// One interface as the system lists it.
struct Interface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool loopback = false;
  std::vector<boost::asio::ip::address> addrs;
};

// The system's interfaces in index order, addresses in the order listed.
base::Result<std::vector<Interface>> listInterfaces();

// True when the lower-cased name starts with one of the virtual prefixes.
bool isVirtualName(std::string_view name);

// Reduces an address to IPv4 (IPv4-mapped IPv6 included); none for other IPv6.
std::optional<boost::asio::ip::address_v4> toIPv4(const boost::asio::ip::address& a);

// Not IPv4, or in 198.18.0.0/15 (benchmark space used for fake addresses), or
// in 100.64.0.0/10 (carrier-grade NAT and overlay networks).
bool isUnreachableRange(const boost::asio::ip::address& a);

// IPv4, not loopback, not link-local, not in an unreachable range.
bool isUsableIPv4(const boost::asio::ip::address_v4& a);

// The local address the system picks for a UDP socket connected to the
// build's public route-probe address; no datagram is sent.
std::optional<boost::asio::ip::address_v4> routeSourceIPv4();

std::vector<std::string> collectIPv4s(const std::vector<Interface>& ifaces);
std::string primaryIPv4(const std::vector<Interface>& ifaces,
                        const std::optional<boost::asio::ip::address_v4>& routeSrc);
std::vector<std::string> mergePrimary(std::vector<std::string> candidates, const std::string& primary);
std::vector<std::string> interfaceReport(const base::Result<std::vector<Interface>>& ifaces,
                                         const std::optional<boost::asio::ip::address_v4>& routeSrc);

}  // namespace zv::netutil
