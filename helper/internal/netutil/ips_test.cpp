/*
 * Checks the address-selection building blocks on interface lists made by hand, so no result
 * depends on the network of the machine running the tests. iface() turns text into Interface
 * values, which feed the collecting, primary-picking and reporting functions; the name, range and
 * merge tests pass plain values straight in. Each table row pairs an input with its exact expected
 * output, order included, because callers take the first entry as the address to bind.
 */
#include "netutil/ips.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::netutil {
namespace {

namespace ip = boost::asio::ip;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// make_address throws on text that is not an address, so a typo in a table fails the test instead
// of quietly losing an entry. The index field keeps its default of 0.
Interface iface(std::string name, bool up, std::vector<std::string> addrs, bool loopback = false) {
  Interface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  for (auto& a : addrs) i.addrs.push_back(ip::make_address(a));
  return i;
}

// Rows such as "Tailscale0" and "ZT0" prove that case is ignored. "lo0" is not virtual: loopback
// interfaces are recognised by their own flag, not by name.
TEST(IsVirtualName, PrefixesAnyCase) {
  struct Case {
    const char* name;
    bool virt;
  } cases[] = {
      {"utun3", true},  {"ap1", true},     {"apple0", true},  {"bridge0", true}, {"awdl0", true},
      {"llw0", true},   {"anpi0", true},   {"Tailscale0", true}, {"ZT0", true},  {"wg0", true},
      {"veth12", true}, {"vEthernet", true}, {"docker0", true}, {"ipsec0", true}, {"ppp0", true},
      {"en0", false},   {"eth0", false},   {"lo0", false},    {"wlan0", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isVirtualName(c.name), c.virt) << c.name;
}

TEST(IsUnreachableRange, BoundariesOfBenchAndCGNAT) {
  struct Case {
    const char* addr;
    bool unreachable;
  } cases[] = {
      {"198.17.255.255", false}, {"198.18.0.0", true},  {"198.19.255.255", true}, {"198.20.0.0", false},
      {"100.63.255.255", false}, {"100.64.0.0", true},  {"100.127.255.255", true}, {"100.128.0.0", false},
      {"::ffff:198.18.0.1", true}, {"::ffff:10.0.0.1", false}, {"2001:db8::1", true}, {"::1", true},
      {"10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUnreachableRange(ip::make_address(c.addr)), c.unreachable) << c.addr;
}

TEST(CollectIPv4s, KeepsUsableAddressesOfUpPhysicalInterfacesOnce) {
  std::vector<Interface> ifaces = {
      iface("lo0", true, {"127.0.0.1", "::1"}, true),
      iface("en0", true, {"fe80::1", "192.168.1.20", "169.254.3.3", "::ffff:10.0.0.7"}),
      iface("utun3", true, {"10.8.0.2"}),
      iface("en5", false, {"10.9.9.9"}),
      iface("en7", true, {"198.18.0.1", "100.100.1.1"}),
      iface("en1", true, {"192.168.1.20", "172.16.3.4"}),
  };
  EXPECT_THAT(collectIPv4s(ifaces), ElementsAre("192.168.1.20", "10.0.0.7", "172.16.3.4"));
}

TEST(PrimaryIPv4, RouteSourceMustBeUsableAndPhysical) {
  std::vector<Interface> ifaces = {
      iface("en0", true, {"192.168.1.20"}),
      iface("utun3", true, {"10.8.0.2"}),
      iface("tun9", false, {"10.9.0.2"}),  // down, still virtual
  };
  struct Case {
    std::optional<std::string> routeSrc;
    std::string primary;
  } cases[] = {
      {std::nullopt, ""},      {"127.0.0.1", ""},  {"169.254.1.1", ""},         {"198.18.0.1", ""},
      {"100.64.0.1", ""},      {"10.8.0.2", ""},   {"10.9.0.2", ""},            {"192.168.1.20", "192.168.1.20"},
      {"203.0.113.9", "203.0.113.9"},  // not on any interface: still the route's source
  };
  for (const auto& c : cases) {
    std::optional<ip::address_v4> src;
    if (c.routeSrc) src = ip::make_address_v4(*c.routeSrc);
    EXPECT_EQ(primaryIPv4(ifaces, src), c.primary) << c.routeSrc.value_or("none");
  }
}

// A primary already among the candidates moves to the front and is not repeated: "b" with a, b, c
// gives b, a, c.
TEST(MergePrimary, PrimaryFirstThenCandidatesInOrder) {
  struct Case {
    std::vector<std::string> candidates;
    std::string primary;
    std::vector<std::string> ordered;
  } cases[] = {
      {{"a", "b"}, "", {"a", "b"}},
      {{"a", "b", "c"}, "b", {"b", "a", "c"}},
      {{"a", "b"}, "x", {"x", "a", "b"}},
      {{}, "", {}},
      {{}, "x", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mergePrimary(c.candidates, c.primary), c.ordered) << c.primary;
}

// Tags describe the interface and the bracketed classes describe each address. IPv6 entries are
// left out, so lo0 shows one address and awdl0 reads "(no ipv4)".
TEST(InterfaceReport, TagsAndAddressClasses) {
  std::vector<Interface> ifaces = {
      iface("lo0", true, {"127.0.0.1", "::1"}, true),
      iface("en0", true, {"192.168.1.20", "172.16.3.4", "10.0.0.1", "8.8.4.4", "169.254.3.3"}),
      iface("utun3", false, {"100.64.1.1", "::ffff:198.18.0.1"}),
      iface("awdl0", true, {"fe80::1"}),
      iface("ap1", false, {}),
  };
  EXPECT_THAT(interfaceReport(ifaces, ip::make_address_v4("192.168.1.20")),
              ElementsAre("lo0 [loopback] 127.0.0.1(loopback)",
                          "en0 192.168.1.20(ok) 172.16.3.4(ok) 10.0.0.1(ok) 8.8.4.4(ok,public) 169.254.3.3(link-local)",
                          "utun3 [down,virtual-name] 100.64.1.1(cgnat/bench) 198.18.0.1(cgnat/bench)",
                          "awdl0 [virtual-name] (no ipv4)", "ap1 [down,virtual-name] (no ipv4)",
                          "route-src=192.168.1.20"));
}

// A failed listing gives the error line alone, without a route-src line; an empty but successful
// listing still ends with route-src.
TEST(InterfaceReport, ListingErrorAndNoRoute) {
  base::Result<std::vector<Interface>> failed = base::Fail(base::Error("netlink: permission denied"));
  EXPECT_THAT(interfaceReport(failed, std::nullopt), ElementsAre("interfaces: error netlink: permission denied"));
  EXPECT_THAT(interfaceReport(std::vector<Interface>{}, std::nullopt), ElementsAre("route-src=none"));
}

}  // namespace
}  // namespace zv::netutil
