// LAN selection, interface pinning and NAT verdicts on real networks built in
// network namespaces: interfaces named like a Mac's, a tunnel owning the
// default route, coturn as the STUN server and NAT made with nftables in a
// router namespace. Needs root; skipped with the reason otherwise.
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "netutil/ips.h"
#include "netutil/natprobe.h"
#include "netutil/testing/netns.h"
#include "netutil/testing/testservers.h"
#include "netutil/udpbind.h"

namespace zv::netutil {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using testing::EnterNetns;
using testing::FakeDNS;
using testing::NetLab;
using testing::RunUntilDone;

// The check runs on the first call and its answer is kept for the whole process. An empty string
// means namespaces can be used.
const std::string& skipReason() {
  static const std::string why = testing::NetnsUnavailable();
  return why;
}

// Reads back which interface the kernel has tied the socket to; an unpinned socket gives "". The
// "?" of a failed call equals no expected name, so a failure cannot pass for "not pinned".
std::string boundDevice(int fd) {
  char name[IF_NAMESIZE + 1] = {};
  socklen_t len = sizeof(name);
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name);
}

// ---- Address selection ----

struct SelectionCase {
  std::string name;
  std::vector<std::string> setup;  // shell commands; {mac} is the host, {lan} the far ends
  std::vector<std::string> candidates;
  std::string primary;
  std::vector<std::string> ordered;
  // The last entry must be the route-src line, because the test also compares it with the end of
  // the report.
  std::vector<std::string> reportHas;  // lines that must appear in the report
  std::string pinnedTo;                // interface the physical socket is pinned to ("" none)
};

// GoogleTest finds this by argument lookup and prints the case's name in failures instead of its
// contents.
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

// A veth whose far end sits, up, in the lan namespace.
std::string veth(const std::string& name) {
  // The far end is brought up here because a veth has no carrier until both ends are up. The near
  // end stays down until up() is applied.
  return "ip -n {mac} link add " + name + " type veth peer name x" + name + " netns {lan} && ip -n {lan} link set x" +
         name + " up";
}
std::string addr(const std::string& dev, const std::string& cidr) { return "ip -n {mac} addr add " + cidr + " dev " + dev; }
// A case that leaves this out for a device gets an interface that has an address but is down, as
// en5 is in the first case.
std::string up(const std::string& dev) { return "ip -n {mac} link set " + dev + " up"; }

std::vector<SelectionCase> selectionCases() {
  return {
      {"TunnelOwnsDefaultRoute",
       {veth("en0"), veth("en1"), veth("utun3"), veth("awdl0"), veth("ap1"), veth("en5"), veth("en7"),
        "ip -n {mac} link add bridge0 type bridge",
        addr("en0", "192.168.1.20/24"), addr("en1", "192.168.1.20/24"), addr("en1", "172.16.3.4/16"),
        addr("utun3", "10.8.0.2/24"), addr("ap1", "192.168.64.1/24"), addr("bridge0", "192.168.2.1/24"),
        addr("en5", "10.9.9.9/24"), addr("en7", "198.18.0.1/16"),
        up("en0"), up("en1"), up("utun3"), up("awdl0"), up("ap1"), up("en7"), up("bridge0"),
        "ip -n {mac} route add default dev utun3 metric 50",
        "ip -n {mac} route add default via 192.168.1.1 dev en0 metric 200"},
       {"192.168.1.20", "172.16.3.4"},
       "",
       {"192.168.1.20", "172.16.3.4"},
       {"lo [loopback] 127.0.0.1(loopback)", "en0 192.168.1.20(ok)", "en1 192.168.1.20(ok) 172.16.3.4(ok)",
        "utun3 [virtual-name] 10.8.0.2(ok)", "awdl0 [virtual-name] (no ipv4)", "ap1 [virtual-name] 192.168.64.1(ok)",
        "en5 [down] 10.9.9.9(ok)", "en7 198.18.0.1(cgnat/bench)", "bridge0 [virtual-name] 192.168.2.1(ok)",
        "route-src=10.8.0.2"},
       "en0"},
      {"SecondInterfaceCarriesDefaultRoute",
       {veth("en0"), veth("en1"), addr("en0", "192.168.1.20/24"), addr("en1", "10.0.0.5/24"), up("en0"), up("en1"),
        "ip -n {mac} route add default via 10.0.0.1 dev en1"},
       {"192.168.1.20", "10.0.0.5"},
       "10.0.0.5",
       {"10.0.0.5", "192.168.1.20"},
       {"en0 192.168.1.20(ok)", "en1 10.0.0.5(ok)", "route-src=10.0.0.5"},
       "en1"},
      {"NoDefaultRoute",
       {veth("en0"), addr("en0", "192.168.1.20/24"), up("en0")},
       {"192.168.1.20"},
       "",
       {"192.168.1.20"},
       {"route-src=none"},
       "en0"},
      {"NothingUsable",
       {veth("en0"), veth("utun3"), veth("en7"), addr("en0", "192.168.1.20/24"), addr("utun3", "10.8.0.2/24"),
        addr("en7", "100.64.0.7/10"), up("utun3"), up("en7"), "ip -n {mac} route add default dev utun3"},
       {},
       "",
       {},
       {"en0 [down] 192.168.1.20(ok)", "en7 100.64.0.7(cgnat/bench)", "route-src=10.8.0.2"},
       ""},
  };
}

