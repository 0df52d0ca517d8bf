// The hot-plug watcher: while USB is enabled, lists the attached devices on a
// fixed tick, reports arrivals and departures, and connects each free device
// (with a back-off per device) while a design tool is connected.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "usb/manager.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace zv::usb {

namespace {

// `task`'s result, or none once `ctx` ends first. The end of `ctx` cancels
// the task's socket steps (usbmuxd's listing and connect, the handshake), so a
// stop no longer waits out their 5 to 10 s limits. A step running on the
// blocking pool (adb) cannot be interrupted and is still waited for: the
// runtime must outlive it.
template <typename T>
asio::awaitable<std::optional<T>> unlessStopped(base::Context ctx, asio::awaitable<T> task) {
  auto r = co_await (std::move(task) || ctx.Done());
  if (r.index() != 0 || ctx.IsDone()) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

}  // namespace

bool Manager::shouldAttempt(const std::string& key, base::MonoTime t) {
  std::lock_guard lock(mu);
  if (auto it = active.find(key); it != active.end() && it->second) return false;
  auto last = lastAttempt.find(key);
  return last == lastAttempt.end() || t - last->second >= opts_.RetryAfter;
}

void Manager::logTransitions(const std::vector<DeviceInfo>& devices) {
  std::set<std::string> now;
  for (const auto& d : devices) now.insert(d.Platform + ":" + d.ID);
  std::set<std::string> before;
  {
    std::lock_guard lock(mu);
    before = std::exchange(seen, now);
  }
  for (const auto& k : now) {
    if (!before.contains(k)) log.Info("usb device attached", {{"device", k}});
  }
  for (const auto& k : before) {
    if (!now.contains(k)) log.Info("usb device detached", {{"device", k}});
  }
}

asio::awaitable<void> Manager::Watch(base::Context ctx, std::function<bool()> enabled, std::function<bool()> hasTool) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(opts_.WatchInterval);
    co_await (tick.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Done());
    if (ctx.IsDone()) co_return;
    if (!enabled()) continue;
    // Named: g++ 12 destroys a temporary of a co_await expression twice.
    auto listing = enumerate();
    auto listed = co_await unlessStopped(ctx, std::move(listing));
    if (!listed) co_return;
    auto& [devices, report] = *listed;
    logTransitions(devices);
    if (!hasTool()) continue;
    for (const auto& d : devices) {
      if (!shouldAttempt(d.Platform + ":" + d.ID, now())) continue;
      auto connecting = Connect(ctx, d.ID, d.Name, d.Platform, d.Transport);
      auto r = co_await unlessStopped(ctx, std::move(connecting));
      if (!r) co_return;
      if (!*r) log.Debug("hot-plug connect failed", {{"device", d.ID}, {"platform", d.Platform}, {"err", r->error()}});
    }
  }
}

}  // namespace zv::usb
