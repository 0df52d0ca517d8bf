/*
 * Joins the USB and direct-connect manager to the plug-in bus, the LAN server and the settings.
 * Work arrives through the two bus callbacks, the debug connect or the watch loop, and ends in a
 * call on the manager; usbSink then hands connections to the LAN server as sessions. The small
 * coroutines at the top take the manager as a shared pointer by value, so their own frames keep it
 * alive while they are suspended.
 */
#include "usbwiring.h"

#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "base/task.h"

namespace asio = boost::asio;

namespace zv::helper {

namespace {

// No devices give "[]", so the log field is valid JSON in that case too.
std::string devicesJSON(const std::vector<usb::DeviceInfo>& devices) {
  boost::json::array list;
  for (const auto& d : devices) {
    list.push_back(
        boost::json::object{{"id", d.ID}, {"name", d.Name}, {"platform", d.Platform}, {"transport", d.Transport}});
  }
  return boost::json::serialize(list);
}

asio::awaitable<std::optional<usb::ConnectError>> connectFirst(std::shared_ptr<usb::Manager> usb, base::Context ctx) {
  co_return co_await usb->ConnectFirst(ctx);
}

asio::awaitable<base::Result<void>> connectIP(std::shared_ptr<usb::Manager> usb, base::Context ctx, std::string ip) {
  co_return co_await usb->ConnectIP(ctx, std::move(ip));
}

asio::awaitable<void> debugConnect(std::shared_ptr<usb::Manager> usb, base::Context ctx, logging::Logger log) {
  auto devices = co_await usb->Enumerate();
  // Logged before the connect attempt, so that a failed attempt still leaves the list of devices
  // in the log.
  log.Info("usb-connect: enumerating devices", {{"devices", logging::Value::Raw{devicesJSON(devices)}}});
  if (auto err = co_await usb->ConnectFirst(ctx)) log.Warn("usb-connect failed", {{"err", err->Text()}});
}

}  // namespace

// The two prefixes exclude each other: after "wifi2" comes "r" in one and ":" in the other. A
// label with neither, the empty one included, counts as "usb".
std::string_view transportForLabel(std::string_view label) {
  if (label.starts_with("wifi2r:")) return "wifi2r";
  if (label.starts_with("wifi2:")) return "wifi2";
  return "usb";
}

usb::ConnSink usbSink(std::shared_ptr<transport::LANServer> lan, base::Context ctx) {
  return [lan = std::move(lan), ctx](std::shared_ptr<netio::WSConn> conn, std::string label, std::string nonce) {
    // Worked out ahead of the call below, which moves the label away: arguments are evaluated in
    // no fixed order.
    std::string transport(transportForLabel(label));
    return lan->HandleConnWithOptions(ctx, std::move(conn), std::move(label), std::move(transport), std::move(nonce));
  };
}

void wireUSB(pluginbus::Server& bus, std::shared_ptr<usb::Manager> usb, std::shared_ptr<settings::Store> settingsStore,
             asio::any_io_executor ex, base::Context ctx, logging::Logger log) {
  // The bus holds the manager weakly: the manager's sessions lead to the LAN
  // server, whose callbacks lead back to the bus.
  std::weak_ptr<usb::Manager> weak = usb;
  bus.OnUSBEnable = [weak, settingsStore, ex, ctx, log](bool enabled) {
    // The setting is stored before the manager is looked for, so it changes even when the manager
    // is gone. A failure to store it is only logged, and the connect still goes ahead.
    auto [after, err] = settingsStore->Update([enabled](settings::Settings& s) { s.UsbEnabled = enabled; });
    if (err) log.Warn("persist usbEnabled failed", {{"err", *err}});
    auto usb = weak.lock();
    // Switching off ends here: it starts nothing and closes nothing itself, and runUSBWatch's
    // `enabled` function reads the stored value.
    if (!enabled || !usb) return;
    asio::co_spawn(ex, connectFirst(std::move(usb), ctx),
                   [log](std::exception_ptr e, std::optional<usb::ConnectError> err) {
                     if (e) base::HandleFault(e);
                     if (err) log.Warn("usb connect failed", {{"err", err->Text()}});
                   });
  };
  // A coroutine of the bus's session; the dial is bounded by its own limit
  // and by `ctx`, and holds no thread while it waits.
  bus.OnAddDeviceIP = [weak, ctx](std::string ip) -> asio::awaitable<base::Result<void>> {
    // The captures belong to the callback object, not to the coroutine, so that object must still
    // exist when the body starts. During the dial connectIP uses its own copies.
    auto usb = weak.lock();
    if (!usb) co_return base::Fail(base::Error("helper is stopping"));
    co_return co_await connectIP(std::move(usb), ctx, std::move(ip));
  };
}

void startDebugConnect(std::shared_ptr<usb::Manager> usb, asio::any_io_executor ex, base::Context ctx,
                       logging::Logger log) {
  // debugConnect logs a failed connect itself, so only an exception can arrive here.
  asio::co_spawn(ex, debugConnect(std::move(usb), ctx, log), [](std::exception_ptr e) {
    if (e) base::HandleFault(e);
  });
}

asio::awaitable<void> runUSBWatch(std::shared_ptr<usb::Manager> usb, base::Context ctx,
                                  std::shared_ptr<settings::Store> settingsStore, std::shared_ptr<sync::State> state) {
  // Named: g++ 12 destroys a temporary of a co_await expression twice.
  std::function<bool()> enabled = [settingsStore] { return settingsStore->Snapshot().UsbEnabled; };
  // Both functions ask anew at each call, so a changed setting or a newly connected tool counts
  // without restarting the watch.
  std::function<bool()> hasTool = [state] { return !state->ConnectedTools().empty(); };
  co_await usb->Watch(ctx, std::move(enabled), std::move(hasTool));
}

}  // namespace zv::helper
