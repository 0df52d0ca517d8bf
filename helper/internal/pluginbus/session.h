// Session: one plug-in's connection after the upgrade. It runs the handshake
// (hello, hello_ack, ready), registers the plug-in with the server and with
// State, keeps the connection alive with heartbeats, dispatches every
// incoming message, and is the one way anything is written to the plug-in.
//
// `run` and every handler execute on the connection's strand. Send and
// writeMessage may be called from any thread: writes are queued and go out
// one whole message at a time, in the order they were queued, each within
// the write deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "pluginbus/conn.h"
#include "pluginbus/protocol.h"
#include "pluginbus/server.h"
#include "sync/churn.h"

namespace zv::pluginbus {

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> newSession(std::shared_ptr<Conn> conn, std::string tool,
                                             std::shared_ptr<Server> bus, bool withToken);

  const std::string ID;
  const std::string Tool;
  // The plug-in presented the session token. Without it (a sandboxed host
  // that cannot read the token file) the session may stream artboards and
  // watch phones, but what reaches beyond the preview (signing in over
  // another account, signing out, log uploads, dialling addresses off the
  // local network, other tools' uploads) is narrowed.
  const bool HasToken;

  // The whole life of the session; returns once the connection is finished.
  boost::asio::awaitable<void> run(base::Context ctx);

  // Queues one message; `done` (optional) receives the write's outcome on the
  // connection's strand.
  void Send(const std::string& type, const std::string& id, const boost::json::value& payload,
            std::function<void(base::Result<void>)> done = {});
  // Queues one message and waits until it was written or failed. `first`
  // puts it ahead of everything queued and lets the writer go on past a hold.
  boost::asio::awaitable<base::Result<void>> writeMessage(const std::string& type, const std::string& id,
                                                          const boost::json::value& payload, bool first = false);

  // Starts the closing handshake with `code` from any thread.
  void CloseWith(std::uint16_t code, std::string reason);

  const logging::Logger& Log() const { return log_; }

  // What the plug-in said of itself in its last hello_ack.
  struct Identity {
    std::string PluginVersion;
    std::string PluginBuild;
  };
  Identity identity() const;

 private:
  Session(std::shared_ptr<Conn> conn, std::string id, std::string tool, std::shared_ptr<Server> bus, bool withToken);
  // Asks the user in the browser, then runs `then`; answers `reply(error)`
  // when the user says no or nothing within `timeout`.
  static boost::asio::awaitable<void> confirmThen(std::shared_ptr<Session> self, std::string request,
                                                  std::chrono::nanoseconds timeout, std::function<void()> then,
                                                  std::function<void(std::string)> refused);
  static boost::asio::awaitable<void> dial(std::shared_ptr<Session> self, std::string id, std::string ip);

  struct outgoing {
    std::string bytes;
    std::function<void(base::Result<void>)> done;
  };

  static boost::asio::awaitable<void> writeLoop(std::shared_ptr<Session> self);
  boost::asio::awaitable<base::Result<void>> sendHello();
  boost::asio::awaitable<base::Result<void>> expectHelloAck(const base::Context& ctx);
  boost::asio::awaitable<base::Result<void>> sendReady();
  static boost::asio::awaitable<void> heartbeat(std::shared_ptr<Session> self, base::Context ctx);
  boost::asio::awaitable<void> readLoop(const base::Context& ctx);
  boost::asio::awaitable<void> handleText(std::string_view text);
  boost::asio::awaitable<void> handleBinary(std::vector<std::uint8_t> data);
  boost::asio::awaitable<void> handlePreHandshake(const Envelope& env);
  void logPluginIdentity(std::string_view msg, const HelloAckPayload& ack);
  std::int64_t nowNanos() const;

  // Handlers of the incoming message types.
  void handleArtboardList(const Envelope& env);
  void handleCurrentArtboard(const Envelope& env);
  void handlePixmapMeta(const Envelope& env);
  boost::asio::awaitable<void> handleSetSettings(const Envelope& env);
  boost::asio::awaitable<void> handleSetUSBEnabled(const Envelope& env);
  void handleAddDeviceIP(const Envelope& env);
  void handleImageUploadResult(const Envelope& env);
  void handleClientLog(const Envelope& env);
  void handleAuthLogin(const Envelope& env);
  boost::asio::awaitable<void> handleLogout();
  void handleCheckUpdate(const Envelope& env);
  void handleUploadLogs(const Envelope& env);

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Server> bus_;
  logging::Logger log_;

  std::optional<PixmapMeta> pendingPixmap;  // read loop only
  std::string pluginBuild;
  mutable std::mutex identityMu;
  Identity identity_;  // guarded by identityMu
  std::atomic<std::int64_t> lastActivity{0};
  sync::ArtboardChurn activeChurn;

  void enqueue(std::string bytes, std::function<void(base::Result<void>)> done, bool first);

  std::mutex writeMu;  // guards the queue below, never held across a write
  std::deque<outgoing> queue_;
  bool writing_ = false;
  // Between registration and `ready`: broadcasts queue up but wait, so that
  // the plug-in hears nothing before `ready` and misses nothing after it.
  bool held_ = false;
};

}  // namespace zv::pluginbus
