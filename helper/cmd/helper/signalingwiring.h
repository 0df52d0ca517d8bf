// The wiring of the cloud: the signaling manager, its access token, and the
// callbacks through which paired phone apps reach the rest of the helper
// (captures, the relay's phones in the device list, USB sessions, reverse
// connects, the peer-to-peer link, log collection).
//
// Exists only when a signaling URL is configured; without one no traffic
// goes to any cloud service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/store.h"
#include "base/context.h"
#include "discovery/signaling.h"
#include "discovery/signaling_manager.h"
#include "lanwiring.h"
#include "logging/logger.h"
#include "p2p/p2p.h"
#include "pluginbus/server.h"
#include "sync/state.h"
#include "transport/lanserver.h"
#include "usb/manager.h"

namespace zv::helper {

// The environment variable that shortens the signaling waits by a divisor,
// read only by the test build of the helper (helper/tests/shortwaits_driver.cpp).
inline constexpr const char* kTestSignalingWaitDivisor = "ZV_TEST_SIGNALING_WAIT_DIVISOR";

// The signaling timing, its reconnect, no-token and relay-pacing waits
// divided by `divisor` (none when it is 0 or 1).
discovery::SignalingTiming signalingTimingDividedBy(long divisor);

// The access token for the next connection: it names the signed-in user, or
// nobody; "" without the signing secret.
std::function<std::string()> signalingTokenFn(std::shared_ptr<auth::Store> creds);

// Phones watching through the relay, as plug-ins list them.
std::vector<pluginbus::Device> devicesFromRelay(const std::vector<discovery::RelayDevice>& devices);

// What the phone app is told about a USB session that could not be opened.
discovery::USBFailure usbFailureFor(const usb::ConnectError& err);

// A USB session asked for by the phone app: connects the first device and
// reports a failure back to the app.
boost::asio::awaitable<void> usbFromAppRequest(std::shared_ptr<usb::Manager> usb, base::Context stopCtx,
                                               discovery::USBRequest req, logging::Logger log);

// The log upload the service asks for, bounded by `limit`.
boost::asio::awaitable<void> collectLogs(std::shared_ptr<pluginbus::AccountController> account, base::Context ctx,
                                         std::chrono::nanoseconds limit, logging::Logger log);

// A USB manager's NonceForIP that asks the signaling manager once one is set;
// lets the USB manager be wired before the signaling manager exists.
class nonceSource {
 public:
  void Set(std::weak_ptr<discovery::SignalingManager> mgr);
  std::string operator()(const std::string& ip) const;

 private:
  mutable std::mutex mu_;
  std::weak_ptr<discovery::SignalingManager> mgr_;
};

struct SignalingWiring {
  std::string URL;
  discovery::SignalingTiming Timing;
  std::shared_ptr<auth::Store> Creds;
  std::shared_ptr<sync::State> State;
  int LANPort = 0;
  logging::Logger Log;
  boost::asio::any_io_executor Ex;
  base::Context StopCtx;
  std::shared_ptr<pluginbus::Server> Bus;
  std::shared_ptr<transport::LANServer> LAN;
  std::shared_ptr<usb::Manager> USB;
  std::shared_ptr<pluginbus::AccountController> Account;
  std::shared_ptr<deviceLists> Devices;
};

struct Signaling {
  std::shared_ptr<discovery::SignalingManager> Manager;
  std::shared_ptr<p2p::Server> P2P;
};

// Creates the manager and the peer-to-peer server and installs every
// callback; the caller adds the manager to State and runs it.
Signaling newSignaling(const SignalingWiring& w);

}  // namespace zv::helper