class Selection : public ::testing::TestWithParam<SelectionCase> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no namespace is created without
    // the needed rights.
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
  }
};

TEST_P(Selection, MatchesInterfacesAndRoutes) {
  const auto& c = GetParam();
  NetLab lab;
  lab.Add("mac");
  lab.Add("lan");
  // Commands run in the listed order, because an address needs its link and a route needs its
  // device up. The first failure stops the test.
  for (const auto& cmd : c.setup) ASSERT_TRUE(lab.Sh(cmd)) << lab.Failure();

  // From here on the thread sees the host's interfaces and routes. A socket belongs to the
  // namespace it is created in, so the one below must be opened while `in` is alive.
  EnterNetns in(lab.Name("mac"));
  ASSERT_TRUE(in.Ok());
  const auto sel = SelectIPv4s();
  EXPECT_EQ(sel.Candidates, c.candidates);
  EXPECT_EQ(sel.Primary, c.primary);
  EXPECT_EQ(sel.Ordered, c.ordered);
  EXPECT_EQ(UsableIPv4s(), c.ordered);
  EXPECT_EQ(sel.Selected(), c.ordered.empty() ? "" : c.ordered.front());
  const auto report = InterfaceReport();
  for (const auto& line : c.reportHas) EXPECT_THAT(report, Contains(line));
  EXPECT_EQ(report.back(), c.reportHas.back()) << "route-src comes last";

  asio::io_context io;
  auto sock = ListenUDPPhysical(io.get_executor());
  ASSERT_TRUE(sock) << sock.error().Text();
  const auto local = sock->local_endpoint();
  // With nothing usable the socket falls back to all addresses and, as the last check shows, to no
  // pin.
  EXPECT_EQ(local.address().to_string(), c.ordered.empty() ? "0.0.0.0" : c.ordered.front());
  EXPECT_NE(local.port(), 0);
  // Checked apart from the address: a bound source address does not by itself choose the outgoing
  // interface, so the tunnel's default route could still take the packets.
  EXPECT_EQ(boundDevice(sock->native_handle()), c.pinnedTo);
}

// Case names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Netns, Selection, ::testing::ValuesIn(selectionCases()),
                         [](const auto& info) { return info.param.name; });

// ---- NAT probe against coturn ----

struct NATCase {
  std::string name;
  bool router;            // false: the host sits on the server's network
  std::string nft;        // rules for the router namespace
  bool aux = true;        // coturn also answers on 3479
  bool vpn = false;       // a tunnel to nowhere owns the default route
  bool byName = false;    // probe "stun.zv.test" through the fake DNS server
  // The cases fill this struct by position, so a new field needs a matching change in each row of
  // natCases().
  std::string verdict;
};

void PrintTo(const NATCase& c, std::ostream* os) { *os << c.name; }

// Masquerading replaces the host's source address with that of r-wan and keeps the source port
// when it is free. Both server ports then see the same mapping, which gives "cone".
const char* kMasquerade =
    "add table ip nat; add chain ip nat post { type nat hook postrouting priority 100; }; "
    "add rule ip nat post oifname \"r-wan\" masquerade";
// With `random` the source port is chosen anew for each flow, and the two server ports are two
// flows. They see different ports, which gives "symmetric".
const char* kMasqueradeRandom =
    "add table ip nat; add chain ip nat post { type nat hook postrouting priority 100; }; "
    "add rule ip nat post oifname \"r-wan\" masquerade random";
// Adds the drop rule in the forward hook, which handles packets crossing the router. `match` is an
// nftables expression: "udp dport 3479" loses the requests to the second port alone, "meta l4proto
// udp" loses all UDP.
std::string masqueradeAndDrop(const std::string& match) {
  return std::string(kMasquerade) +
         "; add table ip filter; add chain ip filter drops { type filter hook forward priority 0; }; "
         "add rule ip filter drops " + match + " drop";
}

