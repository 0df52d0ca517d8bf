// The mDNS advertiser: publishes the LAN preview server as "_zorvane._tcp"
// with a TXT record that tells phones which tool and artboard are live, who
// owns this desktop and which addresses to dial.
//
// One per process. `mu` guards every field and is held across the
// responder's calls (so registrations never overlap), including a shutdown
// wait of up to ShutdownLimit; nothing called under it (owner function, State
// snapshot, address selection) may call back into the advertiser. Start,
// Stop and refresh block on the responder: call them off the I/O threads (Run
// does). The State listener methods and the Refresh... requests only post to
// a one-slot signal and may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "discovery/responder.h"
#include "logging/logger.h"
#include "netutil/ips.h"
#include "sync/state.h"

namespace zv::discovery {

inline constexpr std::string_view kServiceType = "_zorvane._tcp";
inline constexpr std::string_view kDomain = "local.";

struct MDNSOptions {
  std::shared_ptr<Responder> Backend;                   // empty: SystemResponder()
  std::function<netutil::IPv4Selection()> SelectIPs;    // empty: netutil::SelectIPv4s
  std::function<std::vector<std::string>()> InterfaceReport;  // empty: netutil::InterfaceReport
  std::function<std::optional<std::string>()> HostName;  // empty: the system's host name
  std::chrono::nanoseconds RetryBase = std::chrono::seconds(1);  // first wait after a failed Start
  std::chrono::nanoseconds ShutdownLimit = std::chrono::seconds(5);
};

class MDNSPublisher : public sync::Listener,
                      public sync::ToolListener,
                      public std::enable_shared_from_this<MDNSPublisher> {
 public:
  // Use NewMDNS.
  MDNSPublisher(std::shared_ptr<sync::State> state, logging::Logger log, MDNSOptions opts);
  ~MDNSPublisher() override;

  // Supplies the owner fingerprint for the "uid" key; called under `mu`.
  void SetOwnerFn(std::function<std::string()> fn);

  // Publishes the service on `port`; success without doing anything when
  // already registered. The first success adds the advertiser to State.
  base::Result<void> Start(int lanPort);
  // Withdraws the registration, if any.
  void Stop();

  // Registers (retrying with doubling waits from RetryBase up to 128 times
  // it), rebuilds the TXT record on request, registers again when the
  // responder loses the registration, and withdraws it when `ctx` ends.
  // Returns the context's error.
  boost::asio::awaitable<std::optional<base::Error>> Run(base::Context ctx, int lanPort);

  // Ask for a TXT rebuild after the usable addresses / the signed-in account changed.
  void RefreshIPs() { requestRefresh(); }
  void RefreshOwner() { requestRefresh(); }

  void OnArtboardListChanged(const std::vector<sync::Artboard>&, const std::string&) override { requestRefresh(); }
  void OnActiveArtboardChanged(const std::string&) override { requestRefresh(); }
  void OnImageChanged(const sync::ImagePtr&) override {}
  void OnActiveToolChanged(const std::string&) override { requestRefresh(); }

  const std::string& InstanceID() const { return instanceID; }
  std::string Instance() const;
  std::string Host() const;
  std::vector<std::string> CurrentTXT() const;
  bool Registered() const;

  // One rebuild, as the refresh loop runs it; exposed for tests.
  void refresh();

 private:
  void requestRefresh() { refreshCh.Notify(); }
  std::vector<std::string> buildTXTLocked();
  base::Result<std::shared_ptr<Registration>> registerLocked(const std::vector<std::string>& txt);
  void shutdownWithTimeout(std::shared_ptr<Registration> reg);
  // True when the responder lost the registration that is current; it is
  // then dropped, so Start registers afresh.
  bool dropLost();
  boost::asio::awaitable<void> refreshLoop(base::Context ctx, base::CancelFunc ended);
  void logRetry(const base::Error& err, std::chrono::nanoseconds wait) const;

  const std::shared_ptr<sync::State> state;
  const logging::Logger log;
  MDNSOptions opts;

  mutable std::mutex mu;
  // The live registration; empty once it has been handed to a shutdown.
  std::shared_ptr<Registration> server;
  int port = 0;
  const std::string instanceID;
  std::string instance;
  std::string host;
  std::vector<std::string> currentTXT;
  bool registered = false;
  bool listening = false;
  std::function<std::string()> ownerFn;
  std::uint64_t generation = 0;  // counts registrations

  std::uint64_t serverGen = 0;   // the generation of `server`

  base::Signal refreshCh;
  // Filled from the responder's threads when a registration is lost. Kept
  // apart from the advertiser so that a responder callback never owns it.
  struct lostBox {
    std::atomic<std::uint64_t> generation{0};
    base::Signal signal;
  };
  const std::shared_ptr<lostBox> lost = std::make_shared<lostBox>();
};

std::shared_ptr<MDNSPublisher> NewMDNS(std::shared_ptr<sync::State> state, const logging::Logger& log,
                                       MDNSOptions opts = {});

// ---- Pure pieces, exposed for tests. ----

// 6 lower-case hex digits from 3 random bytes.
std::string shortRandom();

// The host name without a trailing ".local", then without a trailing ".lan";
// "Zorvane" when unreadable or nothing is left.
std::string hostLabel(const std::optional<std::string>& hostName);

// The TXT strings, in order, for a State snapshot, an owner fingerprint and
// the advertised address list.
std::vector<std::string> buildTXT(const sync::StateSnapshot& snap, const std::string& owner,
                                  const std::vector<std::string>& advertised);

}  // namespace zv::discovery
