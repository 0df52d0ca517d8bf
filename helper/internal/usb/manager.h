// The USB and direct-connect manager: turns phones on a cable (iOS through
// usbmuxd, Android through adb), phones whose address the user typed, and
// phones that asked to be dialled, into WebSocket connections whose
// handshake is done, and hands each to a sink that runs an ordinary preview
// session on it. Here the helper is the WebSocket client: the phone app
// serves "/ws".
//
// Attempts are claimed per key ("ios:ID", "android:SERIAL", "ip:ADDRESS",
// "rev:PEER") from the first dial until the session ends, so one device or
// address never gets two sessions at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "netio/anystream.h"
#include "netio/wsconn.h"
#include "usb/muxproto.h"
#include "usb/usbmuxd.h"

namespace zv::usb {

// Where the companion app listens for the helper on the phone, and the local
// end of the adb forward.
inline constexpr int kIOSAppPort = 54330;
inline constexpr int kAndroidAppPort = 9527;
inline constexpr int kAdbLocalPort = 19527;
// A reverse request's addresses are all dialled at once; a phone has a few,
// and one signaling message could list thousands.
inline constexpr std::size_t kMaxReverseAddresses = 8;

// One attached device.
struct DeviceInfo {
  std::string ID;        // usbmuxd device ID in decimal, or the adb serial
  std::string Name;      // the serial shortened for display
  std::string Platform;  // "ios" or "android"
  std::string Transport = "usb";
};

// A serial of at most 8 bytes as it is; a longer one as "…" and its last 8.
std::string shortID(std::string_view serial);

// The diagnosis of one enumeration.
struct enumReport {
  std::optional<base::Error> MuxErr;
  MuxListDiag Mux;
  int IOS = 0;
  std::optional<base::Error> AdbErr;
  int Android = 0;
};

// Why ConnectFirst could not connect anything. The code is the stable part.
struct ConnectError {
  std::string Code;  // connect_failed, usbmuxd_unreachable, no_devices, usbmuxd_unexpected
  std::string Detail;

  std::string Text() const { return Code + ": " + Detail; }
};

// The advice shown to the user for a ConnectError code.
std::string_view UserAdvice(std::string_view code);

ConnectError classifyNoDevices(const enumReport& report, const BackendState& backend);

// Runs a session on a ready connection until it ends. `remote` is
// "usb:ios:ID", "usb:android:SERIAL", "wifi2:HOST:PORT" or "wifi2r:HOST:PORT".
using ConnSink = std::function<boost::asio::awaitable<void>(std::shared_ptr<netio::WSConn> conn, std::string remote,
                                                            std::string nonce)>;

struct ManagerOptions {
  std::string MuxSocket = kDefaultMuxSocket;
  std::string DataDir;  // where platform-tools/adb may be
  base::Clock* Clock = nullptr;  // the system clock when null
  std::chrono::nanoseconds WatchInterval = std::chrono::seconds(4);
  std::chrono::nanoseconds RetryAfter = std::chrono::seconds(12);
  std::chrono::nanoseconds MuxTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds AdbLimit = std::chrono::seconds(10);
  std::chrono::nanoseconds AdbDialTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds HandshakeTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds DialLimit = std::chrono::seconds(4);
  std::vector<int> ManualPorts = {kIOSAppPort, kAndroidAppPort};
  int AdbLocalPort = kAdbLocalPort;
  // This host's own addresses; every interface's when null.
  std::function<std::set<std::string>()> LocalIPs;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // `ex` runs the manager's dials and the sessions it hands off.
  static std::shared_ptr<Manager> NewManager(logging::Logger log, ConnSink sink, boost::asio::any_io_executor ex,
                                             ManagerOptions opts = {});

  // Until `ctx` ends: every WatchInterval, while `enabled()`, lists the
  // devices and logs arrivals and departures; while `hasTool()` too, connects
  // each device that is free and was not tried for RetryAfter.
  boost::asio::awaitable<void> Watch(base::Context ctx, std::function<bool()> enabled, std::function<bool()> hasTool);

