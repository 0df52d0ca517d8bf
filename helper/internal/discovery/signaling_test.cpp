/*
 * Exercises one SignalingClient against a scripted WebSocket service: registration, reconnects,
 * message handling, and the relay that uploads images to storage and announces them. The client
 * runs on a two-thread runtime while tests send messages and wait for replies, log lines or
 * callbacks. A relay session goes from relay_start to a grant request, grants, a PUT and the frame
 * announcement. Messages are handled in order, so a pong marks that the earlier ones were dealt
 * with. Further tests call the upload function directly against a keep-alive server, and repeat
 * dialling and uploading over TLS with certificates from a test authority.
 */
#include "discovery/signaling.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/jsonfields.h"
#include "base/task.h"
#include "discovery/testing/fakeservice.h"
#include "discovery/relay.h"
#include "netio/testing/testserver.h"
#include "netio/testing/tlssuite.h"
#include "sync/testing/testimage.h"

namespace zv::discovery {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeConn;
using testing::FakeService;
using testing::WaitUntil;

// Short enough to wait out in real time while growth stays visible: doubling from 10 ms reaches
// the 40 ms cap at the third reconnect. The hour between pings leaves keep-alive to the one test
// that shortens it.
SignalingTiming fastTiming() {
  SignalingTiming t;
  t.FirstReconnectWait = 10ms;
  t.MaxReconnectWait = 40ms;
  t.NoTokenWait = 10ms;
  t.PingInterval = 1h;
  t.RelayPacing = 10ms;
  return t;
}

// The reference points into `msg`, so the message must outlive it. A missing payload throws
// instead of yielding an empty object.
const json::object& payloadOf(const json::value& msg) { return msg.at("payload").as_object(); }

// One client at a time against a fake service, with its log captured.
class SignalingTest : public ::testing::Test {
 protected:
  // The clients must have stopped before the members go, since their hooks reach `mu`, `nat` and
  // `waits` through `this`.
  void TearDown() override {
    stopAll();
    testing::DrainComputePool();
  }

  SignalingConfig config(const FakeService& svc, std::string token = "tok.en") {
    SignalingConfig cfg;
    cfg.URL = svc.URL();
    cfg.AuthTokenFn = [token] { return token; };
    cfg.Timing = fastTiming();
    return cfg;
  }

  signalingHooks hooks() {
    signalingHooks h;
    h.SelectIPs = [] {
      netutil::IPv4Selection s;
      // Candidates and Ordered hold the same two addresses in opposite order, so a test can tell
      // which list was sent or logged.
      s.Candidates = {"192.168.1.5", "10.0.0.2"};
      s.Primary = "10.0.0.2";
      s.Ordered = {"10.0.0.2", "192.168.1.5"};
      return s;
    };
    // Looks the verdict up at call time, so a test can change it while a client is running.
    h.CachedNAT = [this] {
      std::lock_guard lock(mu);
      return nat;
    };
    h.EnsureNAT = [](base::Context, std::string, logging::Logger) -> asio::awaitable<std::string> { co_return ""; };
    // Keeps the wait the client asked for instead of measuring elapsed time, so tests can compare
    // exact values. Pauses for a missing token do not show up here.
    h.Waiting = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
    };
    return h;
  }

  // The client is returned idle, so a test can set callbacks or replace the hooks before it passes
  // the client to run().
  std::shared_ptr<SignalingClient> newClient(const std::string& tool, SignalingConfig cfg) {
    auto c = SignalingClient::NewSignalingClient(std::move(cfg), state, 9527, tool, logger, rt.Executor());
    setSignalingHooks(*c, hooks());
    return c;
  }

  // Spawns Run and notes how to end it. The done flag is shared because the completion handler
  // needs an address that stays put when `running` grows.
  void run(const std::shared_ptr<SignalingClient>& c) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto done = std::make_shared<std::atomic<bool>>(false);
    running.push_back({cancel, done});
    asio::co_spawn(
        rt.Executor(),
        [](std::shared_ptr<SignalingClient> c, base::Context ctx) -> asio::awaitable<void> {
          (void)co_await c->Run(std::move(ctx));
        }(c, ctx),
        [done](std::exception_ptr e) {
          done->store(true);
          if (e) std::rethrow_exception(e);
        });
  }

  // Cancels all clients before waiting for the first, so that they shut down side by side.
  // Clearing the list lets a test call this between cases and TearDown call it again.
  void stopAll() {
    for (auto& r : running) r.cancel();
    for (auto& r : running) EXPECT_TRUE(WaitUntil([&] { return r.done->load(); })) << "Run did not return";
    running.clear();
  }

  std::vector<json::object> logsWith(std::string_view msg) const {
    std::vector<json::object> out;
    for (const auto& l : logs->WithMsg(msg)) out.push_back(json::parse(l).as_object());
    return out;
  }
  // Waits for at least `n` lines, so a test that needs an exact number checks it separately.
  bool waitLog(std::string_view msg, std::size_t n = 1) const {
    return WaitUntil([&] { return logs->WithMsg(msg).size() >= n; });
  }

  // Returns a copy, because a client can append on a runtime thread while the test compares.
  std::vector<std::chrono::nanoseconds> waitsSoFar() {
    std::lock_guard lock(mu);
    return waits;
  }

  base::IoRuntime rt{2};
  std::shared_ptr<logging::CaptureWriter> logs = std::make_shared<logging::CaptureWriter>();
  logging::Logger logger{logs, logging::Level::kDebug};
  std::shared_ptr<sync::State> state = sync::State::New();

  std::mutex mu;
  std::string nat;
  std::vector<std::chrono::nanoseconds> waits;

  struct runner {
    base::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<runner> running;
};

// Its presence is all that counts: registration offers "p2p" when the callback is set, and the
// test that uses it sends no P2P request.
asio::awaitable<base::Result<P2PAnswer>> noAnswer(base::Context, P2PRequest) {
  co_return base::Fail(base::Error("unused"));
}

TEST_F(SignalingTest, Register_PayloadForToolAndControl) {
  FakeService svc;
  state->RegisterTool("photoshop");
  state->SetArtboards("photoshop",
                      {{.ID = "a1", .Name = "Home", .Width = 390, .Height = 844, .DocID = "d1"},
                       {.ID = "a2", .Name = "Cart", .Width = 1440, .Height = 900}},
                      "a1");
  {
    std::lock_guard lock(mu);
    nat = "cone";
  }
  struct testCase {
    std::string tool;
    bool p2pCallback;
    json::value wantCaps;
    std::size_t wantArtboards;
  };
  // The last row has the callback set and still expects no "p2p" and no artboards: the control
  // connection offers neither.
  const std::vector<testCase> cases = {
      {"photoshop", true, json::array{"oss_relay", "p2p"}, 2},
      {"photoshop", false, json::array{"oss_relay"}, 2},
      {"_control", true, json::array{"oss_relay"}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tool + (tc.p2pCallback ? " with p2p" : ""));
    // A fresh client for each case on the same service. The stopAll at the end of the loop keeps
    // an earlier client from reconnecting and being taken for the next one.
    auto c = newClient(tc.tool, config(svc));
    if (tc.p2pCallback) c->OnP2PRequest = noAnswer;
    run(c);
    auto conn = svc.NextConn();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->Target(), "/ws?token=tok.en");
    auto reg = conn->Next();
    ASSERT_FALSE(reg.is_null());
    EXPECT_EQ(base::FieldString(reg, "type"), "register_plugin");
    const auto& p = payloadOf(reg);
    EXPECT_EQ(p.at("tool"), json::value(tc.tool));
    EXPECT_EQ(p.at("toolVersion"), json::value(""));
    // This is the order of Ordered, with the primary address first, and not that of Candidates.
    EXPECT_EQ(p.at("localIPs"), (json::array{"10.0.0.2", "192.168.1.5"}));
    EXPECT_EQ(p.at("port"), json::value(9527));
    EXPECT_EQ(p.at("protocolVersion"), json::value(4));
    EXPECT_EQ(p.at("capabilities"), tc.wantCaps);
    EXPECT_EQ(p.at("nat"), json::value("cone"));
    ASSERT_TRUE(p.at("artboards").is_array());
    ASSERT_EQ(p.at("artboards").as_array().size(), tc.wantArtboards);
    if (tc.wantArtboards > 0) {
      // Only the four keys, whatever else State holds.
      EXPECT_EQ(p.at("artboards").as_array()[0],
                json::parse(R"({"id":"a1","name":"Home","width":390,"height":844})"));
    }
    stopAll();
  }
  // The log names the endpoint, never the token.
  ASSERT_TRUE(waitLog("signaling registered"));
  for (const auto& l : logsWith("signaling registered")) EXPECT_EQ(l.at("url"), json::value(svc.URL()));
  for (const auto& line : logs->Lines()) EXPECT_EQ(line.find("tok.en"), std::string::npos) << line;
  auto ips = logsWith("signaling register ips");
  ASSERT_FALSE(ips.empty());
  EXPECT_EQ(ips[0].at("primary"), json::value("10.0.0.2"));
  EXPECT_EQ(ips[0].at("selected"), json::value("10.0.0.2"));
  // The log keeps the candidates in the order they were found, unlike the registration.
  EXPECT_EQ(ips[0].at("candidates"), (json::array{"192.168.1.5", "10.0.0.2"}));
}

