/*
 * Drives a SignalingManager against a fake service and checks what reaches the wire, the log and
 * the manager's callbacks. The fixture's start() builds the manager, installs fixed address and
 * NAT hooks, subscribes it to the shared tool state and spawns Run on a two-thread runtime; stop()
 * cancels that Run and waits for its end. Tests then change the state or call the manager and take
 * the resulting connections from the service, telling them apart by the tool in their first
 * registration. The log-upload limit follows a fake clock that the tests move by hand.
 */
#include "discovery/signaling_manager.h"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/jsonfields.h"
#include "base/task.h"
#include "discovery/testing/fakeservice.h"

namespace zv::discovery {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeConn;
using testing::FakeService;
using testing::WaitUntil;

// A manager on a fake service; the manager listens to `state`.
class SignalingManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.URL = svc.URL();
    // Reads the token under mu at the time of the call, since a runtime thread may ask for it
    // while a test assigns a new one.
    cfg.AuthTokenFn = [this] {
      std::lock_guard lock(mu);
      return token;
    };
    cfg.Timing.FirstReconnectWait = 10ms;
    cfg.Timing.MaxReconnectWait = 40ms;
    cfg.Timing.PingInterval = 1h;
    cfg.Timing.RelayPacing = 10ms;
    // The 10 s limit on log uploads follows this clock, so it stands still until a test calls
    // Advance.
    cfg.Timing.Clock = &clock;
  }

  // Run has to return before the fixture's members are destroyed, because the token callback and
  // the completion handler both use `this`.
  void TearDown() override {
    stop();
    testing::DrainComputePool();
  }

  // `setup` runs before the manager is subscribed and before Run is spawned, which is when its
  // callbacks have to be set. Call this once per test: mgr, stopRun and runDone describe a single
  // run.
  std::shared_ptr<SignalingManager> start(std::function<void(SignalingManager&)> setup = {}) {
    mgr = SignalingManager::NewSignalingManager(cfg, state, 9527, logger, rt.Executor());
    signalingHooks h;
    h.SelectIPs = [] { return netutil::IPv4Selection{.Candidates = {"10.0.0.2"}, .Ordered = {"10.0.0.2"}}; };
    h.CachedNAT = [] { return std::string("open"); };
    setSignalingHooks(*mgr, h);
    if (setup) setup(*mgr);
    state->AddListener(mgr);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    stopRun = cancel;
    // The manager and the context are parameters of the coroutine, so they live in its frame;
    // lambda captures would be gone once the temporary lambda is destroyed.
    asio::co_spawn(
        rt.Executor(),
        [](std::shared_ptr<SignalingManager> m, base::Context ctx) -> asio::awaitable<void> {
          (void)co_await m->Run(std::move(ctx));
        }(mgr, ctx),
        [this](std::exception_ptr e) {
          runDone = true;
          if (e) std::rethrow_exception(e);
        });
    return mgr;
  }

  // A second call does nothing, because the cancel function is cleared the first time; a test may
  // therefore stop early and still pass through TearDown.
  void stop() {
    if (!stopRun) return;
    stopRun();
    stopRun = nullptr;
    EXPECT_TRUE(WaitUntil([&] { return runDone.load(); }));
  }

  // The next connection and the tool it registered for.
  std::pair<std::string, std::shared_ptr<FakeConn>> nextConn() {
    auto c = svc.NextConn();
    if (!c) return {};
    // This takes the first registration, so a later NextOfType("register_plugin") on the
    // connection waits for a repeated one.
    auto reg = c->NextOfType("register_plugin");
    return {base::FieldString(reg.at("payload"), "tool"), c};
  }

  // Keyed by tool because connections dialled together may arrive in either order. Two connections
  // for one tool would leave one entry, so the callers' size checks notice a duplicate as well as
  // a missing one.
  std::map<std::string, std::shared_ptr<FakeConn>> nextConns(int n) {
    std::map<std::string, std::shared_ptr<FakeConn>> out;
    for (int i = 0; i < n; ++i) {
      auto [tool, c] = nextConn();
      if (!c) break;
      out[tool] = c;
    }
    return out;
  }

  std::vector<json::object> logsWith(std::string_view msg) const {
    std::vector<json::object> out;
    for (const auto& l : logs->WithMsg(msg)) out.push_back(json::parse(l).as_object());
    return out;
  }

  FakeService svc;
  base::IoRuntime rt{2};
  base::FakeClock clock;
  std::shared_ptr<logging::CaptureWriter> logs = std::make_shared<logging::CaptureWriter>();
  logging::Logger logger{logs, logging::Level::kDebug};
  std::shared_ptr<sync::State> state = sync::State::New();
  SignalingConfig cfg;
  std::shared_ptr<SignalingManager> mgr;
  base::CancelFunc stopRun;
  // Atomic because a runtime thread sets it while the test thread polls it.
  std::atomic<bool> runDone{false};
  std::mutex mu;
  std::string token = "t1";
};

