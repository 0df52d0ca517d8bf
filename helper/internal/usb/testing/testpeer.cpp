/*
 * Starts the Python peers as child processes and reads back what they recorded. A constructor
 * picks file names in the test's directory, launches the peer and polls until it is up: FakeMux
 * until its socket accepts, FakePhone until its ready file exists. After that the test learns what
 * happened from a file of JSON lines, read again from the start at each query.
 */
#include "usb/testing/testpeer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace zv::usb::testing {

namespace {

// Shared by both peer classes, so two peers in one directory get different file names. It is a
// plain int: build peers from one thread at a time.
int sequence = 0;

bool canConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof(sa.sun_path) - 1);
  // A socket file exists from bind on but refuses until listen, so a real connect is what tells
  // that the peer is ready.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

std::vector<boost::json::object> ReadJSONLines(const std::string& path) {
  std::vector<boost::json::object> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    // A line still being written is read on the next look.
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

std::string Str(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

FakeMux::FakeMux(const std::string& dir, boost::json::object config) {
  const int n = ++sequence;
  socket_ = dir + "/mux" + std::to_string(n) + ".sock";
  record_ = dir + "/mux" + std::to_string(n) + ".requests";
  config["record"] = record_;
  const std::string cfgPath = dir + "/mux" + std::to_string(n) + ".json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // peer starts.
  std::ofstream(cfgPath) << boost::json::serialize(config);
  proc_ = std::make_unique<zv::testing::Process>(
      std::vector<std::string>{"/usr/bin/python3", USBPEER, "mux", socket_, cfgPath},
      std::map<std::string, std::string>{}, dir);
  zv::testing::Eventually([&] { return canConnect(socket_); }, kPatience);
}

std::vector<boost::json::object> FakeMux::Requests() const { return ReadJSONLines(record_); }

FakePhone::FakePhone(const std::string& dir, std::vector<int> ports, std::string host) {
  const int n = ++sequence;
  const std::string ready = dir + "/phone" + std::to_string(n) + ".ready";
  events_ = dir + "/phone" + std::to_string(n) + ".events";
  std::vector<std::string> argv{"/usr/bin/python3", USBPEER, "phone", ready, events_, "--host", host};
  for (int p : ports) {
    argv.push_back("--port");
    argv.push_back(std::to_string(p));
  }
  proc_ = std::make_unique<zv::testing::Process>(argv, std::map<std::string, std::string>{}, dir);
  zv::testing::Eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }, kPatience);
  std::ifstream in(ready);
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  auto v = boost::json::parse(ss.str(), ec);
  if (!ec && v.is_object()) {
    // The ports are read back because the peer turns a requested 0 into a real number.
    for (const auto& p : v.as_object()["ports"].as_array()) ports_.push_back(static_cast<int>(p.as_int64()));
  }
}

std::vector<boost::json::object> FakePhone::Events() const { return ReadJSONLines(events_); }

bool FakePhone::WaitFor(const std::function<bool(const boost::json::object&)>& pred,
                        std::chrono::milliseconds limit) const {
  return zv::testing::Eventually(
      [&] {
        // The whole record is read again on each poll, so an event from before the call matches
        // too.
        for (const auto& e : Events()) {
          if (pred(e)) return true;
        }
        return false;
      },
      limit);
}

void FakePhone::Stop() { proc_.reset(); }

}  // namespace zv::usb::testing
