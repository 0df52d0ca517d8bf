// mobileSession: one phone or browser connection of the LAN server.
//
// Three tasks touch a session: its read loop (which handles every message
// the phone sends), its writer (the only task that writes queued messages and
// frames), and now and then the acknowledgement timer. Other threads (State
// listeners, other sessions) only put work on the two bounded queues, never
// waiting: `outText` holds up to 64 control messages, `outbox` one frame.
// `mu` guards the fields below it and is never held while writing to the
// connection or calling out.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "netio/wsconn.h"
#include "sync/state.h"
#include "transport/framestats.h"
#include "transport/timers.h"

namespace zv::transport {

class LANServer;

struct outFrame {
  base::SharedBytes data;
  const char* kind = "keyframe";  // "keyframe" or "delta"
  bool switched = false;
};

class mobileSession : public std::enable_shared_from_this<mobileSession> {
 public:
  static constexpr std::size_t kTextQueue = 64;

  static std::shared_ptr<mobileSession> newSession(std::shared_ptr<netio::WSConn> conn, std::string remote,
                                                   std::shared_ptr<LANServer> server);

  // Set before the session is registered; read-only afterwards.
  std::string id;
  std::shared_ptr<netio::WSConn> conn;
  std::string remote;
  std::shared_ptr<LANServer> server;
  logging::Logger log;
  std::string transport;
  std::string connectNonce;
  std::string boundTool;
  // Reached the server over the network: private preview may hold it.
  bool gated = false;

  base::Queue<outFrame> outbox{1};
  base::Queue<std::string> outText{kTextQueue};

  mutable std::mutex mu;
  std::string deviceName = "unknown";
  std::string deviceID;
  bool handshaked = false;
  std::string baselineArtboard;
  std::int64_t baselineW = 0;
  std::int64_t baselineH = 0;
  std::string channelState = "idle";
  bool paused = false;
  std::shared_ptr<Timer> ackTimer;
  std::shared_ptr<Timer> handshakeTimer;  // until session_ack
  std::int64_t screenW = 0;
  std::int64_t screenH = 0;
  double pixelRatio = 2.0;
  std::string viewMode = "fit_width";
  bool alphaOK = false;
  std::int64_t framesSent = 0;
  std::int64_t framesAcked = 0;
  std::optional<base::MonoTime> frameWrittenAt;  // the frame awaiting its ack
  std::optional<std::chrono::nanoseconds> lastRoundTrip;
  bool keyframeQueued = false;  // a keyframe job for this phone waits on the pool
  // Held by private preview: no artboards, frames or requests until approved.
  bool pending = false;

  // Runs the session to its end; the connection is dropped afterwards.
  boost::asio::awaitable<void> run(base::Context ctx);

  // The tool this session watches: its pin, else the active tool.
  std::string tool() const;
  std::string transportName() const { return transport.empty() ? "wifi" : transport; }
  sync::StateSnapshot snapshot() const;

  // Queues a control message without waiting; an error when the queue is full.
  base::Result<void> sendText(std::string bytes);
  void sendJSON(const std::string& type, const boost::json::value& payload);
  // Queues a frame unless one is in flight, the phone paused, or the writer
  // still holds the previous one; false when refused.
  bool sendFrameReason(base::SharedBytes data, const char* kind, bool switched);

  void setBaselineLocked(const sync::ImageData& image);
  void clearBaselineLocked();
  void startAckTimerLocked();
  void cancelAckTimerLocked();
  void cancelAckTimer();

 private:
  boost::asio::awaitable<base::Result<void>> writeTextNow(const std::string& bytes, std::chrono::nanoseconds limit);
  boost::asio::awaitable<void> writeLoop(base::Context ctx);
  std::string sessionInit() const;
  boost::asio::awaitable<void> handleMessage(const std::string& bytes);
  void handleSessionAck(const boost::json::value& payload);
  void handleSelectTool(const boost::json::value& payload);
  void handleArtboardSelect(const boost::json::value& payload);

  base::Signal wake_;  // the writer's wake-up; work itself is in the queues
  std::uint64_t ackGen_ = 0;
};

// {"type":<type>,"payload":<payload>} as compact JSON.
std::string envelopeJSON(const std::string& type, const boost::json::value& payload);

// Artboards with the keys phones read; docId, docName and baseName only when set.
boost::json::value artboardJSON(const sync::Artboard& a);
boost::json::array artboardsJSON(const std::vector<sync::Artboard>& list);

}  // namespace zv::transport
