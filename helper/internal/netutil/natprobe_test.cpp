/*
 * Tests NAT verdicts, single STUN exchanges and host lookup against servers the tests control on
 * loopback. In the exchange and lookup tests, the fake servers and the code under test share one
 * io_context per case, which RunUntilDone drives until the tested coroutine has its result.
 * ScriptedStun answers binding requests with whatever bytes a case asks for, and FakeDNS plays
 * both the system's name servers and the public resolver. Expected request and query counts sit
 * beside expected results, so a right answer reached by the wrong path fails as well.
 */
#include "netutil/natprobe.h"

#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "netutil/stun.h"
#include "netutil/testing/testservers.h"

namespace zv::netutil {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeDNS;
using testing::RunUntilDone;

ip::udp::endpoint ep(const char* addr, unsigned short port) { return {ip::make_address(addr), port}; }

// a and b differ in port alone, a and c in address alone, so each half of the comparison is tested
// by itself. The two rows with one failure put the gap last and then first, since the verdict must
// not depend on which port went unanswered.
TEST(ClassifyNAT, VerdictFromMappings) {
  const auto a = ep("198.51.100.1", 40000);
  const auto b = ep("198.51.100.1", 40001);
  const auto c = ep("198.51.100.2", 40000);
  const auto none = std::optional<ip::udp::endpoint>();
  struct Case {
    const char* name;
    std::vector<std::optional<ip::udp::endpoint>> mapped;
    std::optional<ip::udp::endpoint> local;
    std::string verdict;
  } cases[] = {
      {"both failed", {none, none}, a, "udp_blocked"},
      {"nothing probed", {}, a, "udp_blocked"},
      {"one failed", {a, none}, a, ""},
      {"first failed", {none, a}, a, ""},
      {"single port", {a}, a, ""},
      {"equal to local", {a, a}, a, "open"},
      {"equal, local differs", {a, a}, ep("192.168.1.20", 40000), "cone"},
      {"equal, local unknown", {a, a}, none, "cone"},
      {"ports differ", {a, b}, a, "symmetric"},
      {"addresses differ", {a, c}, a, "symmetric"},
      {"third differs", {a, a, b}, a, "symmetric"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyNAT(c.mapped, c.local), c.verdict) << c.name;
}

// A STUN server on loopback whose replies a test scripts per request. Each
// reply goes out from one of three sockets: the server's own, another port
// on the same address, or the same port on another loopback address.
struct ScriptedStun {
  enum From { kServer, kOtherPort, kOtherAddr };
  struct Reply {
    // The socket the reply leaves from, which decides the source address and port the client sees.
    From from;
    // Sent exactly as given, so a reply may be malformed or cut short.
    std::vector<std::uint8_t> bytes;
  };
  using Script = std::function<std::vector<Reply>(int request, const StunTxID& tx, const ip::udp::endpoint& client)>;

  // The declaration order matters: members are initialised in this order, and otherAddr takes its
  // port from the already bound server.
  ip::udp::socket server, otherPort, otherAddr;
  // The transaction ID of each request in order of arrival; its size is the number of sends that
  // reached the server.
  std::vector<StunTxID> seen;

  ScriptedStun(asio::io_context& io, Script script)
      : server(io, ep("127.0.0.1", 0)),
        otherPort(io, ep("127.0.0.1", 0)),
        otherAddr(io, ip::udp::endpoint(ip::make_address("127.0.0.2"), server.local_endpoint().port())) {
    // The coroutine starts once the io_context runs. It uses this object's sockets and `seen`, so
    // the object must stay in place for as long as the context is being run.
    asio::co_spawn(io, serve(std::move(script)), asio::detached);
  }
  ~ScriptedStun() {
    boost::system::error_code ec;
    // Closing ends a pending receive with an error, which is how serve() leaves its endless loop
    // if the context is still running.
    server.close(ec);
  }

  // The script is taken by value so that it lives in the coroutine's frame; the constructor's
  // parameter is gone by the time the first request arrives. Requests are numbered from 0, and all
  // replies to one are sent, in order, before the next is read.
  asio::awaitable<void> serve(Script script) {
    std::array<std::uint8_t, 1500> buf;
    auto token = asio::as_tuple(asio::use_awaitable);
    for (int n = 0;; ++n) {
      ip::udp::endpoint client;
      auto [ec, len] = co_await server.async_receive_from(asio::buffer(buf), client, token);
      if (ec) co_return;
      StunTxID tx;
      // The ID follows 8 bytes of type, length and magic cookie in the STUN header.
      std::copy_n(buf.begin() + 8, tx.size(), tx.begin());
      seen.push_back(tx);
      for (auto& r : script(n, tx, client)) {
        auto& sock = r.from == kServer ? server : r.from == kOtherPort ? otherPort : otherAddr;
        co_await sock.async_send_to(asio::buffer(r.bytes), client, token);
      }
    }
  }

  // Builds a 32-byte message: a 20-byte header and one XOR-MAPPED-ADDRESS attribute. The length
  // field of 12 counts just the attribute, 4 bytes of attribute header plus 8 of value. Passing
  // another type keeps the rest well formed, so a test can check that the type by itself causes
  // rejection.
  static std::vector<std::uint8_t> Success(const StunTxID& tx, const ip::udp::endpoint& mapped,
                                           std::uint16_t type = 0x0101) {
    std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 12,
                                   0x21, 0x12, 0xA4, 0x42};
    m.insert(m.end(), tx.begin(), tx.end());
    const std::uint16_t port = mapped.port() ^ 0x2112;
    const std::uint32_t addr = mapped.address().to_v4().to_uint() ^ 0x2112A442u;
    m.insert(m.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(port >> 8),
                       static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(addr >> 24),
                       static_cast<std::uint8_t>(addr >> 16), static_cast<std::uint8_t>(addr >> 8),
                       static_cast<std::uint8_t>(addr)});
    return m;
  }
};

