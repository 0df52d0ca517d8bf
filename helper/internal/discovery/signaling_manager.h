// Keeps one signaling connection per design tool connected to the plug-in
// bus, plus "_control" for the helper itself, and fans the helper's news out
// to them (addresses, sign-in, artboards, images for the relay).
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

#include "base/context.h"
#include "base/error.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/serialrun.h"
#include "discovery/signaling.h"
#include "logging/logger.h"
#include "sync/state.h"

namespace zv::discovery {

class SignalingManager : public sync::Listener,
                         public sync::ToolListener,
                         public sync::ToolImageListener,
                         public std::enable_shared_from_this<SignalingManager> {
 public:
  static std::shared_ptr<SignalingManager> NewSignalingManager(SignalingConfig cfg, std::shared_ptr<sync::State> state,
                                                               int port, logging::Logger log,
                                                               boost::asio::any_io_executor ex);

  // Handed unchanged to every connection; set before Run.
  std::function<boost::asio::awaitable<void>(base::Context, USBRequest)> OnRequestUSB;
  std::function<boost::asio::awaitable<void>(base::Context, ReverseRequest)> OnReverseConnect;
  std::function<boost::asio::awaitable<base::Result<P2PAnswer>>(base::Context, P2PRequest)> OnP2PRequest;
  std::function<boost::asio::awaitable<void>(base::Context, std::string artboardID)> OnRequestCapture;
  // Uploads the diagnostic logs; called at most once per 10 s however many
  // connections ask.
  std::function<boost::asio::awaitable<void>(base::Context)> OnCollectLogs;
  // The phones watching through a relay, each once; empty when none.
  std::function<void(std::vector<RelayDevice>)> OnRelayDevicesChanged;

  // Runs the connections until `ctx` ends; none is left when it returns.
  boost::asio::awaitable<base::Error> Run(base::Context ctx);

  // Replaces every connection, so the next token names the new account.
  void RefreshAuth();
  // Every connection re-sends its registration.
  void PublishIPs();
  // The nonce any connection knows for `ip`; "" if none.
  std::string NonceForIP(const std::string& ip) const;

  // One connection as the status page shows it.
  struct ConnectionStatus {
    std::string Tool;
    bool Connected = false;
    std::optional<RelayDevice> Relay;  // the phone watching through its relay
  };
  std::vector<ConnectionStatus> Connections() const;

  void OnActiveArtboardChanged(const std::string& artboard_id) override;
  void OnArtboardListChanged(const std::vector<sync::Artboard>& artboards, const std::string& active) override;
  void OnImageChanged(const sync::ImagePtr& image) override;
  void OnActiveToolChanged(const std::string& tool) override;
  void OnToolImageChanged(const std::string& tool, const sync::ImagePtr& image) override;

 private:
  friend void setSignalingHooks(SignalingManager& m, signalingHooks hooks);
  friend struct signalingManagerTestPeer;
  friend boost::asio::awaitable<void> collectLogs(std::weak_ptr<SignalingManager> weak);

  struct runningCount {
    std::mutex mu;
    int n = 0;
    base::Signal ended;
  };
  struct managedClient {
    std::shared_ptr<SignalingClient> client;
    base::CancelFunc cancel;
  };

  SignalingManager(SignalingConfig cfg, std::shared_ptr<sync::State> state, int port, logging::Logger log,
                   boost::asio::any_io_executor ex);

  void reconcile();
  std::shared_ptr<SignalingClient> selectedClient() const;
  void triggerCollectLogs();
  void publishRelayDevices();
  std::vector<std::shared_ptr<SignalingClient>> clientList() const;

  const SignalingConfig cfg;
  const std::shared_ptr<sync::State> state;
  const int port;
  const logging::Logger log;
  const boost::asio::any_io_executor ex;
  signalingHooks hooks;

  mutable std::mutex mu;
  std::optional<base::Context> ctx;
  std::map<std::string, managedClient> clients;

  // Relay device lists are built and handed on one at a time, the newest last.
  base::SerialRun relayPublish;

  std::mutex collectMu;
  std::optional<base::MonoTime> lastCollect;
  // Connections whose Run has not returned yet and log uploads still
  // running; Run waits for none to be left, so no task outlives it.
  std::shared_ptr<runningCount> running = std::make_shared<runningCount>();
};

void setSignalingHooks(SignalingManager& m, signalingHooks hooks);

}  // namespace zv::discovery