TEST_F(SignalingTest, Register_NoNATVerdictLeavesKeyOutAndRepublishesAfterProbe) {
  FakeService svc;
  auto c = newClient("figma", config(svc));
  auto h = hooks();
  // The probe finds a verdict; from then on the cache holds it.
  h.EnsureNAT = [this](base::Context, std::string url, logging::Logger) -> asio::awaitable<std::string> {
    // `nat` is shared with the CachedNAT hook, so setting it here is what makes the second
    // registration find a verdict.
    std::lock_guard lock(mu);
    nat = "symmetric:" + url;
    co_return nat;
  };
  // Replaces the hooks that newClient installed, and has to happen before run() starts the client.
  setSignalingHooks(*c, h);
  run(c);
  auto conn = svc.NextConn();
  ASSERT_TRUE(conn);
  // Nothing is cached yet, and registration does not wait for the probe: it goes out first without
  // a verdict and is repeated once there is one.
  auto first = conn->NextOfType("register_plugin");
  ASSERT_FALSE(first.is_null());
  EXPECT_FALSE(payloadOf(first).contains("nat"));
  auto second = conn->NextOfType("register_plugin");
  ASSERT_FALSE(second.is_null());
  // The fake verdict contains the URL the probe was given, which shows that it received the
  // service's own.
  EXPECT_EQ(payloadOf(second).at("nat"), json::value("symmetric:" + svc.URL()));
}

TEST_F(SignalingTest, ServerRestart_ReconnectsAfterGrowingWaits) {
  FakeService svc;
  auto c = newClient("sketch", config(svc));
  run(c);
  // 10, 20, 40 ms, then held at the 40 ms cap: never set back after a
  // connection that worked.
  for (int i = 0; i < 4; ++i) {
    auto conn = svc.NextConn();
    ASSERT_TRUE(conn) << i;
    ASSERT_FALSE(conn->NextOfType("register_plugin").is_null());
    conn->Send(R"({"type":"server_restart","payload":{}})");
    ASSERT_TRUE(conn->WaitClosed());
  }
  // Four restarts make four waits. Taking the fifth connection first makes sure that the last wait
  // is already recorded.
  ASSERT_TRUE(svc.NextConn());
  EXPECT_EQ(waitsSoFar(), (std::vector<std::chrono::nanoseconds>{10ms, 20ms, 40ms, 40ms}));
  auto ended = logsWith("signaling session ended");
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended[0].at("err"), json::value("server restarting; will reconnect"));
}

TEST_F(SignalingTest, NoToken_NoDialUntilOneComes) {
  FakeService svc;
  auto cfg = config(svc);
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Calls one to three return no token and the fourth returns "late", hence three pause lines and
  // a single dial.
  cfg.AuthTokenFn = [calls]() -> std::string { return ++*calls > 3 ? "late" : ""; };
  auto c = newClient("xd", cfg);
  run(c);
  auto conn = svc.NextConn();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Target(), "/ws?token=late");
  EXPECT_EQ(svc.Accepted(), 1);
  EXPECT_EQ(logs->WithMsg("signaling paused; no auth token").size(), 3u);
  // Waiting for a token is not a reconnect: the first wait is still the
  // first one.
  conn->Send(R"({"type":"server_restart"})");
  // The new connection shows that the wait is over, so `waits` can be compared without a race. The
  // three pauses left no entry in it.
  ASSERT_TRUE(svc.NextConn());
  EXPECT_EQ(waitsSoFar(), (std::vector<std::chrono::nanoseconds>{10ms}));
}

TEST_F(SignalingTest, ReadLimit_BiggerMessageEndsConnection) {
  FakeService svc;
  auto c = newClient("figma", config(svc));
  run(c);
  auto conn = svc.NextConn();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->NextOfType("register_plugin").is_null());
  // Exactly at the limit: read and handled (an unknown type, ignored).
  const std::string head = R"({"type":"filler","payload":{"pad":")";
  const std::string tail = R"("}})";
  // The padding is the limit less the JSON around it, so the whole message has 262144 bytes, which
  // is 256 KiB.
  conn->Send(head + std::string(262144 - head.size() - tail.size(), 'x') + tail);
  conn->Send(R"({"type":"ping"})");
  ASSERT_FALSE(conn->NextOfType("pong").is_null());
  EXPECT_FALSE(conn->Closed());
  // One byte more ends the connection, and the client comes back.
  conn->Send(head + std::string(262145 - head.size() - tail.size(), 'x') + tail);
  ASSERT_TRUE(conn->WaitClosed());
  auto next = svc.NextConn();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->NextOfType("register_plugin").is_null());
  // One ended session, for the oversized message alone: the one exactly at the limit caused no
  // failure.
  EXPECT_EQ(logs->WithMsg("signaling session ended").size(), 1u);
}

TEST_F(SignalingTest, BadInput_KeepsConnection) {
  FakeService svc;
  auto c = newClient("figma", config(svc));
  run(c);
  auto conn = svc.NextConn();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->NextOfType("register_plugin").is_null());
  struct testCase {
    std::string msg;
    bool malformed;  // logged as a malformed message
  };
  // The first four rows break the envelope: not JSON, not an object, or a type that is missing or
  // not a string. The others have a readable type with an unknown name or an unusable payload, and
  // are not logged as malformed messages.
  const std::vector<testCase> cases = {
      {"not json", true},
      {"[1,2]", true},
      {R"({"type":5,"payload":{}})", true},
      {R"({"payload":{}})", true},
      {R"({"type":"pong"})", false},
      {R"({"type":"no_such_type","payload":{"x":1}})", false},
      {R"({"type":"error","payload":"text"})", false},
      {R"({"type":"peer_list","payload":{"apps":"none"}})", false},
      {R"({"type":"peer_list","payload":{"apps":[5,{"peerId":7,"localIPs":"x"}]}})", false},
      {R"({"type":"relay_grant","payload":{"relaySessionId":"s","grants":5}})", false},
      {R"({"type":"relay_ack","payload":{"seq":"one"}})", false},
      {R"({"type":"relay_stop","payload":[]})", false},
      {R"({"type":"relay_need_keyframe"})", false},
      {R"({"type":"request_usb","payload":{"peerId":3}})", false},
      {R"({"type":"p2p_request","payload":{"peerId":"p","nonce":"n","candidates":"x"}})", false},
      {R"({"type":"request_reverse_connect","payload":{"listenPort":"80"}})", false},
  };
  std::size_t malformed = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.msg);
    conn->Send(tc.msg);
    if (tc.malformed) ++malformed;
    // Each message is handled before the next ping is answered.
    conn->Send(R"({"type":"ping","payload":{}})");
    auto pong = conn->NextOfType("pong");
    ASSERT_FALSE(pong.is_null());
    // The answer carries no payload, although the ping had one.
    EXPECT_EQ(json::serialize(pong), R"({"type":"pong"})");
    // The total must stay where it was after a row marked false, so a wrongly typed payload may
    // not be reported under this message.
    EXPECT_EQ(logs->WithMsg("malformed signaling message").size(), malformed);
  }
  EXPECT_EQ(svc.Accepted(), 1);
  // The text "80" as a port comes from the last row. That message type has a warning of its own
  // for a payload it cannot decode.
  EXPECT_EQ(logs->WithMsg("malformed request_reverse_connect").size(), 1u);
  EXPECT_EQ(logs->WithMsg("signaling session ended").size(), 0u);
}

