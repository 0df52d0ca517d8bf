/*
 * Runs the manager against a fake usbmuxd socket, a shell script in place of adb, and phone
 * servers on loopback. The fixture gives its managers a shared runtime, a log capture and a
 * recording sink, so a test judges the outcome by the returned error, the recorded sessions and
 * what the peers saw. A recorded session stays open, and keeps the claim on its device or address,
 * until the test ends it through the sink. The retry back-off follows a fake clock, so it passes
 * only when a test advances that clock.
 */
#include "usb/manager.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/task.h"
#include "process.h"
#include "usb/testing/testpeer.h"

namespace zv::usb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeMux;
using testing::FakePhone;
using testing::kPatience;
using testing::Str;
using testing::Sync;
using zv::testing::Eventually;

// What the sink received; every session it runs lasts until EndSessions.
class RecordingSink {
 public:
  struct Got {
    std::string remote, nonce;
  };

  // The returned function keeps a pointer to this object, so the object must outlive every call
  // the manager makes to it. Sessions already waiting need it no longer.
  ConnSink Sink() {
    return [this](std::shared_ptr<netio::WSConn> conn, std::string remote, std::string nonce) {
      return run(this, std::move(conn), std::move(remote), std::move(nonce));
    };
  }
  std::vector<Got> Sessions() const {
    std::lock_guard l(mu_);
    return got_;
  }
  // Cancels the context the current sessions wait on, then installs a fresh one. Without the
  // replacement, a session started later would find its context already ended and close at once.
  void EndSessions() {
    std::lock_guard l(mu_);
    end_();
    // The tie assigns through the two references, so it replaces the contents of ctxEnd_.
    std::tie(ctx_, end_) = base::Context::WithCancel(base::Context::Background());
  }
  ~RecordingSink() { end_(); }

 private:
  // Static, with the object passed in, so that what the coroutine uses is held in its own frame.
  // After the locked block it touches only its own connection and context, and can therefore
  // finish after the sink is destroyed.
  static asio::awaitable<void> run(RecordingSink* self, std::shared_ptr<netio::WSConn> conn, std::string remote,
                                   std::string nonce) {
    base::Context ctx = base::Context::Background();
    {
      std::lock_guard l(self->mu_);
      self->got_.push_back({remote, nonce});
      // Copied under the lock: EndSessions may swap the member for a new context, while this
      // session must go on waiting for the one it started with.
      ctx = self->ctx_;
    }
    co_await ctx.Done();
    conn->CloseNow();
  }

  mutable std::mutex mu_;
  std::vector<Got> got_;
  // Holds both halves of what WithCancel returns; the references below only name them, and must be
  // declared after it because they bind to its members.
  std::pair<base::Context, base::CancelFunc> ctxEnd_ = base::Context::WithCancel(base::Context::Background());
  base::Context& ctx_ = ctxEnd_.first;
  base::CancelFunc& end_ = ctxEnd_.second;
};

