// The wiring of the USB and direct-connect manager: its sessions run in the
// LAN preview server, and the plug-ins switch USB on and type addresses.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/context.h"
#include "logging/logger.h"
#include "pluginbus/server.h"
#include "settings/store.h"
#include "transport/lanserver.h"
#include "usb/manager.h"

namespace zv::helper {

// The transport a phone connection's label stands for in the device list.
std::string_view transportForLabel(std::string_view label);

// The manager's sink: each connection becomes a LAN server session that
// ends with `ctx` at the latest.
usb::ConnSink usbSink(std::shared_ptr<transport::LANServer> lan, base::Context ctx);

// Installs the plug-in bus's OnUSBEnable and OnAddDeviceIP. Connect attempts
// run on `ex`, each holding the manager, and end with `ctx` at the latest.
void wireUSB(pluginbus::Server& bus, std::shared_ptr<usb::Manager> usb,
             std::shared_ptr<settings::Store> settingsStore, boost::asio::any_io_executor ex, base::Context ctx,
             logging::Logger log);

// The debug connect of the usb-connect flag: lists the devices, then
// connects the first. Not counted among the helper's tasks.
void startDebugConnect(std::shared_ptr<usb::Manager> usb, boost::asio::any_io_executor ex, base::Context ctx,
                       logging::Logger log);

// The hot-plug watcher as a task that keeps the manager alive.
boost::asio::awaitable<void> runUSBWatch(std::shared_ptr<usb::Manager> usb, base::Context ctx,
                                         std::shared_ptr<settings::Store> settingsStore,
                                         std::shared_ptr<sync::State> state);

}  // namespace zv::helper
