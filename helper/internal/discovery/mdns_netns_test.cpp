// The advertisement end to end with real mDNS, inside network namespaces the
// test builds: a private D-Bus system bus and avahi-daemon beside the
// advertiser in one namespace, python3-zeroconf browsing from the other, one
// veth pair between them. Nothing here touches the machine's own interfaces
// or its system bus.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/task.h"
#include "datadir.h"
#include "discovery/mdns.h"
#include "discovery/natcache.h"
#include "netutil/ips.h"
#include "netutil/natprobe.h"
#include "netutil/testing/netns.h"
#include "process.h"
#include "netutil/testing/testservers.h"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using zv::netutil::testing::EnterNetns;
using zv::netutil::testing::NetLab;

namespace zv::discovery {
namespace {

// Both addresses sit in one /24, so the two ends of the veth pair reach each other without a
// route. kMacIP is also the only address the tests accept in the published record and in its ip=
// string.
constexpr const char* kMacIP = "192.168.77.2";
constexpr const char* kPhoneIP = "192.168.77.3";

// Returns the reason to skip, or an empty string when the tests can run. The first thing found
// missing is the one reported.
std::string missingTool() {
  if (auto why = netutil::testing::NetnsUnavailable(); !why.empty()) return why;
  for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/dbus-daemon", "/usr/bin/python3"}) {
    if (::access(tool, X_OK) != 0) return std::string("mDNS namespace tests need ") + tool + " (scripts/setup.sh)";
  }
  // A Python module has no fixed path to check, so the import itself is tried, with the same
  // interpreter that later runs the browser.
  if (std::system("/usr/bin/python3 -c 'import zeroconf' >/dev/null 2>&1") != 0) {
    return "mDNS namespace tests need python3-zeroconf (scripts/setup.sh)";
  }
  return "";
}

// Browses "_zorvane._tcp" and prints one JSON object per event, TXT strings
// in their wire order.
constexpr const char* kBrowser = R"PY(
import json, queue, sys, time
from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

TYPE = "_zorvane._tcp.local."
zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
events = queue.Queue()

def on_change(zeroconf, service_type, name, state_change):
    events.put((name, state_change))

def emit(**kw):
    print(json.dumps(kw), flush=True)

ServiceBrowser(zc, TYPE, handlers=[on_change])
emit(event="browsing")
while True:
    name, change = events.get()
    if change == ServiceStateChange.Removed:
        emit(event="removed", name=name)
        continue
    info = zc.get_service_info(TYPE, name, timeout=3000)
    if info is None:
        emit(event="unresolved", name=name)
        continue
    raw, txt, i = info.text or b"", [], 0
    while i < len(raw):
        n = raw[i]
        txt.append(raw[i + 1:i + 1 + n].decode())
        i += 1 + n
    emit(event=change.name.lower(), name=name, port=info.port, server=info.server,
         addresses=sorted(info.parsed_addresses()), txt=txt)
)PY";

// A daemon started inside a namespace, stopped by its owner.
class daemonProc {
 public:
  daemonProc() = default;
  // The destructor signals and reaps pid_, so a copy would do that a second time to the same
  // process.
  daemonProc(const daemonProc&) = delete;
  ~daemonProc() { Stop(); }

  // Overwrites pid_, so a daemon that is already running must be stopped first or it can no longer
  // be signalled or reaped. After Stop the same object can be started again, as the daemon restart
  // test does.
  bool Start(const std::string& netns, const std::vector<std::string>& argv, const std::string& log) {
    pid_ = netutil::testing::SpawnInNetns(netns, argv, log);
    return pid_ > 0;
  }

  // Asks with SIGTERM and polls for up to 250 x 20 ms = 5 s, then kills and waits. Both ways reap
  // the child, so no zombie stays behind, and a second call returns at once because pid_ is 0.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 250; ++i) {
      // With WNOHANG waitpid returns 0 while the child still runs, and its pid only once it has
      // been reaped.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  // Zero or less means there is no process: kill with such a value would address a process group
  // instead, which is why Stop checks for it first.
  pid_t pid_ = 0;
};