// A TCP listener on 127.0.0.1 that accepts and then either holds each
// connection without a word or drops it at once.
class SilentServer {
 public:
  // Port 0 lets the system pick a free port, which Port() then reads back. The acceptor is already
  // listening when the constructor returns.
  explicit SilentServer(asio::any_io_executor ex, bool drop) : acceptor_(ex, {asio::ip::address_v4::loopback(), 0}) {
    accept(drop);
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  ~SilentServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  // Takes one connection and then arms itself again. An error, including the one caused by closing
  // the acceptor, ends the chain.
  void accept(bool drop) {
    acceptor_.async_accept([this, drop](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      // When dropping, the socket is not stored, so it closes as the handler's parameter goes
      // away. When holding, the list keeps it open and the peer sees a connection that never
      // speaks.
      if (!drop) {
        std::lock_guard l(mu_);
        held_.push_back(std::move(s));
      }
      accept(drop);
    });
  }
  asio::ip::tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<asio::ip::tcp::socket> held_;
};

int FreeLoopbackPort() { return zv::testing::FreePort(); }

// Iterating the directory opens a descriptor of its own, which is counted too. It adds the same
// amount on every call, so two results can still be compared.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class ManagerTest : public ::testing::Test {
 protected:
  // The variable is process-wide, so it is pointed at a missing file before each test and removed
  // after it. An adb installed on the machine then cannot add devices to a listing.
  void SetUp() override {
    // No adb unless a test brings one.
    ::setenv("ZV_ADB_PATH", (dir.Path() + "/no-adb").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ZV_ADB_PATH"); }

  // A test that brings no clock gets the fixture's fake one, so RetryAfter never elapses by
  // itself.
  std::shared_ptr<Manager> New(ManagerOptions opts) {
    if (opts.Clock == nullptr) opts.Clock = &clock;
    return Manager::NewManager(logging::Logger(logs, logging::Level::kDebug), sink.Sink(), rt.Executor(), opts);
  }
  // Writes a script that appends its arguments to adb-calls and answers "devices" with the given
  // text. Every command exits 0, so a forward appears to succeed though nothing is forwarded. The
  // text is a printf format inside single quotes: callers write \\n for a line break, and it must
  // hold no quote or stray percent sign.
  std::string FakeAdb(const std::string& devicesOutput) {
    const std::string adb = dir.Path() + "/adb";
    testing::WriteScript(adb, "echo \"$@\" >> " + dir.Path() + "/adb-calls\n"
                              "[ \"$1\" = devices ] && printf '" + devicesOutput + "'\nexit 0\n");
    ::setenv("ZV_ADB_PATH", adb.c_str(), 1);
    return adb;
  }
  // Number 0 accepts the tunnel and joins it to phonePort on loopback, whatever device or port was
  // asked for. Tests that never get as far as a tunnel pass 1 as the port.
  boost::json::object MuxListing(const std::string& devicesJSON, int phonePort) {
    boost::json::object cfg;
    cfg["list"] = boost::json::parse(R"({"DeviceList":)" + devicesJSON + "}");
    cfg["connect"] = {{"number", 0}, {"target", "127.0.0.1:" + std::to_string(phonePort)}};
    return cfg;
  }

  // The runtime outlives the sink, whose sessions wake on it when they end.
  base::IoRuntime rt{2};
  zv::testing::TempDir dir;
  base::FakeClock clock;
  std::shared_ptr<logging::CaptureWriter> logs = std::make_shared<logging::CaptureWriter>();
  RecordingSink sink;
};

TEST(ManagerText, UserAdviceAndShortIDs) {
  EXPECT_EQ(UserAdvice("no_devices"),
            "电脑没有检测到已连接的手机。请换一根支持传输数据的线（充电线不行），换一个 USB 口，并在手机解锁后点「信任此电脑」。");
  EXPECT_EQ(UserAdvice("connect_failed"), "已找到手机，但建立连接失败。请保持手机解锁并让本页面停留在前台，然后重试。");
  EXPECT_EQ(UserAdvice("usbmuxd_unexpected"),
            "电脑上的 Apple 移动设备服务回应异常，可能被其他程序占用。重启电脑后重试。");
  EXPECT_EQ(UserAdvice("usbmuxd_unreachable"),
            "电脑上的 Apple 移动设备服务没有运行。请重新安装 Zorvane，或安装 iTunes /「Apple 设备」后重试。");
  EXPECT_EQ(UserAdvice("something_else"), "USB 连接失败，请检查数据线与电脑端后台服务后重试。");
  EXPECT_EQ(shortID("12345678"), "12345678");
  EXPECT_EQ(shortID("0123456789abcdef"), "\u202689abcdef");
  EXPECT_EQ(shortID(""), "");
}

// Each case sets up its own usbmuxd and adb, then compares the code and the detail. Together they
// separate a service that is down, one that lists nothing usable, one whose reply is no list, and
// a listed device that cannot be reached.
TEST_F(ManagerTest, ConnectFirst_ClassifiesWhyNothingConnected) {
  struct Case {
    const char* name;
    std::optional<boost::json::object> mux;  // none: no service at all
    bool adb;
    std::string code;
    std::string detail;  // exact, or a prefix when it ends in "*"
  };
  // A well-formed reply without the DeviceList key. It must not be taken for an empty list, which
  // would send the user to check the cable instead of the service.
  boost::json::object noList;
  noList["list"] = {{"MessageType", "Result"}, {"Number", 1}};
  boost::json::object refused = MuxListing(R"([{"DeviceID":5,"Properties":{"ConnectionType":"USB"}}])", 1);
  // Replaces the accepting answer, so the listing works and only the tunnel fails. The 3 must come
  // back in the error text.
  refused["connect"] = {{"number", 3}};
  const std::vector<Case> cases = {
      {"usbmuxd down, adb missing", std::nullopt, false, "usbmuxd_unreachable",
       "usbmuxd unreachable (iOS-over-USB needs Apple Mobile Device Service): dial usbmuxd: *"},
      {"empty list", MuxListing("[]", 1), true, "no_devices",
       "no USB devices detected (usbmuxd=reachable; adb ok) \u2014 is the cable plugged in and data-capable, and "
       "the phone unlocked and trusted?"},
      {"only an iPhone over Wi-Fi", MuxListing(R"([{"DeviceID":8,"Properties":{"ConnectionType":"Network"}}])", 1),
       true, "no_devices", "no USB devices detected (usbmuxd=reachable; adb ok)*"},
      {"reply without a list", noList, true, "usbmuxd_unexpected",
       "usbmuxd answered but not with a device list (no DeviceList key; reply keys=[MessageType Number]); "
       "something other than Apple Mobile Device Service may hold the usbmux endpoint; adb ok"},
      {"device listed, tunnel refused", refused, true, "connect_failed",
       "usb tunnel: usbmux connect to device 5 port 54330 refused (result 3)"},
  };
  for (const auto& c : cases) {
    std::optional<FakeMux> mux;
    if (c.mux) mux.emplace(dir.Path(), *c.mux);
    if (c.adb) {
      FakeAdb("List of devices attached\\n");
    } else {
      ::setenv("ZV_ADB_PATH", (dir.Path() + "/no-adb").c_str(), 1);
    }
    auto m = New({.MuxSocket = mux ? mux->Socket() : dir.Path() + "/no-usbmuxd"});
    auto err = Sync(rt.Executor(), m->ConnectFirst(base::Context::Background()));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Code, c.code) << c.name;
    // A trailing star stands for text that varies by system, such as the socket error, so only the
    // part before it is compared.
    if (c.detail.ends_with("*")) {
      EXPECT_TRUE(err->Detail.starts_with(c.detail.substr(0, c.detail.size() - 1))) << c.name << ": " << err->Detail;
    } else {
      EXPECT_EQ(err->Detail, c.detail) << c.name;
    }
    // With both sources down the detail must name both causes: the usbmuxd error first, then the
    // adb error with the path that was tried.
    if (!c.adb) {
      const auto at = err->Detail.find("; adb unavailable: ");
      ASSERT_NE(at, std::string::npos) << err->Detail;
      EXPECT_NE(err->Detail.find("no-adb", at), std::string::npos) << "ends with the adb error: " << err->Detail;
    }
    EXPECT_EQ(err->Text(), err->Code + ": " + err->Detail);
    // Only the refused case lists device 5, so that is where a claim was taken and had to be given
    // back.
    EXPECT_FALSE(m->isActive("ios:5")) << "a failed attempt keeps no claim";
  }
}

TEST_F(ManagerTest, IOSDevice_TunnelCarriesTheHandshakeAndTheClaimLastsTheSession) {
  FakePhone phone(dir.Path());
  FakeMux mux(dir.Path(), MuxListing(R"([{"DeviceID":7,"Properties":{"SerialNumber":"0123456789abcdef0","ConnectionType":"USB"}},
                                         {"DeviceID":8,"Properties":{"ConnectionType":"Network"}}])",
                                     phone.Ports()[0]));
  auto m = New({.MuxSocket = mux.Socket()});
  auto devices = Sync(rt.Executor(), m->Enumerate());
  ASSERT_EQ(devices.size(), 1u) << "the Wi-Fi iPhone is not a cable device";
  EXPECT_EQ(devices[0].ID, "7");
  EXPECT_EQ(devices[0].Name, shortID("0123456789abcdef0"));

  // The result holds an error or nothing, so false means connected.
  EXPECT_FALSE(Sync(rt.Executor(), m->ConnectFirst(base::Context::Background())));
  ASSERT_EQ(sink.Sessions().size(), 1u);
  EXPECT_EQ(sink.Sessions()[0].remote, "usb:ios:7");
  EXPECT_EQ(sink.Sessions()[0].nonce, "");
  EXPECT_TRUE(phone.WaitFor([](const auto& e) { return Str(e, "event") == "open" && Str(e, "path") == "/ws"; }));
  EXPECT_EQ(logs->WithMsg("usb session established").size(), 1u);

  // Device 7 is still listed, but its session holds the claim, so the second call fails instead of
  // opening a second session.
  auto again = Sync(rt.Executor(), m->ConnectFirst(base::Context::Background()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Code, "connect_failed");
  EXPECT_EQ(again->Detail, "device 7 already connected");

  sink.EndSessions();
  // Ending the context only wakes the session; the claim and the running count are released later
  // on the runtime, hence the wait for both.
  ASSERT_TRUE(Eventually([&] { return !m->isActive("ios:7") && m->RunningSessions() == 0; }, kPatience));
  // Succeeds although the fake clock has not moved since the first connect, so the back-off does
  // not hold back an explicit request.
  EXPECT_FALSE(Sync(rt.Executor(), m->ConnectFirst(base::Context::Background())));
  EXPECT_EQ(sink.Sessions().size(), 2u);
}

