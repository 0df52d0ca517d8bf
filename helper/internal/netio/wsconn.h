// WSConn: one WebSocket whose handshake is done, over any AnyStream, in
// either role. Phone sessions talk only to this interface; Beast stays inside
// wsconn.cpp, the package's one translation unit that instantiates it.
//
// Threading: Read, Write and Close run on Executor() (the stream's strand).
// One Read may be pending; any number of Write and Close calls may overlap,
// and are put on the wire one whole message at a time. CloseNow may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "base/error.h"
#include "netio/anystream.h"

namespace zv::netio {

struct WSMessage {
  bool Binary = false;
  std::string Data;
};

class WSConn {
 public:
  virtual ~WSConn() = default;

  virtual boost::asio::any_io_executor Executor() = 0;

  // Longest message Read accepts; a longer one makes the WebSocket layer
  // close the connection with its message-too-big status.
  virtual void SetReadLimit(std::uint64_t bytes) = 0;

  // The next whole message; an error once the connection failed or closed.
  virtual boost::asio::awaitable<base::Result<WSMessage>> Read() = 0;

  // Writes one message within `timeout` (waiting for earlier writers counts).
  // A write that runs out of time leaves the stream mid-frame, so the
  // connection is dropped with it. `data` must stay valid until it returns.
  virtual boost::asio::awaitable<base::Result<void>> Write(bool binary, boost::asio::const_buffer data,
                                                           std::chrono::nanoseconds timeout) = 0;

  // Sends a close frame with `code` and `reason` and waits for the peer's
  // answer within `timeout`; the connection is dropped afterwards either way.
  // An error when the close frame could not be sent.
  virtual boost::asio::awaitable<base::Result<void>> Close(std::uint16_t code, std::string reason,
                                                           std::chrono::nanoseconds timeout) = 0;

  // Drops the connection without a closing handshake; pending operations fail.
  virtual void CloseNow() = 0;

  // Sends a ping and waits for the peer's pong within `timeout` (sending
  // counts). Pongs are only seen while a Read is pending. An error when the
  // ping could not be sent, no pong came in time, or the connection dropped.
  virtual boost::asio::awaitable<base::Result<void>> Ping(std::chrono::nanoseconds timeout) = 0;

  virtual std::string Remote() const = 0;

  // The status and reason of the close frame the peer sent; 0 and empty
  // when it sent none (yet).
  virtual std::pair<std::uint16_t, std::string> PeerClose() const = 0;
};

// Server role over a stream whose upgrade request has not been read yet.
boost::asio::awaitable<base::Result<std::shared_ptr<WSConn>>> AcceptWebSocket(AnyStream stream,
                                                                              std::chrono::nanoseconds timeout);

// Client role: sends the upgrade request for `target` with Host `host`.
boost::asio::awaitable<base::Result<std::shared_ptr<WSConn>>> DialWebSocket(AnyStream stream, std::string host,
                                                                            std::string target,
                                                                            std::chrono::nanoseconds timeout);

// A body that a route answers instead of the page.
struct HTTPReply {
  std::string Type;
  std::string Body;
};

// One HTTP connection as the LAN server serves it: a WebSocket upgrade
// request on any path (no subprotocol, no compression) is accepted and handed
// to OnUpgrade, unless it comes from a page of another site; every other
// request gets what Route answers for its path, or `Page`.
struct HTTPHandler {
  std::string_view Page;
  std::string_view PageType = "text/html; charset=utf-8";
  // Called with the request's path (no query); empty: the page for all.
  std::function<std::optional<HTTPReply>(std::string_view path)> Route;
  // Asked before Route, with the request's Host header as well.
  std::function<std::optional<HTTPReply>(std::string_view path, std::string_view host)> HostRoute;
  std::chrono::nanoseconds HeaderTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(10);
  // Runs the session; the connection is finished when it returns. `target`
  // is the request target ("/?tool=sketch").
  std::function<boost::asio::awaitable<void>(std::shared_ptr<WSConn> conn, std::string target)> OnUpgrade;
  // A failed upgrade; the WebSocket layer has answered the request already.
  std::function<void(const base::Error& err, const std::string& remote)> OnAcceptError;
  // An upgrade refused with 403 because its Origin is another site's (see
  // SameOriginOrNative); the connection is closed afterwards.
  std::function<void(const std::string& origin, const std::string& remote)> OnForeignOrigin;
};

// Serves requests on `stream` until it is upgraded, closed, or idle longer
// than HeaderTimeout between requests.
boost::asio::awaitable<void> ServeHTTP(AnyStream stream, std::shared_ptr<const HTTPHandler> handler);

// Whether a request with these headers asks for a WebSocket: Connection,
// lower-cased, contains "upgrade" and Upgrade equals "websocket" in any case.
bool isUpgradeRequest(std::string_view connection, std::string_view upgrade);

}  // namespace zv::netio