// The bus and avahi-daemon run in "mac" and the browser in "phone". In the tests that use
// newPublisher the advertiser runs in the test process: it finds the bus by its socket path and
// enters "mac" only to look at addresses. What the browser saw is read back from its log file.
class MDNSNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = missingTool(); !why.empty()) GTEST_SKIP() << why;
    lab_.Add("mac");
    lab_.Add("phone");
    // The order matters: the link has to exist before it can be given addresses. Its far end, en1,
    // is created directly in the phone's namespace. Multicast is switched on at both ends because
    // mDNS queries and answers go to a multicast group.
    for (const std::string& cmd : std::vector<std::string>{
             "ip -n {mac} link add en0 type veth peer name en1 netns {phone}",
             std::string("ip -n {mac} addr add ") + kMacIP + "/24 dev en0",
             std::string("ip -n {phone} addr add ") + kPhoneIP + "/24 dev en1",
             "ip -n {mac} link set en0 multicast on up",
             "ip -n {phone} link set en1 multicast on up",
         }) {
      ASSERT_TRUE(lab_.Sh(cmd)) << lab_.Failure();
    }
    dir_ = lab_.Dir();
    // A Unix socket with a path is found through the file system and not through the network
    // namespace, so the test process can connect to it from outside "mac". The bus configuration,
    // the wait below and the environment variable must all use this one path.
    bus_ = dir_ + "/system_bus_socket";
    // A bus of type "system" denies owning names and sending method calls unless a policy allows
    // it. Without these rules avahi-daemon could not claim its name and no client could call it.
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + bus_ + R"(</listen>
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
    // Avahi is held to IPv4 on en0, so the address list the browser resolves can be compared
    // exactly. The zero interval turns off packet rate limiting, which could otherwise hold back
    // announcements when a record is replaced quickly.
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

    // With --nofork the spawned process is the daemon itself, so the pid kept in dbus_ is the one
    // Stop has to signal.
    ASSERT_TRUE(dbus_.Start(lab_.Name("mac"),
                            {"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"},
                            dir_ + "/dbus.log"));
    // The socket file appears once the daemon has bound it. Avahi and the advertiser both connect
    // there, so neither may start earlier.
    ASSERT_TRUE(zv::testing::Eventually([&] { return std::filesystem::exists(bus_); }, 10s)) << zv::testing::Read(dir_ + "/dbus.log");
    // libdbus reads the system bus address once per process, so each of
    // these tests needs a process of its own (as ctest runs them).
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus_).c_str(), 1);

    ASSERT_TRUE(browser_.Start(lab_.Name("phone"), {"/usr/bin/python3", dir_ + "/browse.py", kPhoneIP},
                               dir_ + "/browse.log"));
    ASSERT_TRUE(zv::testing::Eventually([&] { return zv::testing::Read(dir_ + "/browse.log").find("browsing") != std::string::npos; }, 20s))
        << zv::testing::Read(dir_ + "/browse.log");
  }

  // The advertiser is cancelled first, while Avahi and the bus still run, so that it can withdraw
  // its service. The bus stops last because Avahi is its client. This also runs after a skipped
  // SetUp or a test that never called run(), hence the checks on cancel_ and run_.
  void TearDown() override {
    if (cancel_) cancel_();
    if (run_.valid()) run_.wait_for(15s);
    browser_.Stop();
    avahi_.Stop();
    dbus_.Stop();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // avahi-daemon on en0 only, with its pid file and socket on a private /run
  // (the namespace's own mount table), so it cannot meet any other Avahi.
  void startAvahi() {
    // A test may start Avahi twice with the same log. Searching from the old length keeps the
    // first daemon's "startup complete" line from passing for the second's, which relies on the
    // log being appended to.
    const size_t before = zv::testing::Read(dir_ + "/avahi.log").size();
    // The empty tmpfs over /etc/avahi/services hides static services that would be announced too;
    // the closing "true" keeps the chain going where that directory does not exist. The final exec
    // replaces the shell, so the pid that Stop signals is avahi-daemon's.
    ASSERT_TRUE(avahi_.Start(lab_.Name("mac"),
                             {"sh", "-c",
                              "mount -t tmpfs zvrun /run && "
                              "{ [ -d /etc/avahi/services ] && mount -t tmpfs zvsvc /etc/avahi/services; true; } && "
                              "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f " +
                                  dir_ + "/avahi.conf"},
                             dir_ + "/avahi.log"));
    ASSERT_TRUE(zv::testing::Eventually(
        [&] { return zv::testing::Read(dir_ + "/avahi.log").find("Server startup complete", before) != std::string::npos; },
        20s))
        << zv::testing::Read(dir_ + "/avahi.log");
  }

  std::shared_ptr<MDNSPublisher> newPublisher(std::chrono::nanoseconds retryBase = 1s) {
    const std::string ns = lab_.Name("mac");
    // The real selection, made inside the namespace from whichever thread asks.
    return NewMDNS(state_, log_,
                   MDNSOptions{
                       .SelectIPs =
                           [ns] {
                             // The guard has to live until the selection returns. A thread enters
                             // a network namespace for itself alone, so entering once on the
                             // test's main thread would not cover the runtime's thread.
                             EnterNetns in(ns);
                             return netutil::SelectIPv4s();
                           },
                       .InterfaceReport =
                           [ns] {
                             EnterNetns in(ns);
                             return netutil::InterfaceReport();
                           },
                       .HostName = [] { return std::optional<std::string>("Studio-Mac.local"); },
                       .RetryBase = retryBase,
                   });
  }

  // The cancel function and the future are kept in the fixture so that TearDown can end Run even
  // when a failed assertion leaves the test early. There is room for one run per test.
  void run(const std::shared_ptr<MDNSPublisher>& pub, int port) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    run_ = asio::co_spawn(rt_.Executor(), pub->Run(ctx, port), asio::use_future);
  }

  // Browser events from line `from` on.
  std::vector<json::object> events(size_t from = 0) {
    // Reads the whole log again on each call. The index counts every line, also those that are not
    // JSON, so it agrees with lineCount(): after a count of 3, events(3) starts at the fourth
    // line.
    std::vector<json::object> out;
    std::istringstream in(zv::testing::Read(dir_ + "/browse.log"));
    std::string line;
    for (size_t i = 0; std::getline(in, line); ++i) {
      if (i < from || line.empty() || line[0] != '{') continue;
      // The browser may be in the middle of writing its last line. Parsing with an error code
      // drops such a fragment without throwing, and the next poll reads it whole.
      boost::system::error_code ec;
      auto v = json::parse(line, ec);
      if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
  }
  // Counts finished lines only. A line still being written has this count as its index, so
  // events(lineCount()) will include it.
  size_t lineCount() {
    auto text = zv::testing::Read(dir_ + "/browse.log");
    return std::count(text.begin(), text.end(), '\n');
  }
  // The first event of kind `kind` for `name` from line `from` on, whose TXT
  // passes `txtOK`.
  std::optional<json::object> waitEvent(const std::string& name, std::initializer_list<std::string_view> kinds,
                                        size_t from, std::function<bool(const json::array&)> txtOK = {}) {
    // Stays empty if nothing matches within 30 s, so callers assert on the result and print the
    // diagnostics.
    std::optional<json::object> found;
    zv::testing::Eventually(
        [&] {
          for (auto& e : events(from)) {
            const auto kind = json::value_to<std::string>(e.at("event"));
            if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) continue;
            // The kind is tested before the name because the "browsing" event has no name, and
            // at() throws on a missing key.
            if (json::value_to<std::string>(e.at("name")) != name) continue;
            // Only added and updated events carry "txt", so a predicate must not be combined with
            // "removed" or "unresolved".
            if (txtOK && !txtOK(e.at("txt").as_array())) continue;
            found = e;
            return true;
          }
          return false;
        },
        30s);
    return found;
  }
  // Compares whole strings, so "artboard=a2" does not match "artboard=a21".
  static bool hasTXT(const json::array& txt, std::string_view s) {
    return std::any_of(txt.begin(), txt.end(), [&](const json::value& v) { return v.as_string() == s; });
  }
  std::string diagnostics() {
    return "browser:\n" + zv::testing::Read(dir_ + "/browse.log") + "\navahi:\n" + zv::testing::Read(dir_ + "/avahi.log") +
           "\nhelper:\n" + [&] {
             std::string all;
             for (auto& l : out_->Lines()) all += l;
             return all;
           }();
  }

  // Declared first and therefore destroyed last, after the daemons' destructors have stopped the
  // processes living in its namespaces.
  NetLab lab_;
  std::string dir_, bus_;
  daemonProc dbus_, avahi_, browser_;
  std::shared_ptr<sync::State> state_ = sync::State::New();
  std::shared_ptr<logging::CaptureWriter> out_ = std::make_shared<logging::CaptureWriter>();
  // Built from out_, which must stay declared above it because members are initialised in
  // declaration order.
  logging::Logger log_{out_, logging::Level::kDebug};
  base::IoRuntime rt_{1};
  base::CancelFunc cancel_;
  std::future<std::optional<base::Error>> run_;
};