TEST_F(ManagerTest, AndroidDevice_ForwardedPortCarriesTheSession) {
  FakePhone phone(dir.Path());
  FakeAdb("List of devices attached\\nSER1\\tdevice\\nSER2\\tunauthorized\\n");
  FakeMux mux(dir.Path(), MuxListing("[]", 1));
  // The script forwards nothing, so the local end of the forward is set to the port the fake phone
  // really listens on.
  auto m = New({.MuxSocket = mux.Socket(), .AdbLocalPort = phone.Ports()[0]});
  EXPECT_FALSE(Sync(rt.Executor(), m->ConnectFirst(base::Context::Background())));
  ASSERT_EQ(sink.Sessions().size(), 1u);
  EXPECT_EQ(sink.Sessions()[0].remote, "usb:android:SER1");
  // The exact log proves the order, one listing and then one forward, and that the forward names
  // the serial and leads to the app's port 9527.
  EXPECT_EQ(zv::testing::Read(dir.Path() + "/adb-calls"),
            fmt::format("devices\n-s SER1 forward tcp:{} tcp:9527\n", phone.Ports()[0]));
  EXPECT_TRUE(phone.WaitFor([](const auto& e) { return Str(e, "event") == "open"; }));
}

TEST_F(ManagerTest, PhoneThatNeverAnswersTheHandshake_FailsWithinTheDeadlineAndFreesTheClaim) {
  SilentServer silent(rt.Executor(), /*drop=*/false);
  // A device without a ConnectionType still counts as attached by cable; the attempt gets as far
  // as the handshake.
  FakeMux mux(dir.Path(), MuxListing(R"([{"DeviceID":7}])", silent.Port()));
  // The tunnel opens at once and then stays silent, so only this deadline can end the attempt; 300
  // ms keeps the test short.
  auto m = New({.MuxSocket = mux.Socket(), .HandshakeTimeout = 300ms});
  auto err = Sync(rt.Executor(), m->ConnectFirst(base::Context::Background()));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "connect_failed");
  EXPECT_TRUE(err->Detail.starts_with("ws handshake over usb: ")) << err->Detail;
  EXPECT_FALSE(m->isActive("ios:7"));
  EXPECT_TRUE(sink.Sessions().empty());
}

