// Conn: one upgraded plug-in WebSocket as the session sees it. The server
// implements it over Beast; keeping this seam narrow keeps Beast's headers in
// one translation unit.
//
// Every operation must be called from the connection's own executor (a
// strand): the session's tasks all run there. At most one Read is pending at a
// time and at most one WriteText; Close may overlap both.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace zv::pluginbus {

// The largest message a plug-in may send once its handshake is done: a raw
// artboard of a large document.
inline constexpr std::uint64_t kMaxMessageBytes = 1073741824;  // 1 GiB

struct Message {
  bool Binary = false;
  std::vector<std::uint8_t> Data;
};

class Conn {
 public:
  virtual ~Conn() = default;

  virtual boost::asio::any_io_executor Executor() = 0;

  // The next whole message. An error once the connection is closed, failed
  // or the peer closed it; every later Read fails as well.
  virtual boost::asio::awaitable<base::Result<Message>> Read() = 0;

  // Writes one text message within `timeout`. A write that runs out of time
  // leaves the stream mid-frame, so the connection is dropped with it.
  virtual boost::asio::awaitable<base::Result<void>> WriteText(std::string data,
                                                               std::chrono::nanoseconds timeout) = 0;

  // Starts the closing handshake with `code` and `reason`; the connection is
  // dropped if the peer does not answer in time. Returns when done.
  virtual boost::asio::awaitable<void> Close(std::uint16_t code, std::string reason) = 0;

  // Drops the connection at once, without a closing handshake. Pending
  // operations fail.
  virtual void CloseNow() = 0;

  // The peer's address, "ip:port".
  virtual std::string Remote() const = 0;

  // The largest message a Read accepts from now on; a larger one fails the
  // connection.
  virtual void SetReadLimit(std::uint64_t bytes) = 0;

};

}  // namespace zv::pluginbus