TEST_F(MDNSNetns, Browser_SeesServiceTXTChangeAndWithdrawal) {
  startAvahi();
  state_->RegisterTool("figma");
  state_->SetArtboards("figma", {{.ID = "a1"}, {.ID = "a2"}}, "a1");
  auto pub = newPublisher();
  // Set before Run starts, so that the first record already carries the uid.
  pub->SetOwnerFn([] { return std::string("24e972a7"); });
  run(pub, 9527);

  const std::string name = "Zorvane-Studio-Mac-" + pub->InstanceID() + "._zorvane._tcp.local.";
  // Either kind will do: what counts is the resolved record, not whether the browser took it for a
  // new service.
  auto added = waitEvent(name, {"added", "updated"}, 0);
  ASSERT_TRUE(added) << diagnostics();
  EXPECT_EQ(added->at("port").as_int64(), 9527);
  EXPECT_EQ(json::value_to<std::string>(added->at("server")), "zorvane-" + pub->InstanceID() + ".local.");
  EXPECT_EQ(json::value_to<std::vector<std::string>>(added->at("addresses")), std::vector<std::string>{kMacIP});
  // Compared as one list, so the order of the strings counts as well as their content.
  EXPECT_EQ(json::value_to<std::vector<std::string>>(added->at("txt")),
            (std::vector<std::string>{"version=4", "tool=figma", "artboard=a1", "tools=figma", "uid=24e972a7",
                                      std::string("ip=") + kMacIP}));

  // Taken before the change. Taken afterwards, it could already lie past the event the test waits
  // for.
  const size_t mark = lineCount();
  state_->SetActiveArtboard("figma", "a2");
  // The predicate passes over any event that still shows a1, and the wait goes on until a record
  // with a2 arrives.
  auto changed = waitEvent(name, {"added", "updated"}, mark,
                           [](const json::array& txt) { return hasTXT(txt, "artboard=a2"); });
  ASSERT_TRUE(changed) << diagnostics();
  EXPECT_EQ(json::value_to<std::vector<std::string>>(changed->at("txt")).at(2), "artboard=a2");

  const size_t beforeStop = lineCount();
  cancel_();
  ASSERT_EQ(run_.wait_for(15s), std::future_status::ready);
  // get() leaves run_ invalid, so TearDown does not wait on it again.
  EXPECT_TRUE(run_.get()->Is(base::Canceled()));
  EXPECT_TRUE(waitEvent(name, {"removed"}, beforeStop)) << diagnostics();
}

