// One connection to the maker's signaling service, for one design tool (or
// "_control", the helper's own): registers what this desktop offers and
// serves the paired phone apps' requests (USB, reverse connect, peer-to-peer,
// logs, the cloud relay of frames).
//
// The connection loop reconnects after 1, 2, 4 … 300 s and never sets the
// wait back: a service that keeps dropping us is not hammered.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "sync/state.h"
#include "netutil/ips.h"
#include "sync/types.h"

namespace boost::json {
class value;
}

namespace zv::netio {
class WSConn;
}

namespace zv::discovery {

// Every interval of a connection and its relay; tests shorten them.
struct SignalingTiming {
  std::chrono::nanoseconds FirstReconnectWait = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxReconnectWait = std::chrono::seconds(300);
  std::chrono::nanoseconds NoTokenWait = std::chrono::seconds(30);
  std::chrono::nanoseconds HandshakeTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds PingInterval = std::chrono::seconds(25);
  std::chrono::nanoseconds PongTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds PublishTimeout = std::chrono::seconds(3);
  std::chrono::nanoseconds RelayPacing = std::chrono::seconds(2);
  // Grant expiry and upload pacing; the system clock when null.
  base::Clock* Clock = nullptr;
};

// Shared by every connection of one manager.
struct SignalingConfig {
  std::string URL;  // ws:// or wss://, with its path ("/ws")
  // The token for the next connection attempt; "" when there is none.
  std::function<std::string()> AuthTokenFn;
  // The STUN host for the NAT verdict; the URL's host when empty.
  std::string STUNHost;
  SignalingTiming Timing;
};

// A paired phone as the service's peer_list describes it.
struct RelayDevice {
  std::string ID;
  std::string Name;
  std::string Platform;
  std::vector<std::string> LocalIPs;
  int ListenPort = 0;
  std::string Nonce;
};

struct ReverseRequest {
  std::string PeerID;
  std::string DeviceName;
  std::string Platform;
  std::string Tool;
  std::vector<std::string> IPs;
  int Port = 0;
  std::string Nonce;
};

struct P2PRequest {
  std::string AppPeerID;
  std::string DeviceName;
  std::vector<std::string> Candidates;
  std::string Nonce;
};

struct P2PAnswer {
  std::vector<std::string> Candidates;
  std::string Fingerprint;
};

struct USBFailure {
  std::string Code;
  std::string Message;
  std::string Detail;
};

struct USBRequest {
  std::string PeerID;
  // Reports a failed attempt back to the phone that asked; callable from any
  // thread, at most once.
  std::function<void(USBFailure)> Fail;
};

// Seams for tests; every member empty means the real thing.
struct signalingHooks {
  // The advertised addresses (netutil::SelectIPv4s).
  std::function<netutil::IPv4Selection()> SelectIPs;
  // The cached NAT verdict, and the probe that fills the cache.
  std::function<std::string()> CachedNAT;
  std::function<boost::asio::awaitable<std::string>(base::Context, std::string url, logging::Logger)> EnsureNAT;
  // Told every reconnect wait before it is waited.
  std::function<void(std::chrono::nanoseconds)> Waiting;
};

struct relaySession;

class SignalingClient : public std::enable_shared_from_this<SignalingClient> {
 public:
  // `ex` runs the connection, its tasks and its relay.
  static std::shared_ptr<SignalingClient> NewSignalingClient(SignalingConfig cfg, std::shared_ptr<sync::State> state,
                                                             int port, std::string tool, logging::Logger log,
                                                             boost::asio::any_io_executor ex);

  // The callbacks, set before Run. Each one that is awaitable runs in a task
  // of its own, bounded by the connection's context.
  std::function<boost::asio::awaitable<void>(base::Context, USBRequest)> OnRequestUSB;
  std::function<boost::asio::awaitable<void>(base::Context, ReverseRequest)> OnReverseConnect;
  std::function<boost::asio::awaitable<base::Result<P2PAnswer>>(base::Context, P2PRequest)> OnP2PRequest;
  std::function<boost::asio::awaitable<void>(base::Context)> OnCollectLogs;
  std::function<boost::asio::awaitable<void>(base::Context, std::string artboardID)> OnRequestCapture;
  // The relay session or its phone changed. Called on the client's tasks.
  std::function<void()> OnRelayChanged;