TEST_F(SignalingManagerTest, Reconcile_FollowsConnectedTools) {
  start();
  auto [first, control] = nextConn();
  ASSERT_TRUE(control);
  EXPECT_EQ(first, "_control");

  state->RegisterTool("photoshop");
  auto [t1, ps] = nextConn();
  EXPECT_EQ(t1, "photoshop");
  state->RegisterTool("figma");
  auto [t2, figma] = nextConn();
  EXPECT_EQ(t2, "figma");
  ASSERT_TRUE(ps && figma);

  state->UnregisterTool("photoshop");
  EXPECT_TRUE(ps->WaitClosed());
  auto stopped = logsWith("stopping signaling for disconnected tool");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].at("tool"), json::value("photoshop"));
  // The others stay, and nothing new was dialled.
  control->Send(R"({"type":"ping"})");
  figma->Send(R"({"type":"ping"})");
  EXPECT_FALSE(control->NextOfType("pong").is_null());
  EXPECT_FALSE(figma->NextOfType("pong").is_null());
  // One dial each for _control, photoshop and figma. Rebuilding the whole set when a tool leaves
  // would have raised the count.
  EXPECT_EQ(svc.Accepted(), 3);
  EXPECT_EQ(logs->WithMsg("advertising tool over signaling").size(), 3u);

  // After Run, no connection is left.
  stop();
  EXPECT_TRUE(control->WaitClosed());
  EXPECT_TRUE(figma->WaitClosed());
}

TEST_F(SignalingManagerTest, RefreshAuth_ReplacesEveryConnectionWithNewToken) {
  // Registered before Run starts, so the manager must also pick up tools that are already there:
  // with _control that makes two connections.
  state->RegisterTool("sketch");
  start();
  auto before = nextConns(2);
  ASSERT_EQ(before.size(), 2u);
  for (const auto& [tool, c] : before) EXPECT_EQ(c->Target(), "/ws?token=t1") << tool;
  {
    std::lock_guard lock(mu);
    token = "t2";
  }
  // The token has to change first, because the replacements ask for theirs when they dial.
  mgr->RefreshAuth();
  for (const auto& [tool, c] : before) EXPECT_TRUE(c->WaitClosed()) << tool;
  auto after = nextConns(2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after.contains("_control") && after.contains("sketch"));
  for (const auto& [tool, c] : after) EXPECT_EQ(c->Target(), "/ws?token=t2") << tool;
  EXPECT_EQ(logs->WithMsg("re-registering signaling after auth change").size(), 1u);
}

TEST_F(SignalingManagerTest, PublishAndNonce_ReachEveryConnection) {
  state->RegisterTool("sketch");
  start();
  auto conns = nextConns(2);
  ASSERT_EQ(conns.size(), 2u);
  mgr->PublishIPs();
  for (const auto& [tool, c] : conns) EXPECT_FALSE(c->NextOfType("register_plugin").is_null()) << tool;

  // New artboards go out on the selected tool's connection only.
  state->SetArtboards("sketch", {{.ID = "x", .Name = "X", .Width = 10, .Height = 20}}, "x");
  auto reg = conns["sketch"]->NextOfType("register_plugin");
  ASSERT_FALSE(reg.is_null());
  EXPECT_EQ(reg.at("payload").at("artboards").as_array().size(), 1u);

  // One connection out of two learns of this phone, and the manager's lookup still finds the
  // nonce.
  conns["sketch"]->Send(
      R"({"type":"peer_list","payload":{"apps":[{"peerId":"p","localIPs":["192.168.3.3"],"connectNonce":"np"}]}})");
  ASSERT_TRUE(WaitUntil([&] { return mgr->NonceForIP("192.168.3.3") == "np"; }));
  EXPECT_EQ(mgr->NonceForIP("192.168.3.4"), "");
}