// The fields a reverse-connect case sends; the known phone lists
// 192.168.1.20 only.
TEST_F(SignalingTest, ReverseConnect_FiltersAndRefuses) {
  FakeService svc;
  auto c = newClient("photoshop", config(svc));
  std::mutex gotMu;
  std::vector<ReverseRequest> got;
  // Runs on a runtime thread, so `got` is guarded by gotMu here and wherever the test reads it.
  c->OnReverseConnect = [&](base::Context, ReverseRequest r) -> asio::awaitable<void> {
    std::lock_guard lock(gotMu);
    got.push_back(std::move(r));
    co_return;
  };
  run(c);
  auto conn = svc.NextConn();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->NextOfType("register_plugin").is_null());
  // "known" has an address to filter by. "bare" is listed without one, which separates a phone
  // that is known from one whose addresses are known.
  conn->Send(R"({"type":"peer_list","payload":{"apps":[
      {"peerId":"known","deviceName":"iPhone","platform":"ios","localIPs":["192.168.1.20"],"listenPort":7000,"connectNonce":"kn"},
      {"peerId":"bare","deviceName":"Pad","platform":"ios","localIPs":[],"listenPort":7000,"connectNonce":"bn"}]}})");
  // The filter works on the stored list, so the list has to be in place before the first request
  // is sent.
  ASSERT_TRUE(waitLog("peer_list received"));

  struct testCase {
    std::string name;
    std::string peer;
    std::string ips;  // JSON list
    int port;
    std::string nonce;
    std::vector<std::string> wantIPs;  // empty: ignored with the warning
    // Compared with the warning's knownPeer field, so it matters for refused requests alone; rows
    // that reach the callback leave it false.
    bool wantKnown;
  };
  const std::vector<testCase> cases = {
      {"known phone: only its own addresses", "known", R"(["192.168.1.20","10.8.0.3"])", 7001, "n1",
       {"192.168.1.20"}},
      {"known phone: none of its addresses", "known", R"(["10.8.0.3"])", 7001, "n1", {}, true},
      {"known phone without addresses: as asked", "bare", R"(["10.8.0.3","10.8.0.4"])", 7001, "n1",
       {"10.8.0.3", "10.8.0.4"}},
      {"unknown phone: as asked", "stranger", R"(["10.1.1.1"])", 7001, "n1", {"10.1.1.1"}},
      {"port 0", "stranger", R"(["10.1.1.1"])", 0, "n1", {}, false},
      // Not dialled modulo 65536 (port 7001).
      {"port above 65535", "stranger", R"(["10.1.1.1"])", 65536 + 7001, "n1", {}, false},
      {"negative port", "stranger", R"(["10.1.1.1"])", -1, "n1", {}, false},
      {"no nonce", "stranger", R"(["10.1.1.1"])", 7001, "", {}, false},
      {"no addresses", "stranger", R"([])", 7001, "n1", {}, false},
  };
  std::size_t wantCalls = 0;
  std::size_t wantWarnings = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Doubled braces are literal ones for fmt. The addresses go in without quotes because the case
    // already holds them as a JSON list.
    conn->Send(fmt::format(R"({{"type":"request_reverse_connect","payload":{{"peerId":"{}","tool":"photoshop",)"
                           R"("localIPs":{},"listenPort":{},"connectNonce":"{}","deviceName":"Dev","platform":"ios"}}}})",
                           tc.peer, tc.ips, tc.port, tc.nonce));
    if (tc.wantIPs.empty()) {
      ++wantWarnings;
      ASSERT_TRUE(waitLog("ignoring request_reverse_connect with no usable endpoint", wantWarnings));
      auto w = logsWith("ignoring request_reverse_connect with no usable endpoint").back();
      EXPECT_EQ(w.at("knownPeer"), json::value(tc.wantKnown));
      EXPECT_EQ(w.at("nonce"), json::value(!tc.nonce.empty()));
      // The warning shows the port as it was sent: 65536 + 7001 appears as 72537, not reduced to
      // 7001.
      EXPECT_EQ(w.at("port"), json::value(tc.port));
      EXPECT_EQ(w.at("ips"), json::parse(tc.ips));
      continue;
    }
    ++wantCalls;
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(gotMu);
      return got.size() == wantCalls;
    }));
    // `r` refers into `got`, so the lock is held until the end of this round.
    std::lock_guard lock(gotMu);
    const auto& r = got.back();
    EXPECT_EQ(r.PeerID, tc.peer);
    EXPECT_EQ(r.IPs, tc.wantIPs);
    EXPECT_EQ(r.Port, tc.port);
    EXPECT_EQ(r.Nonce, tc.nonce);
    EXPECT_EQ(r.Tool, "photoshop");
    EXPECT_EQ(r.DeviceName, "Dev");
    EXPECT_EQ(r.Platform, "ios");
  }
  std::lock_guard lock(gotMu);
  // The table ends with refused requests, so the total is compared once more to show that none of
  // them reached the callback.
  EXPECT_EQ(got.size(), wantCalls);
}

TEST_F(SignalingTest, P2P_AnswerErrorAndDrop) {
  FakeService svc;
  auto c = newClient("figma", config(svc));
  std::atomic<int> calls{0};
  c->OnP2PRequest = [&calls](base::Context, P2PRequest r) -> asio::awaitable<base::Result<P2PAnswer>> {
    ++calls;
    if (r.AppPeerID == "broken") co_return base::Fail(base::Error("no socket"));
    // The fingerprint repeats the device name, which lets the test see that the name came through
    // to the callback.
    co_return P2PAnswer{.Candidates = {"1.2.3.4:5000", "10.0.0.2:5000"}, .Fingerprint = "fp:" + r.DeviceName};
  };
  run(c);
  auto conn = svc.NextConn();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->NextOfType("register_plugin").is_null());

  // Dropped without a word: no nonce, no peer, a payload that does not
  // decode.
  conn->Send(R"({"type":"p2p_request","payload":{"peerId":"app","candidates":[]}})");
  conn->Send(R"({"type":"p2p_request","payload":{"nonce":"n","candidates":[]}})");
  conn->Send(R"({"type":"p2p_request","payload":{"peerId":"app","nonce":"n","candidates":[1]}})");
  conn->Send(R"({"type":"p2p_request","payload":{"peerId":"broken","nonce":"n","candidates":[]}})");
  // The broken request was sent last and messages are handled in order, so this line means that
  // the three before it have been dealt with too.
  ASSERT_TRUE(waitLog("p2p setup failed"));
  auto failed = logsWith("p2p setup failed")[0];
  EXPECT_EQ(failed.at("app"), json::value("broken"));
  EXPECT_EQ(failed.at("err"), json::value("no socket"));
  // Four requests, one call: the first three were dropped before the callback and before the
  // "received" line.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(logs->WithMsg("p2p_request received").size(), 1u);

  conn->Send(R"({"type":"p2p_request","payload":{"peerId":"app","nonce":"n2","candidates":["9.9.9.9:1"],"deviceName":"Pixel"}})");
  auto answer = conn->NextOfType("p2p_answer");
  ASSERT_FALSE(answer.is_null());
  // The peer and the nonce "n2" are copied from the request; the candidates and the fingerprint
  // are the callback's.
  EXPECT_EQ(payloadOf(answer), json::parse(R"({"peerId":"app","candidates":["1.2.3.4:5000","10.0.0.2:5000"],)"
                                           R"("fingerprint":"fp:Pixel","nonce":"n2"})"));
  // Nothing went out for the failed one.
  for (const auto& m : conn->Received()) {
    if (base::FieldString(m, "type") == "p2p_answer") {
      EXPECT_EQ(payloadOf(m).at("peerId"), json::value("app"));
    }
  }
  auto got = logsWith("p2p_request received").back();
  EXPECT_EQ(got.at("device"), json::value("Pixel"));
  EXPECT_EQ(got.at("candidates"), json::parse(R"(["9.9.9.9:1"])"));
}

