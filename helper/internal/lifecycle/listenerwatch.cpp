/*
 * Finds listeners that no longer accept connections by dialling them at intervals. WatchListeners
 * is one coroutine that sleeps, then dials its targets one after another through the configured
 * function or DialTCP, which reports a refusal, a timeout or a bad address as an error result.
 * Each target's run of failures is kept in the probeState at the same index.
 */
#include "lifecycle/listenerwatch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace zv::lifecycle {

namespace {

// firstFail means something only while fails is above zero. dead is final, since the reset after a
// success is reached only by targets still being dialled.
struct probeState {
  int fails = 0;
  base::MonoTime firstFail{};
  bool refused = false;
  bool dead = false;
};

bool IsRefused(const base::Error& e) { return e.Code().value() == ECONNREFUSED; }

// Splits "host:port" (or "[v6]:port").
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:80"
  // gives "::1" and "80".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

}  // namespace

asio::awaitable<base::Result<void>> DialTCP(std::string addr, std::chrono::nanoseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) co_return base::Fail(base::Errorf("dial tcp {}: missing port in address", addr));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  unsigned long port_num = 0;
  try {
    port_num = std::stoul(port);
  } catch (...) {
    ec = asio::error::invalid_argument;
  }
  // make_address takes only numeric addresses, so "localhost:80" ends here too. The range check
  // must come before the cast below, which would turn 65536 into 0.
  if (ec || port_num > 65535) co_return base::Fail(base::Errorf("dial tcp {}: invalid address", addr));

  asio::ip::tcp::socket sock(ex);
  asio::steady_timer timer(ex, timeout);
  // Whichever finishes first cancels the other. as_tuple delivers a connect error as a value; if
  // it were thrown, || would go on waiting for the timer and a refusal would look like a timeout.
  auto result = co_await (sock.async_connect(asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port_num)),
                                             asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 1) {
    co_return base::Fail(base::Wrapf(base::Error::FromErrno(ETIMEDOUT), "dial tcp {}", addr));
  }
  auto [cec] = std::get<0>(result);
  if (cec) co_return base::Fail(base::Wrapf(base::Error::FromCode(cec), "dial tcp {}", addr));
  // Connected is all the probe needs to know; the socket carries nothing.
  sock.close(cec);
  co_return base::Result<void>{};
}

asio::awaitable<void> WatchListeners(base::Context ctx, logging::Logger log, std::vector<ListenerTarget> targets,
                                     DeadListenerFunc onDead, WatchConfig cfg) {
  auto ex = co_await asio::this_coro::executor;
  DialFunc dial = cfg.Dial ? cfg.Dial : DialFunc(DialTCP);
  std::vector<probeState> probes(targets.size());
  std::chrono::nanoseconds delay = cfg.Interval;
  asio::steady_timer timer(ex);

  while (!ctx.IsDone()) {
    timer.expires_after(delay);
    auto woke = co_await (ctx.Done() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 0 || ctx.IsDone()) co_return;

    // The delay is shared, so one refusal below brings the next round forward for all targets.
    delay = cfg.Interval;
    for (size_t i = 0; i < targets.size(); ++i) {
      probeState& p = probes[i];
      if (p.dead) continue;
      std::string addr = targets[i].Addr ? targets[i].Addr() : std::string();
      if (addr.empty()) continue;

      auto r = co_await dial(addr, cfg.DialTimeout);
      if (ctx.IsDone()) co_return;
      if (r) {
        p = probeState{};
        continue;
      }
      // Monotonic: a wall-clock step must not make a live listener look
      // dead (or keep a dead one alive) by moving the 60 s window.
      const base::MonoTime now = cfg.Clock->Monotonic();
      if (p.fails == 0) p.firstFail = now;
      ++p.fails;
      const bool refused = IsRefused(r.error());
      // Rounded for the log only: 59.6 s is logged as 60 s but does not reach a 60 s limit.
      const auto failingFor = std::chrono::round<std::chrono::seconds>(now - p.firstFail);
      log.Warn("listener self-dial failed", {{"listener", targets[i].Name},
                                             {"addr", addr},
                                             {"consecutive", p.fails},
                                             {"refused", refused},
                                             {"failingFor", failingFor},
                                             {"err", r.error()}});
      // p.refused still describes the previous failure here, so it must be updated after this
      // test; otherwise a single refusal would count as two.
      if ((refused && p.refused) || (p.fails > 1 && now - p.firstFail >= cfg.GiveUpAfter)) {
        p.dead = true;
        if (onDead) onDead(targets[i].Name, r.error());
        continue;
      }
      p.refused = refused;
      if (refused) delay = cfg.RefusedRetry;
    }
  }
}

}  // namespace zv::lifecycle
