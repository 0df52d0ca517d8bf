// The DNS-SD backend end to end against Avahi's implementation of the same
// API (libdns_sd from Avahi's compatibility package), inside network
// namespaces the test builds: a private D-Bus system bus and avahi-daemon in
// one, python3-zeroconf browsing from the other, one veth pair between them.
//
// That library implements DNSServiceRegister (without flags) but refuses
// DNSServiceCreateConnection, so only a service without address records can
// go all the way here; with addresses the refusal itself is what is checked.
// Nothing here touches the machine's own interfaces or its system bus.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/files.h"
#include "discovery/mdns_dnssd.h"
#include "netutil/testing/netns.h"
#include "process.h"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace zv::discovery {
namespace {

constexpr const char* kPhoneIP = "192.168.78.3";

std::string missingTool() {
  if (auto why = netutil::testing::NetnsUnavailable(); !why.empty()) return why;
  for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/dbus-daemon", "/usr/bin/python3"}) {
    if (::access(tool, X_OK) != 0) return std::string("DNS-SD namespace tests need ") + tool + " (scripts/setup.sh)";
  }
  if (std::system("/usr/bin/python3 -c 'import zeroconf' >/dev/null 2>&1") != 0) {
    return "DNS-SD namespace tests need python3-zeroconf (scripts/setup.sh)";
  }
  return "";
}

// Browses "_zorvane._tcp" and prints one JSON object per event. A service
// whose host has no address never resolves completely, so the SRV and TXT
// that did arrive are printed as they are, TXT strings in wire order.
constexpr const char* kBrowser = R"PY(
import json, queue, sys
from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

TYPE = "_zorvane._tcp.local."
zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
events = queue.Queue()

def emit(**kw):
    print(json.dumps(kw), flush=True)

ServiceBrowser(zc, TYPE, handlers=[lambda zeroconf, service_type, name, state_change: events.put((name, state_change))])
emit(event="browsing")
while True:
    name, change = events.get()
    if change == ServiceStateChange.Removed:
        emit(event="removed", name=name)
        continue
    info = ServiceInfo(TYPE, name)
    info.request(zc, 3000)
    raw, txt, i = info.text or b"", [], 0
    while i < len(raw):
        n = raw[i]
        txt.append(raw[i + 1:i + 1 + n].decode())
        i += 1 + n
    emit(event=change.name.lower(), name=name, port=info.port, server=info.server, txt=txt)
)PY";

class DNSSDNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = missingTool(); !why.empty()) GTEST_SKIP() << why;
    lab_.Add("mac");
    lab_.Add("phone");
    for (const std::string& cmd : std::vector<std::string>{
             "ip -n {mac} link add en0 type veth peer name en1 netns {phone}",
             "ip -n {mac} addr add 192.168.78.2/24 dev en0",
             std::string("ip -n {phone} addr add ") + kPhoneIP + "/24 dev en1",
             "ip -n {mac} link set en0 multicast on up",
             "ip -n {phone} link set en1 multicast on up",
         }) {
      ASSERT_TRUE(lab_.Sh(cmd)) << lab_.Failure();
    }
    dir_ = lab_.Dir();
    const std::string bus = dir_ + "/system_bus_socket";
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + bus + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)", "bus.conf"));
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/avahi.conf", R"([server]
host-name=zvlab
use-ipv4=yes
use-ipv6=no
allow-interfaces=en0
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)", "avahi.conf"));
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/browse.py", kBrowser, "browse.py"));

    ASSERT_TRUE(lab_.Spawn("mac", {"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"},
                           dir_ + "/dbus.log"));
    ASSERT_TRUE(zv::testing::Eventually([&] { return std::filesystem::exists(bus); }, 10s)) << zv::testing::Read(dir_ + "/dbus.log");
    // The library reaches the daemon over this bus, read once per process:
    // ctest runs each case in a process of its own.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);

    // avahi-daemon on en0 only, its pid file and socket on a private /run.
    // Started apart from the lab so that a test can stop it.
    avahi_ = netutil::testing::SpawnInNetns(lab_.Name("mac"),
                           {"sh", "-c",
                            "mount -t tmpfs zvrun /run && "
                            "{ [ -d /etc/avahi/services ] && mount -t tmpfs zvsvc /etc/avahi/services; true; } && "
                            "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f " +
                                dir_ + "/avahi.conf"},
                           dir_ + "/avahi.log");
    ASSERT_GT(avahi_, 0);
    ASSERT_TRUE(zv::testing::Eventually([&] { return zv::testing::Read(dir_ + "/avahi.log").find("Server startup complete") != std::string::npos; },
                           20s))
        << zv::testing::Read(dir_ + "/avahi.log");

    ASSERT_TRUE(lab_.Spawn("phone", {"/usr/bin/python3", dir_ + "/browse.py", kPhoneIP}, dir_ + "/browse.log"));
    ASSERT_TRUE(zv::testing::Eventually([&] { return zv::testing::Read(dir_ + "/browse.log").find("browsing") != std::string::npos; }, 20s))
        << zv::testing::Read(dir_ + "/browse.log");
  }

  void TearDown() override {
    stopAvahi();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  void stopAvahi() {
    if (avahi_ <= 0) return;
    ::kill(avahi_, SIGTERM);
    ::waitpid(avahi_, nullptr, 0);
    avahi_ = 0;
  }

  // The first event of one of `kinds` for `name`, from line `from` of the
  // browser's output on.
  std::optional<json::object> waitEvent(const std::string& name, std::initializer_list<std::string_view> kinds,
                                        size_t from = 0) {
    std::optional<json::object> found;
    zv::testing::Eventually(
        [&] {
          std::istringstream in(zv::testing::Read(dir_ + "/browse.log"));
          std::string line;
          for (size_t i = 0; std::getline(in, line); ++i) {
            if (i < from || line.empty() || line[0] != '{') continue;
            boost::system::error_code ec;
            auto v = json::parse(line, ec);
            if (ec || !v.is_object()) continue;
            const auto& e = v.as_object();
            const auto kind = json::value_to<std::string>(e.at("event"));
            if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) continue;
            if (json::value_to<std::string>(e.at("name")) != name) continue;
            found = e;
            return true;
          }
          return false;
        },
        30s);
    return found;
  }
  size_t lineCount() {
    auto text = zv::testing::Read(dir_ + "/browse.log");
    return std::count(text.begin(), text.end(), '\n');
  }
  std::string diagnostics() {
    return "browser:\n" + zv::testing::Read(dir_ + "/browse.log") + "\navahi:\n" + zv::testing::Read(dir_ + "/avahi.log");
  }

  netutil::testing::NetLab lab_;
  std::string dir_;
  pid_t avahi_ = 0;
};

