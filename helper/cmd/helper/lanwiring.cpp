/*
 * Connects the LAN preview server and the plug-in bus by filling in their callbacks. Device
 * changes go into the shared lists and from there to the bus as one merged list, while capture,
 * artboard and upload requests are passed straight to the bus and upload results come back to the
 * LAN server. A separate coroutine polls until the server has a port.
 */
#include "lanwiring.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace zv::helper {

void publishDevices(deviceLists& lists, pluginbus::Server& bus) {
  // The LAN server and the relays change their lists on different threads:
  // a list read earlier must never reach the bus after a newer one.
  lists.publish.Run([&lists, &bus] {
    std::vector<pluginbus::Device> all;
    {
      std::lock_guard lock(lists.deviceMu);
      all = lists.lanDevices;
      all.insert(all.end(), lists.relayDevices.begin(), lists.relayDevices.end());
    }
    bus.UpdateDevices(std::move(all));
  });
}

std::vector<pluginbus::Device> devicesFromLAN(const std::vector<transport::MobileDevice>& devices) {
  std::vector<pluginbus::Device> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    // The values are matched by position, so their order must follow the fields of
    // pluginbus::Device.
    out.push_back(pluginbus::Device{d.ID, d.Name, d.Platform, d.Transport, d.Resolution, d.Status, d.PixelRatio});
  }
  return out;
}

namespace {

// Parameters are taken by value so that the coroutine frame owns them until the bus has finished.
// The tool is the one active when the body runs.
asio::awaitable<bool> openImage(std::shared_ptr<pluginbus::Server> bus, std::shared_ptr<sync::State> state,
                                transport::ImageUpload up) {
  co_return co_await bus->OpenImage(state->ActiveTool(), up.UploadID, up.FileName, up.MimeType, up.Path,
                                    up.DataBase64);
}

}  // namespace

void wireLANServer(transport::LANServer& lan, const std::shared_ptr<pluginbus::Server>& bus,
                   const std::shared_ptr<sync::State>& state, const std::shared_ptr<deviceLists>& lists) {
  std::weak_ptr<pluginbus::Server> weakBus = bus;
  lan.OnDevicesChanged = [lists, weakBus](std::vector<transport::MobileDevice> devices) {
    {
      std::lock_guard lock(lists->deviceMu);
      lists->lanDevices = devicesFromLAN(devices);
    }
    // deviceMu is released by now; publishDevices locks it again and would deadlock otherwise.
    if (auto b = weakBus.lock()) publishDevices(*lists, *b);
  };
  lan.OnRequestCapture = [weakBus](const std::string& artboard) {
    if (auto b = weakBus.lock()) b->RequestCapture(artboard);
  };
  lan.OnSelectArtboard = [weakBus](const std::string& artboard) {
    if (auto b = weakBus.lock()) b->SelectArtboard(artboard);
  };
  lan.OnImageUpload = [bus, state](transport::ImageUpload up) { return openImage(bus, state, std::move(up)); };
  // lan must already be owned by a shared_ptr, or shared_from_this throws. The upload callback
  // above holds the bus strongly, so a strong pointer back would form a cycle that keeps both
  // alive.
  std::weak_ptr<transport::LANServer> weakLAN = std::static_pointer_cast<transport::LANServer>(lan.shared_from_this());
  bus->OnImageUploadResult = [weakLAN](const std::string& uploadId, bool ok, const std::string& message) {
    if (auto l = weakLAN.lock()) l->CompleteUpload(uploadId, ok, message);
  };
}

asio::awaitable<int> waitForPort(base::Context ctx, std::shared_ptr<transport::LANServer> lan) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    // Checked before the context, so a port already bound is returned even when ctx has ended.
    if (int p = lan->Port(); p != 0) co_return p;
    if (ctx.IsDone()) co_return 0;
    tick.expires_after(std::chrono::milliseconds(10));
    // as_tuple returns a timer error as a value instead of throwing, and the loop simply checks
    // again.
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace zv::helper