// The built helper, started as the launcher would (mDNS on, no cloud), is
// found on the phone's side with its LAN port, and withdrawn when it stops.
TEST_F(MDNSNetns, Helper_AdvertisesItsLANPortUntilItStops) {
  startAvahi();
  const std::string home = dir_ + "/home";
  std::filesystem::create_directories(home);
  // Being local to the test, it is destroyed before TearDown stops Avahi, so even after a failed
  // assertion the helper ends while the daemon is still there.
  daemonProc helper;
  // HOME points into the lab's directory, which is where the helper's log is then looked for. The
  // two ports differ, so a match on 9600 shows that the mobile port is the one advertised.
  ASSERT_TRUE(helper.Start(lab_.Name("mac"),
                           {"env", "HOME=" + home, HELPER_BIN, "-signaling-url=", "-plugin-port=9601",
                            "-mobile-port=9600"},
                           dir_ + "/helper.out"));
  const std::string helperLog = (zv::testing::DataDirFor(home) / "logs/helper.log").string();
  auto why = [&] { return "helper:\n" + zv::testing::Read(helperLog) + zv::testing::Read(dir_ + "/helper.out") + diagnostics(); };

  std::optional<json::object> found;
  zv::testing::Eventually(
      [&] {
        for (auto& e : events()) {
          const auto kind = json::value_to<std::string>(e.at("event"));
          // The service is recognised by its port because the test does not know the helper's
          // instance id. The kind is checked first, since "browsing" and "removed" events have no
          // port.
          if ((kind == "added" || kind == "updated") && e.at("port").as_int64() == 9600) found = e;
        }
        return found.has_value();
      },
      30s);
  ASSERT_TRUE(found) << why();
  const auto txt = json::value_to<std::vector<std::string>>(found->at("txt"));
  // Stops the test here, because front() and back() on an empty vector are undefined.
  ASSERT_FALSE(txt.empty());
  EXPECT_EQ(txt.front(), "version=4");
  EXPECT_EQ(txt.back(), std::string("ip=") + kMacIP);
  EXPECT_EQ(json::value_to<std::vector<std::string>>(found->at("addresses")), std::vector<std::string>{kMacIP});
  // Avahi reports the registration established only after it has announced
  // it, so a browser on the network may see the record first.
  EXPECT_TRUE(zv::testing::Eventually([&] { return zv::testing::Read(helperLog).find("\"msg\":\"mdns published\"") != std::string::npos; },
                         30s))
      << why();

  const size_t beforeStop = lineCount();
  // Returns only once the process has been reaped, so the log and output read below are final.
  helper.Stop();
  EXPECT_TRUE(waitEvent(json::value_to<std::string>(found->at("name")), {"removed"}, beforeStop)) << why();
  // This line shows an orderly exit on SIGTERM. A helper killed after the 5 s limit could not have
  // written it in response to the kill.
  EXPECT_NE(zv::testing::Read(helperLog).find("\"msg\":\"helper stopped\""), std::string::npos) << why();
  // In a sanitizer build, reports go to stderr under names such as AddressSanitizer, and this
  // catches one that appears only during shutdown.
  EXPECT_EQ(zv::testing::Read(dir_ + "/helper.out").find("Sanitizer"), std::string::npos) << why();
}

