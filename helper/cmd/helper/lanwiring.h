// The wiring between the LAN preview server and the plug-in bus: the device
// list shown to plug-ins, phone requests for captures and artboards, and
// images uploaded from phones.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/serialrun.h"
#include "pluginbus/protocol.h"
#include "pluginbus/server.h"
#include "sync/state.h"
#include "transport/lanserver.h"

namespace zv::helper {

// The phones plug-ins see: the LAN server's and the cloud relay's, each list
// replaced whole by its source.
struct deviceLists {
  std::mutex deviceMu;
  std::vector<pluginbus::Device> lanDevices;
  std::vector<pluginbus::Device> relayDevices;
  // Lists are handed to the bus one at a time, the newest last.
  base::SerialRun publish;
};

// The LAN devices followed by the relay devices, handed to the plug-ins.
// The lock is released before the bus is called; a call made while another
// thread publishes is folded into that thread's next run.
void publishDevices(deviceLists& lists, pluginbus::Server& bus);

std::vector<pluginbus::Device> devicesFromLAN(const std::vector<transport::MobileDevice>& devices);

// Installs the LAN server's callbacks and the bus's upload-result callback.
// Call before either component starts.
void wireLANServer(transport::LANServer& lan, const std::shared_ptr<pluginbus::Server>& bus,
                   const std::shared_ptr<sync::State>& state, const std::shared_ptr<deviceLists>& lists);

// The LAN server's port as soon as it is bound, checking every 10 ms; 0 when
// `ctx` ends first.
boost::asio::awaitable<int> waitForPort(base::Context ctx, std::shared_ptr<transport::LANServer> lan);

}  // namespace zv::helper