  // Connects the first attached device; returns once its session has been
  // handed to the sink, or why nothing could be connected.
  boost::asio::awaitable<std::optional<ConnectError>> ConnectFirst(base::Context ctx);

  // Connects one device as Enumerate describes it.
  boost::asio::awaitable<base::Result<void>> Connect(base::Context ctx, std::string id, std::string name,
                                                     std::string platform, std::string transport);

  boost::asio::awaitable<std::vector<DeviceInfo>> Enumerate();

  // The outcome of the latest enumeration (by the watch or a connect), for
  // the status page; none before the first.
  struct ListStatus {
    base::MonoTime At;
    std::vector<DeviceInfo> Devices;
    std::string MuxError;  // "" when usbmuxd answered
    std::string AdbError;  // "" when adb ran
  };
  std::optional<ListStatus> LastList() const;

  // Dials the app on a typed address, on each app port at once.
  boost::asio::awaitable<base::Result<void>> ConnectIP(base::Context ctx, std::string address);

  // Dials a phone that asked for it through the cloud, on the addresses and
  // port it advertised; `nonce` authenticates the helper to it.
  boost::asio::awaitable<base::Result<void>> ConnectReverse(base::Context ctx, std::string peerID,
                                                            std::vector<std::string> addresses, int port,
                                                            std::string nonce, std::string tool,
                                                            std::string deviceName, std::string platform);

  // The nonce a manual-IP session passes to the phone; none when unset.
  // Set before the first ConnectIP.
  std::function<std::string(const std::string& address)> NonceForIP;

  // ---- Building blocks, exposed for tests. ----

  struct dialResult {
    std::shared_ptr<netio::WSConn> conn;
    std::string remote;
  };
  // Dials every host:port at once; the first WebSocket handshake wins, later
  // ones are closed with 1000 "duplicate candidate". Returns after every
  // candidate has reported.
  boost::asio::awaitable<base::Result<dialResult>> dialFirst(base::Context ctx, std::vector<std::string> hosts,
                                                             std::vector<int> ports, std::chrono::nanoseconds limit);
  // The choice among the candidates' outcomes: receives `n` of them; the
  // first success wins and `cancel` is called, later successes are closed
  // with 1000 "duplicate candidate"; without a success, the last error.
  struct dialOutcome {
    std::shared_ptr<netio::WSConn> conn;
    std::string remote;
    std::optional<base::Error> err;
  };
  boost::asio::awaitable<base::Result<dialResult>> chooseFirst(std::shared_ptr<base::Queue<dialOutcome>> results,
                                                               std::size_t n, base::CancelFunc cancel);
  // At most kMaxReverseAddresses, the first in order.
  std::vector<std::string> filterDialable(const std::vector<std::string>& addresses) const;

  bool claimAttempt(const std::string& key);
  void setActive(const std::string& key, bool active);
  bool shouldAttempt(const std::string& key, base::MonoTime now);
  bool isActive(const std::string& key) const;
  // Sessions handed to the sink that have not ended yet.
  int RunningSessions() const;

  boost::asio::awaitable<std::pair<std::vector<DeviceInfo>, enumReport>> enumerate();
  void logTransitions(const std::vector<DeviceInfo>& devices);

 private:
  Manager(logging::Logger log, ConnSink sink, boost::asio::any_io_executor ex, ManagerOptions opts);

  boost::asio::awaitable<base::Result<void>> connectClaimed(base::Context ctx, const std::string& id,
                                                            const std::string& platform, const std::string& key);
  boost::asio::awaitable<base::Result<void>> bridge(netio::AnyStream stream, int port, std::string remote,
                                                    std::string key);
  void runSession(std::shared_ptr<netio::WSConn> conn, std::string remote, std::string key, std::string nonce);
  base::MonoTime now() const;

  logging::Logger log;
  ConnSink sink;
  boost::asio::any_io_executor ex_;
  ManagerOptions opts_;
  MuxClient mux_;

  mutable std::mutex mu;
  std::map<std::string, bool> active;
  std::map<std::string, base::MonoTime> lastAttempt;
  std::set<std::string> seen;
  int sessions_ = 0;
  std::optional<ListStatus> lastList_;
};

}  // namespace zv::usb
