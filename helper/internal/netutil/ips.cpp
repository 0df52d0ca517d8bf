/*
 * Chooses the IPv4 addresses under which other devices on the LAN may reach this machine.
 * listInterfaces takes a snapshot of the interfaces and routeSourceIPv4 asks the kernel for the
 * source address of an outgoing route; SelectIPv4s filters the first, vets the second and puts the
 * vetted address in front. The filtering and merging functions work only on their arguments, so
 * they can run on made-up interfaces. InterfaceReport prints the same two inputs with the reasons
 * an address may be passed over. Nothing is cached, so each call sees the current network state.
 */
#include "netutil/ips.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <map>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zv::netutil {

namespace ip = boost::asio::ip;

namespace {

// Tunnels, VPNs, VM/container bridges, peer-to-peer Wi-Fi (awdl, llw), the
// access-point interface and the like: phones on the LAN cannot reach them.
constexpr std::array<std::string_view, 23> kVirtualPrefixes = {
    "utun", "ipsec", "ppp",     "tun",    "tap",    "gif",     "stf",       "wg",
    "tailscale", "zt", "ham",   "hamachi", "radmin", "vmnet",  "vboxnet",   "vethernet",
    "veth", "bridge", "docker", "llw",    "awdl",   "anpi",    "ap",
};

bool isLoopbackV4(const ip::address_v4& a) { return (a.to_uint() >> 24) == 127; }
// 0xA9FE is 169.254, the upper 16 bits of the link-local range.
bool isLinkLocalV4(const ip::address_v4& a) { return (a.to_uint() >> 16) == 0xA9FE; }

bool isPrivateV4(const ip::address_v4& a) {
  const auto v = a.to_uint();
  return (v >> 24) == 10 || (v >> 20) == 0xAC1 || (v >> 16) == 0xC0A8;
}

// getifaddrs may list an entry without an address, hence the null check. The IPv4 value is
// converted because address_v4 takes host byte order, while IPv6 bytes are copied as they are,
// with the scope that link-local addresses need. Other families give none.
std::optional<ip::address> fromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return ip::address(ip::address_v4(ntohl(in->sin_addr.s_addr)));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type b;
    std::copy_n(in6->sin6_addr.s6_addr, 16, b.begin());
    return ip::address(ip::address_v6(b, in6->sin6_scope_id));
  }
  return std::nullopt;
}

// Judges the address alone: one on a virtual or downed interface can still read "(ok)" although
// collectIPv4s skips it. The public label is what remains after the other tests.
std::string classOf(const ip::address_v4& a) {
  if (isLoopbackV4(a)) return "(loopback)";
  if (isLinkLocalV4(a)) return "(link-local)";
  if (isUnreachableRange(ip::address(a))) return "(cgnat/bench)";
  if (isPrivateV4(a)) return "(ok)";
  return "(ok,public)";
}

}  // namespace

// Matches by prefix, so numbered devices such as "utun4" are caught, but so is any other name that
// begins with an entry, even a short one like "ap". The table must stay lower case, since only the
// name is folded.
bool isVirtualName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(kVirtualPrefixes.begin(), kVirtualPrefixes.end(),
                     [&](std::string_view p) { return lower.starts_with(p); });
}

std::optional<ip::address_v4> toIPv4(const ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

bool isUnreachableRange(const ip::address& a) {
  const auto v4 = toIPv4(a);
  if (!v4) return true;
  const auto v = v4->to_uint();
  const unsigned o1 = v >> 24, o2 = (v >> 16) & 0xFF;
  if (o1 == 198 && (o2 == 18 || o2 == 19)) return true;
  if (o1 == 100 && o2 >= 64 && o2 <= 127) return true;
  return false;
}

// Private ranges are not required, so a public address passes as well.
bool isUsableIPv4(const ip::address_v4& a) {
  return !isLoopbackV4(a) && !isLinkLocalV4(a) && !isUnreachableRange(ip::address(a));
}

base::Result<std::vector<Interface>> listInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return base::Fail(base::Wrapf(base::Error::LastErrno(), "getifaddrs"));
  std::vector<Interface> out;
  std::map<std::string, size_t> byName;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    // IPv4 aliases carry their label ("en0:1"); they belong to the device.
    std::string name(it->ifa_name);
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    // getifaddrs yields one entry per address, so a device turns up several times. The map holds
    // positions rather than pointers because out may reallocate as it grows; out.size() is the
    // slot the push_back below fills.
    auto [pos, added] = byName.try_emplace(name, out.size());
    if (added) {
      Interface iface;
      iface.name = name;
      // if_nametoindex gives 0 for a name it cannot find, and such an interface sorts first.
      iface.index = if_nametoindex(name.c_str());
      out.push_back(std::move(iface));
    }
    Interface& iface = out[pos->second];
    // Flags are per entry but describe the device; any entry will do.
    iface.up = iface.up || (it->ifa_flags & IFF_UP) != 0;
    iface.loopback = iface.loopback || (it->ifa_flags & IFF_LOOPBACK) != 0;
    // Entries of other families add no address, yet the interface stays listed and its flags still
    // count.
    if (auto a = fromSockaddr(it->ifa_addr)) iface.addrs.push_back(*a);
  }
  freeifaddrs(head);
  // Stability keeps the system's order among equal indexes. collectIPv4s preserves the resulting
  // order in its candidates.
  std::stable_sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

