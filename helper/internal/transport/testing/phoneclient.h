// Test support: a phone as the protocol describes it, over a real loopback
// socket, plus a fixture that runs a LANServer. Not part of the helper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/task.h"
#include "logging/logger.h"
#include "netio/wsconn.h"
#include "sync/state.h"
#include "transport/lanserver.h"
#include "transport/timers.h"

namespace zv::transport::testing {

using namespace std::chrono_literals;

// How long a phone waits for what a correct server sends at once: far longer
// than the server needs on a loaded machine, so only a fault reaches it.
inline constexpr std::chrono::milliseconds kPatience = 20s;

// One received message: text (parsed as JSON when it is) or a binary frame.
struct Received {
  bool Binary = false;
  std::string Data;
  boost::json::value JSON;  // null unless a text message parsed
  std::string Type() const;
  const boost::json::value& Payload() const;
  // Frames: kind byte (1 keyframe, 2 delta), metadata, body.
  int FrameKind() const;
  boost::json::value FrameMeta() const;
};

// The end of the connection as the phone saw it.
struct Closed {
  bool Closed = false;
  std::uint16_t Code = 0;  // 0 when the connection dropped without a close frame
  std::string Reason;
};

class Phone {
 public:
  // Connects to 127.0.0.1:`port` with target `target` (e.g. "/?tool=sketch").
  static std::unique_ptr<Phone> Dial(boost::asio::io_context& io, int port, const std::string& target = "/");
  // Wraps a connection whose handshake is done (e.g. one end of a socket pair).
  static std::unique_ptr<Phone> Adopt(std::shared_ptr<netio::WSConn> conn);
  ~Phone();

  // The next message within `timeout`, or none.
  std::optional<Received> Next(std::chrono::milliseconds timeout = kPatience);
  // The next message whose type is `type` (text) within `timeout`, skipping others.
  std::optional<Received> NextOfType(const std::string& type, std::chrono::milliseconds timeout = kPatience);
  // The next binary frame, skipping text.
  std::optional<Received> NextFrame(std::chrono::milliseconds timeout = kPatience);
  // True when nothing arrives within `quiet`.
  bool Silent(std::chrono::milliseconds quiet = 150ms);

  void SendText(const std::string& text);
  void SendBinary(const std::string& data);
  void Send(const std::string& type, const boost::json::value& payload);
  void SendNoPayload(const std::string& type);
  // session_ack with the given payload fields.
  void Ack(const boost::json::value& payload);
  void FrameAck() { SendNoPayload("frame_ack"); }

  // Waits until the connection ends; what the phone saw.
  Closed WaitClosed(std::chrono::milliseconds timeout = kPatience);
  void Close();

 private:
  std::optional<Received> nextMatching(const std::function<bool(const Received&)>& wanted,
                                       std::chrono::milliseconds timeout);
  Phone() = default;
  void start();
  boost::asio::awaitable<void> readLoop(std::shared_ptr<netio::WSConn> conn);

  std::shared_ptr<netio::WSConn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Received> inbox_;
  Closed closed_;
};

// A LANServer on an ephemeral port with manual timers and captured logs.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates and starts the server; call from a test after setting callbacks
  // through `configure`.
  void StartServer(const std::function<void(LANServer&)>& configure = {});
  void StopServer();
  std::unique_ptr<Phone> Dial(const std::string& target = "/") { return Phone::Dial(rt->Context(), port, target); }
  // Dials, reads session_init and answers session_ack.
  std::unique_ptr<Phone> Handshaken(const boost::json::value& ack, const std::string& target = "/");
  // Waits until `pred` holds (polling), at most `timeout`.
  static bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kPatience);

  std::shared_ptr<logging::CaptureWriter> logs = std::make_shared<logging::CaptureWriter>();
  std::unique_ptr<base::IoRuntime> rt;
  std::shared_ptr<sync::State> state;
  std::shared_ptr<LANServer> server;
  ManualTimers timers;
  Timing timing;
  int port = 0;
  std::optional<base::Result<void>> startResult;

 private:
  base::CancelFunc stop_;
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace zv::transport::testing
