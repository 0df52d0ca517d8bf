// The helper's start-up routine and program entry.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "discovery/signaling.h"
#include "lifecycle/lock.h"
#include "logging/logger.h"
#include "netio/httpclient.h"
#include "usb/manager.h"

namespace zv::helper {

struct RunConfig {
  logging::Logger log;
  int pluginPort = 9528;
  int mobilePort = 9527;
  std::string signalingURL;
  bool enableMDNS = true;
  bool usbConnect = false;
  // The account service origin and the maker's web site (empty: none).
  std::string accountURL;
  std::string websiteURL;
  // The account client's HTTP settings; tests shorten the time-out.
  netio::HTTPClientOptions accountHTTP;
  // The signaling connections' waits; tests shorten them.
  discovery::SignalingTiming signalingTiming;
  // The USB manager's settings; run fills in the data directory.
  usb::ManagerOptions usb;

  lifecycle::LockOptions lock;
  // Test drivers start extra counted tasks here, once every component runs;
  // `report` is how a component's task reports a fatal error.
  std::function<void(base::TaskGroup&, const boost::asio::any_io_executor&, const base::Context&,
                     const std::function<void(const base::Error&)>& report)>
      afterStart;
};

// The plug-in bus ports tried after `pluginPort`: five fallbacks for the
// default port 9528, none for any other.
std::vector<int> fallbackPorts(int pluginPort);

// The host name (no port) of the signaling URL, or the parse error.
std::string signalingHost(const std::string& url, std::optional<base::Error>* err = nullptr);

// Prepares the data directory, takes the instance lock, creates and starts
// every component, and runs until SIGINT/SIGTERM or the first fatal error.
// Returns nothing after a signal or when another instance holds the lock.
std::optional<base::Error> run(const RunConfig& cfg);

// The program entry: flags, logging, run. Returns the exit status.
int Main(int argc, char** argv, const std::function<void(RunConfig&)>& configure = {});

}  // namespace zv::helper
