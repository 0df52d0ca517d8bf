/*
 * Runs a small DNS server for tests that answers with IPv4 addresses from a configured table, over
 * UDP and TCP on one port number. The constructor binds both sockets and spawns a serving loop for
 * each, which make progress only while the io_context runs; both build replies through the same
 * function. Sockets, settings and counters live in a state object the coroutines share, so they
 * may outlive the server object. Its destructor closes the sockets, which ends the loops.
 */
#include "netutil/testing/testservers.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/write.hpp>

namespace zv::netutil::testing {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {

std::string questionName(const std::vector<std::uint8_t>& q, std::size_t& end) {
  std::string name;
  std::size_t off = 12;
  while (off < q.size() && q[off] != 0) {
    const std::size_t len = q[off];
    // A label reaching past the query stops the scan; end can then exceed the query's size, and
    // Answer clamps it.
    if (off + 1 + len > q.size()) break;
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[off + 1 + i]));
    off += 1 + len;
  }
  end = off + 1 + 4;  // root label, type, class
  return name;
}

asio::awaitable<void> serveUDP(std::shared_ptr<FakeDNS::State> st) {
  std::array<std::uint8_t, 1500> buf;
  auto token = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    ip::udp::endpoint from;
    auto [ec, n] = co_await st->udp.async_receive_from(asio::buffer(buf), from, token);
    // Closing the socket in the destructor shows up here as one of these errors; others leave the
    // loop running.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    // Counted before the silent check, so a test can still see that an unanswered query arrived.
    st->udpQueries++;
    if (st->cfg.silent) continue;
    auto reply = FakeDNS::Answer(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), st->cfg, true);
    co_await st->udp.async_send_to(asio::buffer(reply), from, token);
  }
}

// Serves one query per connection; the socket closes when the coroutine ends, in silent mode
// without a reply.
asio::awaitable<void> serveTCPConn(std::shared_ptr<FakeDNS::State> st, ip::tcp::socket sock) {
  auto token = asio::as_tuple(asio::use_awaitable);
  std::array<std::uint8_t, 2> len;
  auto [ec, n] = co_await asio::async_read(sock, asio::buffer(len), token);
  if (ec) co_return;
  std::vector<std::uint8_t> q((len[0] << 8) | len[1]);
  std::tie(ec, n) = co_await asio::async_read(sock, asio::buffer(q), token);
  if (ec) co_return;
  st->tcpQueries++;
  if (st->cfg.silent) co_return;
  auto reply = FakeDNS::Answer(q, st->cfg, false);
  std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(reply.size() >> 8),
                                   static_cast<std::uint8_t>(reply.size() & 0xFF)};
  framed.insert(framed.end(), reply.begin(), reply.end());
  co_await asio::async_write(sock, asio::buffer(framed), token);
}

asio::awaitable<void> serveTCP(std::shared_ptr<FakeDNS::State> st) {
  auto token = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    auto [ec, sock] = co_await st->tcp.async_accept(token);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    asio::co_spawn(st->tcp.get_executor(), serveTCPConn(st, std::move(sock)), asio::detached);
  }
}

}  // namespace

std::vector<std::uint8_t> FakeDNS::Answer(const std::vector<std::uint8_t>& query, const Config& cfg, bool overUDP) {
  std::size_t qend = 0;
  const std::string name = questionName(query, qend);
  qend = std::min(qend, query.size());
  std::vector<std::uint8_t> out(query.begin(), query.begin() + qend);
  out[2] = 0x81;  // response, recursion desired
  out[3] = 0x80;  // recursion available
  auto it = cfg.answers.find(name);
  // A known name with an empty list passes this check and gets a reply with no addresses and no
  // error.
  if (it == cfg.answers.end()) {
    out[3] |= 3;  // NXDOMAIN
    return out;
  }
  if (overUDP && cfg.truncateUDP) {
    // Sets the truncation bit and adds no addresses, so the client has to ask again over TCP to
    // get them.
    out[2] |= 0x02;
    return out;
  }
  out[7] = static_cast<std::uint8_t>(it->second.size());
  for (const auto& text : it->second) {
    const auto a = ip::make_address_v4(text).to_bytes();
    // C0 0C points back to the name at offset 12; then come type A, class IN, TTL 60 s and data
    // length 4.
    out.insert(out.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
    out.insert(out.end(), a.begin(), a.end());
  }
  return out;
}

FakeDNS::FakeDNS(asio::io_context& io, ip::udp::endpoint at, Config cfg)
    : state_(std::make_shared<State>(io, std::move(cfg))) {
  // DNS over TCP answers on the UDP port's number. With an ephemeral UDP
  // port that number may be some other program's TCP port, so a port of our
  // choosing is tried again until both sides are ours.
  for (int attempt = 0;; ++attempt) {
    state_->udp.open(at.protocol());
    state_->udp.bind(at);
    const ip::tcp::endpoint tcpAt(at.address(), state_->udp.local_endpoint().port());
    state_->tcp.open(tcpAt.protocol());
    state_->tcp.set_option(ip::tcp::acceptor::reuse_address(true));
    boost::system::error_code ec;
    state_->tcp.bind(tcpAt, ec);
    if (!ec) break;
    // Only an ephemeral port is worth another try, because a fixed one would clash again; the 51st
    // failure gives up.
    if (at.port() != 0 || ec != asio::error::address_in_use || attempt == 50) {
      throw boost::system::system_error(ec, "bind");
    }
    // Both sockets are opened anew in the next round, and open fails on one that is still open.
    state_->tcp.close();
    state_->udp.close();
  }
  state_->tcp.listen();
  asio::co_spawn(io, serveUDP(state_), asio::detached);
  asio::co_spawn(io, serveTCP(state_), asio::detached);
}

FakeDNS::~FakeDNS() {
  // The error_code overloads keep close from throwing out of the destructor.
  boost::system::error_code ec;
  state_->udp.close(ec);
  state_->tcp.close(ec);
}

ip::udp::endpoint FakeDNS::Endpoint() const { return state_->udp.local_endpoint(); }

}  // namespace zv::netutil::testing