TEST_F(SignalingManagerTest, CollectLogs_AtMostOncePerTenSeconds) {
  std::atomic<int> calls{0};
  state->RegisterTool("sketch");
  start([&](SignalingManager& m) {
    m.OnCollectLogs = [&calls](base::Context) -> asio::awaitable<void> {
      ++calls;
      co_return;
    };
  });
  auto conns = nextConns(2);
  ASSERT_EQ(conns.size(), 2u);
  // The log line is written for requests that upload nothing too, so `logged` counts requests
  // while `calls` counts uploads.
  auto collect = [&](const std::string& tool, std::size_t logged) {
    conns[tool]->Send(R"({"type":"collect_logs","payload":{}})");
    ASSERT_TRUE(WaitUntil([&] {
      return logs->WithMsg("collect_logs received from server; uploading helper logs").size() == logged;
    }));
  };
  // Both connections at once: one upload.
  collect("_control", 1);
  collect("sketch", 2);
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  clock.Advance(3s);
  collect("sketch", 3);
  clock.Advance(9s);  // 12 s after the first
  // Had the refused request at 3 s restarted the interval, 9 s would have passed instead of 12 and
  // this one would be refused as well.
  collect("_control", 4);
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 2; }));
  // Nothing more is on its way.
  conns["sketch"]->Send(R"({"type":"ping"})");
  ASSERT_FALSE(conns["sketch"]->NextOfType("pong").is_null());
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(SignalingManagerTest, RelayWatchers_EachPhoneOnce) {
  std::mutex gotMu;
  std::vector<std::vector<RelayDevice>> got;
  state->RegisterTool("sketch");
  start([&](SignalingManager& m) {
    m.OnRelayDevicesChanged = [&](std::vector<RelayDevice> list) {
      std::lock_guard lock(gotMu);
      got.push_back(std::move(list));
    };
  });
  auto conns = nextConns(2);
  ASSERT_EQ(conns.size(), 2u);
  auto last = [&] {
    std::lock_guard lock(gotMu);
    return got.empty() ? std::vector<RelayDevice>{} : got.back();
  };
  auto calls = [&] {
    std::lock_guard lock(gotMu);
    return got.size();
  };
  conns["sketch"]->Send(R"({"type":"peer_list","payload":{"apps":[{"peerId":"phone","deviceName":"Ann's iPhone"}]}})");
  conns["sketch"]->Send(R"({"type":"relay_start","payload":{"relaySessionId":"s1","peerId":"phone","appScreenWidth":390}})");
  // One call for two messages: the peer list supplies the name, and the start of the relay brings
  // the report.
  ASSERT_TRUE(WaitUntil([&] { return calls() == 1; }));
  ASSERT_EQ(last().size(), 1u);
  EXPECT_EQ(last()[0].ID, "phone");
  EXPECT_EQ(last()[0].Name, "Ann's iPhone");

  // The same phone watching through the other connection too: reported
  // once.
  conns["_control"]->Send(
      R"({"type":"peer_list","payload":{"apps":[{"peerId":"phone","deviceName":"Ann's iPhone"}]}})");
  conns["_control"]->Send(
      R"({"type":"relay_start","payload":{"relaySessionId":"s2","peerId":"phone","appScreenWidth":390}})");
  // The callback runs again although the list has not changed, so the call count is what shows
  // that the second start was handled.
  ASSERT_TRUE(WaitUntil([&] { return calls() == 2; }));
  EXPECT_EQ(last().size(), 1u);

  conns["sketch"]->Send(R"({"type":"relay_stop","payload":{"relaySessionId":"s1","reason":"quota"}})");
  // No session "other" was started here, yet this ends s2: a stop applies to the session its
  // connection is running.
  conns["_control"]->Send(R"({"type":"relay_stop","payload":{"relaySessionId":"other","reason":"done"}})");
  // Two more calls, one per stop. The list is empty once neither connection relays to the phone.
  ASSERT_TRUE(WaitUntil([&] { return calls() == 4 && last().empty(); }));
  auto stopped = logsWith("relay stopped");
  ASSERT_EQ(stopped.size(), 2u);
  std::vector<std::string> reasons;
  for (const auto& s : stopped) reasons.push_back(std::string(s.at("reason").as_string()));
  // The two connections log independently, so their lines may come in either order.
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(reasons, (std::vector<std::string>{"server: done", "server: quota"}));
}

}  // namespace
}  // namespace zv::discovery
