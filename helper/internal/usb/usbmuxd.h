// A client of usbmuxd, the service that multiplexes connections to apps on
// iOS devices attached by cable: list the devices, open a tunnel to a port on
// one of them, say why nothing was listed. Every call opens its own socket,
// so calls may overlap freely; every request and reply has a deadline, so a
// wedged service cannot hang the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "netio/anystream.h"
#include "usb/muxproto.h"

namespace zv::usb {

inline constexpr char kDefaultMuxSocket[] = "/var/run/usbmuxd";

// Whether the service's socket could be opened.
struct BackendState {
  bool Reachable = false;
  std::string DialError;

  std::string Summary() const;
};

class MuxClient {
 public:
  explicit MuxClient(boost::asio::any_io_executor ex, std::string socketPath = kDefaultMuxSocket,
                     std::chrono::nanoseconds timeout = std::chrono::seconds(5));

  // The listed devices and what the reply looked like.
  boost::asio::awaitable<base::Result<DeviceList>> ListDevicesDiag() const;

  // The usbmuxd socket itself, now a byte stream to `port` on the device,
  // with no deadline left on it. The caller owns it.
  boost::asio::awaitable<base::Result<netio::AnyStream>> Connect(std::int64_t deviceID, int port) const;

  boost::asio::awaitable<BackendState> ProbeBackend() const;

  const std::string& SocketPath() const { return path_; }

 private:
  boost::asio::any_io_executor ex_;
  std::string path_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace zv::usb