// The rows cover each verdict, with "" reached in two ways: a dropped second port and a server
// that listens on one port. The last row works only if the probe leaves through en0, as packets
// sent into the tunnel get no answer. Other suites below pick rows by index, so the order matters.
std::vector<NATCase> natCases() {
  return {
      {"OpenWithoutNAT", false, "", true, false, false, "open"},
      {"ConeBehindMasquerade", true, kMasquerade, true, false, true, "cone"},
      {"SymmetricWithRandomPorts", true, kMasqueradeRandom, true, false, false, "symmetric"},
      {"InconclusiveWhenSecondPortDropped", true, masqueradeAndDrop("udp dport 3479"), true, false, false, ""},
      {"InconclusiveWhenServerAnswersOnlyOnePort", false, "", false, false, false, ""},
      {"BlockedWhenUDPDropped", true, masqueradeAndDrop("meta l4proto udp"), true, false, false, "udp_blocked"},
      {"PinnedPastTunnelOwningDefaultRoute", true, kMasquerade, true, true, true, "cone"},
  };
}

class NATProbe : public ::testing::TestWithParam<NATCase> {
 protected:
  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
    const auto& c = GetParam();
    lab_.Add("mac");
    lab_.Add("srv");
    std::vector<std::string> cmds;
    if (!c.router) {
      cmds = {"ip -n {mac} link add en0 type veth peer name s0 netns {srv}",
              "ip -n {mac} addr add 203.0.113.20/24 dev en0", "ip -n {mac} link set en0 up",
              "ip -n {mac} route add default via 203.0.113.10"};
    } else {
      lab_.Add("rtr");
      cmds = {"ip -n {mac} link add en0 type veth peer name r-lan netns {rtr}",
              "ip -n {rtr} link add r-wan type veth peer name s0 netns {srv}",
              "ip -n {mac} addr add 192.168.1.20/24 dev en0", "ip -n {mac} link set en0 up",
              "ip -n {rtr} addr add 192.168.1.1/24 dev r-lan", "ip -n {rtr} link set r-lan up",
              "ip -n {rtr} addr add 203.0.113.1/24 dev r-wan", "ip -n {rtr} link set r-wan up",
              "ip netns exec {rtr} sysctl -qw net.ipv4.ip_forward=1",
              "ip netns exec {rtr} nft '" + c.nft + "'"};
      // The metric of 200 lets the tunnel's route, added below with 50, take precedence.
      cmds.push_back(c.vpn ? "ip -n {mac} route add default via 192.168.1.1 dev en0 metric 200"
                           : "ip -n {mac} route add default via 192.168.1.1 dev en0");
    }
    // Comes after the branches above, since s0 enters the server's namespace with the link they
    // create.
    cmds.push_back("ip -n {srv} addr add 203.0.113.10/24 dev s0");
    cmds.push_back("ip -n {srv} link set s0 up");
    if (c.vpn) {
      lab_.Add("vpn");
      // The far end gets no address, so whatever is sent through the tunnel is lost.
      cmds.push_back("ip -n {mac} link add utun3 type veth peer name v0 netns {vpn}");
      cmds.push_back("ip -n {vpn} link set v0 up");
      cmds.push_back("ip -n {mac} addr add 10.8.0.2/24 dev utun3");
      cmds.push_back("ip -n {mac} link set utun3 up");
      cmds.push_back("ip -n {mac} route add default dev utun3 metric 50");
    }
    for (const auto& cmd : cmds) ASSERT_TRUE(lab_.Sh(cmd)) << lab_.Failure();

    std::vector<std::string> turn = {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                                     "-L", "203.0.113.10", "--listening-port", "3478",
                                     "--pidfile", lab_.Dir() + "/turn.pid", "--log-file", lab_.Dir() + "/turn.log",
                                     "--no-stdout-log", "--simple-log"};
    std::vector<int> ports = {3478};
    if (c.aux) {
      turn.push_back("--aux-server=203.0.113.10:3479");
      ports.push_back(3479);
    }
    ASSERT_TRUE(lab_.Spawn("srv", turn, lab_.Dir() + "/turn.out"));
    // A request sent before the server listens would go unanswered and could change the verdict,
    // so the test waits for each expected port.
    ASSERT_TRUE(lab_.WaitUDPListening("srv", ports)) << lab_.Failure();