TEST_F(SignalingTest, USB_FailureReportedOnce) {
  FakeService svc;
  auto c = newClient("figma", config(svc));
  c->OnRequestUSB = [](base::Context, USBRequest r) -> asio::awaitable<void> {
    // Two calls on one request: the first is reported, and the second, with code "again", must
    // leave no trace on the wire.
    r.Fail({.Code = "no_device", .Message = "no cable", .Detail = "usbmuxd: 0 devices"});
    r.Fail({.Code = "again"});
    co_return;
  };
  run(c);
  auto conn = svc.NextConn();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->NextOfType("register_plugin").is_null());
  conn->Send(R"({"type":"request_usb","payload":{"peerId":"phone-1"}})");
  auto failed = conn->NextOfType("usb_failed");
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(payloadOf(failed), json::parse(R"({"peerId":"phone-1","code":"no_device","message":"no cable",)"
                                           R"("detail":"usbmuxd: 0 devices"})"));
  ASSERT_TRUE(waitLog("usb failure reported to app"));
  EXPECT_EQ(logsWith("request_usb received from paired app")[0].at("peer"), json::value("phone-1"));

  // Without a peer there is no one to tell.
  conn->Send(R"({"type":"request_usb","payload":{}})");
  ASSERT_TRUE(waitLog("usb failure not reported: request carried no peer id"));
  EXPECT_EQ(logsWith("usb failure not reported: request carried no peer id")[0].at("code"),
            json::value("no_device"));
  conn->Send(R"({"type":"ping"})");
  // The pong shows that the request without a peer is finished, so a report it might have caused
  // would already be among the received messages.
  ASSERT_FALSE(conn->NextOfType("pong").is_null());
  int reports = 0;
  // Each comparison adds 0 or 1. Two requests with two Fail calls each come to one report: repeats
  // are dropped, and so is the request without a peer.
  for (const auto& m : conn->Received()) reports += base::FieldString(m, "type") == "usb_failed";
  EXPECT_EQ(reports, 1);
}

TEST_F(SignalingTest, PeerList_NonceForIPAndReplacement) {
  FakeService svc;
  auto c = newClient("figma", config(svc));
  std::atomic<int> collects{0};
  c->OnCollectLogs = [&collects](base::Context) -> asio::awaitable<void> {
    ++collects;
    co_return;
  };
  run(c);
  auto conn = svc.NextConn();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->NextOfType("register_plugin").is_null());
  // Phone "a" appears twice with different addresses and nonces, and "b" has an address but an
  // empty nonce.
  conn->Send(R"({"type":"peer_list","payload":{"apps":[
      {"peerId":"a","localIPs":["192.168.1.20","10.0.0.9"],"connectNonce":"na"},
      {"peerId":"b","localIPs":["192.168.1.30"],"connectNonce":""},
      {"peerId":"a","localIPs":["192.168.1.21"],"connectNonce":"na2"}]}})");
  ASSERT_TRUE(WaitUntil([&] { return c->NonceForIP("192.168.1.21") == "na2"; }));
  // The list is in use a moment before its log line is written.
  ASSERT_TRUE(waitLog("peer_list received"));
  // Counts the entries as they arrived: three, although the two for "a" end up as one phone.
  EXPECT_EQ(logsWith("peer_list received")[0].at("apps"), json::value(3));
  // A later entry of the same phone replaced the earlier one.
  EXPECT_EQ(c->NonceForIP("192.168.1.20"), "");
  // A phone without a nonce never answers; a partial address never matches.
  EXPECT_EQ(c->NonceForIP("192.168.1.30"), "");
  EXPECT_EQ(c->NonceForIP("192.168.1.2"), "");

  // Every list replaces the whole map, also across a reconnect.
  conn->Send(R"({"type":"server_restart"})");
  auto next = svc.NextConn();
  ASSERT_TRUE(next);
  // The old list stays in use after the reconnect until the new connection delivers its own.
  EXPECT_EQ(c->NonceForIP("192.168.1.21"), "na2");
  next->Send(R"({"type":"peer_list","payload":{"apps":[{"peerId":"c","localIPs":["192.168.1.30"],"connectNonce":"nc"}]}})");
  ASSERT_TRUE(WaitUntil([&] { return c->NonceForIP("192.168.1.30") == "nc"; }));
  // The new list names phone "c" alone, so the address of "a" is gone instead of being merged in.
  EXPECT_EQ(c->NonceForIP("192.168.1.21"), "");

  next->Send(R"({"type":"collect_logs","payload":{}})");
  ASSERT_TRUE(WaitUntil([&] { return collects.load() == 1; }));
  EXPECT_EQ(logs->WithMsg("collect_logs received from server; uploading helper logs").size(), 1u);
}

TEST_F(SignalingTest, Cancel_EndsRunAndConnectionQuietly) {
  FakeService svc;
  auto c = newClient("figma", config(svc));
  run(c);
  auto conn = svc.NextConn();
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->NextOfType("register_plugin").is_null());
  stopAll();
  EXPECT_TRUE(conn->WaitClosed());
  // The context's end is not a session failure worth a warning.
  EXPECT_EQ(logs->WithMsg("signaling session ended").size(), 0u);
}

TEST_F(SignalingTest, KeepAlive_UnansweredPingLeavesConnectionUp) {
  FakeService svc;
  // While the service reads nothing, pings get no answer and the registration stays unread as
  // well.
  svc.HoldReads(true);
  auto cfg = config(svc);
  cfg.Timing.PingInterval = 5ms;
  cfg.Timing.PongTimeout = 20ms;
  auto c = newClient("figma", cfg);
  run(c);
  auto conn = svc.NextConn();
  ASSERT_TRUE(conn);
  // Reads stay held until the failure is logged; letting go earlier would allow a pong to arrive
  // in time.
  ASSERT_TRUE(waitLog("signaling ping failed"));
  svc.HoldReads(false);
  // The same connection still serves: the register sent before, and the
  // answer to a ping message now.
  ASSERT_FALSE(conn->NextOfType("register_plugin").is_null());
  conn->Send(R"({"type":"ping"})");
  ASSERT_FALSE(conn->NextOfType("pong").is_null());
  // Still the first connection: a ping without an answer ends the keep-alive, not the session.
  EXPECT_EQ(svc.Accepted(), 1);
  // The keep-alive gave up after its first failure.
  EXPECT_EQ(logs->WithMsg("signaling ping failed").size(), 1u);
  EXPECT_EQ(logs->WithMsg("signaling session ended").size(), 0u);
}

TEST_F(SignalingTest, Dial_FailureLoggedAndRetried) {
  std::string url;
  {
    // The service is destroyed at the end of this block, which leaves a well-formed URL with no
    // service behind it.
    FakeService gone;
    url = gone.URL();
  }
  SignalingConfig cfg;
  cfg.URL = url;
  cfg.AuthTokenFn = [] { return std::string("t"); };
  cfg.Timing = fastTiming();
  auto c = newClient("figma", cfg);
  run(c);
  // Two ended sessions show that the client tried again after the first failed dial.
  ASSERT_TRUE(waitLog("signaling session ended", 2));
  const std::string err = base::FieldString(json::value(logsWith("signaling session ended")[0]), "err");
  // rfind with position 0 matches at the very start, so this checks the prefix and leaves the
  // system's own wording open.
  EXPECT_EQ(err.rfind("dial signaling: ", 0), 0u) << err;
}

// ---- The relay. ----