// The `fake` mapping appears just in replies that must be rejected, so seeing it in a result shows
// that some check let one through. `requests` separates an answer found within the first wait from
// one that needed resends.
TEST(StunBinding, AcceptsOnlyTheServersOwnAnswer) {
  const auto pub = ep("203.0.113.9", 50000);
  const auto fake = ep("203.0.113.66", 666);
  using R = ScriptedStun::Reply;
  struct Case {
    const char* name;
    ScriptedStun::Script script;
    std::optional<ip::udp::endpoint> want;
    size_t requests;
  } cases[] = {
      {"answers at once",
       [&](int, const StunTxID& tx, const ip::udp::endpoint&) {
         return std::vector<R>{{ScriptedStun::kServer, ScriptedStun::Success(tx, pub)}};
       },
       pub, 1},
      {"impostors before the answer",
       [&](int, const StunTxID& tx, const ip::udp::endpoint&) {
         StunTxID other = tx;
         other[0] ^= 1;
         // Each of the first five replies breaks one rule: source address, source port,
         // transaction ID, message type, and length. The real answer comes last, and the expected
         // count of one request shows that rejected replies neither end the wait nor trigger a
         // resend.
         return std::vector<R>{{ScriptedStun::kOtherAddr, ScriptedStun::Success(tx, fake)},
                               {ScriptedStun::kOtherPort, ScriptedStun::Success(tx, fake)},
                               {ScriptedStun::kServer, ScriptedStun::Success(other, fake)},
                               {ScriptedStun::kServer, ScriptedStun::Success(tx, fake, 0x0111)},
                               {ScriptedStun::kServer, {0x01, 0x01, 0x00}},
                               {ScriptedStun::kServer, ScriptedStun::Success(tx, pub)}};
       },
       pub, 1},
      {"valid answer from another address only",
       [&](int, const StunTxID& tx, const ip::udp::endpoint&) {
         return std::vector<R>{{ScriptedStun::kOtherAddr, ScriptedStun::Success(tx, fake)}};
       },
       std::nullopt, 3},
      {"wrong transaction only",
       [&](int, const StunTxID& tx, const ip::udp::endpoint&) {
         StunTxID other = tx;
         // Flips a bit in the last ID byte, where the case above flips one in the first, so a
         // comparison of just part of the ID would be noticed.
         other[11] ^= 1;
         return std::vector<R>{{ScriptedStun::kServer, ScriptedStun::Success(other, fake)}};
       },
       std::nullopt, 3},
      {"first two requests lost",
       [&](int n, const StunTxID& tx, const ip::udp::endpoint&) {
         // Requests 0 and 1 get nothing and request 2 is answered, which makes the third and last
         // default attempt the successful one.
         return n < 2 ? std::vector<R>{} : std::vector<R>{{ScriptedStun::kServer, ScriptedStun::Success(tx, pub)}};
       },
       pub, 3},
      {"silent", [](int, const StunTxID&, const ip::udp::endpoint&) { return std::vector<R>{}; }, std::nullopt, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedStun stun(io, c.script);
    ip::udp::socket sock(io, ep("127.0.0.1", 0));
    // The server is already bound, so its endpoint is known before anything runs. Cases without a
    // valid answer take the full three waits of 1 s.
    auto got = RunUntilDone(io, stunBinding(base::Context::Background(), sock, stun.server.local_endpoint(),
                                            ProbeOptions{.attemptWait = 1s}));
    EXPECT_EQ(got, c.want);
    // An assertion, not an expectation: the loop below calls front(), which needs at least one
    // recorded request.
    ASSERT_EQ(stun.seen.size(), c.requests);
    for (const auto& tx : stun.seen) EXPECT_EQ(tx, stun.seen.front()) << "retries reuse the transaction ID";
  }
}

// Left to itself the exchange would last three waits of 10 s. The context ends after 50 ms, and
// the 5 s bound leaves room for a slow machine while staying below even a single wait.
TEST(StunBinding, EndsWhenTheContextEnds) {
  asio::io_context io;
  ScriptedStun stun(io, [](int, const StunTxID&, const ip::udp::endpoint&) { return std::vector<ScriptedStun::Reply>{}; });
  ip::udp::socket sock(io, ep("127.0.0.1", 0));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), io.get_executor(), 50ms);
  const auto start = std::chrono::steady_clock::now();
  auto got = RunUntilDone(io, stunBinding(ctx, sock, stun.server.local_endpoint(), ProbeOptions{.attemptWait = 10s}));
  EXPECT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(LocalIPv4, ConcreteAddressWithTheSocketsPort) {
  asio::io_context io;
  ip::udp::socket bound(io, ep("127.0.0.1", 0));
  // A socket bound to a concrete address reports that address, whatever server is named.
  EXPECT_EQ(localIPv4(bound, ip::make_address_v4("127.0.0.9")), bound.local_endpoint());
  ip::udp::socket any(io, ep("0.0.0.0", 0));
  auto got = localIPv4(any, ip::make_address_v4("127.0.0.9"));
  ASSERT_TRUE(got);
  // The address comes from a temporary socket, but the port must be the one of the socket asked
  // about.
  EXPECT_EQ(got->port(), any.local_endpoint().port());
  EXPECT_FALSE(got->address().is_unspecified());
}

