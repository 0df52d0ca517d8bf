// The Python test peers of testdata/usbpeer.py, started from the tests: a
// usbmuxd stand-in and the phone app's WebSocket server.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "process.h"

namespace zv::usb::testing {

using namespace std::chrono_literals;

// Generous: the machine may be busy; a correct program is much faster.
inline constexpr auto kPatience = 30s;

// A usbmuxd stand-in on a socket in `dir`, answering as `config` says.
class FakeMux {
 public:
  FakeMux(const std::string& dir, boost::json::object config);
  const std::string& Socket() const { return socket_; }
  // The requests it received so far, in order.
  std::vector<boost::json::object> Requests() const;

 private:
  std::string socket_, record_;
  std::unique_ptr<zv::testing::Process> proc_;
};

// The phone app's WebSocket server at /ws on `host`, on each of `ports`
// (0: any free port).
class FakePhone {
 public:
  FakePhone(const std::string& dir, std::vector<int> ports = {0}, std::string host = "127.0.0.1");
  const std::vector<int>& Ports() const { return ports_; }
  std::vector<boost::json::object> Events() const;
  // Waits until an event satisfies `pred`.
  bool WaitFor(const std::function<bool(const boost::json::object&)>& pred, std::chrono::milliseconds limit = kPatience) const;
  void Stop();

 private:
  std::string events_;
  std::vector<int> ports_;
  std::unique_ptr<zv::testing::Process> proc_;
};

// Runs `task` on `ex` and waits for its result.
template <typename T>
T Sync(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

// A shell script at `path` with `body`, executable.
void WriteScript(const std::string& path, const std::string& body);

std::vector<boost::json::object> ReadJSONLines(const std::string& path);
std::string Str(const boost::json::object& o, const char* key);

}  // namespace zv::usb::testing
