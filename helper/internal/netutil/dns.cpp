/*
 * Resolves a host name to IPv4 addresses by sending one A query over UDP and repeating the same
 * bytes over TCP when the UDP answer is marked truncated. QueryA builds the message and passes it
 * with the pin to the two exchange functions, each of which opens and pins a socket of its own.
 * Each network step there races against ctx.Done(), so the context sets how long a lookup may
 * wait. Failures come back as base::Result errors.
 */
#include "netutil/dns.h"

#include <array>

#include <sys/random.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "asiolib/accept.h"
#include "base/bigendian.h"
#include "netutil/udpbind.h"

namespace zv::netutil {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace asio::experimental::awaitable_operators;

namespace {

// A failed or short getrandom gives none, so QueryA stops instead of sending a query with ID 0.
std::optional<std::uint16_t> randomID() {
  std::uint16_t id = 0;
  if (getrandom(&id, sizeof(id), 0) != static_cast<ssize_t>(sizeof(id))) return std::nullopt;
  return id;
}

// The pin is applied before any traffic, since connecting or sending would make the kernel choose
// a source by itself. Port 0 leaves the local port to the kernel. Without an address the function
// returns before looking at pin.index, so an index alone pins nothing.
template <typename Socket>
base::Result<void> openPinned(Socket& sock, const SocketPin& pin) {
  using Proto = typename Socket::protocol_type;
  boost::system::error_code ec;
  sock.open(Proto::v4(), ec);
  if (ec) return base::Fail(base::Error::FromCode(ec));
  if (!pin.addr) return {};
  if (auto r = bindToInterface(sock.native_handle(), pin.index); !r) return r;
  sock.bind(typename Proto::endpoint(*pin.addr, 0), ec);
  if (ec) return base::Fail(base::Error::FromCode(ec));
  return {};
}

asio::awaitable<base::Result<DNSAnswer>> exchangeUDP(base::Context ctx, ip::udp::endpoint server,
                                                     std::vector<std::uint8_t> query, SocketPin pin) {
  auto ex = co_await asio::this_coro::executor;
  ip::udp::socket sock(ex);
  if (auto r = openPinned(sock, pin); !r) co_return base::Fail(base::Wrapf(r.error(), "dns udp socket"));
  // as_tuple turns a socket error into an ordinary result. With exceptions, || would go on waiting
  // for the other side to succeed, here until ctx ended.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto sent = co_await (sock.async_send_to(asio::buffer(query), server, token) || ctx.Done());
  // Index 1 means ctx.Done() finished first; || has then cancelled the socket operation.
  if (sent.index() == 1) co_return base::Fail(*ctx.Err());
  if (auto [ec, n] = std::get<0>(sent); ec) co_return base::Fail(base::Wrapf(base::Error::FromCode(ec), "dns send"));

  std::array<std::uint8_t, 1500> buf;
  // The query is not sent again. Datagrams from another endpoint or ones the parser refuses are
  // dropped, and waiting goes on until a match, a socket error or the end of ctx.
  for (;;) {
    ip::udp::endpoint from;
    auto got = co_await (sock.async_receive_from(asio::buffer(buf), from, token) || ctx.Done());
    if (got.index() == 1) co_return base::Fail(*ctx.Err());
    auto [ec, n] = std::get<0>(got);
    // ICMP errors from earlier datagrams surface here; keep listening.
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return base::Fail(base::Wrapf(base::Error::FromCode(ec), "dns receive"));
    if (from != server) continue;
    if (auto ans = ParseAResponse(std::span(buf.data(), n), query)) co_return *ans;
  }
}

asio::awaitable<base::Result<DNSAnswer>> exchangeTCP(base::Context ctx, ip::udp::endpoint server,
                                                     std::vector<std::uint8_t> query, SocketPin pin) {
  auto ex = co_await asio::this_coro::executor;
  ip::tcp::socket sock(ex);
  if (auto r = openPinned(sock, pin); !r) co_return base::Fail(base::Wrapf(r.error(), "dns tcp socket"));
  auto token = asio::as_tuple(asio::use_awaitable);
  const ip::tcp::endpoint to(server.address(), server.port());
  auto conn = co_await (sock.async_connect(to, token) || ctx.Done());
  if (conn.index() == 1) co_return base::Fail(*ctx.Err());
  if (auto [ec] = std::get<0>(conn); ec) co_return base::Fail(base::Wrapf(base::Error::FromCode(ec), "dns connect"));
  asiolib::SetTCPOptions(sock);

  // DNS over TCP puts a two-byte big-endian length before each message: a 35-byte query is
  // preceded by 0x00 0x23.
  std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(query.size() >> 8),
                                   static_cast<std::uint8_t>(query.size() & 0xFF)};
  framed.insert(framed.end(), query.begin(), query.end());
  auto wrote = co_await (asio::async_write(sock, asio::buffer(framed), token) || ctx.Done());
  if (wrote.index() == 1) co_return base::Fail(*ctx.Err());
  if (auto [ec, n] = std::get<0>(wrote); ec) co_return base::Fail(base::Wrapf(base::Error::FromCode(ec), "dns write"));

  std::array<std::uint8_t, 2> lenBuf;
  auto hdr = co_await (asio::async_read(sock, asio::buffer(lenBuf), token) || ctx.Done());
  if (hdr.index() == 1) co_return base::Fail(*ctx.Err());
  if (auto [ec, n] = std::get<0>(hdr); ec) co_return base::Fail(base::Wrapf(base::Error::FromCode(ec), "dns read"));
  // The length field caps this allocation at 65535 bytes. A length of 0 reads nothing, and the
  // parser then refuses the empty message.
  std::vector<std::uint8_t> msg(base::LoadBE16(lenBuf.data()));
  auto body = co_await (asio::async_read(sock, asio::buffer(msg), token) || ctx.Done());
  if (body.index() == 1) co_return base::Fail(*ctx.Err());
  if (auto [ec, n] = std::get<0>(body); ec) co_return base::Fail(base::Wrapf(base::Error::FromCode(ec), "dns read"));
  auto ans = ParseAResponse(msg, query);
  if (!ans) co_return base::Fail(base::Error("dns: malformed answer"));
  co_return *ans;
}

}  // namespace

asio::awaitable<base::Result<std::vector<ip::address_v4>>> QueryA(base::Context ctx, ip::udp::endpoint server,
                                                                   std::string host, SocketPin pin) {
  auto id = randomID();
  if (!id) co_return base::Fail(base::Error("dns: no random source"));
  auto query = BuildAQuery(*id, host);
  if (!query) co_return base::Fail(base::Errorf("dns: bad name {:?}", host));
  auto ans = co_await exchangeUDP(ctx, server, *query, pin);
  // The TCP result replaces the UDP one entirely: if TCP fails, the lookup fails and addresses
  // from the truncated answer are dropped.
  if (ans && ans->truncated) ans = co_await exchangeTCP(ctx, server, *query, pin);
  if (!ans) co_return base::Fail(ans.error());
  // Only a nonzero rcode is an error here; rcode 0 without A records succeeds with an empty list.
  if (ans->rcode != 0) co_return base::Fail(base::Errorf("dns: server answered rcode {}", ans->rcode));
  co_return std::move(ans->addrs);
}

}  // namespace zv::netutil