TEST(RelayMaxWidth, FromScreenWidth) {
  struct testCase {
    std::int64_t appScreenWidth, want;
  };
  // The rows fit twice the screen width held between 1440 and 3200: 390 gives 780, raised to 1440,
  // and 2000 gives 4000, cut to 3200. A width of 0 or less gives 2160. 720 and 1600 land exactly
  // on the bounds, and 1601 is the first value to be cut.
  for (const auto& tc : std::vector<testCase>{
           {390, 1440}, {1080, 2160}, {2000, 3200}, {0, 2160}, {-3, 2160}, {720, 1440}, {1600, 3200}, {1601, 3200}}) {
    EXPECT_EQ(relayMaxWidth(tc.appScreenWidth), tc.want) << tc.appScreenWidth;
  }
}

// 512 x 256 (4 x 2 tiles) of one colour; `changed` paints one tile apart.
sync::ImagePtr testImage(const std::string& artboard, std::uint8_t shade, int changed = -1) {
  auto raw = sync::testing::makeRaw(512, 256, [&](int x, int y) {
    // Tiles are 128 pixels square and numbered row by row, four to a row: tile 5 covers x 128 to
    // 255 and y 128 to 255. The default of -1 matches no tile and leaves the image in one colour.
    const int tile = (y / 128) * 4 + x / 128;
    if (tile == changed) return sync::testing::RGBA{200, 30, 30};
    return sync::testing::RGBA{shade, shade, 255};
  });
  return sync::testing::imageOf(artboard, raw);
}

// A client for "sketch" in a relay session, a storage server for the PUTs
// whose answers the test picks, and the service's side of the connection.
class RelayTest : public SignalingTest {
 protected:
  void SetUp() override {
    cfg = config(svc);
    // Grant expiry is judged by this clock, so tests age grants with Advance instead of waiting.
    cfg.Timing.Clock = &clock;
  }

  void connect() {
    c = newClient("sketch", cfg);
    run(c);
    conn = svc.NextConn();
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->NextOfType("register_plugin").is_null());
  }

  // Starts a session and takes its first grant request.
  void startSession(const std::string& id, int width = 390) {
    conn->Send(fmt::format(R"({{"type":"relay_start","payload":{{"relaySessionId":"{}","peerId":"phone","appScreenWidth":{}}}}})",
                           id, width));
    // A session opens by asking for 20 grants. Taking that request here means that a
    // relay_grant_request seen later in a test is a further one.
    auto req = conn->NextOfType("relay_grant_request");
    ASSERT_FALSE(req.is_null());
    EXPECT_EQ(req.at("payload"), json::parse(R"({"count":20})"));
  }

  // Makes `n` grants numbered from `from`. The number also forms the key and the upload URL, so
  // /k7?sig=s7 in the storage's log shows that grant 7 was spent. `id` may name a session that is
  // not running, to test that its grants are ignored.
  void grant(const std::string& id, int from, int n, std::int64_t expiresInSec = 600) {
    json::array grants;
    for (int i = from; i < from + n; ++i) {
      grants.push_back(json::object{{"seq", i},
                                    {"key", fmt::format("k{}", i)},
                                    {"putUrl", fmt::format("http://127.0.0.1:{}/k{}?sig=s{}", storage.Port(), i, i)}});
    }
    json::object p{{"relaySessionId", id}, {"grants", grants}, {"expiresInSec", expiresInSec}};
    conn->Send(json::serialize(json::object{{"type", "relay_grant"}, {"payload", p}}));
  }

  // The next frame announced; null when none.
  json::value nextFrame() { return conn->NextOfType("relay_frame_ready"); }

  // A round trip: everything the client was going to send in answer to
  // earlier messages has been handled once the pong is back.
  void roundTrip() {
    conn->Send(R"({"type":"ping"})");
    ASSERT_FALSE(conn->NextOfType("pong").is_null());
  }

  // Counts everything received on the current connection, including messages that NextOfType has
  // already handed out.
  int countOf(const std::string& type) {
    int n = 0;
    for (const auto& m : conn->Received()) n += base::FieldString(m, "type") == type;
    return n;
  }

  // Lets go of an answer that a failed assertion may have left held, before the client is stopped.
  void TearDown() override {
    respond.Release();
    SignalingTest::TearDown();
  }

  // Declared before `storage`, whose initialiser takes its handler from here. Members are
  // destroyed in reverse order, so the server goes first.
  testing::Respond respond;
  netio::testing::TestHTTPServer storage{std::nullopt, respond.Handler()};
  FakeService svc;
  base::FakeClock clock;
  SignalingConfig cfg;
  std::shared_ptr<SignalingClient> c;
  std::shared_ptr<FakeConn> conn;
};

TEST_F(RelayTest, Frames_KeyframeThenDeltaNothingForSameImage) {
  connect();
  startSession("s1", 390);
  ASSERT_TRUE(waitLog("relay started"));
  auto started = logsWith("relay started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].at("scaleWidth"), json::value(1440));
  grant("s1", 1, 10);

  c->RelayImage(testImage("ab1", 100));
  auto first = nextFrame();
  ASSERT_FALSE(first.is_null());
  const auto reqs = storage.Requests();
  // A frame is announced after its upload has succeeded, so the PUT is already on record when the
  // announcement arrives.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "PUT");
  EXPECT_EQ(reqs[0].Target, "/k1?sig=s1");
  // Nothing of our own: no content type, no extra headers.
  EXPECT_EQ(reqs[0].Header("Content-Type"), "");
  ASSERT_GE(reqs[0].Body.size(), 4u);
  EXPECT_EQ(reqs[0].Body[0], 4);
  EXPECT_EQ(reqs[0].Body[1], 1);  // keyframe
  // `seq` and `key` come from the grant that was spent, and `bytes` is the size of the body that
  // was uploaded.
  EXPECT_EQ(first.at("payload"), (json::object{{"seq", 1},
                                                {"kind", "keyframe"},
                                                {"key", "k1"},
                                                {"bytes", reqs[0].Body.size()},
                                                {"artboardId", "ab1"}}));
  ASSERT_TRUE(waitLog("relay frame uploaded"));
  EXPECT_EQ(logsWith("relay frame uploaded")[0].at("size"), json::value("512x256"));

  // The same image again: no upload, no announcement.
  c->RelayImage(testImage("ab1", 100));
  // One tile changed: a delta with the next grant.
  c->RelayImage(testImage("ab1", 100, 5));
  // Had the unchanged image used up a grant, this frame would carry seq 3 and not 2.
  auto second = nextFrame();
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(base::FieldString(second.at("payload"), "kind"), "delta");
  EXPECT_EQ(second.at("payload").at("seq"), json::value(2));
  ASSERT_EQ(storage.Requests().size(), 2u);
  // The second byte tells the kind of frame: 1 for the keyframe above, 2 for this delta.
  EXPECT_EQ(storage.Requests()[1].Body[1], 2);
  // Gives a surplus frame or grant request time to arrive before the counts below are compared.
  roundTrip();
  EXPECT_EQ(countOf("relay_frame_ready"), 2);
  EXPECT_EQ(storage.Requests().size(), 2u);
  // Ten grants, two spent: no call for more yet.
  EXPECT_EQ(countOf("relay_grant_request"), 1);
}

TEST_F(RelayTest, Pacing_OnlyNewestImageFollowsRunningUpload) {
  connect();
  startSession("s1");
  grant("s1", 1, 10);
  respond.Hold();
  c->RelayImage(testImage("a", 1));
  // The next two images have to come in while this upload is running, so wait until the storage
  // has the request whose answer it is holding back.
  ASSERT_TRUE(WaitUntil([&] { return storage.Requests().size() == 1; }));
  // Two images while the upload runs: the first is replaced by the second.
  c->RelayImage(testImage("b", 2));
  c->RelayImage(testImage("c", 3));
  respond.Release();
  auto first = nextFrame();
  auto second = nextFrame();
  ASSERT_FALSE(first.is_null());
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(base::FieldString(first.at("payload"), "artboardId"), "a");
  EXPECT_EQ(base::FieldString(second.at("payload"), "artboardId"), "c");
  roundTrip();
  // Two uploads for three images: "b" was replaced while it waited and used no grant.
  EXPECT_EQ(storage.Requests().size(), 2u);
}

TEST_F(RelayTest, GrantExpiry_ByExpiresInSec) {
  connect();
  struct testCase {
    std::int64_t expiresInSec;
    std::chrono::seconds later;
    bool usable;
  };
  // The rows fit a rule that a grant needs more than 60 s left: of 600 s, 61 remain after 539 s,
  // but just 60 after 540 s. With 0 or a negative value they fit a lifetime of 900 s, where 839 s
  // leave 61 and 840 s leave 60. For the same reason 60 is unusable at once and 61 still works.
  const std::vector<testCase> cases = {
      {600, 539s, true}, {600, 540s, false}, {0, 839s, true},  {0, 840s, false},
      {-5, 840s, false}, {30, 0s, false},    {60, 0s, false},  {61, 0s, true},
  };
  int session = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("expiresInSec {} after {}s", tc.expiresInSec, tc.later.count()));
    const std::string id = fmt::format("s{}", ++session);
    startSession(id);
    // One grant per session, numbered 100, 200 and so on, so a frame that spent an earlier case's
    // grant would show the wrong seq.
    grant(id, session * 100, 1, tc.expiresInSec);
    // The grant has to be banked before the clock moves; otherwise its lifetime would start from
    // the later time and the row would test nothing.
    roundTrip();
    clock.Advance(tc.later);
    const auto expiredBefore = logs->WithMsg("relay grants expired unused; discarded").size();
    const auto uploadsBefore = storage.Requests().size();
    c->RelayImage(testImage("ab", static_cast<std::uint8_t>(session)));
    if (tc.usable) {
      auto f = nextFrame();
      ASSERT_FALSE(f.is_null());
      EXPECT_EQ(f.at("payload").at("seq"), json::value(session * 100));
      EXPECT_EQ(storage.Requests().size(), uploadsBefore + 1);
    } else {
      ASSERT_TRUE(waitLog("relay grants expired unused; discarded", expiredBefore + 1));
      EXPECT_EQ(logsWith("relay grants expired unused; discarded").back().at("count"), json::value(1));
      // No grant left: 20 more asked for, nothing uploaded.
      EXPECT_FALSE(conn->NextOfType("relay_grant_request").is_null());
      EXPECT_EQ(storage.Requests().size(), uploadsBefore);
    }
  }
}