  // Connects, serves and reconnects until `ctx` ends; returns its error.
  boost::asio::awaitable<base::Error> Run(base::Context ctx);

  // Re-sends the registration when connected; never waits for it.
  void PublishArtboards();

  // The connect nonce of a phone whose peer_list entry lists `ip`; "" if none.
  std::string NonceForIP(const std::string& ip) const;

  // The phone watching through the running relay, if a relay runs.
  std::optional<RelayDevice> RelayWatcher() const;

  // Offers an image of this connection's tool to the running relay.
  void RelayImage(const sync::ImagePtr& image);

  const std::string& Tool() const;
  // Registered with the service right now.
  bool Connected() const;

 private:
  friend void setSignalingHooks(SignalingClient& c, signalingHooks hooks);
  friend struct signalingTestPeer;

  SignalingClient(SignalingConfig cfg, std::shared_ptr<sync::State> state, int port, std::string tool,
                  logging::Logger log, boost::asio::any_io_executor ex);

  boost::asio::awaitable<base::Error> runLoop(base::Context ctx);
  // One connection: dial, register, serve until it ends; its error.
  boost::asio::awaitable<base::Error> serve(base::Context ctx, std::string token);
  boost::asio::awaitable<base::Error> readLoop(base::Context ctx, std::shared_ptr<netio::WSConn> conn);
  boost::asio::awaitable<void> keepAlive(base::Context ctx, std::shared_ptr<netio::WSConn> conn);
  boost::asio::awaitable<void> natTask(base::Context ctx);
  boost::asio::awaitable<base::Result<void>> sendRegister(base::Context ctx);
  boost::asio::awaitable<base::Result<void>> writeJSON(base::Context ctx, std::string message);
  // Handles one message; an error ends the connection.
  std::optional<base::Error> dispatch(const base::Context& ctx, const std::string& type,
                                      const boost::json::value& payload);
  void handleReverseRequest(const base::Context& ctx, const boost::json::value& payload);
  boost::asio::awaitable<void> handleP2PRequest(base::Context ctx, P2PRequest req);
  boost::asio::awaitable<void> sendUSBFailed(base::Context ctx, std::string peerID, USBFailure f);
  void handlePeerList(const boost::json::value& payload);
  void spawn(boost::asio::awaitable<void> task);
  std::string natURL() const;

  // The relay (relay.cpp).
  void startRelay(const base::Context& ctx, std::string id, std::string peerID, std::int64_t appScreenWidth);
  void stopRelay(const std::string& reason);
  std::shared_ptr<relaySession> runningRelay() const;
  boost::asio::awaitable<void> requestGrants(base::Context ctx, int count);
  boost::asio::awaitable<void> relayUploadLoop(base::Context ctx, std::shared_ptr<relaySession> session);
  // The tool's active image in State, if any.
  sync::ImagePtr activeImage() const;
  base::MonoTime monoNow() const;

  const SignalingConfig cfg;
  const std::shared_ptr<sync::State> state;
  const int port;
  const std::string tool;
  const logging::Logger log;
  // Every task of the connection runs here, so the WebSocket and the TLS
  // state under it see one operation at a time.
  const boost::asio::any_io_executor strand;
  signalingHooks hooks;

  // The tasks started by spawn; Run returns only once none is left, so no
  // task (nor work it handed to a pool) outlives the client's run.
  struct taskCount {
    std::mutex mu;
    int n = 0;
    base::Signal idle;
  };
  const std::shared_ptr<taskCount> tasks = std::make_shared<taskCount>();

  mutable std::mutex mu;
  std::shared_ptr<netio::WSConn> conn;
  std::shared_ptr<relaySession> relay;
  std::map<std::string, RelayDevice> peers;
};

void setSignalingHooks(SignalingClient& c, signalingHooks hooks);

}  // namespace zv::discovery