// Gives none when the probe address does not parse, no socket can be made or no route exists, so
// callers treat all of these as having no route source.
std::optional<ip::address_v4> routeSourceIPv4() {
  boost::system::error_code ec;
  const auto target = ip::make_address_v4(ZV_ROUTE_PROBE_IPV4, ec);
  if (ec) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  to.sin_addr.s_addr = htonl(target.to_uint());
  // From here on there is one exit, so the descriptor is closed whether or not connect and
  // getsockname succeed.
  std::optional<ip::address_v4> out;
  // Connecting a UDP socket only picks a route and a source address.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0) {
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      if (auto a = fromSockaddr(reinterpret_cast<const sockaddr*>(&local))) out = toIPv4(*a);
    }
  }
  ::close(fd);
  return out;
}

std::vector<std::string> collectIPv4s(const std::vector<Interface>& ifaces) {
  std::vector<std::string> out;
  for (const auto& iface : ifaces) {
    if (!iface.up || iface.loopback || isVirtualName(iface.name)) continue;
    for (const auto& a : iface.addrs) {
      const auto v4 = toIPv4(a);
      if (!v4 || !isUsableIPv4(*v4)) continue;
      std::string text = v4->to_string();
      // Two interfaces may carry the same address; the first one seen keeps its place.
      if (std::find(out.begin(), out.end(), text) != out.end()) continue;
      out.push_back(std::move(text));
    }
  }
  return out;
}

std::string primaryIPv4(const std::vector<Interface>& ifaces, const std::optional<ip::address_v4>& routeSrc) {
  if (!routeSrc || !isUsableIPv4(*routeSrc)) return {};
  // A tunnel that owns the default route makes its own address the route
  // source; phones on the LAN cannot reach it, whether the tunnel is up or not.
  for (const auto& iface : ifaces) {
    if (!isVirtualName(iface.name)) continue;
    for (const auto& a : iface.addrs) {
      // routeSrc holds a value here, so an IPv6 address, for which toIPv4 gives none, cannot
      // compare equal.
      if (toIPv4(a) == routeSrc) return {};
    }
  }
  return routeSrc->to_string();
}

// Moves the primary to the front and keeps the rest in order: {A, B, C} with primary B becomes {B,
// A, C}. A primary that is not among the candidates is added, which is why one extra slot is
// reserved. Only its first occurrence is removed, which is enough because collectIPv4s produces no
// duplicates.
std::vector<std::string> mergePrimary(std::vector<std::string> candidates, const std::string& primary) {
  if (primary.empty()) return candidates;
  std::vector<std::string> out;
  out.reserve(candidates.size() + 1);
  out.push_back(primary);
  bool removed = false;
  for (auto& c : candidates) {
    if (!removed && c == primary) {
      removed = true;
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> interfaceReport(const base::Result<std::vector<Interface>>& ifaces,
                                         const std::optional<ip::address_v4>& routeSrc) {
  // A failed listing leaves this single line, without the route source.
  if (!ifaces) return {"interfaces: error " + ifaces.error().Text()};
  std::vector<std::string> lines;
  for (const auto& iface : *ifaces) {
    std::vector<std::string_view> tags;
    if (!iface.up) tags.push_back("down");
    if (iface.loopback) tags.push_back("loopback");
    if (isVirtualName(iface.name)) tags.push_back("virtual-name");
    std::vector<std::string> addrs;
    for (const auto& a : iface.addrs) {
      if (auto v4 = toIPv4(a)) addrs.push_back(v4->to_string() + classOf(*v4));
    }
    if (addrs.empty()) addrs.push_back("(no ipv4)");
    std::string tagText = tags.empty() ? std::string() : fmt::format(" [{}]", fmt::join(tags, ","));
    lines.push_back(fmt::format("{}{} {}", iface.name, tagText, fmt::join(addrs, " ")));
  }
  lines.push_back(routeSrc ? "route-src=" + routeSrc->to_string() : std::string("route-src=none"));
  return lines;
}

IPv4Selection SelectIPv4s() {
  IPv4Selection sel;
  auto ifaces = listInterfaces();
  const auto routeSrc = routeSourceIPv4();
  if (ifaces) {
    sel.Candidates = collectIPv4s(*ifaces);
    sel.Primary = primaryIPv4(*ifaces, routeSrc);
  } else {
    // Without the list no candidate exists and a virtual route source cannot
    // be recognised; the route source alone is still worth trying.
    sel.Primary = primaryIPv4({}, routeSrc);
  }
  // Candidates is passed by copy and keeps its own order; only Ordered has the primary in front.
  sel.Ordered = mergePrimary(sel.Candidates, sel.Primary);
  return sel;
}

std::vector<std::string> UsableIPv4s() { return SelectIPv4s().Ordered; }

std::vector<std::string> InterfaceReport() { return interfaceReport(listInterfaces(), routeSourceIPv4()); }

}  // namespace zv::netutil
