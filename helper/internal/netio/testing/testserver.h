// For tests: a small HTTP/1.1 server on 127.0.0.1, over TLS or plain, whose
// answers a test writes byte for byte. It records every request it read.
// Written with Asio's plain socket calls and a hand-made request reader, so
// that it shares nothing with the client side it tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "netio/testing/testca.h"

namespace zv::netio::testing {

struct TestRequest {
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The first header of that name (any case); "" when absent.
  std::string Header(std::string_view name) const;
};

struct TestResponse {
  // Written as is: status line, headers, body.
  std::string Raw;
  enum class Then {
    Close,    // close the connection
    Hang,     // keep it open, silent, until the client goes away
    Trickle,  // send one more byte every 20 ms until the client goes away
  } After = Then::Close;
};

// A complete answer with Content-Length.
TestResponse Answer(int status, std::string_view body, std::string_view contentType = "application/json");

using TestHandler = std::function<TestResponse(const TestRequest&)>;

class TestHTTPServer {
 public:
  // TLS with `cert` when given, plain HTTP otherwise.
  TestHTTPServer(std::optional<CertFiles> cert, TestHandler handler);
  ~TestHTTPServer();
  TestHTTPServer(const TestHTTPServer&) = delete;
  TestHTTPServer& operator=(const TestHTTPServer&) = delete;

  int Port() const { return port_; }
  std::vector<TestRequest> Requests() const;
  // Connections whose handling ended (the client went away or was answered).
  int Finished() const { return finished_.load(); }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> finished_{0};
};

}  // namespace zv::netio::testing
