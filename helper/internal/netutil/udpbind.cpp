/*
 * Resolves host names to IPv4 and opens UDP sockets, preferring the selected LAN address and its
 * interface. A SocketPin from physicalPin carries that choice into the sockets and the DNS
 * queries. A lookup walks a chain: configured servers, then the public resolver, then the system
 * lookup on the blocking pool, moving on whenever a stage yields no address that survives realIPs.
 * The stages run one after another, each with a time limit of its own, and stop early once the
 * caller's context is done.
 */
#include "netutil/udpbind.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/files.h"
#include "base/task.h"
#include "netutil/ips.h"

namespace zv::netutil {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace asio::experimental::awaitable_operators;

namespace {

// Opens, pins and binds in that order on an ephemeral port. On a failed step the local socket is
// destroyed on return, which closes its descriptor, so the caller has nothing to release.
base::Result<ip::udp::socket> listenPinned(const asio::any_io_executor& ex, const ip::address_v4& addr, int index) {
  ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(ip::udp::v4(), ec);
  if (ec) return base::Fail(base::Wrapf(base::Error::FromCode(ec), "listen udp {}", addr.to_string()));
  // Pinning must precede bind: once bound, the route is already chosen.
  if (auto r = bindToInterface(sock.native_handle(), index); !r) {
    return base::Fail(base::Wrapf(r.error(), "listen udp {}", addr.to_string()));
  }
  sock.bind(ip::udp::endpoint(addr, 0), ec);
  if (ec) return base::Fail(base::Wrapf(base::Error::FromCode(ec), "listen udp {}", addr.to_string()));
  return sock;
}

// Blocks the calling thread for as long as the resolver takes. A failed lookup and a name without
// IPv4 addresses both give an empty list; repeated addresses are kept once, in the resolver's
// order.
std::vector<ip::address_v4> getaddrinfoIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::vector<ip::address_v4> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* it = res; it != nullptr; it = it->ai_next) {
    if (it->ai_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
    // The sockaddr holds the address in network byte order, while address_v4 takes its integer in
    // host order.
    ip::address_v4 a(ntohl(in->sin_addr.s_addr));
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

asio::awaitable<std::vector<ip::address_v4>> askServers(base::Context ctx, std::vector<ip::udp::endpoint> servers,
                                                        std::string host, SocketPin pin,
                                                        std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Each server gets an equal share of what is left, so one dead server ahead
  // of a live one cannot use up the whole limit.
  for (size_t i = 0; i < servers.size() && !ctx.IsDone(); ++i) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // The share is recomputed each round, so time a quick failure leaves unused passes on. With
    // 2000 ms and two servers the first gets 1000 ms; if it fails after 100 ms, the second gets
    // 1900 ms.
    auto [qctx, cancel] = base::Context::WithTimeout(ctx, ex, left / static_cast<long>(servers.size() - i));
    auto r = co_await QueryA(qctx, servers[i], host, pin);
    cancel();
    if (r) {
      auto real = realIPs(std::move(*r));
      if (!real.empty()) co_return real;
    }
  }
  co_return std::vector<ip::address_v4>{};
}

// getaddrinfo cannot be cancelled: it runs on the blocking pool and is
// abandoned when the limit passes; its late result is dropped.
asio::awaitable<std::vector<ip::address_v4>> askSystem(base::Context ctx, SystemLookupFunc lookup, std::string host) {
  // Owned jointly by the pool job and the waiting coroutine, so a job that finishes after the
  // coroutine has left still writes to live memory. The mutex guards both other fields.
  struct Shared {
    std::mutex mu;
    bool done = false;
    std::vector<ip::address_v4> addrs;
  };
  auto shared = std::make_shared<Shared>();
  asio::post(base::BlockingPool(), [shared, lookup = std::move(lookup), host] {
    // The lookup runs before the lock is taken; otherwise the poll loop would block its I/O thread
    // on the mutex for the whole lookup.
    auto addrs = lookup(host);
    std::lock_guard lock(shared->mu);
    shared->addrs = std::move(addrs);
    shared->done = true;
  });
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(shared->mu);
      if (shared->done) co_return std::move(shared->addrs);
    }
    // The lock is already released here. Held across the suspension, it would keep the job from
    // storing its result and might be unlocked on another thread.
    poll.expires_after(std::chrono::milliseconds(10));
    // Index 1 means the context ended first. A finished lookup is noticed at the next poll, so up
    // to about 10 ms late.
    auto woke = co_await (poll.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Done());
    if (woke.index() == 1) co_return std::vector<ip::address_v4>{};
  }
}

}  // namespace

// Text that does not parse as an IPv4 address yields no endpoint, and lookupWithPin then leaves
// that stage out.
std::optional<ip::udp::endpoint> LookupOptions::defaultPublicResolver() {
  boost::system::error_code ec;
  auto a = ip::make_address_v4(ZV_PUBLIC_DNS_IPV4, ec);
  if (ec) return std::nullopt;
  return ip::udp::endpoint(a, 53);
}

