// Discovery wiring of the start-up routine: waiting for the LAN port, the
// mDNS owner function, and the task that keeps the QR payload and the
// advertised addresses in step with the network.
//
// The components are reached only through the function values given here,
// so the task can be started whichever of them exist.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/store.h"
#include "base/channel.h"
#include "base/context.h"
#include "logging/logger.h"

namespace zv::helper {

// port() as soon as it is non-zero, checking every 10 ms; 0 when `ctx` ends first.
boost::asio::awaitable<int> waitForPort(base::Context ctx, std::function<int()> port);

// The mDNS owner function: the fingerprint of the signed-in user's ID, or ""
// while nobody is signed in.
std::function<std::string()> mdnsOwnerFn(std::shared_ptr<auth::Store> creds);

struct ReadvertiseConfig {
  std::function<int()> Port;                            // the LAN server's Port()
  std::function<std::vector<std::string>()> LocalIPs;   // the advertised LAN IPv4 list
  std::function<std::optional<auth::User>()> CurrentUser;
  std::function<void(std::string)> SetQRPayload;        // the plug-in bus
  std::function<void()> RefreshIPs;                     // the mDNS advertiser, when there is one
  std::function<void()> PublishIPs;                     // the signaling manager, when there is one
  std::function<void(std::string)> SetShareURL;         // the LAN page's own address, "http://IP:PORT/"
  std::shared_ptr<base::Signal> QRRefresh;              // rebuild now; may be empty
  std::chrono::nanoseconds Interval = std::chrono::seconds(15);
};

// Once the LAN port is known: hands the plug-ins the first QR payload, then
// every Interval and on QRRefresh rebuilds it (handing it on when it
// changed) and re-advertises when the address list changed. Returns when
// `ctx` ends.
boost::asio::awaitable<void> runAddressReadvertising(base::Context ctx, logging::Logger log, ReadvertiseConfig cfg);

}  // namespace zv::helper
