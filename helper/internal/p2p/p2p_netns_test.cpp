// The link through two NATs: the helper behind one masquerading router, the
// phone behind another, coturn as the STUN server on the network between.
// The phone's first packet only passes the helper's router if the helper's
// punches opened a mapping for it first.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/task.h"
#include "netutil/testing/netns.h"
#include "netutil/stun.h"
#include "p2p/p2p.h"
#include "p2p/testing/testphone.h"

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace zv::p2p {
namespace {

using namespace std::chrono_literals;
using netutil::testing::EnterNetns;
using netutil::testing::NetLab;

constexpr std::string_view kNonce = "nat2nat7q";

// A home router: masquerade towards the WAN, and unsolicited packets from
// it dropped before conntrack confirms an entry for them (an entry left by
// a stray punch would make the router pick another port for the phone's
// own packets to that address later).
std::string homeRouter(const std::string& wan) {
  return "add table ip nat; add chain ip nat post { type nat hook postrouting priority 100; }; "
         "add rule ip nat post oifname \"" + wan + "\" masquerade; "
         "add table ip filter; add chain ip filter in { type filter hook input priority 0; }; "
         "add rule ip filter in iifname \"" + wan + "\" ct state new drop";
}

// The public address of `fd` as coturn sees it, asked with a blocking
// Binding exchange.
std::optional<udp::endpoint> stunMapped(int fd) {
  netutil::StunTxID tx{};
  for (std::size_t i = 0; i < tx.size(); ++i) tx[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const auto req = netutil::BuildBindingRequest(tx);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(3478);
  to.sin_addr.s_addr = htonl(asio::ip::make_address_v4("203.0.113.10").to_uint());
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::uint8_t buf[1500];
  for (int attempt = 0; attempt < 5; ++attempt) {
    sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    if (auto ep = netutil::ParseBindingResponse({buf, static_cast<std::size_t>(n)}, tx)) return ep;
  }
  return std::nullopt;
}

bool eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class P2PNetns : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (auto why = netutil::testing::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "turnserver missing (package coturn)";
    for (const char* role : {"mac", "rh", "srv", "rp", "phone"}) lab_.Add(role);
    const std::vector<std::string> cmds = {
        // helper -- rh (NAT) -- srv (coturn, routes between the two sides) -- rp (NAT) -- phone
        "ip -n {mac} link add en0 type veth peer name h-lan netns {rh}",
        "ip -n {rh} link add h-wan type veth peer name s0 netns {srv}",
        "ip -n {phone} link add en0 type veth peer name p-lan netns {rp}",
        "ip -n {rp} link add p-wan type veth peer name s1 netns {srv}",
        "ip -n {mac} addr add 192.168.1.20/24 dev en0", "ip -n {mac} link set en0 up",
        "ip -n {mac} route add default via 192.168.1.1",
        "ip -n {rh} addr add 192.168.1.1/24 dev h-lan", "ip -n {rh} link set h-lan up",
        "ip -n {rh} addr add 203.0.113.1/24 dev h-wan", "ip -n {rh} link set h-wan up",
        "ip -n {rh} route add default via 203.0.113.10",
        "ip netns exec {rh} sysctl -qw net.ipv4.ip_forward=1",
        "ip netns exec {rh} nft '" + homeRouter("h-wan") + "'",
        "ip -n {phone} addr add 192.168.2.20/24 dev en0", "ip -n {phone} link set en0 up",
        "ip -n {phone} route add default via 192.168.2.1",
        "ip -n {rp} addr add 192.168.2.1/24 dev p-lan", "ip -n {rp} link set p-lan up",
        "ip -n {rp} addr add 198.51.100.1/24 dev p-wan", "ip -n {rp} link set p-wan up",
        "ip -n {rp} route add default via 198.51.100.10",
        "ip netns exec {rp} sysctl -qw net.ipv4.ip_forward=1",
        "ip netns exec {rp} nft '" + homeRouter("p-wan") + "'",
        "ip -n {srv} addr add 203.0.113.10/24 dev s0", "ip -n {srv} link set s0 up",
        "ip -n {srv} addr add 198.51.100.10/24 dev s1", "ip -n {srv} link set s1 up",
        "ip netns exec {srv} sysctl -qw net.ipv4.ip_forward=1",
    };
    for (const auto& cmd : cmds) ASSERT_TRUE(lab_.Sh(cmd)) << lab_.Failure();
    std::vector<std::string> turn = {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                                     "-L", "203.0.113.10", "--listening-port", "3478",
                                     "--pidfile", lab_.Dir() + "/turn.pid", "--log-file", lab_.Dir() + "/turn.log",
                                     "--no-stdout-log", "--simple-log"};
    ASSERT_TRUE(lab_.Spawn("srv", turn, lab_.Dir() + "/turn.out"));
    ASSERT_TRUE(lab_.WaitUDPListening("srv", {3478})) << lab_.Failure();
  }

  NetLab lab_;
};

TEST_P(P2PNetns, PhoneReachesTheHelperOnlyWhenPunched) {
  const bool punch = GetParam();
  base::IoRuntime rt(2);

  // The phone's socket and its public address, learned from coturn.
  int phoneFd = -1;
  {
    EnterNetns in(lab_.Name("phone"));
    ASSERT_TRUE(in.Ok());
    phoneFd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(phoneFd, 0);
  }
  auto phonePublic = stunMapped(phoneFd);
  ASSERT_TRUE(phonePublic.has_value()) << "no STUN answer for the phone";
  EXPECT_EQ(phonePublic->address().to_string(), "198.51.100.1");

  std::optional<udp::socket> helperSock;
  {
    EnterNetns in(lab_.Name("mac"));
    ASSERT_TRUE(in.Ok());
    helperSock.emplace(rt.Executor(), udp::endpoint(udp::v4(), 0));
  }
  auto logs = std::make_shared<logging::CaptureWriter>();
  Server srv;
  srv.STUNHost = "203.0.113.10";
  srv.STUNPort = 3478;
  srv.Log = logging::Logger(logs, logging::Level::kDebug).WithComponent("p2p");
  srv.ListenUDP = [&](const asio::any_io_executor&) -> base::Result<udp::socket> { return std::move(*helperSock); };
  srv.timing.Punch = punch;
  srv.timing.AcceptWindow = 6s;
  srv.timing.Probe.attemptWait = 1s;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  const std::string candidate = fmt::format("{}:{}", phonePublic->address().to_string(), phonePublic->port());
  auto r = asio::co_spawn(rt.Executor(), srv.Accept(ctx, "peer-nat", "NAT Phone", {candidate}, std::string(kNonce)),
                          asio::use_future)
               .get();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->Addrs.size(), 1u);
  EXPECT_TRUE(r->Addrs[0].starts_with("203.0.113.1:")) << r->Addrs[0];

  auto colon = r->Addrs[0].rfind(':');
  udp::endpoint helperPublic(asio::ip::make_address_v4(r->Addrs[0].substr(0, colon)),
                             static_cast<unsigned short>(std::stoi(r->Addrs[0].substr(colon + 1))));
  testing::PhoneConfig cfg;
  cfg.serverName = std::string(kNonce);
  cfg.pin = r->Fingerprint;
  cfg.fd = phoneFd;
  auto phone = testing::QUICPhone::Dial(rt.Context(), helperPublic, cfg);
  ASSERT_NE(phone, nullptr);
  if (punch) {
    EXPECT_TRUE(phone->WaitHandshake(20s));
    // The phone's handshake completes one flight before the helper's.
    EXPECT_TRUE(eventually([&] { return logs->WithMsg("p2p: connected").size() == 1; }));
  } else {
    // Without punches the helper's router drops the phone's packets until
    // the accept window closes.
    EXPECT_FALSE(phone->WaitHandshake(8s));
    EXPECT_EQ(logs->WithMsg("p2p: connected").size(), 0u);
  }
  phone->Vanish();
  cancel();
  EXPECT_TRUE(eventually([&] { return srv.Active() == 0; }));
  phone.reset();
  rt.Stop();
}

INSTANTIATE_TEST_SUITE_P(Netns, P2PNetns, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("Punching") : std::string("NoPunching"); });

}  // namespace
}  // namespace zv::p2p