// Moves through the watcher's conditions one at a time: switched off, on without a tool, on with a
// tool, then a device free again but still in its back-off. Each step waits for further rounds, so
// that "nothing happened" means the watcher had the chance to act.
TEST_F(ManagerTest, Watcher_FollowsTheSwitchTheToolsAndTheBackOff) {
  FakePhone phone(dir.Path());
  FakeMux mux(dir.Path(), MuxListing(R"([{"DeviceID":7,"Properties":{"ConnectionType":"USB"}}])", phone.Ports()[0]));
  auto m = New({.MuxSocket = mux.Socket(), .WatchInterval = 10ms});
  std::atomic<bool> enabled{false}, hasTool{false};
  std::atomic<int> ticks{0};
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  auto watching = asio::co_spawn(rt.Executor(),
                                 m->Watch(ctx, [&] { ++ticks; return enabled.load(); }, [&] { return hasTool.load(); }),
                                 asio::use_future);
  // Waits for n more calls of enabled() counted from now. Asking for several matters, since a
  // round already under way may have read the old switch values.
  auto waitTicks = [&](int n) {
    const int from = ticks;
    return Eventually([&] { return ticks >= from + n; }, kPatience);
  };

  ASSERT_TRUE(waitTicks(3));
  EXPECT_TRUE(mux.Requests().empty()) << "disabled: nothing is listed";
  EXPECT_TRUE(logs->WithMsg("usb device attached").empty());

  enabled = true;
  ASSERT_TRUE(waitTicks(3));
  EXPECT_EQ(logs->WithMsg("usb device attached").size(), 1u) << "reported once, while it stays";
  EXPECT_TRUE(sink.Sessions().empty()) << "no tool: no connection";

  hasTool = true;
  ASSERT_TRUE(Eventually([&] { return sink.Sessions().size() == 1; }, kPatience));
  EXPECT_EQ(sink.Sessions()[0].remote, "usb:ios:7");

  sink.EndSessions();
  ASSERT_TRUE(Eventually([&] { return !m->isActive("ios:7"); }, kPatience));
  ASSERT_TRUE(waitTicks(3));
  // The device is free and rounds keep passing, but the fake clock stands still, so the 12 s since
  // the last attempt have not gone by.
  EXPECT_EQ(sink.Sessions().size(), 1u) << "retried before the back-off passed";
  // Exactly the default RetryAfter, so the limit is inclusive: a device last tried at t is due
  // again at t + 12 s.
  clock.Advance(12s);
  ASSERT_TRUE(Eventually([&] { return sink.Sessions().size() == 2; }, kPatience));

  stop();
  // The watcher's callbacks refer to locals of this test, so it must have finished before they go
  // out of scope.
  ASSERT_EQ(watching.wait_for(kPatience), std::future_status::ready);
}