TEST_F(RelayTest, Refused403_EmptiesBankAndAsksOnceThenRetriesWithKeyframe) {
  connect();
  startSession("s1");
  // The image comes first and waits for grants, so the grants' arrival is the
  // only wake-up left: a stray one could otherwise find the emptied bank after
  // the 403 and ask once more, by the no-grant rule.
  respond.Next(403, std::string(600, 'e'), 100 * 1024 * 1024);
  c->RelayImage(testImage("ab", 7));
  ASSERT_FALSE(conn->NextOfType("relay_grant_request").is_null());  // no grant for the image
  grant("s1", 1, 10);
  ASSERT_TRUE(waitLog("relay grant refused by OSS; discarded the bank"));
  // Ten grants, less the one the refused upload had spent.
  EXPECT_EQ(logsWith("relay grant refused by OSS; discarded the bank")[0].at("dropped"), json::value(9));
  auto failed = logsWith("relay frame upload failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("seq"), json::value(1));
  // At most 512 bytes of the answer, though it announced 100 MB.
  EXPECT_EQ(base::FieldString(json::value(failed[0]), "err"), "oss put status 403: " + std::string(512, 'e'));
  auto req = conn->NextOfType("relay_grant_request");
  ASSERT_FALSE(req.is_null());
  EXPECT_EQ(req.at("payload"), json::parse(R"({"count":20})"));
  roundTrip();
  // One request when the session started, one for the image that had no grant, and one after the
  // 403. A fourth would mean that the refusal asked twice.
  EXPECT_EQ(countOf("relay_grant_request"), 3);
  EXPECT_EQ(countOf("relay_frame_ready"), 0);

  // New grants: the same image goes again, as a keyframe.
  grant("s1", 11, 10);
  // The test does not hand the image over again, so this frame shows that the client kept the
  // refused one and that new grants set it going.
  auto f = nextFrame();
  ASSERT_FALSE(f.is_null());
  EXPECT_EQ(f.at("payload").at("seq"), json::value(11));
  // The refused upload never reached the phone, so there is no earlier frame that a delta could
  // build on.
  EXPECT_EQ(base::FieldString(f.at("payload"), "kind"), "keyframe");
}

TEST_F(RelayTest, Sessions_SupersedeStopGrantsForOthersAndWatcher) {
  state->RegisterTool("sketch");
  state->SetArtboards("sketch", {{.ID = "ab", .Name = "A", .Width = 512, .Height = 256}}, "ab");
  // Stored before the session exists. RelayImage is not called until the last step, so the frames
  // before that come from this image.
  state->UpdateImage("sketch", testImage("ab", 9));
  std::atomic<int> captures{0};
  // connect() is not used here because the capture callback has to be in place before run().
  c = newClient("sketch", cfg);
  c->OnRequestCapture = [&captures](base::Context, std::string artboard) -> asio::awaitable<void> {
    // Only a request without an artboard ID counts, since the relay is not after a particular
    // artboard.
    if (artboard.empty()) ++captures;
    co_return;
  };
  run(c);
  conn = svc.NextConn();
  ASSERT_TRUE(conn);
  startSession("s1");
  // The plug-in is asked for a fresh image of whatever it shows.
  ASSERT_TRUE(WaitUntil([&] { return captures.load() == 1; }));
  EXPECT_EQ(logs->WithMsg("requesting fresh capture from plugin (relay)").size(), 1u);
  // No peer_list entry for the phone: the session stands in for it.
  auto w = c->RelayWatcher();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->ID, "s1");
  EXPECT_EQ(w->Name, "手机");
  // Grants for another session are not ours.
  grant("other", 1, 5);
  roundTrip();
  EXPECT_EQ(countOf("relay_frame_ready"), 0);
  // The tool's active image went to the relay at the start.
  grant("s1", 1, 10);
  auto f1 = nextFrame();
  ASSERT_FALSE(f1.is_null());
  EXPECT_EQ(base::FieldString(f1.at("payload"), "kind"), "keyframe");

  // A new session starts over with a keyframe of the same image.
  startSession("s2");
  // No wait is needed: startSession has already seen the new session's grant request, and the old
  // session is stopped before that goes out.
  auto stopped = logsWith("relay stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].at("session"), json::value("s1"));
  EXPECT_EQ(stopped[0].at("reason"), json::value("superseded by new relay_start"));
  grant("s2", 21, 10);
  auto f2 = nextFrame();
  ASSERT_FALSE(f2.is_null());
  EXPECT_EQ(base::FieldString(f2.at("payload"), "kind"), "keyframe");
  // Nine grants of s1 were still unspent, yet this frame uses 21: grants do not carry over into a
  // new session.
  EXPECT_EQ(f2.at("payload").at("seq"), json::value(21));

  // The phone asks for a resync: the same image again, as a keyframe.
  conn->Send(R"({"type":"relay_need_keyframe"})");
  // The image has not changed since f2 and would normally be skipped; the resync request overrides
  // that.
  auto f3 = nextFrame();
  ASSERT_FALSE(f3.is_null());
  EXPECT_EQ(base::FieldString(f3.at("payload"), "kind"), "keyframe");
  EXPECT_EQ(logs->WithMsg("app requested relay keyframe resync").size(), 1u);

  // The session ID does not match s2, and the stop still applies to it.
  conn->Send(R"({"type":"relay_stop","payload":{"relaySessionId":"whatever","reason":"quota"}})");
  ASSERT_TRUE(waitLog("relay stopped", 2));
  EXPECT_EQ(logsWith("relay stopped")[1].at("reason"), json::value("server: quota"));
  EXPECT_FALSE(c->RelayWatcher());
  // Without a session an image goes nowhere.
  c->RelayImage(testImage("ab", 1, 1));
  roundTrip();
  // These are f1, f2 and f3; the image handed over after the stop added none.
  EXPECT_EQ(countOf("relay_frame_ready"), 3);
}

TEST_F(RelayTest, HangingUpload_EndsWithSession) {
  connect();
  startSession("s1");
  grant("s1", 1, 10);
  respond.HangNext();
  c->RelayImage(testImage("ab", 3));
  // The stop has to arrive in mid-upload, so wait until the storage has the request that it will
  // not answer.
  ASSERT_TRUE(WaitUntil([&] { return storage.Requests().size() == 1; }));
  conn->Send(R"({"type":"relay_stop","payload":{"relaySessionId":"s1","reason":"bye"}})");
  // The upload in progress is abandoned: the storage sees the client go.
  ASSERT_TRUE(WaitUntil([&] { return storage.Finished() == 1; }));
  roundTrip();
  // Ending the session cuts the upload off on purpose, so it is not logged as a failure, and the
  // unfinished frame is not announced.
  EXPECT_EQ(logs->WithMsg("relay frame upload failed").size(), 0u);
  EXPECT_EQ(countOf("relay_frame_ready"), 0);
}

TEST_F(RelayTest, ConnectionEnd_StopsRelay) {
  connect();
  startSession("s1");
  conn->Send(R"({"type":"server_restart"})");
  ASSERT_TRUE(waitLog("relay stopped"));
  EXPECT_EQ(logsWith("relay stopped")[0].at("reason"), json::value("signaling connection closed"));
  EXPECT_FALSE(c->RelayWatcher());
}

// A storage server that keeps connections open between requests (each
// answered 200 with an empty body), and can drop its idle ones. A request
// for a path starting "/hold" is never answered: the connection stays with
// it until the client goes.
class KeepAliveStorage {
 public:
  // Binds to port 0 on loopback, so the system picks a free port, which getsockname then reads
  // back into port_.
  KeepAliveStorage() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listenFd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Accepts until accept4 fails, which the destructor brings about, and gives each connection a
    // thread of its own.
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // The descriptor is entered in open_ before its thread starts, so finish() finds it there
        // however soon the client hangs up.
        std::lock_guard lock(mu_);
        ++connections_;
        open_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  // The order matters. Shutting the listening socket down makes the blocked accept4 fail, and once
  // the acceptor is joined nothing adds to threads_, so it can be walked without the lock.
  // DropIdle then ends the blocked reads, those of held requests included, without which the joins
  // would wait for the clients to leave.
  ~KeepAliveStorage() {
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    DropIdle();
    for (auto& t : threads_) t.join();
    ::close(listenFd_);
  }
  int Port() const { return port_; }
  int Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  // Ends every open connection, as a server does with idle keep-alives.
  void DropIdle() {
    std::lock_guard lock(mu_);
    // Shuts down without closing, because a thread may be blocked in read on the descriptor. That
    // read returns, and the thread closes the descriptor itself in finish().
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  // Serves requests one after another on a connection. Bytes that arrive beyond the current
  // request stay in `buf` and begin the next one.
  void serve(int fd) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const auto n = ::read(fd, tmp, sizeof tmp);
        if (n <= 0) return finish(fd);
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      std::size_t length = 0;
      // `at < end` keeps the search within the headers, so the same text in a body is not taken
      // for one. 16 is the length of "Content-Length: "; without that header the body counts as
      // empty.
      if (auto at = buf.find("Content-Length: "); at != std::string::npos && at < end) {
        length = std::stoul(buf.substr(at + 16));
      }
      // `end` is where the blank line begins and 4 is its length: with `end` at 100 and a body of
      // 1001 bytes, the request is complete at 1105.
      while (buf.size() < end + 4 + length) {
        const auto n = ::read(fd, tmp, sizeof tmp);
        if (n <= 0) return finish(fd);
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      // Has to be looked up before the erase below removes the request line.
      const bool hold = buf.starts_with("PUT /hold");
      buf.erase(0, end + 4 + length);
      {
        // Counted before the answer is written, so a client that has received its 200 also finds
        // its request in Requests().
        std::lock_guard lock(mu_);
        ++requests_;
        if (hold) ++held_;
      }
      if (hold) {
        // Reads and discards until the client goes or DropIdle shuts the connection down, so the
        // request stays unanswered but the end is noticed.
        while (::read(fd, tmp, sizeof tmp) > 0) {
        }
        return finish(fd);
      }
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      if (::write(fd, ok.data(), ok.size()) != static_cast<ssize_t>(ok.size())) return finish(fd);
    }
  }
  // Removing and closing under one lock keeps DropIdle from shutting down a number that the system
  // has already given to another connection.
  void finish(int fd) {
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<int> open_;
  int connections_ = 0;
  int requests_ = 0;
  int held_ = 0;
};

TEST(RelayPut, KeepsConnectionAndRetriesOneTheServerDropped) {
  KeepAliveStorage storage;
  base::IoRuntime rt{1};
  // Runs one upload and blocks until its result is there. The coroutine refers to the local
  // promise, which fut.get() keeps in place until the value is set.
  auto put = [&](int i) {
    std::promise<std::expected<void, relayPutError>> done;
    auto fut = done.get_future();
    asio::co_spawn(
        rt.Executor(),
        [](int port, int i, std::promise<std::expected<void, relayPutError>>& done) -> asio::awaitable<void> {
          std::string url = fmt::format("http://127.0.0.1:{}/obj{}?sig=x", port, i);
          auto r = co_await relayPut(base::Context::Background(), url,
                                     base::SharedBytes(std::vector<std::uint8_t>(1000 + i, 7)));
          done.set_value(std::move(r));
        }(storage.Port(), i, done),
        asio::detached);
    EXPECT_EQ(fut.wait_for(20s), std::future_status::ready);
    return fut.get();
  };
  ASSERT_TRUE(put(1));
  ASSERT_TRUE(put(2));
  // Two uploads over one connection: the second used the one kept after the first.
  EXPECT_EQ(storage.Connections(), 1);
  EXPECT_EQ(storage.Requests(), 2);
  // The storage closed the kept connection meanwhile: the upload goes
  // through on a new one.
  storage.DropIdle();
  auto third = put(3);
  ASSERT_TRUE(third) << third.error().Err.Text();
  EXPECT_EQ(storage.Connections(), 2);
  // Three and not four: the attempt on the dropped connection did not reach the storage as a
  // request, so the third object was stored once.
  EXPECT_EQ(storage.Requests(), 3);
}

// Two tools relay at once, each session on a strand of its own, and one
// stops in the middle of an upload. A kept connection belongs to the strand
// that dialled it: the stop's close runs there, so a session on another
// strand must never be working on it.
TEST(RelayPut, KeptConnectionsStayWithTheirStrandWhileAnotherStops) {
  KeepAliveStorage storage;
  base::IoRuntime rt{2};
  // Each strand runs its own work in order, but with two threads in the runtime the two strands
  // can run at the same time, as two sessions would.
  auto strandA = asio::make_strand(rt.Executor());
  auto strandB = asio::make_strand(rt.Executor());
  using Result = std::expected<void, relayPutError>;
  // Returns without waiting, so that an upload can be stopped or overlapped by another. The
  // promise is shared because this call's frame is gone before the coroutine sets it.
  auto start = [&](asio::any_io_executor ex, base::Context ctx, std::string path) {
    auto done = std::make_shared<std::promise<Result>>();
    auto fut = done->get_future();
    asio::co_spawn(
        ex,
        [](int port, std::string path, base::Context ctx, std::shared_ptr<std::promise<Result>> done) -> asio::awaitable<void> {
          std::string url = fmt::format("http://127.0.0.1:{}{}?sig=x", port, path);
          done->set_value(co_await relayPut(ctx, url, base::SharedBytes(std::vector<std::uint8_t>(4096, 3))));
        }(storage.Port(), path, ctx, done),
        asio::detached);
    return fut;
  };
  // The waiting form, for uploads that have to be over before the next step. Its context is never
  // cancelled.
  auto put = [&](asio::any_io_executor ex, std::string path) {
    auto fut = start(ex, base::Context::Background(), path);
    EXPECT_EQ(fut.wait_for(20s), std::future_status::ready) << path;
    return fut.get();
  };
  ASSERT_TRUE(put(strandA, "/a1"));  // A's connection is kept
  ASSERT_EQ(storage.Connections(), 1);

  auto [ctxB, stopB] = base::Context::WithCancel(base::Context::Background());
  auto held = start(strandB, ctxB, "/hold-b");
  ASSERT_TRUE(WaitUntil([&] { return storage.Held() == 1; }));
  // A's connection was idle at this moment, and B still dialled one of its own.
  EXPECT_EQ(storage.Connections(), 2) << "B's upload went over A's connection";
  // A keeps uploading while B stops mid-upload.
  auto a2 = start(strandA, base::Context::Background(), "/a2");
  // A's second upload may be running on the other strand right now; cancelling B must not disturb
  // it.
  stopB();
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  // A cancelled upload comes back as an error, not as a success or a future that stays open.
  EXPECT_FALSE(held.get());
  ASSERT_EQ(a2.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(a2.get());
  // Three more uploads in a row on A. With the count still at 2 afterwards, they all went over the
  // connection A has kept since /a1.
  for (int i = 3; i < 6; ++i) ASSERT_TRUE(put(strandA, fmt::format("/a{}", i)));
  EXPECT_EQ(storage.Connections(), 2);
  // B's stopped connection was not kept; its next upload dials anew.
  ASSERT_TRUE(put(strandB, "/b2"));
  EXPECT_EQ(storage.Connections(), 3);
}

// Over wss the storage must be reached securely too: an http upload URL is
// refused before anything is sent.
TEST(RelayPut, PlainHTTPRefusedWhenSignalingIsSecure) {
  KeepAliveStorage storage;
  base::IoRuntime rt{1};
  // The refused case goes first, so the storage's request count is still 0 when it is checked.
  for (bool secure : {true, false}) {
    std::promise<std::expected<void, relayPutError>> done;
    auto fut = done.get_future();
    asio::co_spawn(
        rt.Executor(),
        [](int port, bool secure, std::promise<std::expected<void, relayPutError>>& done) -> asio::awaitable<void> {
          std::string url = fmt::format("http://127.0.0.1:{}/obj?sig=x", port);
          // The last argument says that signaling itself is secure. The other tests leave it out,
          // and their http uploads go through.
          done.set_value(co_await relayPut(base::Context::Background(), url,
                                           base::SharedBytes(std::vector<std::uint8_t>(10, 1)), secure));
        }(storage.Port(), secure, done),
        asio::detached);
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    auto r = fut.get();
    EXPECT_EQ(r.has_value(), !secure);
    if (secure) {
      EXPECT_EQ(r.error().Err.Text(), "put: plain http upload url refused while signaling uses wss");
      EXPECT_EQ(storage.Requests(), 0);
    }
  }
}

// Holds no list of running clients as SignalingTest does, so a test that starts a client here has
// to cancel it and wait for its end.
class SignalingTLSTest : public netio::testing::TLSTestSuite {
 protected:
  base::IoRuntime rt{2};
  std::shared_ptr<logging::CaptureWriter> logs = std::make_shared<logging::CaptureWriter>();
  logging::Logger logger{logs, logging::Level::kDebug};
};

TEST_F(SignalingTLSTest, WSS_VerifiedConnectionRegistersAndBadCertificateRefused) {
  struct testCase {
    std::string name;
    netio::testing::CertSpec cert;
    bool wantConnected;
  };
  // The first certificate has both the right name and the right issuer. The second fails on the
  // name alone and the third on the issuer alone, which shows that both are checked.
  const std::vector<testCase> cases = {
      {"issued for localhost", {.Name = "good", .DNSNames = {"localhost"}}, true},
      {"issued for another host", {.Name = "other", .DNSNames = {"example.test"}}, false},
      {"self-signed", {.Name = "self", .DNSNames = {"localhost"}, .SelfSigned = true}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeService svc(ca_->Issue(tc.cert));
    SignalingConfig cfg;
    cfg.URL = svc.URL();
    cfg.AuthTokenFn = [] { return std::string("t"); };
    cfg.Timing = fastTiming();
    auto state = sync::State::New();
    auto c = SignalingClient::NewSignalingClient(cfg, state, 1, "figma", logger, rt.Executor());
    signalingHooks h;
    h.CachedNAT = [] { return std::string("open"); };
    setSignalingHooks(*c, h);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::atomic<bool> done{false};
    asio::co_spawn(
        rt.Executor(),
        [](std::shared_ptr<SignalingClient> c, base::Context ctx) -> asio::awaitable<void> {
          (void)co_await c->Run(std::move(ctx));
        }(c, ctx),
        [&done](std::exception_ptr) { done = true; });
    if (tc.wantConnected) {
      auto conn = svc.NextConn();
      ASSERT_TRUE(conn);
      auto reg = conn->NextOfType("register_plugin");
      ASSERT_FALSE(reg.is_null());
      conn->Send(R"({"type":"ping"})");
      EXPECT_FALSE(conn->NextOfType("pong").is_null());
    } else {
      // The log is shared by all cases and still holds the earlier ones' lines, so wait for the
      // count to grow instead of for a first line.
      const auto before = logs->WithMsg("signaling session ended").size();
      ASSERT_TRUE(WaitUntil([&] { return logs->WithMsg("signaling session ended").size() > before; }));
      const auto line = logs->WithMsg("signaling session ended").back();
      EXPECT_NE(line.find("dial signaling: tls handshake with"), std::string::npos) << line;
      EXPECT_NE(line.find("certificate refused"), std::string::npos) << line;
      // The handshake failed before an HTTP request could be sent, so the token, which travels in
      // the request target, did not leave the client.
      EXPECT_EQ(svc.Accepted(), 0);
    }
    cancel();
    // `done` and `svc` belong to this round of the loop, so Run has to be over before the round
    // ends.
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  }
}

TEST_F(SignalingTLSTest, RelayPut_HTTPSVerified) {
  struct testCase {
    std::string name;
    netio::testing::CertSpec cert;
    std::string wantErr;  // "" for success
  };
  // Both certificates come from the same authority, so the second row fails on the host name
  // alone.
  const std::vector<testCase> cases = {
      {"trusted", {.Name = "put-good", .DNSNames = {"localhost"}}, ""},
      {"another host's", {.Name = "put-other", .DNSNames = {"example.test"}}, "certificate refused"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    netio::testing::TestHTTPServer storage(ca_->Issue(tc.cert), [](const netio::testing::TestRequest&) {
      return netio::testing::Answer(200, "", "text/plain");
    });
    std::promise<std::expected<void, relayPutError>> done;
    auto fut = done.get_future();
    asio::co_spawn(
        rt.Executor(),
        [](int port, std::promise<std::expected<void, relayPutError>>& done) -> asio::awaitable<void> {
          std::string url = fmt::format("https://localhost:{}/obj?sig=x", port);
          auto r = co_await relayPut(base::Context::Background(), url,
                                     base::SharedBytes(std::vector<std::uint8_t>(64, 1)));
          done.set_value(std::move(r));
        }(storage.Port(), done),
        asio::detached);
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    auto r = fut.get();
    if (tc.wantErr.empty()) {
      EXPECT_TRUE(r) << r.error().Err.Text();
      ASSERT_EQ(storage.Requests().size(), 1u);
      // The 64 bytes handed to relayPut arrive in full over TLS.
      EXPECT_EQ(storage.Requests()[0].Body.size(), 64u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Err.Text().find(tc.wantErr), std::string::npos) << r.error().Err.Text();
      // The status stays 0 because no HTTP answer came back, which tells this failure apart from
      // one the storage reports, such as the 403 above.
      EXPECT_EQ(r.error().Status, 0);
      EXPECT_TRUE(storage.Requests().empty());
    }
  }
}

}  // namespace
}  // namespace zv::discovery
