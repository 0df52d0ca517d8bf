// The process-wide NAT verdict cache shared by every signaling connection.
//
// A verdict ("open", "cone", "symmetric", "udp_blocked") is kept for 30
// minutes and only while the advertised LAN address set is the one it was
// measured on; an inconclusive probe is never stored. Concurrent callers of
// Ensure share one probe: the first runs it, the others wait for it. Every
// operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "logging/logger.h"

namespace zv::discovery {

struct NATCacheOptions {
  // The NAT probe; empty: netutil::ProbeNAT with its default options.
  std::function<boost::asio::awaitable<std::string>(base::Context, std::string host, std::vector<std::uint16_t> ports)>
      Probe;
  // The advertised address list the key is made of; empty: netutil::UsableIPv4s.
  std::function<std::vector<std::string>()> Addresses;
  const base::Clock* Clock = &base::SystemClock();
  std::chrono::nanoseconds ProbeLimit = std::chrono::seconds(10);
  std::chrono::nanoseconds FreshFor = std::chrono::minutes(30);
};

class NATCache {
 public:
  explicit NATCache(NATCacheOptions opts = {});

  // The stored verdict when it is fresh and was measured on the current
  // address set; "" otherwise.
  std::string Cached();

  // The same with how long ago it was measured.
  struct Verdict {
    std::string Value;
    std::chrono::nanoseconds Age{0};
  };
  std::optional<Verdict> CachedWithAge();

  // The cached verdict, or the result of a probe of the signaling host's STUN
  // ports 3478 and 3479 (one probe shared by concurrent callers, at most 10 s
  // on top of `ctx`); "" when inconclusive or when `ctx` ends while waiting.
  boost::asio::awaitable<std::string> Ensure(base::Context ctx, std::string signalingURL, logging::Logger log);

 private:
  std::string addrKey() const;
  std::string cachedLocked(const std::string& key) const;
  // Logs the probe's outcome and keeps a conclusive verdict.
  void store(const logging::Logger& log, const std::string& verdict, const std::string& key,
             base::MonoTime start);

  NATCacheOptions opts_;
  std::mutex mu_;
  std::string verdict_;
  std::string key_;
  base::MonoTime storedAt_{};  // monotonic: the 30 minutes are a duration
  // Ends when the running probe ends; none while no probe runs.
  std::optional<std::pair<base::Context, base::CancelFunc>> inFlight_;
};

// The process-wide cache the signaling connections share.
NATCache& processNATCache();

std::string cachedNAT();
boost::asio::awaitable<std::string> ensureNAT(base::Context ctx, std::string signalingURL, logging::Logger log);

// The advertised addresses joined with ",".
std::string natAddrKey(const std::vector<std::string>& addrs);

}  // namespace zv::discovery
