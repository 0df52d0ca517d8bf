/*
 * Publishes the helper's addresses once the LAN port is known, then rechecks them on a timer or a
 * signal. Each pass rebuilds the address list and the QR payload and compares both with the last
 * ones published, so unchanged values cause no calls. The port is read once and kept for the life
 * of the task.
 */
#include "readvertise.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discovery/owner.h"
#include "discovery/qr.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace zv::helper {

asio::awaitable<int> waitForPort(base::Context ctx, std::function<int()> port) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The port is tested before the context, so a port already bound is returned even when a stop
    // has arrived.
    if (int p = port(); p != 0) co_return p;
    if (ctx.IsDone()) co_return 0;
    timer.expires_after(std::chrono::milliseconds(10));
    // as_tuple delivers the timer's error code as a value, so a cancelled wait does not throw.
    co_await (ctx.Done() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

std::function<std::string()> mdnsOwnerFn(std::shared_ptr<auth::Store> creds) {
  // Reads the store on each call, so one function stays right through sign-ins and sign-outs.
  return [creds = std::move(creds)]() -> std::string {
    auto user = creds->CurrentUser();
    return user ? discovery::OwnerFingerprint(user->ID) : std::string();
  };
}

asio::awaitable<void> runAddressReadvertising(base::Context ctx, logging::Logger log, ReadvertiseConfig cfg) {
  auto portKnown = waitForPort(ctx, cfg.Port);
  const int port = co_await std::move(portKnown);
  if (port == 0) co_return;

  auto payloadFor = [&](const std::vector<std::string>& ips) {
    auto user = cfg.CurrentUser ? cfg.CurrentUser() : std::nullopt;
    return user ? discovery::BuildQRPayload(ips, port, user->ID, user->Email)
                : discovery::BuildQRPayload(ips, port, "", "");
  };

  // These first values are the baseline for later comparisons; publishing them does not call
  // RefreshIPs or PublishIPs.
  std::vector<std::string> lastIPs = cfg.LocalIPs();
  std::string lastPayload = payloadFor(lastIPs);
  log.Info("qr payload ips", {{"ips", lastIPs}, {"port", port}});
  if (cfg.SetQRPayload) cfg.SetQRPayload(lastPayload);
  auto shareURLFor = [port](const std::vector<std::string>& ips) {
    return ips.empty() ? std::string() : fmt::format("http://{}:{}/", ips.front(), port);
  };
  if (cfg.SetShareURL) cfg.SetShareURL(shareURLFor(lastIPs));

  // Without a configured signal, a private one that nobody notifies keeps the wait below the same.
  auto refresh = cfg.QRRefresh ? cfg.QRRefresh : std::make_shared<base::Signal>();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(cfg.Interval);
    co_await (ctx.Done() || timer.async_wait(asio::as_tuple(asio::use_awaitable)) || refresh->Wait());
    if (ctx.IsDone()) co_return;

    auto ips = cfg.LocalIPs();
    auto payload = payloadFor(ips);
    // Compared apart from the addresses, since a sign-in alters the payload while the list stays
    // the same.
    if (payload != lastPayload) {
      lastPayload = payload;
      if (cfg.SetQRPayload) cfg.SetQRPayload(payload);
    }
    // An address list that only changed its order counts as changed: the
    // first entry is the one phones try first.
    if (ips != lastIPs) {
      log.Info("usable LAN IPv4 set changed; re-advertising", {{"from", lastIPs}, {"to", ips}});
      if (cfg.RefreshIPs) cfg.RefreshIPs();
      if (cfg.PublishIPs) cfg.PublishIPs();
      if (cfg.SetShareURL) cfg.SetShareURL(shareURLFor(ips));
      // Moved last, because the calls above still read the new list.
      lastIPs = std::move(ips);
    }
  }
}

}  // namespace zv::helper