// A failure to list the interfaces also gives 0, which bindToInterface takes as "do not pin".
int interfaceIndexFor(const ip::address_v4& addr) {
  auto ifaces = listInterfaces();
  if (!ifaces) return 0;
  for (const auto& iface : *ifaces) {
    for (const auto& a : iface.addrs) {
      if (a.is_v4() && a.to_v4() == addr) return static_cast<int>(iface.index);
    }
  }
  return 0;
}

// Without a usable selected address the pin stays empty. With an address that no interface
// carries, the index is 0: sockets still bind to the address but are not tied to an interface.
SocketPin physicalPin() {
  SocketPin pin;
  const std::string selected = SelectIPv4s().Selected();
  if (selected.empty()) return pin;
  boost::system::error_code ec;
  auto addr = ip::make_address_v4(selected, ec);
  if (ec) return pin;
  pin.addr = addr;
  pin.index = interfaceIndexFor(addr);
  return pin;
}

base::Result<ip::udp::socket> ListenUDPPhysical(const asio::any_io_executor& ex) {
  const SocketPin pin = physicalPin();
  if (pin.addr) {
    // The error of a pinned attempt is dropped on purpose of the fall-back: an address that has
    // since left the machine must not prevent a socket from opening.
    if (auto sock = listenPinned(ex, *pin.addr, pin.index)) return sock;
  }
  ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(ip::udp::v4(), ec);
  // Bind is skipped when open failed, so ec still holds the first error for the check below.
  if (!ec) sock.bind(ip::udp::endpoint(ip::address_v4::any(), 0), ec);
  if (ec) return base::Fail(base::Wrapf(base::Error::FromCode(ec), "listen udp 0.0.0.0:0"));
  return sock;
}

std::vector<ip::address_v4> parseResolvConf(std::string_view text) {
  std::vector<ip::address_v4> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Blank and one-word lines fail the extraction, comment lines fail the key test, and words
    // after the second are ignored.
    if (!(words >> key >> value) || key != "nameserver") continue;
    boost::system::error_code ec;
    auto a = ip::make_address(value, ec);
    if (ec) continue;
    if (auto v4 = toIPv4(a)) out.push_back(*v4);
  }
  return out;
}

std::vector<ip::address_v4> realIPs(std::vector<ip::address_v4> addrs) {
  std::erase_if(addrs, [](const ip::address_v4& a) {
    const auto v = a.to_uint();
    // The top byte must be 198 and the next 18 or 19, which is the whole /15: 198.19.x.x goes,
    // 198.20.x.x stays.
    return (v >> 24) == 198 && (((v >> 16) & 0xFF) == 18 || ((v >> 16) & 0xFF) == 19);
  });
  return addrs;
}

asio::awaitable<std::vector<ip::address_v4>> lookupWithPin(base::Context ctx, std::string host, LookupOptions opts,
                                                           SocketPin pin) {
  auto ex = co_await asio::this_coro::executor;

  // An unreadable file leaves this list empty; askServers then returns at once and the chain moves
  // on.
  std::vector<ip::udp::endpoint> systemServers;
  if (auto text = base::ReadFile(opts.resolvConf)) {
    for (const auto& a : parseResolvConf(*text)) systemServers.emplace_back(a, opts.systemPort);
  }
  std::vector<std::vector<ip::udp::endpoint>> physical{systemServers};
  if (opts.publicResolver) physical.push_back({*opts.publicResolver});

  for (auto& servers : physical) {
    if (ctx.IsDone()) co_return std::vector<ip::address_v4>{};
    // Each resolver gets a fresh deadline, so with the default 2000 ms and a public resolver set,
    // the full chain can take about 6 seconds.
    const auto deadline = std::chrono::steady_clock::now() + opts.limit;
    auto addrs = co_await askServers(ctx, servers, host, pin, deadline);
    if (!addrs.empty()) co_return addrs;
  }

  // Checked again before the system stage, since a lookup posted to the blocking pool cannot be
  // called back.
  if (ctx.IsDone()) co_return std::vector<ip::address_v4>{};
  auto [sctx, cancel] = base::Context::WithTimeout(ctx, ex, opts.limit);
  auto addrs = realIPs(co_await askSystem(sctx, opts.systemLookup ? opts.systemLookup : getaddrinfoIPv4, host));
  cancel();
  co_return addrs;
}

asio::awaitable<std::vector<ip::address_v4>> LookupIPv4Physical(base::Context ctx, std::string host,
                                                                LookupOptions opts) {
  boost::system::error_code ec;
  const auto literal = ip::make_address(host, ec);
  if (!ec) {
    if (auto v4 = toIPv4(literal)) co_return std::vector<ip::address_v4>{*v4};
    co_return std::vector<ip::address_v4>{};
  }
  // The pin is read once here, so all queries of one lookup use the same address and interface.
  co_return co_await lookupWithPin(std::move(ctx), std::move(host), std::move(opts), physicalPin());
}

}  // namespace zv::netutil
