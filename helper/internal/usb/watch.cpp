// The hot-plug watcher: while USB is enabled, lists the attached devices on a
// fixed tick, reports arrivals and departures, and connects each free device
// (with a back-off per device) while a design tool is connected.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channel.h"
#include "base/task.h"
#include "usb/manager.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace zv::usb {

namespace {

// `task`'s result, or none once `ctx` ends first. The usbmuxd and adb steps
// have limits of their own (5 to 10 s) and do not all listen to `ctx`, so
// the task runs on its own and a stop does not wait for it: it finishes in
// the background and its result is dropped.
template <typename T>
asio::awaitable<std::optional<T>> unlessStopped(base::Context ctx, asio::awaitable<T> task) {
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<base::Queue<T>>(1);
  base::Spawn(ex, [](asio::awaitable<T> task, std::shared_ptr<base::Queue<T>> out) -> asio::awaitable<void> {
    out->TrySend(co_await std::move(task));
  }(std::move(task), out));
  auto r = co_await (out->Receive() || ctx.Done());
  if (r.index() != 0) co_return std::nullopt;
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
    auto self = shared_from_this();
    using listing = std::pair<std::vector<DeviceInfo>, enumReport>;
    auto listed = co_await unlessStopped(ctx, [](std::shared_ptr<Manager> self) -> asio::awaitable<listing> {
      co_return co_await self->enumerate();
    }(self));
    if (!listed) co_return;
    auto& [devices, report] = *listed;
    logTransitions(devices);
    if (!hasTool()) continue;
    for (const auto& d : devices) {
      if (!shouldAttempt(d.Platform + ":" + d.ID, now())) continue;
      auto r = co_await unlessStopped(
          ctx, [](std::shared_ptr<Manager> self, base::Context ctx, DeviceInfo d) -> asio::awaitable<base::Result<void>> {
            co_return co_await self->Connect(std::move(ctx), d.ID, d.Name, d.Platform, d.Transport);
          }(self, ctx, d));
      if (!r) co_return;
      if (!*r) log.Debug("hot-plug connect failed", {{"device", d.ID}, {"platform", d.Platform}, {"err", r->error()}});
    }
  }
}

}  // namespace zv::usb