// A mapped literal is reduced to IPv4 and other IPv6 literals give an empty list, both without
// asking a resolver.
TEST(LookupIPv4Physical, LiteralsNeedNoResolver) {
  asio::io_context io;
  // Resolvers that would fail the test if asked.
  LookupOptions opts{.resolvConf = "/nonexistent", .publicResolver = std::nullopt,
                     .systemLookup = [](const std::string& h) -> std::vector<ip::address_v4> {
                       ADD_FAILURE() << "system resolver asked for " << h;
                       return {};
                     }};
  struct Case {
    const char* host;
    std::vector<std::string> want;
  } cases[] = {
      {"192.168.1.20", {"192.168.1.20"}}, {"::ffff:10.0.0.1", {"10.0.0.1"}}, {"::1", {}}, {"2001:db8::1", {}},
      {"198.18.0.1", {"198.18.0.1"}},  // a literal is the caller's own choice, never filtered
  };
  for (const auto& c : cases) {
    auto got = RunUntilDone(io, LookupIPv4Physical(base::Context::Background(), c.host, opts));
    std::vector<std::string> texts;
    for (auto& a : got) texts.push_back(a.to_string());
    EXPECT_EQ(texts, c.want) << c.host;
  }
}

// An IPv6 literal yields no IPv4 address, so both functions return before they send anything:
// ProbeNAT with "" and MappedAddress with none. Default options do no harm here, since a literal
// is never looked up.
TEST(ProbeNAT, IPv6HostIsNeverProbed) {
  asio::io_context io;
  EXPECT_EQ(RunUntilDone(io, ProbeNAT(base::Context::Background(), "2001:db8::1", {3478, 3479})), "");
  ip::udp::socket sock(io, ep("127.0.0.1", 0));
  EXPECT_FALSE(RunUntilDone(io, MappedAddress(base::Context::Background(), sock, "::1", 3478)));
}