TEST_F(MDNSNetns, MissingOrDyingDaemon_RetriedUntilItIsBack) {
  // No Avahi yet: the advertiser keeps retrying and never gives up.
  auto pub = newPublisher(20ms);
  // The bus is up at this point but has no Avahi on it, so each attempt to register fails.
  run(pub, 9600);
  // Two failures are needed to show a retry; the 20 ms base keeps the wait for them short.
  ASSERT_TRUE(zv::testing::Eventually([&] { return out_->WithMsg("mdns register failed; will retry").size() >= 2; }, 20s))
      << diagnostics();
  // A zero wait only asks whether Run has returned. It must still be running despite the failures.
  EXPECT_NE(run_.wait_for(0s), std::future_status::ready);

  startAvahi();
  const std::string name = "Zorvane-Studio-Mac-" + pub->InstanceID() + "._zorvane._tcp.local.";
  ASSERT_TRUE(waitEvent(name, {"added", "updated"}, 0)) << diagnostics();

  // The daemon dies: the loss is noticed and registration starts over once
  // a daemon answers again.
  avahi_.Stop();
  ASSERT_TRUE(zv::testing::Eventually([&] { return !out_->WithMsg("mdns registration lost; will register again").empty(); }, 20s))
      << diagnostics();
  // Counted after the loss was logged. Waiting for a higher number proves that an attempt was made
  // and failed while the daemon was away, before a new one is started.
  const size_t failures = out_->WithMsg("mdns register failed; will retry").size();
  ASSERT_TRUE(zv::testing::Eventually([&] { return out_->WithMsg("mdns register failed; will retry").size() > failures; }, 20s));
  // Marked while no daemon runs, so that the first daemon's announcements do not satisfy the wait
  // below.
  const size_t mark = lineCount();
  startAvahi();
  ASSERT_TRUE(waitEvent(name, {"added", "updated"}, mark)) << diagnostics();
  EXPECT_TRUE(pub->Registered());
  EXPECT_NE(run_.wait_for(0s), std::future_status::ready);
}

