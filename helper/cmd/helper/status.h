// The status page's data: what the helper sees of its plug-ins, phones,
// network and links, gathered from the components through function values
// (any may be missing) and served as JSON by the plug-in bus.
//
// Besides the live values it keeps the last minute of frames per second and
// round trips of every phone, sampled once a second, so the page can show
// when a phone "got slow". It never holds a token, a nonce or a secret: the
// components hand it only names, counts and addresses.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "discovery/mdns.h"
#include "discovery/signaling_manager.h"
#include "pluginbus/server.h"
#include "settings/store.h"
#include "sync/state.h"
#include "transport/lanserver.h"
#include "usb/manager.h"

namespace zv::helper {

struct StatusSources {
  std::string Version;
  std::string Build;
  std::string DataDir;
  std::shared_ptr<sync::State> State;
  std::function<std::vector<pluginbus::Server::PluginStatus>()> Plugins;
  std::function<std::vector<transport::PhoneStatus>()> Phones;
  std::function<int()> LANPort;
  std::function<std::string()> ShareURL;
  std::function<std::vector<std::string>()> Addresses;        // advertised, primary first
  std::function<std::vector<std::string>()> InterfaceReport;  // one line per interface
  std::function<boost::json::value()> MDNS;                   // empty: mDNS is off
  std::function<boost::json::value()> NAT;                    // null value: no verdict
  std::function<boost::json::value()> Signaling;              // empty: not configured
  std::function<boost::json::value()> USB;
  std::function<boost::json::value()> PrivatePreview;  // mode and approved phones
  const base::Clock* Clock = nullptr;  // the system clock when null
};

class StatusBoard : public sync::Listener, public sync::ToolImageListener {
 public:
  static constexpr std::size_t kHistory = 60;  // samples: a minute at one a second

  explicit StatusBoard(StatusSources sources);

  // Samples every `every` until `ctx` ends.
  boost::asio::awaitable<void> Run(base::Context ctx, std::chrono::nanoseconds every = std::chrono::seconds(1));
  // One sample of every phone's frames and round trip.
  void Sample();

  // mDNS and signaling start after the bus that serves the board: their
  // parts join later.
  void SetMDNS(std::function<boost::json::value()> fn);
  void SetSignaling(std::function<boost::json::value()> fn);

  // Everything, as the status page and scripts read it.
  boost::json::value Snapshot() const;
  std::string JSON() const;

  void OnActiveArtboardChanged(const std::string&) override {}
  void OnArtboardListChanged(const std::vector<sync::Artboard>&, const std::string&) override {}
  void OnImageChanged(const sync::ImagePtr&) override {}
  void OnToolImageChanged(const std::string& tool, const sync::ImagePtr& image) override;

 private:
  struct toolImages {
    std::deque<base::MonoTime> recent;  // arrival times within the rate window
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::size_t bytes = 0;
    std::string format;
    std::optional<base::MonoTime> lastAt;
  };
  struct phoneHistory {
    std::int64_t lastSent = 0;
    std::optional<base::MonoTime> lastSampleAt;
    std::deque<double> fps;
    std::deque<std::optional<double>> rttMs;
  };

  boost::json::value toolsJSON(base::MonoTime now) const;
  boost::json::value phonesJSON() const;
  base::MonoTime now() const;

  StatusSources src_;
  const base::Clock* clock_;
  const base::MonoTime started_;

  mutable std::mutex mu_;
  std::map<std::string, toolImages> tools_;
  std::map<std::string, phoneHistory> phones_;  // by session ID
};

// The board over the helper's components, added to `state` as a listener and
// served by `bus` (call before the bus starts). Run it for the history.
std::shared_ptr<StatusBoard> wireStatusBoard(pluginbus::Server& bus, std::shared_ptr<transport::LANServer> lan,
                                             std::shared_ptr<sync::State> state,
                                             std::shared_ptr<usb::Manager> usbMgr,
                                             std::shared_ptr<settings::Store> settingsStore, std::string dataDir);

// The mDNS advertiser's part of the board.
void addMDNSStatus(StatusBoard& board, std::shared_ptr<discovery::MDNSPublisher> mdns);

// The signaling connections' part: the service's host (never the URL's
// query), each connection's tool and state, and the phone its relay serves.
void addSignalingStatus(StatusBoard& board, std::shared_ptr<discovery::SignalingManager> mgr,
                        const std::string& signalingURL);

}  // namespace zv::helper