// The resolver chain on loopback, unpinned: the "system" servers and the
// public resolver are fake servers of the test, and so is the system lookup.
class LookupChain : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes running at the same time from overwriting each other's
    // resolv.conf.
    dir_ = ::testing::TempDir() + "/lookupchain-" + std::to_string(getpid());
    ASSERT_TRUE(base::MakeDirs(dir_));
  }
  std::string dir_;
};

TEST_F(LookupChain, FirstResolverWithARealAnswerWins) {
  const std::string host = "stun.example.test";
  struct Case {
    const char* name;
    FakeDNS::Config system, pub;
    std::vector<std::string> systemLookup;
    std::vector<std::string> want;
    // Counted at the system server alone; a truncated UDP answer must lead to exactly one TCP
    // query there.
    int tcpQueries;
  } cases[] = {
      {"system servers answer",
       {.answers = {{host, {"198.18.0.9", "198.51.100.10", "198.51.100.11"}}}},
       {.answers = {{host, {"203.0.113.1"}}}},
       {"203.0.113.2"},
       {"198.51.100.10", "198.51.100.11"},
       0},
      {"truncated answer retried over tcp",
       {.answers = {{host, {"198.51.100.10"}}}, .truncateUDP = true},
       {.answers = {{host, {"203.0.113.1"}}}},
       {},
       {"198.51.100.10"},
       1},
      {"fake answer falls through to the public resolver",
       {.answers = {{host, {"198.18.0.9"}}}},
       {.answers = {{host, {"203.0.113.1"}}}},
       {"203.0.113.2"},
       {"203.0.113.1"},
       0},
      {"silent servers fall through to the system lookup",
       {.silent = true},
       {.silent = true},
       {"198.19.255.1", "203.0.113.2"},
       {"203.0.113.2"},
       0},
      {"every answer fake", {.answers = {{host, {"198.18.0.1"}}}}, {.answers = {{host, {"198.19.0.1"}}}}, {"198.18.3.3"}, {}, 0},
      {"unknown everywhere", {}, {}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeDNS system(io, ep("127.0.0.1", 0), c.system);
    FakeDNS pub(io, ep("127.0.0.1", 0), c.pub);
    const std::string conf = dir_ + "/resolv.conf";
    ASSERT_TRUE(base::WriteFileAtomic(conf, "# test\nsearch example.test\nnameserver 127.0.0.1\nnameserver ::1x\n", "resolv.conf"));
    LookupOptions opts{.resolvConf = conf,
                       .systemPort = system.Endpoint().port(),
                       .publicResolver = pub.Endpoint(),
                       .systemLookup = [&](const std::string& h) {
                         std::vector<ip::address_v4> out;
                         if (h == host)
                           for (auto& a : c.systemLookup) out.push_back(ip::make_address_v4(a));
                         return out;
                       },
                       .limit = 2s};
    // The pin is empty because the fake servers are on loopback, not on a LAN interface.
    auto got = RunUntilDone(io, lookupWithPin(base::Context::Background(), host, opts, SocketPin{}));
    std::vector<std::string> texts;
    for (auto& a : got) texts.push_back(a.to_string());
    EXPECT_EQ(texts, c.want);
    EXPECT_EQ(system.TCPQueries(), c.tcpQueries);
  }
}

// Covers indented lines, repeated spaces and trailing comments. The mapped address is reduced to
// IPv4, while the IPv6 server and the unreadable entry are dropped without disturbing the order of
// the others.
TEST(ParseResolvConf, NameserversInOrderIPv4Only) {
  auto got = parseResolvConf("domain x\nnameserver 10.0.0.53\n  nameserver   192.168.1.1 # home\nnameserver fe80::1\n"
                             "nameserver ::ffff:10.0.0.54\nnameserver bogus\noptions ndots:2\n");
  EXPECT_THAT(got, ElementsAre(ip::make_address_v4("10.0.0.53"), ip::make_address_v4("192.168.1.1"),
                               ip::make_address_v4("10.0.0.54")));
}

}  // namespace
}  // namespace zv::netutil