    // Name lookups go to a DNS server beside coturn, reached through en0.
    ASSERT_TRUE(base::WriteFileAtomic(lab_.Dir() + "/resolv.conf", "nameserver 203.0.113.10\n", "resolv.conf"));
    // Long enough that a loaded machine never turns a late answer into a
    // lost one; only the cases with dropped ports wait it out.
    opts_.attemptWait = 1s;
    // There is one DNS server and no public resolver, and reaching the system lookup fails the
    // test. A name can thus be resolved just through the server behind en0.
    opts_.lookup = LookupOptions{.resolvConf = lab_.Dir() + "/resolv.conf",
                                 .systemPort = 53,
                                 .publicResolver = std::nullopt,
                                 .systemLookup = [](const std::string& h) {
                                   ADD_FAILURE() << "system resolver asked for " << h;
                                   return std::vector<ip::address_v4>{};
                                 },
                                 .limit = 1s};
  }

  NetLab lab_;
  ProbeOptions opts_;
};

TEST_P(NATProbe, VerdictFromRealExchanges) {
  const auto& c = GetParam();
  asio::io_context io;
  // Optional so that the server can be built inside the block below, in another namespace, and
  // still outlive it.
  std::optional<FakeDNS> dns;
  {
    EnterNetns in(lab_.Name("srv"));
    ASSERT_TRUE(in.Ok());
    dns.emplace(io, ip::udp::endpoint(ip::make_address("203.0.113.10"), 53),
                FakeDNS::Config{.answers = {{"stun.zv.test", {"198.18.0.3", "203.0.113.10"}}}});
  }
  EnterNetns in(lab_.Name("mac"));
  ASSERT_TRUE(in.Ok());
  const std::string host = c.byName ? "stun.zv.test" : "203.0.113.10";
  auto verdict = RunUntilDone(io, ProbeNAT(base::Context::Background(), host, {3478, 3479}, opts_));
  EXPECT_EQ(verdict, c.verdict);
  // Works in both directions: a name must reach this DNS server, and a literal address must cause
  // no query.
  EXPECT_EQ(dns->UDPQueries() > 0, c.byName);
}

INSTANTIATE_TEST_SUITE_P(Netns, NATProbe, ::testing::ValuesIn(natCases()),
                         [](const auto& info) { return info.param.name; });

// Reuses the whole network setup under its own name, so it can be instantiated with a single case.
class MappedAddressNetns : public NATProbe {};

TEST_P(MappedAddressNetns, IsTheRoutersPublicAddress) {
  asio::io_context io;
  EnterNetns in(lab_.Name("mac"));
  ASSERT_TRUE(in.Ok());
  auto sock = ListenUDPPhysical(io.get_executor());
  ASSERT_TRUE(sock);
  auto first = RunUntilDone(io, MappedAddress(base::Context::Background(), *sock, "203.0.113.10", 3478, opts_));
  ASSERT_TRUE(first);
  // This is the router's address on r-wan, which masquerading puts in place of 192.168.1.20.
  EXPECT_EQ(first->address().to_string(), "203.0.113.1");
  // The socket is handed on afterwards: it still works and keeps its mapping.
  auto again = RunUntilDone(io, MappedAddress(base::Context::Background(), *sock, "203.0.113.10", 3478, opts_));
  // The comparison includes the port: the same socket and server form the same flow, so the router
  // keeps its mapping.
  EXPECT_EQ(again, first);
}

// Index 1 is ConeBehindMasquerade, a case with a router that rewrites addresses.
INSTANTIATE_TEST_SUITE_P(Netns, MappedAddressNetns, ::testing::Values(natCases()[1]),
                         [](const auto& info) { return info.param.name; });

class ProbeCutShortNetns : public NATProbe {};

// The router drops all UDP, so a probe with time to finish would say "udp_blocked". Here the
// context ends after 200 ms, during the first binding, and the verdict must be "" because the
// silence was not waited out.
TEST_P(ProbeCutShortNetns, IsInconclusiveNotBlocked) {
  asio::io_context io;
  EnterNetns in(lab_.Name("mac"));
  ASSERT_TRUE(in.Ok());
  // Left alone, the probe would wait out its attempts for over a minute.
  opts_.attemptWait = 30s;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), io.get_executor(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunUntilDone(io, ProbeNAT(ctx, "203.0.113.10", {3478, 3479}, opts_)), "");
  // Below the 30 s of a single attempt, so finishing in time shows that the context ended the wait
  // and not the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// Index 5 is BlockedWhenUDPDropped; a case where the server answers would finish before the limit
// and test nothing.
INSTANTIATE_TEST_SUITE_P(Netns, ProbeCutShortNetns, ::testing::Values(natCases()[5]),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zv::netutil