ProxyService service(std::vector<std::string> addresses) {
  return {
      .Instance = "Zorvane-Studio-Mac-3fa01c",
      .Service = "_zorvane._tcp",
      .Domain = "local.",
      .Port = 9527,
      .Host = "zorvane-3fa01c",
      .Addresses = std::move(addresses),
      .TXT = {"version=4", "tool=figma", "artboard=a1", "tools=figma,sketch"},
  };
}

TEST_F(DNSSDNetns, CompatLibrary_ServiceReachesABrowserUntilShutdown) {
  // The library takes no flags, so the instance name's conflicts cannot be
  // reported here; that path is covered by the recording double.
  auto responder = NewDNSSDResponder({.RenameOnConflict = true});
  // Address records need a connection the library does not offer: refused
  // as such, with nothing left behind.
  auto refused = responder->RegisterProxy(service({"192.168.78.2"}), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "dns-sd connection: unsupported");

  auto reg = responder->RegisterProxy(service({}), [] {});
  ASSERT_TRUE(reg) << reg.error().Text() << "\n" << diagnostics();

  const std::string name = "Zorvane-Studio-Mac-3fa01c._zorvane._tcp.local.";
  auto added = waitEvent(name, {"added", "updated"});
  ASSERT_TRUE(added) << diagnostics();
  EXPECT_EQ(added->at("port").as_int64(), 9527);
  EXPECT_EQ(json::value_to<std::string>(added->at("server")), "zorvane-3fa01c.local.");
  EXPECT_EQ(json::value_to<std::vector<std::string>>(added->at("txt")),
            (std::vector<std::string>{"version=4", "tool=figma", "artboard=a1", "tools=figma,sketch"}));

  const size_t beforeStop = lineCount();
  (*reg)->Shutdown();
  (*reg)->Shutdown();
  EXPECT_TRUE(waitEvent(name, {"removed"}, beforeStop)) << diagnostics();
}

// The daemon quits under a live registration: the library's broken
// connection reaches onLost, once, and shutting down afterwards is safe.
TEST_F(DNSSDNetns, CompatLibrary_DaemonGone_Lost) {
  auto lost = std::make_shared<std::promise<void>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto reg = NewDNSSDResponder({.RenameOnConflict = true})->RegisterProxy(service({}), [lost, calls] {
    if (calls->fetch_add(1) == 0) lost->set_value();
  });
  ASSERT_TRUE(reg) << reg.error().Text() << "\n" << diagnostics();
  ASSERT_TRUE(waitEvent("Zorvane-Studio-Mac-3fa01c._zorvane._tcp.local.", {"added", "updated"})) << diagnostics();

  stopAvahi();
  ASSERT_EQ(lost->get_future().wait_for(30s), std::future_status::ready) << diagnostics();
  (*reg)->Shutdown();
  EXPECT_EQ(calls->load(), 1);
}

}  // namespace
}  // namespace zv::discovery