// Two signaling connections starting at once against a real STUN server run
// one probe between them.
TEST(NATCacheNetns, ConcurrentEnsure_RunsOneRealProbe) {
  if (auto why = netutil::testing::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "needs coturn's turnserver (scripts/setup.sh)";
  NetLab lab;
  lab.Add("mac");
  lab.Add("srv");
  // The server's address is also the default gateway of "mac". The two ends share a subnet with no
  // address translation between them, which is the situation behind the "open" result expected
  // below.
  for (const char* cmd : {"ip -n {mac} link add en0 type veth peer name s0 netns {srv}",
                          "ip -n {mac} addr add 203.0.113.20/24 dev en0", "ip -n {mac} link set en0 up",
                          "ip -n {mac} route add default via 203.0.113.10",
                          "ip -n {srv} addr add 203.0.113.10/24 dev s0", "ip -n {srv} link set s0 up"}) {
    ASSERT_TRUE(lab.Sh(cmd)) << lab.Failure();
  }
  ASSERT_TRUE(lab.Spawn("srv",
                        {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-L", "203.0.113.10",
                         "--listening-port", "3478", "--aux-server=203.0.113.10:3479", "--pidfile",
                         lab.Dir() + "/turn.pid", "--log-file", lab.Dir() + "/turn.log", "--no-stdout-log",
                         "--simple-log"},
                        lab.Dir() + "/turn.out"));
  // The probe is limited to short waits, so both ports must be listening before it sends anything.
  ASSERT_TRUE(lab.WaitUDPListening("srv", {3478, 3479})) << lab.Failure();

  std::atomic<int> probes{0};
  NATCache cache(NATCacheOptions{
      .Probe = [&probes](base::Context ctx, std::string host, std::vector<std::uint16_t> ports) {
        ++probes;
        return netutil::ProbeNAT(std::move(ctx), std::move(host), std::move(ports),
                                 netutil::ProbeOptions{.attemptWait = 300ms});
      },
  });
  auto out = std::make_shared<logging::CaptureWriter>();
  logging::Logger log(out, logging::Level::kInfo);

  // From here on this thread is inside "mac". io.run() executes the coroutines on the same thread,
  // so the sockets of the probe open in that namespace.
  EnterNetns in(lab.Name("mac"));
  ASSERT_TRUE(in.Ok());
  asio::io_context io;
  // Spawning only queues the coroutine; nothing runs before io.run(), so both calls are pending
  // before the probe can start. The URLs are spelled differently but name the same endpoint, 443
  // being the default port of wss.
  auto a = asio::co_spawn(io, cache.Ensure(base::Context::Background(), "wss://203.0.113.10/ws", log),
                          asio::use_future);
  auto b = asio::co_spawn(io, cache.Ensure(base::Context::Background(), "wss://203.0.113.10:443/ws", log),
                          asio::use_future);
  // Returns when both coroutines have finished, so the futures below are already filled.
  io.run();
  EXPECT_EQ(a.get(), "open");
  EXPECT_EQ(b.get(), "open");
  // Equal results alone would not show sharing, since two separate probes would also say "open".
  // The counter and the single log line do.
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(out->WithMsg("nat probe").size(), 1u);
  EXPECT_EQ(cache.Cached(), "open");
}

}  // namespace
}  // namespace zv::discovery