// A usbmuxd that takes the connection and never answers holds a listing
// for its whole limit; a stop must not wait for it.
TEST_F(ManagerTest, Watcher_StopsAtOnceWhileUsbmuxdIsSilent) {
  const std::string path = dir.Path() + "/silent-usbmuxd";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // never accepted: connects, then silence

  // With an hour's limit the listing cannot time out during the test, so a watcher that finishes
  // has answered the stop.
  auto m = New({.MuxSocket = path, .WatchInterval = 1ms, .MuxTimeout = 1h});
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  auto watching = asio::co_spawn(rt.Executor(), m->Watch(ctx, [] { return true; }, [] { return true; }),
                                 asio::use_future);
  // A listening socket becomes readable when a connection is waiting to be accepted. This proves
  // the watcher is inside a listing before the stop is sent.
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1)
      << "the watcher never asked usbmuxd";
  stop();
  EXPECT_EQ(watching.wait_for(kPatience), std::future_status::ready);
  ::close(listener);  // the abandoned listing ends now
}

TEST_F(ManagerTest, ConnectIP_TwoAnsweringPortsMakeOneSessionWithTheNonce) {
  // Two zeros ask for two separate ports, both answered by the same fake phone.
  FakePhone phone(dir.Path(), {0, 0});
  ASSERT_EQ(phone.Ports().size(), 2u);
  auto m = New({.ManualPorts = phone.Ports()});
  m->NonceForIP = [](const std::string& ip) { return "nonce-for-" + ip; };
  auto r = Sync(rt.Executor(), m->ConnectIP(base::Context::Background(), "127.0.0.1"));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(sink.Sessions().size(), 1u);
  // Either port may win the race, so only the part before the port is fixed.
  EXPECT_TRUE(sink.Sessions()[0].remote.starts_with("wifi2:127.0.0.1:")) << sink.Sessions()[0].remote;
  EXPECT_EQ(sink.Sessions()[0].nonce, "nonce-for-127.0.0.1");
  // The claim is on the address alone, so a second connect is refused whichever port carries the
  // first.
  auto again = Sync(rt.Executor(), m->ConnectIP(base::Context::Background(), "127.0.0.1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "already connected to 127.0.0.1");
  sink.EndSessions();
  EXPECT_TRUE(Eventually([&] { return !m->isActive("ip:127.0.0.1"); }, kPatience));
}

TEST_F(ManagerTest, ChooseFirst_LaterHandshakesAreClosedAsDuplicates) {
  // Both handshakes done before the choice: which of them completes first
  // in a real dial is up to the network.
  FakePhone phone(dir.Path(), {0, 0});
  auto m = New({});
  // Nothing receives until chooseFirst runs, so the queue needs room for all three outcomes: two
  // finished handshakes and one failure.
  auto results = std::make_shared<base::Queue<Manager::dialOutcome>>(3);
  for (int port : phone.Ports()) {
    auto r = Sync(rt.Executor(), m->dialFirst(base::Context::Background(), {"127.0.0.1"}, {port}, 4s));
    ASSERT_TRUE(r) << r.error().Text();
    results->TrySend({r->conn, r->remote, std::nullopt});
  }
  // The failure comes last, after a winner is known. It has to be received and must not replace
  // the success.
  results->TrySend({nullptr, "127.0.0.1:1", base::Error("connection refused")});
  int cancelled = 0;
  auto chosen = Sync(rt.Executor(), m->chooseFirst(results, 3, [&] { ++cancelled; }));
  ASSERT_TRUE(chosen);
  // Outcomes are taken in queue order, so the phone's first port wins and the second becomes the
  // duplicate.
  EXPECT_EQ(chosen->remote, fmt::format("127.0.0.1:{}", phone.Ports()[0]));
  EXPECT_EQ(cancelled, 1);
  const int loser = phone.Ports()[1];
  EXPECT_TRUE(phone.WaitFor([&](const auto& e) {
    // The kind of the code is tested before its value is read, since as_int64 accepts no other
    // kind.
    return Str(e, "event") == "close" && e.at("port").as_int64() == loser && e.at("code").is_int64() &&
           e.at("code").as_int64() == 1000 && Str(e, "reason") == "duplicate candidate";
  }));
  // This connection never went to the sink, so no session will close it.
  chosen->conn->CloseNow();
}

TEST_F(ManagerTest, ConnectIP_NothingListening_NamesBothPortsAndFreesTheClaim) {
  const std::vector<int> ports{FreeLoopbackPort(), FreeLoopbackPort()};
  auto m = New({.ManualPorts = ports});
  auto r = Sync(rt.Executor(), m->ConnectIP(base::Context::Background(), "127.0.0.1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with(
      fmt::format("device not reachable at 127.0.0.1 (tried :{} and :{}): ", ports[0], ports[1])))
      << r.error().Text();
  EXPECT_FALSE(m->isActive("ip:127.0.0.1"));
}

TEST_F(ManagerTest, ConnectIP_ManyDroppedAttemptsLeaveNothingBehind) {
  SilentServer dropper(rt.Executor(), /*drop=*/true);
  // The same port twice gives two dials per attempt. Each is accepted and then dropped, so the
  // failure comes after the TCP connect, when there is a socket to release.
  auto m = New({.ManualPorts = {dropper.Port(), dropper.Port()}});
  // One attempt first, so that lazily opened descriptors are counted.
  (void)Sync(rt.Executor(), m->ConnectIP(base::Context::Background(), "127.0.0.1"));
  const std::size_t before = OpenDescriptors();
  for (int i = 0; i < 100; ++i) {
    auto r = Sync(rt.Executor(), m->ConnectIP(base::Context::Background(), "127.0.0.1"));
    ASSERT_FALSE(r) << i;
  }
  EXPECT_FALSE(m->isActive("ip:127.0.0.1"));
  EXPECT_EQ(m->RunningSessions(), 0);
  EXPECT_TRUE(sink.Sessions().empty());
  // Both ends of every connection live in this process, so the server's sockets count as well as
  // the manager's. They may close a little after the last attempt returns, hence the wait.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before; }, kPatience))
      << OpenDescriptors() << " descriptors open, " << before << " before";
}

TEST_F(ManagerTest, ConnectReverse_RefusesWhatCannotBeDialled) {
  // Fixed local addresses make the result independent of the machine's interfaces.
  auto m = New({.LocalIPs = [] { return std::set<std::string>{"192.168.1.5", "fd00::5"}; }});
  struct Case {
    std::vector<std::string> addrs;
    int port;
    std::string nonce;
    std::string err;
  };
  // The port must lie in 1 to 65535. 65536 + 54330 is 119866, which would turn into the
  // valid-looking 54330 if it were cut to 16 bits. The last case has only addresses that cannot
  // lead to another device: loopback, this host's own, the unspecified address, and a name instead
  // of an IP.
  const std::vector<Case> cases = {
      {{"10.0.0.7"}, 0, "n", "reverse connect: no endpoint advertised"},
      {{"10.0.0.7"}, 65536 + 54330, "n", "reverse connect: no endpoint advertised"},
      {{"10.0.0.7"}, -1, "n", "reverse connect: no endpoint advertised"},
      {{}, 54330, "n", "reverse connect: no endpoint advertised"},
      {{"10.0.0.7"}, 54330, "", "reverse connect: no connect nonce"},
      {{"127.0.0.1", "::1", "192.168.1.5", "fd00::5", "0.0.0.0", "phone.local"}, 54330, "n",
       "reverse connect: no dialable address in [127.0.0.1 ::1 192.168.1.5 fd00::5 0.0.0.0 phone.local] "
       "(all local to this host?)"},
  };
  for (const auto& c : cases) {
    auto r = Sync(rt.Executor(), m->ConnectReverse(base::Context::Background(), "peer-1", c.addrs, c.port, c.nonce,
                                                   "figma", "Test Phone", "ios"));
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // Order is kept, and a link-local address such as fe80::1 counts as dialable.
  EXPECT_EQ(m->filterDialable({"10.0.0.7", "192.168.1.5", "fe80::1", "::", "2001:db8::2", "host"}),
            (std::vector<std::string>{"10.0.0.7", "fe80::1", "2001:db8::2"}));
  EXPECT_FALSE(m->isActive("rev:peer-1"));
}

// One signaling message can list thousands of addresses, and every one
// kept is dialled at once: only the first few dialable ones are kept.
TEST_F(ManagerTest, FilterDialable_KeepsOnlyTheFirstFewAddresses) {
  auto m = New({.LocalIPs = [] { return std::set<std::string>{"10.0.0.1"}; }});
  std::vector<std::string> addrs{"127.0.0.1", "10.0.0.1", "host"};
  for (int i = 0; i < 3000; ++i) addrs.push_back(fmt::format("10.{}.{}.{}", i / 62500, i / 250 % 250, i % 250 + 2));
  auto kept = m->filterDialable(addrs);
  ASSERT_EQ(kept.size(), kMaxReverseAddresses);
  EXPECT_EQ(kept, std::vector<std::string>(addrs.begin() + 3, addrs.begin() + 3 + kMaxReverseAddresses));
}

TEST_F(ManagerTest, DialFirst_IPv6CandidateIsDialledInBrackets) {
  {
    // Binds a throwaway socket to ::1 to learn whether the machine has IPv6 loopback. The block
    // closes it before the phone starts.
    boost::system::error_code ec;
    asio::ip::tcp::acceptor probe(rt.Executor());
    probe.open(asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind({asio::ip::address_v6::loopback(), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  FakePhone phone(dir.Path(), {0}, "::1");
  auto m = New({});
  auto r = Sync(rt.Executor(), m->dialFirst(base::Context::Background(), {"::1"}, phone.Ports(), 4s));
  ASSERT_TRUE(r) << r.error().Text();
  // The brackets separate the address from the port; in ::1:80 the port could not be told from the
  // address.
  EXPECT_EQ(r->remote, fmt::format("[::1]:{}", phone.Ports()[0]));
  r->conn->CloseNow();
  // A port without a host makes no pair to dial, so the call must report that itself instead of
  // waiting for an outcome that cannot arrive.
  auto none = Sync(rt.Executor(), m->dialFirst(base::Context::Background(), {}, {1}, 4s));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no candidates");
}

}  // namespace
}  // namespace zv::usb
