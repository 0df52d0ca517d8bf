// The listener watch: dials the helper's own listeners now and then, so that a
// listener that silently stopped accepting connections is noticed and the
// helper can stop (launchd then starts a fresh one).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"

namespace zv::lifecycle {

struct ListenerTarget {
  std::string Name;
  // The host:port to dial, or empty while the listener is not bound. Called
  // from the watch's task.
  std::function<std::string()> Addr;
};

using DialFunc =
    std::function<boost::asio::awaitable<base::Result<void>>(std::string addr, std::chrono::nanoseconds timeout)>;

struct WatchConfig {
  std::chrono::nanoseconds Interval = std::chrono::seconds(5);
  std::chrono::nanoseconds DialTimeout = std::chrono::seconds(3);
  std::chrono::nanoseconds RefusedRetry = std::chrono::seconds(1);
  std::chrono::nanoseconds GiveUpAfter = std::chrono::seconds(60);
  DialFunc Dial;                              // empty: TCP connect with DialTimeout
  const base::Clock* Clock = &base::SystemClock();  // its monotonic clock times the failures
};

using DeadListenerFunc = std::function<void(const std::string& name, const base::Error& err)>;

// TCP connect to host:port within `timeout`; the connection is closed at once.
boost::asio::awaitable<base::Result<void>> DialTCP(std::string addr, std::chrono::nanoseconds timeout);

// Runs the watch until `ctx` ends. A target is reported dead (once, through
// `onDead`) after two refusals in a row, or after at least two failures
// spanning GiveUpAfter; it is not dialled again.
boost::asio::awaitable<void> WatchListeners(base::Context ctx, logging::Logger log, std::vector<ListenerTarget> targets,
                                            DeadListenerFunc onDead, WatchConfig cfg = {});

}  // namespace zv::lifecycle
