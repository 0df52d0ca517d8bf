/*
 * Learns how the network maps a UDP socket by sending STUN Binding requests and comparing the
 * addresses that come back. ProbeNAT resolves the host, opens one physical socket and runs
 * stunBinding towards each port in turn, then gives the results and the address from localIPv4 to
 * ClassifyNAT. MappedAddress runs a single such exchange on a socket the caller owns. The ports
 * must share one socket and one server address, since a verdict compares mappings of the same
 * local endpoint.
 */
#include "netutil/natprobe.h"

#include <array>

#include <sys/random.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netutil/ips.h"
#include "netutil/stun.h"

namespace zv::netutil {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace asio::experimental::awaitable_operators;

namespace {

// Compares addresses in the form they are stored: an IPv4-mapped IPv6 address differs from its
// plain IPv4 twin. localIPv4 returns plain IPv4 for its side.
bool sameAddr(const ip::udp::endpoint& a, const ip::udp::endpoint& b) {
  return a.address() == b.address() && a.port() == b.port();
}

// Compares endpoints as IPv4, so a v4-mapped source still matches its server.
bool sameSource(const ip::udp::endpoint& from, const ip::udp::endpoint& server) {
  auto f = toIPv4(from.address());
  auto s = toIPv4(server.address());
  return f && s && *f == *s && from.port() == server.port();
}

}  // namespace

asio::awaitable<std::optional<ip::udp::endpoint>> stunBinding(base::Context ctx, ip::udp::socket& sock,
                                                              ip::udp::endpoint server, ProbeOptions opts) {
  StunTxID tx;
  // The signed comparison catches both -1 and a short fill, so no request leaves with a partly
  // filled ID.
  if (getrandom(tx.data(), tx.size(), 0) != static_cast<ssize_t>(tx.size())) co_return std::nullopt;
  // Built once for all attempts, so a late answer to the first send still matches while a later
  // attempt is waiting.
  const auto request = BuildBindingRequest(tx);

  // With as_tuple an error completes as a value, not an exception, so || ends on whichever
  // operation finishes first and index() tells which one it was.
  auto token = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::array<std::uint8_t, 1500> buf;
  for (int attempt = 0; attempt < opts.attempts; ++attempt) {
    if (ctx.IsDone()) co_return std::nullopt;
    auto sent = co_await (sock.async_send_to(asio::buffer(request), server, token) || ctx.Done());
    if (sent.index() == 1) co_return std::nullopt;
    if (auto [ec, n] = std::get<0>(sent); ec) co_return std::nullopt;

    // Set once per attempt, outside the receive loop, so stray datagrams cannot stretch the wait:
    // one arriving after 700 of 800 ms leaves 100 ms.
    timer.expires_after(opts.attemptWait);
    for (;;) {
      ip::udp::endpoint from;
      auto got = co_await (sock.async_receive_from(asio::buffer(buf), from, token) ||
                           timer.async_wait(token) || ctx.Done());
      if (got.index() == 2) co_return std::nullopt;
      if (got.index() == 1) break;  // this attempt's wait is over
      auto [ec, n] = std::get<0>(got);
      if (ec) {
        // An ICMP error for an earlier datagram (port unreachable) is not
        // an answer; keep waiting out this attempt.
        if (ec == asio::error::connection_refused) continue;
        co_return std::nullopt;
      }
      // Neither a foreign source nor an unparsable reply ends the attempt; the loop reads on until
      // the timer fires.
      if (!sameSource(from, server)) continue;
      if (auto mapped = ParseBindingResponse(std::span(buf.data(), n), tx)) co_return mapped;
    }
  }
  co_return std::nullopt;
}

std::string ClassifyNAT(const std::vector<std::optional<ip::udp::endpoint>>& mapped,
                        const std::optional<ip::udp::endpoint>& local) {
  int have = 0;
  for (const auto& m : mapped) have += m.has_value() ? 1 : 0;
  // No mapping at all, an empty list included, means blocked. A partial result gives "", as does a
  // single port, which cannot show whether the mapping changes with the destination.
  if (have == 0) return std::string(kNATUDPBlocked);
  if (have != static_cast<int>(mapped.size()) || have < 2) return {};
  // Past the checks above there are at least two entries and each has a value, which the
  // dereferences rely on.
  const auto& first = *mapped.front();
  for (const auto& m : mapped) {
    if (!sameAddr(*m, first)) return std::string(kNATSymmetric);
  }
  if (local && sameAddr(*local, first)) return std::string(kNATOpen);
  return std::string(kNATCone);
}

std::optional<ip::udp::endpoint> localIPv4(ip::udp::socket& sock, const ip::address_v4& serverIP) {
  boost::system::error_code ec;
  const auto local = sock.local_endpoint(ec);
  if (ec) return std::nullopt;
  if (auto v4 = toIPv4(local.address()); v4 && !v4->is_unspecified()) return ip::udp::endpoint(*v4, local.port());

  // Bound to all addresses: the system's source towards the server stands in.
  ip::udp::socket probe(sock.get_executor());
  probe.open(ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  probe.connect(ip::udp::endpoint(serverIP, 9), ec);
  if (ec) return std::nullopt;
  const auto src = probe.local_endpoint(ec);
  if (ec) return std::nullopt;
  auto v4 = toIPv4(src.address());
  if (!v4) return std::nullopt;
  return ip::udp::endpoint(*v4, local.port());
}

asio::awaitable<std::optional<ip::udp::endpoint>> MappedAddress(base::Context ctx, ip::udp::socket& sock,
                                                                std::string host, std::uint16_t port,
                                                                ProbeOptions opts) {
  auto addrs = co_await LookupIPv4Physical(ctx, host, opts.lookup);
  if (addrs.empty()) co_return std::nullopt;
  // Asio sockets carry no read deadline; the binding's own timer is gone when
  // it returns, so the socket passes on untouched.
  co_return co_await stunBinding(ctx, sock, ip::udp::endpoint(addrs.front(), port), opts);
}

asio::awaitable<std::string> ProbeNAT(base::Context ctx, std::string host, std::vector<std::uint16_t> ports,
                                      ProbeOptions opts) {
  auto addrs = co_await LookupIPv4Physical(ctx, host, opts.lookup);
  if (addrs.empty()) co_return std::string();
  auto sock = ListenUDPPhysical(co_await asio::this_coro::executor);
  if (!sock) co_return std::string();

  std::vector<std::optional<ip::udp::endpoint>> mapped;
  for (auto port : ports) {
    auto m = co_await stunBinding(ctx, *sock, ip::udp::endpoint(addrs.front(), port), opts);
    // A binding cut short by the caller's limit was never unanswered: calling
    // that "udp_blocked" would report a verdict the probe never reached.
    if (!m && ctx.IsDone()) co_return std::string();
    // Failed bindings are stored too, so ClassifyNAT can tell a partial result from a complete
    // one.
    mapped.push_back(m);
  }
  co_return ClassifyNAT(mapped, localIPv4(*sock, addrs.front()));
}

}  // namespace zv::netutil
