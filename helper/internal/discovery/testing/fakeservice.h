// For tests: a signaling service on 127.0.0.1 (ws, or wss with a test
// certificate) that a test drives by hand: it accepts every WebSocket
// upgrade, records what each connection sends and sends what the test says.
// It runs on a thread of its own; every method may be called from any
// thread. Written from the message tables alone: it parses JSON, it does not
// share the client's code for the protocol.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "netio/testing/testca.h"
#include "netio/testing/testserver.h"

namespace zv::netio {
class WSConn;
}

namespace zv::discovery::testing {

using namespace std::chrono_literals;

class FakeConn {
 public:
  // The request target, "/ws?token=...".
  std::string Target() const;

  // The next message the client sent, parsed; null when none came within
  // `timeout` or the connection closed first.
  boost::json::value Next(std::chrono::milliseconds timeout = 20s);
  // The next message of that type, skipping others; null as above.
  boost::json::value NextOfType(const std::string& type, std::chrono::milliseconds timeout = 20s);
  // Every message received so far, in order.
  std::vector<boost::json::value> Received() const;

  void Send(std::string text);
  // Drops the connection.
  void Close();
  // True once the client's side has gone.
  bool WaitClosed(std::chrono::milliseconds timeout = 20s);
  bool Closed() const;

  // Internal.
  void push(std::string data);
  void markClosed();
  std::shared_ptr<netio::WSConn> conn;
  std::string target;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<boost::json::value> all_;
  std::size_t taken_ = 0;
  bool closed_ = false;
};

class FakeService {
 public:
  // TLS with `cert` when given.
  explicit FakeService(std::optional<netio::testing::CertFiles> cert = std::nullopt);
  ~FakeService();

  // "ws://127.0.0.1:<port>/ws" or "wss://localhost:<port>/ws".
  std::string URL() const;
  int Port() const { return port_; }

  // The next connection not handed out yet; null when none came in time.
  std::shared_ptr<FakeConn> NextConn(std::chrono::milliseconds timeout = 20s);
  // How many connections were accepted.
  int Accepted() const;

  // While held, new and open connections read nothing (so they answer no
  // WebSocket ping either).
  void HoldReads(bool hold);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

// The answers of a storage server for relay uploads: 200 with an empty body
// unless the test asked for something else.
class Respond {
 public:
  netio::testing::TestHandler Handler();
  // The next upload gets `status` and `body`, with a Content-Length of
  // `declared` (when larger, the rest never comes).
  void Next(int status, std::string body, std::size_t declared = 0);
  // The next upload is read and never answered.
  void HangNext();
  // Answers wait until Release.
  void Hold();
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<netio::testing::TestResponse> next_;
  bool held_ = false;
};

// Returns once every compute-pool job queued before the call has ended
// entirely, down to the release of what it held: a job may still hold its
// coroutine's executor for a moment after handing the result back, and a
// test must not end the I/O runtime under it. One job per pool thread, each
// waiting for the others, occupies every thread.
void DrainComputePool();

// Waits until `pred` holds, checking every few milliseconds; false after
// `timeout`.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace zv::discovery::testing
