// The built helper against the development cloud service (tools/devcloud),
// each a process of its own: registration over ws and wss, the reconnect
// waits, refused and missing tokens, one connection per design tool plus
// "_control", sign-in changes, the phone app's requests, the cloud relay
// and the peer-to-peer link brokered by signaling.
//
// Everything runs in a private network namespace that holds only loopback:
// the helper's physical-interface sockets (STUN, peer-to-peer) then have no
// interface but loopback to use, and no packet can leave the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/task.h"
#include "netio/httpclient.h"
#include "netio/testing/testca.h"
#include "netio/testing/testserver.h"
#include "p2p/testing/testphone.h"
#include "datadir.h"
#include "process.h"
#include "transport/testing/phoneclient.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace zv::testing {
namespace {

// Why the private namespace could not be made, or "" once the process is in
// it. Done before main, while this process has a single thread.
const std::string kNetnsProblem = [] {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("a private network namespace needs root: ") + std::strerror(errno);
  if (std::system("ip link set lo up") != 0) return std::string("could not bring loopback up");
  return std::string();
}();

constexpr std::string_view kSecret = "e2e-signing-secret-24byt";
constexpr std::string_view kOtherSecret = "another-secret-of-24-byt";
constexpr std::string_view kAnonymous = "fuqy-xjzw-5";
// The helper's signaling waits divided by this: reconnects 100, 200, 400 ms…,
// the missing-token retry 3 s, relay pacing 200 ms.
constexpr int kWaitDivisor = 10;

bool Has(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

std::size_t CountLines(const std::string& log, std::string_view fragment) {
  std::size_t n = 0;
  for (std::size_t at = log.find(fragment); at != std::string::npos; at = log.find(fragment, at + 1)) ++n;
  return n;
}

std::string Str(const json::value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto* f = v.as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : std::string();
}

std::int64_t Int(const json::value& v, std::string_view key) {
  if (!v.is_object()) return 0;
  auto* f = v.as_object().if_contains(key);
  return f && f->is_int64() ? f->as_int64() : 0;
}

double Num(const json::value& v, std::string_view key) {
  if (!v.is_object()) return 0;
  auto* f = v.as_object().if_contains(key);
  if (!f) return 0;
  if (f->is_double()) return f->as_double();
  if (f->is_int64()) return static_cast<double>(f->as_int64());
  return 0;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// tools/devcloud as a process, and its control interface.
class DevCloud {
 public:
  DevCloud(const std::string& dir, std::string_view secret, std::optional<netio::testing::CertFiles> tls = {})
      : scheme_(tls ? "https" : "http") {
    std::vector<std::string> argv{"/usr/bin/python3", DEVCLOUD, "--listen", "127.0.0.1:0"};
    if (tls) argv.insert(argv.end(), {"--tls-cert", tls->Cert, "--tls-key", tls->Key});
    proc_ = std::make_unique<Process>(argv, std::map<std::string, std::string>{{"ZV_SIGNALING_SECRET", std::string(secret)}},
                                      dir);
    const std::regex listening("devcloud listening on https?://127\\.0\\.0\\.1:([0-9]+)\n");
    Eventually(
        [&] {
          std::smatch m;
          const std::string out = proc_->Stdout();
          if (!std::regex_search(out, m, listening)) return false;
          port_ = std::stoi(m[1]);
          return true;
        },
        30s);
  }
  ~DevCloud() {
    proc_->Signal(SIGTERM);
    proc_->Wait(10s);
  }

  bool Up() const { return port_ != 0; }
  int Port() const { return port_; }
  std::string SignalingURL() const { return fmt::format("{}://127.0.0.1:{}/ws", scheme_ == "https" ? "wss" : "ws", port_); }
  std::string Stderr() const { return proc_->Stderr(); }
  std::string ControlURL() const { return fmt::format("{}://127.0.0.1:{}", scheme_, port_); }

  json::value Call(const std::string& method, const std::string& path, const json::value& body = nullptr) {
    netio::HTTPRequest req{.Method = method, .URL = fmt::format("{}://127.0.0.1:{}{}", scheme_, port_, path)};
    if (!body.is_null()) {
      req.Body = json::serialize(body);
      req.Headers.emplace_back("Content-Type", "application/json");
    }
    auto r = client_.Do(base::Context::Background(), req);
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << r.error().Text();
      return nullptr;
    }
    status_ = r->Status;
    boost::system::error_code ec;
    auto v = json::parse(r->Body, ec);
    return ec ? json::value(nullptr) : v;
  }
  int LastStatus() const { return status_; }

  // Sends `message` on the open connection that registered `tool` (or the
  // connection with that id).
  bool Send(const json::value& target, json::object message) {
    json::object body{{"message", std::move(message)}};
    if (target.is_string()) body["tool"] = target;
    else body["conn"] = target;
    Call("POST", "/control/send", body);
    return status_ == 200;
  }

  json::array Connections() {
    auto v = Call("GET", "/control/connections");
    if (!v.is_object() || !v.as_object().contains("connections")) return {};
    return v.as_object()["connections"].as_array();
  }
  std::vector<json::object> OpenConnections() {
    std::vector<json::object> out;
    for (auto& c : Connections()) {
      if (c.as_object()["open"] == true) out.push_back(c.as_object());
    }
    return out;
  }
  // The open connection whose registration names `tool`, once it has one.
  std::optional<json::object> Registered(const std::string& tool) {
    for (auto& c : OpenConnections()) {
      if (Str(c, "tool") == tool && c["register"].is_object()) return c;
    }
    return std::nullopt;
  }
  std::optional<json::object> WaitRegistered(const std::string& tool,
                                             const std::function<bool(const json::object&)>& also = {}) {
    std::optional<json::object> found;
    Eventually(
        [&] {
          found = Registered(tool);
          return found && (!also || also(*found));
        },
        30s);
    if (found && also && !also(*found)) return std::nullopt;
    return found;
  }

  // The first event after `after` for which `pred` holds, waiting up to `limit`.
  std::optional<json::object> WaitEvent(const std::function<bool(const json::object&)>& pred,
                                        std::int64_t after = 0, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& e : events_) {
        if (Int(e, "seq") > after && pred(e)) return e;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      Poll(2);
    }
  }
  // Every event after `after` for which `pred` holds, as known so far.
  std::vector<json::object> Events(const std::function<bool(const json::object&)>& pred, std::int64_t after = 0) {
    Poll(0);
    std::vector<json::object> out;
    for (const auto& e : events_) {
      if (Int(e, "seq") > after && pred(e)) out.push_back(e);
    }
    return out;
  }
  std::int64_t Last() {
    Poll(0);
    return last_;
  }

 private:
  void Poll(int wait) {
    auto v = Call("GET", fmt::format("/control/events?after={}&wait={}", last_, wait));
    if (!v.is_object()) return;
    auto& o = v.as_object();
    if (auto* list = o.if_contains("events"); list && list->is_array()) {
      for (auto& e : list->as_array()) {
        if (e.is_object()) events_.push_back(e.as_object());
      }
    }
    if (auto* last = o.if_contains("last"); last && last->is_int64()) last_ = std::max(last_, last->as_int64());
  }

  std::string scheme_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  netio::HTTPClient client_{netio::HTTPClientOptions{.Timeout = 20s, .AllowPlainHTTP = true}};
  int status_ = 0;
  std::vector<json::object> events_;
  std::int64_t last_ = 0;
};

// A message the service received from the helper, of `type`.
std::function<bool(const json::object&)> Received(std::string type, std::int64_t conn = 0) {
  return [type = std::move(type), conn](const json::object& e) {
    if (Str(e, "kind") != "recv" || (conn != 0 && Int(e, "conn") != conn)) return false;
    auto* m = e.if_contains("message");
    return m && Str(*m, "type") == type;
  };
}
std::function<bool(const json::object&)> Kind(std::string kind) {
  return [kind = std::move(kind)](const json::object& e) { return Str(e, "kind") == kind; };
}
const json::value& Payload(const json::object& recvEvent) {
  static const json::value none;
  auto* m = recvEvent.if_contains("message");
  if (!m || !m->is_object()) return none;
  auto* p = m->as_object().if_contains("payload");
  return p ? *p : none;
}

class SignalingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kNetnsProblem.empty()) GTEST_SKIP() << kNetnsProblem;
  }
  void TearDown() override {
    plugins_.clear();
    if (helper_) StopHelper();
  }

  void StartHelper(const std::string& url, std::map<std::string, std::string> env = {}) {
    std::map<std::string, std::string> all{
        {"HOME", home_.Path()},
        {"ZV_SIGNALING_SECRET", std::string(kSecret)},
        {"ZV_TEST_SIGNALING_WAIT_DIVISOR", std::to_string(kWaitDivisor)},
        {"ZV_USBMUXD_SOCKET", home_.Path() + "/no-usbmuxd"},
        {"ZV_ADB_PATH", home_.Path() + "/no-adb"},
    };
    for (auto& [k, v] : env) all[k] = v;
    helper_ = std::make_unique<Process>(
        std::vector<std::string>{HELPER_BIN, "-v", "-disable-mdns", "-signaling-url=" + url,
                                 "-plugin-port=" + std::to_string(pluginPort_), "-mobile-port=" + std::to_string(mobilePort_)},
        all, out_.Path());
    ASSERT_TRUE(Eventually([&] { return Read(DataDir() / "helper.port") == std::to_string(pluginPort_); }, 30s))
        << helper_->Stdout();
  }
  void StopHelper() {
    helper_->Signal(SIGTERM);
    auto st = helper_->Wait(30s);
    ASSERT_TRUE(st) << "no exit after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "status " << *st << "\n" << Tail();
    helper_.reset();
  }
  Process& StartPlugin(const std::string& tool, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{SAMPLE_PLUGIN_BIN, "--tool", tool, "--fps", "4", "--size", "64x48", "--artboards", "2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    plugins_.push_back(
        std::make_unique<Process>(argv, std::map<std::string, std::string>{{"HOME", home_.Path()}}, out_.Path()));
    return *plugins_.back();
  }
  fs::path DataDir() const { return DataDirFor(home_.Path()); }
  std::string Log() const { return Read(DataDir() / "logs" / "helper.log"); }
  std::string Tail() const {
    const std::string log = Log();
    return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }

  TempDir home_, out_, cloudDir_;
  int pluginPort_ = FreePort();
  int mobilePort_ = FreePort();
  std::unique_ptr<Process> helper_;
  std::vector<std::unique_ptr<Process>> plugins_;
};

// ---- Registration, tools and transports ----

class SignalingTransportE2E : public SignalingE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(SignalingTransportE2E, EachToolRegistersBesideControlAndALeavingToolIsDropped) {
  const bool tls = GetParam();
  // The CA is trusted by this process and the helper alone, through
  // SSL_CERT_FILE; nothing else would make the wss handshake pass.
  std::optional<netio::testing::TrustedTestCA> ca;
  if (tls) ca.emplace("signaling-e2e");
  DevCloud cloud(cloudDir_.Path(), kSecret, tls ? std::optional(ca->Good()) : std::nullopt);
  ASSERT_TRUE(cloud.Up()) << cloud.Stderr();
  StartHelper(cloud.SignalingURL());

  auto control = cloud.WaitRegistered("_control");
  ASSERT_TRUE(control) << Tail() << cloud.Stderr();
  EXPECT_EQ(Str(*control, "sub"), kAnonymous);
  EXPECT_EQ(Int(*control, "exp") - Int(*control, "iat"), 86400);
  const json::object& reg = (*control)["register"].as_object();
  EXPECT_EQ(Str(reg, "toolVersion"), "");
  EXPECT_EQ(Int(reg, "port"), mobilePort_);
  EXPECT_EQ(Int(reg, "protocolVersion"), 4);
  EXPECT_EQ(json::serialize(reg.at("capabilities")), R"(["oss_relay"])");
  EXPECT_EQ(json::serialize(reg.at("artboards")), "[]");
  EXPECT_TRUE(reg.at("localIPs").is_array());
  EXPECT_TRUE(HasLine(Log(), {R"("msg":"signaling registered")", R"("tool":"_control")",
                              fmt::format(R"("url":"{}")", cloud.SignalingURL())}))
      << Tail();
  EXPECT_FALSE(Has(Log(), "token=")) << "the token stays out of the log";

  // One tool at a time, so each is the active one when its artboards arrive.
  StartPlugin("figma");
  auto hasBoards = [](const json::object& c) {
    return c.at("register").as_object().at("artboards").as_array().size() == 2;
  };
  auto figma = cloud.WaitRegistered("figma", hasBoards);
  ASSERT_TRUE(figma) << json::serialize(cloud.Connections()) << Tail();
  const json::object& freg = (*figma)["register"].as_object();
  EXPECT_EQ(json::serialize(freg.at("capabilities")), R"(["oss_relay","p2p"])");
  EXPECT_EQ(json::serialize(freg.at("artboards")),
            R"([{"id":"demo-1","name":"Demo 1","width":64,"height":48},{"id":"demo-2","name":"Demo 2","width":64,"height":48}])");
  Process& sketch = StartPlugin("sketch");
  ASSERT_TRUE(cloud.WaitRegistered("sketch", hasBoards)) << json::serialize(cloud.Connections());

  std::vector<std::string> open;
  for (auto& c : cloud.OpenConnections()) open.push_back(Str(c, "tool"));
  std::sort(open.begin(), open.end());
  EXPECT_EQ(open, (std::vector<std::string>{"_control", "figma", "sketch"}));

  // Sketch goes: its connection closes, the others stay.
  const std::int64_t sketchConn = Int(*cloud.Registered("sketch"), "id");
  sketch.Signal(SIGTERM);
  ASSERT_TRUE(cloud.WaitEvent([&](const json::object& e) { return Str(e, "kind") == "close" && Int(e, "conn") == sketchConn; }))
      << Tail();
  EXPECT_TRUE(HasLine(Log(), {R"("msg":"stopping signaling for disconnected tool")", R"("tool":"sketch")"})) << Tail();
  EXPECT_TRUE(cloud.Registered("_control"));
  EXPECT_TRUE(cloud.Registered("figma"));
  EXPECT_TRUE(cloud.Events(Kind("refused")).empty());

  // On stop every connection goes.
  plugins_.clear();
  StopHelper();
  EXPECT_TRUE(Eventually([&] { return cloud.OpenConnections().empty(); }, 30s)) << json::serialize(cloud.Connections());
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, SignalingTransportE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_F(SignalingE2E, ServerRestart_ReconnectWaitsDoubleAndAreNeverSetBack) {
  DevCloud cloud(cloudDir_.Path(), kSecret);
  ASSERT_TRUE(cloud.Up()) << cloud.Stderr();
  StartHelper(cloud.SignalingURL());
  ASSERT_TRUE(cloud.WaitRegistered("_control")) << Tail();
  std::int64_t after = cloud.Last();

  // 1, 2, 4, 8 s divided by the test divisor; each connection in between
  // worked, which must not set the wait back. Only lower bounds: a busy
  // machine makes the gaps longer, never shorter.
  for (double wait : {0.1, 0.2, 0.4, 0.8}) {
    const double sent = Now();
    ASSERT_TRUE(cloud.Send("_control", json::object{{"type", "server_restart"}})) << cloud.LastStatus();
    auto next = cloud.WaitEvent(Kind("connect"), after);
    ASSERT_TRUE(next) << Tail();
    EXPECT_GE(Num(*next, "time") - sent, wait - 0.002) << "after the wait of " << wait << " s";
    after = Int(*next, "seq");
    ASSERT_TRUE(cloud.WaitEvent(Received("register_plugin", Int(*next, "conn")), after)) << Tail();
  }
  EXPECT_EQ(CountLines(Log(), R"("err":"server restarting; will reconnect")"), 4u) << Tail();
  EXPECT_TRUE(HasLine(Log(), {R"("level":"WARN")", R"("msg":"signaling session ended")"})) << Tail();
}

TEST_F(SignalingE2E, TokenRefusedOrMissing_NoConnectionAndRetries) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  for (const Case& c : {Case{"secret the service does not share", {{"ZV_SIGNALING_SECRET", std::string(kOtherSecret)}}},
                        Case{"no secret", {{"ZV_SIGNALING_SECRET", ""}}}}) {
    SCOPED_TRACE(c.name);
    TempDir cloudDir;
    DevCloud cloud(cloudDir.Path(), kSecret);
    ASSERT_TRUE(cloud.Up()) << cloud.Stderr();
    StartHelper(cloud.SignalingURL(), c.env);
    if (c.env.at("ZV_SIGNALING_SECRET").empty()) {
      // Retries every 3 s here (30 s divided), and never dials.
      ASSERT_TRUE(Eventually([&] { return CountLines(Log(), R"("msg":"signaling paused; no auth token")") >= 2; }, 30s))
          << Tail();
      EXPECT_TRUE(cloud.Events([](const json::object&) { return true; }).empty());
    } else {
      // Refused before the upgrade, then tried again after the waits.
      auto first = cloud.WaitEvent(Kind("refused"));
      ASSERT_TRUE(first) << Tail();
      ASSERT_TRUE(cloud.WaitEvent(Kind("refused"), Int(*first, "seq"))) << Tail();
      EXPECT_TRUE(cloud.Events(Kind("connect")).empty());
      EXPECT_TRUE(Eventually([&] {
        return HasLine(Log(), {R"("msg":"signaling session ended")", R"("err":"dial signaling: )"});
      }, 30s)) << Tail();
    }
    StopHelper();
  }
}

TEST_F(SignalingE2E, SignInAndOut_ReplaceEveryConnectionWithTheNewSubject) {
  netio::testing::TrustedTestCA ca("signaling-e2e");
  netio::testing::TestHTTPServer account(ca.Good(), [](const netio::testing::TestRequest& req) {
    if (req.Target.starts_with("/client/login?")) {
      return netio::testing::Answer(200, R"({"errno":0,"uid":10086,"email":"ann@example.com","name":"Ann",)"
                                         R"("access_token":"tok-e2e"})");
    }
    return netio::testing::Answer(200, R"({"errno":0})");
  });
  DevCloud cloud(cloudDir_.Path(), kSecret);
  ASSERT_TRUE(cloud.Up()) << cloud.Stderr();
  StartHelper(cloud.SignalingURL(), {{"ZV_ACCOUNT_URL", "https://127.0.0.1:" + std::to_string(account.Port())}});
  StartPlugin("figma");
  ASSERT_TRUE(cloud.WaitRegistered("figma")) << Tail();
  ASSERT_TRUE(cloud.WaitRegistered("_control")) << Tail();

  // Every open connection is replaced by one whose token names `sub`.
  auto replacedWith = [&](const std::string& sub, const std::vector<std::int64_t>& before) {
    bool ok = Eventually(
        [&] {
          auto open = cloud.OpenConnections();
          if (open.size() != 3) return false;
          for (auto& c : open) {
            if (Str(c, "sub") != sub || !c["register"].is_object()) return false;
            if (std::find(before.begin(), before.end(), Int(c, "id")) != before.end()) return false;
          }
          return true;
        },
        30s);
    return ok;
  };
  auto openIDs = [&] {
    std::vector<std::int64_t> ids;
    for (auto& c : cloud.OpenConnections()) ids.push_back(Int(c, "id"));
    return ids;
  };

  // A second tool signs in; _control, figma and xd all come back as Ann.
  StartPlugin("xd", {"--send", R"(auth_login={"email":"ann@example.com","password":"pw"})"});
  auto before = openIDs();
  ASSERT_TRUE(cloud.WaitRegistered("xd")) << Tail();
  ASSERT_TRUE(replacedWith("10086", before)) << json::serialize(cloud.Connections()) << Tail();
  EXPECT_TRUE(HasLine(Log(), {R"("msg":"re-registering signaling after auth change")"}));

  // Signed out: anonymous again, every connection anew.
  before = openIDs();
  StartPlugin("sketch", {"--send", "logout={}"});
  ASSERT_TRUE(Eventually([&] { return cloud.OpenConnections().size() == 4; }, 30s)) << json::serialize(cloud.Connections());
  EXPECT_TRUE(Eventually(
      [&] {
        auto open = cloud.OpenConnections();
        return open.size() == 4 && std::all_of(open.begin(), open.end(), [&](auto& c) {
                 return Str(c, "sub") == kAnonymous &&
                        std::find(before.begin(), before.end(), Int(c, "id")) == before.end();
               });
      },
      30s))
      << json::serialize(cloud.Connections());
}

// What the service sends that the helper cannot use costs the connection
// nothing, except a message over the read limit, which ends it; the helper
// then reconnects.
TEST_F(SignalingE2E, BadInputFromTheService_OnlyAnOversizedMessageEndsTheConnection) {
  DevCloud cloud(cloudDir_.Path(), kSecret);
  ASSERT_TRUE(cloud.Up()) << cloud.Stderr();
  StartHelper(cloud.SignalingURL());
  auto control = cloud.WaitRegistered("_control");
  ASSERT_TRUE(control) << Tail();
  const std::int64_t conn = Int(*control, "id");

  struct Case {
    const char* name;
    std::string raw;
    std::string logged;  // a fragment of the log line it leads to; "" for none
  };
  for (const Case& c : {
           Case{"not JSON", "{\"type\":", R"("msg":"malformed signaling message")"},
           Case{"unknown type", R"({"type":"no_such_type","payload":{}})", ""},
           Case{"pong", R"({"type":"pong"})", ""},
           Case{"payload of the wrong type", R"({"type":"error","payload":"oops"})", R"("msg":"signaling error")"},
           Case{"fields of the wrong type", R"({"type":"error","payload":{"code":7,"message":"still read"}})",
                R"("message":"still read")"},
       }) {
    SCOPED_TRACE(c.name);
    cloud.Call("POST", "/control/send", json::object{{"conn", conn}, {"raw", c.raw}});
    ASSERT_EQ(cloud.LastStatus(), 200);
    // A ping after it is still answered on the same connection.
    const std::int64_t after = cloud.Last();
    ASSERT_TRUE(cloud.Send(conn, json::object{{"type", "ping"}}));
    ASSERT_TRUE(cloud.WaitEvent(Received("pong", conn), after)) << Tail();
    if (!c.logged.empty()) EXPECT_TRUE(Has(Log(), c.logged)) << Tail();
  }
  EXPECT_TRUE(cloud.Events([&](const json::object& e) { return Str(e, "kind") == "close"; }).empty());

  // A message of exactly 262144 bytes is read; one byte more ends the
  // connection, and a new one registers.
  auto sized = [](std::size_t n) {
    std::string m = R"({"type":"padding","payload":{"pad":")";
    m += std::string(n - m.size() - 3, 'x') + "\"}}";
    return m;
  };
  {
    cloud.Call("POST", "/control/send", json::object{{"conn", conn}, {"raw", sized(262144)}});
    const std::int64_t after = cloud.Last();
    ASSERT_TRUE(cloud.Send(conn, json::object{{"type", "ping"}}));
    ASSERT_TRUE(cloud.WaitEvent(Received("pong", conn), after)) << "a message at the limit ended the connection";
  }
  const std::int64_t after = cloud.Last();
  cloud.Call("POST", "/control/send", json::object{{"conn", conn}, {"raw", sized(262145)}});
  ASSERT_TRUE(cloud.WaitEvent([&](const json::object& e) { return Str(e, "kind") == "close" && Int(e, "conn") == conn; },
                              after))
      << Tail();
  auto again = cloud.WaitEvent(Kind("connect"), after);
  ASSERT_TRUE(again) << Tail();
  EXPECT_TRUE(cloud.WaitEvent(Received("register_plugin", Int(*again, "conn")), after)) << Tail();
}

// ---- Requests of the phone app ----

TEST_F(SignalingE2E, AppRequests_LogsUSBAndReverseConnect) {
  DevCloud cloud(cloudDir_.Path(), kSecret);
  ASSERT_TRUE(cloud.Up()) << cloud.Stderr();
  StartHelper(cloud.SignalingURL());
  auto control = cloud.WaitRegistered("_control");
  ASSERT_TRUE(control) << Tail();
  const std::int64_t conn = Int(*control, "id");

  // collect_logs: the bundle reaches the service's /logs with a valid token.
  ASSERT_TRUE(cloud.Send(conn, json::object{{"type", "collect_logs"}}));
  auto logs = cloud.WaitEvent(Kind("logs"));
  ASSERT_TRUE(logs) << Tail();
  EXPECT_GT(Int(*logs, "bytes"), 0);
  ASSERT_TRUE(Eventually([&] { return Has(Log(), R"("msg":"collect_logs upload ok")"); }, 30s)) << Tail();
  EXPECT_TRUE(HasLine(Log(), {R"("msg":"collect_logs upload ok")", fmt::format(R"("url":"{}")", Str(*logs, "stored"))}))
      << Tail();

  // request_usb without any usbmuxd or adb: the app hears why.
  ASSERT_TRUE(cloud.Send(conn, json::object{{"type", "request_usb"}, {"payload", {{"peerId", "app-1"}}}}));
  auto failed = cloud.WaitEvent(Received("usb_failed", conn));
  ASSERT_TRUE(failed) << Tail();
  const json::value& p = Payload(*failed);
  EXPECT_EQ(Str(p, "peerId"), "app-1");
  EXPECT_FALSE(Str(p, "code").empty());
  EXPECT_FALSE(Str(p, "message").empty());
  EXPECT_TRUE(p.as_object().contains("detail"));
  EXPECT_TRUE(HasLine(Log(), {R"("msg":"usb connect (from app request) failed")", R"("took":)"})) << Tail();

  // request_reverse_connect to a phone that is not listening: logged, and
  // the connection stays up.
  const int closedPort = FreePort();
  ASSERT_TRUE(cloud.Send(conn, json::object{{"type", "request_reverse_connect"},
                                            {"payload",
                                             {{"peerId", "app-1"},
                                              {"tool", "figma"},
                                              {"localIPs", json::array{"127.0.0.1"}},
                                              {"listenPort", closedPort},
                                              {"connectNonce", "n0nce"},
                                              {"deviceName", "Ann's Phone"},
                                              {"platform", "ios"}}}}));
  EXPECT_TRUE(Eventually([&] {
    return HasLine(Log(), {R"("msg":"reverse connect failed")", R"("device":"Ann's Phone")",
                           fmt::format(R"("port":{})", closedPort)});
  }, 30s)) << Tail();
  EXPECT_TRUE(cloud.Registered("_control"));
}

// ---- The cloud relay ----

// The newest "<- status" line of a plug-in's output that reports devices
// (an empty list is sent as "{}").
std::string LastDeviceStatus(const std::string& out) {
  std::string found;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (Has(line, R"(<- status {"devices")") || Has(line, "<- status {}")) found = line;
    start = end + 1;
  }
  return found;
}

class RelayE2E : public SignalingE2E {
 protected:
  // Starts a relay for the phone on the connection `conn`, its grants
  // handed out by the service as they are asked for.
  void StartRelay(DevCloud& cloud, std::int64_t conn, const std::string& session) {
    cloud.Call("POST", "/control/relay",
               json::object{{"conn", conn}, {"relaySessionId", session}, {"peerId", "phone-1"}, {"appScreenWidth", 390},
                            {"autoGrant", true}, {"expiresInSec", 600}, {"grantTtl", 600}});
    ASSERT_EQ(cloud.LastStatus(), 200);
  }
  // The stored frame a relay_frame_ready announced, fetched as the phone would.
  std::string Fetch(const json::object& ready) {
    netio::HTTPClient client(netio::HTTPClientOptions{.AllowPlainHTTP = true});
    auto r = client.Do(base::Context::Background(), netio::HTTPRequest{.URL = Str(ready, "getUrl")});
    if (!r || r->Status != 200) return {};
    return r->Body;
  }
};

TEST_F(RelayE2E, KeyframeThenPacedDeltas_ResyncSupersedeStopAndTheDeviceList) {
  DevCloud cloud(cloudDir_.Path(), kSecret);
  ASSERT_TRUE(cloud.Up()) << cloud.Stderr();
  StartHelper(cloud.SignalingURL());
  Process& plugin = StartPlugin("figma", {"--motion", "tile", "--size", "640x480", "--fps", "8"});
  auto figma = cloud.WaitRegistered("figma");
  ASSERT_TRUE(figma) << Tail();
  const std::int64_t conn = Int(*figma, "id");

  // A phone on the LAN, so the plug-ins' list has one before the relay's.
  base::IoRuntime rt(1);
  auto lanPhone = transport::testing::Phone::Dial(rt.Context(), mobilePort_, "/?tool=figma");
  ASSERT_TRUE(lanPhone);
  ASSERT_TRUE(lanPhone->NextOfType("session_init"));
  lanPhone->Ack(json::object{{"deviceName", "Desk Pad"}});

  ASSERT_TRUE(cloud.Send(conn, json::object{{"type", "peer_list"},
                                            {"payload",
                                             {{"apps", json::array{json::object{{"peerId", "phone-1"},
                                                                                {"deviceName", "Ann's Phone"},
                                                                                {"platform", "ios"},
                                                                                {"localIPs", json::array{}},
                                                                                {"listenPort", 0},
                                                                                {"connectNonce", "ann-nonce-7"}}}}}}}));
  std::int64_t after = cloud.Last();
  StartRelay(cloud, conn, "r1");
  auto request = cloud.WaitEvent(Received("relay_grant_request", conn), after);
  ASSERT_TRUE(request) << Tail();
  EXPECT_EQ(Int(Payload(*request), "count"), 20);

  // The first frame is a keyframe; the moving corner block then gives tile
  // deltas, at most one per pacing interval (200 ms here).
  std::vector<json::object> frames;
  for (int i = 0; i < 3; ++i) {
    auto f = cloud.WaitEvent(Received("relay_frame_ready", conn), frames.empty() ? after : Int(frames.back(), "seq"));
    ASSERT_TRUE(f) << Tail();
    frames.push_back(*f);
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const json::value& p = Payload(frames[i]);
    EXPECT_EQ(Str(p, "kind"), i == 0 ? "keyframe" : "delta");
    EXPECT_EQ(Str(p, "artboardId"), "demo-1");
    EXPECT_TRUE(Str(p, "key").starts_with("relay/r1/")) << Str(p, "key");
    const std::string body = Fetch(frames[i]);
    ASSERT_EQ(static_cast<std::int64_t>(body.size()), Int(p, "bytes"));
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(static_cast<int>(body[1]), i == 0 ? 1 : 2) << "the frame's own kind byte, after its version";
    if (i > 0) EXPECT_GE(Num(frames[i], "time") - Num(frames[i - 1], "time"), 0.2 - 0.002) << "pacing";
  }
  EXPECT_TRUE(HasLine(Log(), {R"("msg":"relay started")", R"("session":"r1")", R"("scaleWidth":1440)"})) << Tail();

  // The test phone decodes the same three frames onto its canvas, as a phone
  // would: the deltas carry the one tile the corner block lies in.
  {
    Process phone({"/usr/bin/python3", RELAYPHONE, "--control", cloud.ControlURL(), "--conn", std::to_string(conn),
                   "--after", std::to_string(after), "--frames", "3", "--timeout", "60"},
                  {}, out_.Path());
    auto st = phone.Wait(90s);
    ASSERT_TRUE(st) << "relayphone still running";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << phone.Stdout() << phone.Stderr();
    std::vector<json::value> decoded;
    std::istringstream lines(phone.Stdout());
    for (std::string line; std::getline(lines, line);) {
      boost::system::error_code ec;
      auto v = json::parse(line, ec);
      if (!ec) decoded.push_back(v);
    }
    ASSERT_EQ(decoded.size(), 3u) << phone.Stdout();
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      EXPECT_EQ(Str(decoded[i], "kind"), i == 0 ? "keyframe" : "delta") << json::serialize(decoded[i]);
      EXPECT_EQ(Int(decoded[i], "width"), 640);
      if (i > 0) EXPECT_EQ(Int(decoded[i], "tiles"), 1) << json::serialize(decoded[i]);
    }
  }

  // The plug-ins list the LAN phone, then the relay's phone by its name.
  ASSERT_TRUE(Eventually([&] { return Has(LastDeviceStatus(plugin.Stdout()), R"("transport":"relay")"); }, 30s))
      << plugin.Stdout();
  {
    const std::string status = LastDeviceStatus(plugin.Stdout());
    const auto lan = status.find("Desk Pad"), relay = status.find(R"("name":"Ann's Phone")");
    ASSERT_NE(lan, std::string::npos) << status;
    ASSERT_NE(relay, std::string::npos) << status;
    EXPECT_LT(lan, relay) << status;
    EXPECT_TRUE(Has(status, R"("id":"phone-1")")) << status;
  }

  // The status page names the relay's phone under its connection, and shows
  // neither the phone's nonce nor the token or the secret.
  {
    netio::HTTPClient client(netio::HTTPClientOptions{.AllowPlainHTTP = true});
    auto r = client.Do(base::Context::Background(),
                       netio::HTTPRequest{.URL = "http://127.0.0.1:" + std::to_string(pluginPort_) + "/status.json"});
    ASSERT_TRUE(r && r->Status == 200);
    const json::value st = json::parse(r->Body);
    EXPECT_EQ(st.at("signaling").at("configured"), true);
    bool relayed = false;
    for (const auto& c : st.at("signaling").at("connections").as_array()) {
      if (c.at("tool") == "figma" && c.as_object().contains("relay")) {
        relayed = c.at("state") == "connected" && c.at("relay").at("phone") == "Ann's Phone";
      }
    }
    EXPECT_TRUE(relayed) << r->Body;
    EXPECT_FALSE(Has(r->Body, "ann-nonce-7")) << r->Body;
    EXPECT_FALSE(Has(r->Body, kSecret));
    EXPECT_FALSE(Has(r->Body, "token")) << r->Body;
  }

  // The app lost track: the next frame is a keyframe again.
  after = cloud.Last();
  ASSERT_TRUE(cloud.Send(conn, json::object{{"type", "relay_need_keyframe"}}));
  auto resync = cloud.WaitEvent(
      [&](const json::object& e) { return Received("relay_frame_ready", conn)(e) && Str(Payload(e), "kind") == "keyframe"; },
      after);
  ASSERT_TRUE(resync) << Tail();
  EXPECT_TRUE(Has(Log(), R"("msg":"app requested relay keyframe resync")"));

  // A second relay_start replaces the first; the new session starts with a
  // keyframe of its own.
  after = cloud.Last();
  StartRelay(cloud, conn, "r2");
  auto first = cloud.WaitEvent(
      [&](const json::object& e) {
        return Received("relay_frame_ready", conn)(e) && Str(Payload(e), "key").starts_with("relay/r2/");
      },
      after);
  ASSERT_TRUE(first) << Tail();
  EXPECT_EQ(Str(Payload(*first), "kind"), "keyframe");
  EXPECT_TRUE(HasLine(Log(), {R"("msg":"relay stopped")", R"("session":"r1")", R"("reason":"superseded by new relay_start")"}))
      << Tail();

  // The service stops it: the phone leaves the plug-ins' list, the LAN one stays.
  ASSERT_TRUE(cloud.Send(conn, json::object{{"type", "relay_stop"}, {"payload", {{"relaySessionId", "r2"}, {"reason", "quota"}}}}));
  ASSERT_TRUE(Eventually([&] { return HasLine(Log(), {R"("msg":"relay stopped")", R"("reason":"server: quota")"}); }, 30s))
      << Tail();
  EXPECT_TRUE(Eventually([&] {
    const std::string status = LastDeviceStatus(plugin.Stdout());
    return Has(status, "Desk Pad") && !Has(status, R"("transport":"relay")");
  }, 30s)) << plugin.Stdout();
  lanPhone->Close();
}

TEST_F(RelayE2E, UnchangedImage_NothingAfterTheKeyframe) {
  DevCloud cloud(cloudDir_.Path(), kSecret);
  ASSERT_TRUE(cloud.Up()) << cloud.Stderr();
  StartHelper(cloud.SignalingURL());
  StartPlugin("figma", {"--motion", "none", "--size", "640x480", "--fps", "10"});
  auto figma = cloud.WaitRegistered("figma");
  ASSERT_TRUE(figma) << Tail();
  const std::int64_t conn = Int(*figma, "id");

  StartRelay(cloud, conn, "r1");
  auto key = cloud.WaitEvent(Received("relay_frame_ready", conn));
  ASSERT_TRUE(key) << Tail();
  EXPECT_EQ(Str(Payload(*key), "kind"), "keyframe");
  // The plug-in goes on sending the same image ten times a second: ten
  // pacing intervals bring no frame. (A quiet window: a slow machine can
  // only make this pass for less, never fail it.)
  EXPECT_FALSE(cloud.WaitEvent(Received("relay_frame_ready", conn), Int(*key, "seq"), 2s))
      << "an unchanged image was uploaded again";
  // The relay is still alive: a resync brings the keyframe again.
  const std::int64_t after = cloud.Last();
  ASSERT_TRUE(cloud.Send(conn, json::object{{"type", "relay_need_keyframe"}}));
  auto again = cloud.WaitEvent(Received("relay_frame_ready", conn), after);
  ASSERT_TRUE(again) << Tail();
  EXPECT_EQ(Str(Payload(*again), "kind"), "keyframe");
}

// The store misbehaves under a running relay: each failure is logged as
// such, and once the store works again the phone gets a keyframe (its view
// may have missed a frame).
TEST_F(RelayE2E, StoreFailures_LoggedAndTheRelayResumesWithAKeyframe) {
  DevCloud cloud(cloudDir_.Path(), kSecret);
  ASSERT_TRUE(cloud.Up()) << cloud.Stderr();
  StartHelper(cloud.SignalingURL());
  StartPlugin("figma", {"--motion", "tile", "--size", "640x480", "--fps", "8"});
  auto figma = cloud.WaitRegistered("figma");
  ASSERT_TRUE(figma) << Tail();
  const std::int64_t conn = Int(*figma, "id");
  StartRelay(cloud, conn, "r1");
  ASSERT_TRUE(cloud.WaitEvent(Received("relay_frame_ready", conn))) << Tail();

  struct Case {
    const char* mode;
    std::vector<std::string_view> logged;  // fragments of one log line
    bool refills;                          // the bank is dropped and one request of 20 follows
  };
  for (const Case& c : {
           Case{"forbidden", {R"("msg":"relay grant refused by OSS; discarded the bank")", R"("dropped":)"}, true},
           // 500 with a slow 100 MB body: at most 512 bytes of it are read.
           Case{"huge", {R"("msg":"relay frame upload failed")", R"("err":"oss put status 500: )"}, false},
       }) {
    SCOPED_TRACE(c.mode);
    std::int64_t after = cloud.Last();
    cloud.Call("POST", "/control/store", json::object{{"mode", c.mode}});
    ASSERT_EQ(cloud.LastStatus(), 200);
    ASSERT_TRUE(Eventually([&] { return HasLine(Log(), c.logged); }, 30s)) << Tail();
    if (c.refills) {
      auto req = cloud.WaitEvent(Received("relay_grant_request", conn), after);
      ASSERT_TRUE(req) << Tail();
      EXPECT_EQ(Int(Payload(*req), "count"), 20);
    } else {
      // The logged body is cut, never the 100 MB.
      const std::string log = Log();
      const auto at = log.rfind(R"("err":"oss put status 500: )");
      ASSERT_NE(at, std::string::npos);
      EXPECT_LT(log.find('\n', at) - at, 1200u) << log.substr(at, 2000);
    }
    after = cloud.Last();
    cloud.Call("POST", "/control/store", json::object{{"mode", "ok"}});
    auto next = cloud.WaitEvent(Received("relay_frame_ready", conn), after);
    ASSERT_TRUE(next) << Tail();
    EXPECT_EQ(Str(Payload(*next), "kind"), "keyframe");
  }

  // A store that never answers holds an upload until the relay stops; the
  // next relay then uploads at once.
  cloud.Call("POST", "/control/store", json::object{{"mode", "hang"}});
  ASSERT_TRUE(Eventually([&] {
    return !cloud.Events([](const json::object& e) { return Str(e, "kind") == "store_mode" && Str(e, "mode") == "hang"; }).empty();
  }, 30s));
  ASSERT_TRUE(cloud.Send(conn, json::object{{"type", "relay_stop"}, {"payload", {{"relaySessionId", "r1"}, {"reason", "test"}}}}));
  ASSERT_TRUE(Eventually([&] { return HasLine(Log(), {R"("msg":"relay stopped")", R"("reason":"server: test")"}); }, 30s))
      << Tail();
  cloud.Call("POST", "/control/store", json::object{{"mode", "ok"}});
  const std::int64_t after = cloud.Last();
  StartRelay(cloud, conn, "r2");
  auto first = cloud.WaitEvent(
      [&](const json::object& e) {
        return Received("relay_frame_ready", conn)(e) && Str(Payload(e), "key").starts_with("relay/r2/");
      },
      after);
  ASSERT_TRUE(first) << Tail();
  EXPECT_EQ(Str(Payload(*first), "kind"), "keyframe");
}

// Grants whose lifetime is a minute or less count as expired on arrival:
// they are discarded, never used, and the relay asks again.
TEST_F(RelayE2E, GrantsOfAMinuteOrLess_DiscardedUnused) {
  DevCloud cloud(cloudDir_.Path(), kSecret);
  ASSERT_TRUE(cloud.Up()) << cloud.Stderr();
  StartHelper(cloud.SignalingURL());
  StartPlugin("figma", {"--motion", "tile", "--size", "640x480", "--fps", "8"});
  auto figma = cloud.WaitRegistered("figma");
  ASSERT_TRUE(figma) << Tail();
  const std::int64_t conn = Int(*figma, "id");
  cloud.Call("POST", "/control/relay",
             json::object{{"conn", conn}, {"relaySessionId", "r1"}, {"peerId", "phone-1"}, {"autoGrant", true},
                          {"expiresInSec", 60}, {"grantTtl", 600}});
  ASSERT_EQ(cloud.LastStatus(), 200);
  ASSERT_TRUE(Eventually([&] {
    return HasLine(Log(), {R"("msg":"relay grants expired unused; discarded")", R"("count":20)"});
  }, 30s)) << Tail();
  ASSERT_TRUE(Eventually([&] { return cloud.Events(Received("relay_grant_request", conn)).size() >= 2; }, 30s));
  EXPECT_TRUE(cloud.Events(Kind("put")).empty()) << "an expired grant was used";
  EXPECT_TRUE(cloud.Events(Received("relay_frame_ready", conn)).empty());
}

// What a shell command prints.
std::string Command(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

// The resident set and the open descriptors of a process.
std::int64_t RSSKiB(pid_t pid) {
  const std::string status = Read(fmt::format("/proc/{}/status", pid));
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + 6);
}
std::vector<std::string> FDTargets(pid_t pid) {
  std::error_code ec;
  std::vector<std::string> out;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code lec;
    out.push_back(it->path().filename().string() + "->" + fs::read_symlink(it->path(), lec).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}
std::size_t OpenFDs(pid_t pid) { return FDTargets(pid).size(); }

// Every design tool connected, each with a relay running, images at ten a
// second, twice over. Short by default; ZV_SIGNALING_LOAD_SECONDS=60 under
// the ASan build is the full check (LeakSanitizer then also checks the
// helper's exit).
TEST_F(RelayE2E, Load_EveryToolRelaying_MemoryFlatAndNothingLeftAfter) {
  const char* secs = std::getenv("ZV_SIGNALING_LOAD_SECONDS");
  const int seconds = secs != nullptr && std::atoi(secs) > 0 ? std::atoi(secs) : 4;
  DevCloud cloud(cloudDir_.Path(), kSecret);
  ASSERT_TRUE(cloud.Up()) << cloud.Stderr();
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // A small quarantine, so freed memory is reused and growth means a leak.
  StartHelper(cloud.SignalingURL(), {{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=8"}});
  ASSERT_TRUE(cloud.WaitRegistered("_control")) << Tail();
  const pid_t pid = helper_->Pid();
  const std::vector<std::string> fdsAtStart = FDTargets(pid);
  const std::vector<std::string> tools{"photoshop", "sketch", "xd", "figma", "jsdesign", "mastergo", "illustrator"};
  // The upload client keeps idle connections to the store for reuse, at
  // most one per relay that ran; anything beyond is left over.
  const std::size_t fdLimit = fdsAtStart.size() + tools.size();

  std::vector<std::int64_t> rss;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const auto& t : tools) StartPlugin(t, {"--motion", "tile", "--size", "640x480", "--fps", "10", "--quiet"});
    for (const auto& t : tools) {
      auto c = cloud.WaitRegistered(t);
      ASSERT_TRUE(c) << t << Tail();
      StartRelay(cloud, Int(*c, "id"), fmt::format("load-{}-{}", round, t));
    }
    const std::int64_t after = cloud.Last();
    for (const auto& t : tools) {
      auto c = cloud.Registered(t);
      ASSERT_TRUE(c);
      ASSERT_TRUE(cloud.WaitEvent(Received("relay_frame_ready", Int(*c, "id")), after)) << t << Tail();
    }
    // Load for `seconds`, sampling the resident set once a second.
    for (int i = 0; i < seconds; ++i) {
      std::this_thread::sleep_for(1s);
      rss.push_back(RSSKiB(pid));
    }
    // The tools go, and their connections and relays with them.
    plugins_.clear();
    ASSERT_TRUE(Eventually([&] { return cloud.OpenConnections().size() == 1; }, 60s))
        << json::serialize(cloud.Connections());
    EXPECT_TRUE(Eventually([&] { return OpenFDs(pid) <= fdLimit; }, 60s))
        << fmt::format("now: {}\nat start: {}\n", fmt::join(FDTargets(pid), " "), fmt::join(fdsAtStart, " "))
        << Command("ss -tanpi");
  }
  const std::int64_t settled = *std::max_element(rss.begin(), rss.begin() + rss.size() / 2);
  const std::int64_t late = *std::max_element(rss.begin() + rss.size() / 2, rss.end());
  EXPECT_LE(late - settled, std::max<std::int64_t>(16 * 1024, settled / 5))
      << "resident set grew under the same load (KiB): " << fmt::format("{}", fmt::join(rss, " "));
}

// ---- The peer-to-peer link ----

std::string ListeningUDP() {
  std::string out;
  if (FILE* f = ::popen("ss -Huln 2>/dev/null", "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

TEST_F(SignalingE2E, P2PRequest_AnsweredWithTheFingerprintAndThePhoneConnects) {
  if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "needs coturn's turnserver (scripts/setup.sh)";
  TempDir turnDir;
  Process turn({"/usr/bin/turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-L", "127.0.0.1",
                "--listening-port", "3478", "--pidfile", turnDir.Path() + "/turn.pid", "--log-file",
                turnDir.Path() + "/turn.log", "--no-stdout-log", "--simple-log"},
               {}, turnDir.Path());
  ASSERT_TRUE(Eventually([] { return Has(ListeningUDP(), "127.0.0.1:3478"); }, 30s)) << ListeningUDP();

  DevCloud cloud(cloudDir_.Path(), kSecret);
  ASSERT_TRUE(cloud.Up()) << cloud.Stderr();
  StartHelper(cloud.SignalingURL());
  StartPlugin("figma");
  auto figma = cloud.WaitRegistered("figma");
  ASSERT_TRUE(figma) << Tail();
  const std::int64_t conn = Int(*figma, "id");

  // The phone's socket first: its address is the candidate the helper punches.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string candidate = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  const std::string nonce = "n7k2q9x4m1c8";

  ASSERT_TRUE(cloud.Send(conn, json::object{{"type", "p2p_request"},
                                            {"payload",
                                             {{"peerId", "app-1"},
                                              {"candidates", json::array{json::string(candidate)}},
                                              {"nonce", nonce},
                                              {"deviceName", "Ann's Phone"}}}}));
  auto answer = cloud.WaitEvent(Received("p2p_answer", conn));
  ASSERT_TRUE(answer) << Tail();
  const json::value& p = Payload(*answer);
  EXPECT_EQ(Str(p, "peerId"), "app-1");
  EXPECT_EQ(Str(p, "nonce"), nonce);
  const std::string fingerprint = Str(p, "fingerprint");
  EXPECT_TRUE(std::regex_match(fingerprint, std::regex("[0-9a-f]{64}"))) << fingerprint;
  ASSERT_TRUE(p.as_object().at("candidates").is_array());
  ASSERT_FALSE(p.as_object().at("candidates").as_array().empty()) << json::serialize(p);
  const std::string at(p.as_object().at("candidates").as_array()[0].as_string());
  EXPECT_TRUE(HasLine(Log(), {R"("msg":"p2p_request received")", R"("app":"app-1")"})) << Tail();

  // The phone dials the answered address with the nonce as server name and
  // the fingerprint pinned, and runs the ordinary session over a stream.
  base::IoRuntime rt(1);
  const auto colon = at.rfind(':');
  boost::asio::ip::udp::endpoint server(boost::asio::ip::make_address_v4(at.substr(0, colon)),
                                        static_cast<unsigned short>(std::stoi(at.substr(colon + 1))));
  p2p::testing::PhoneConfig cfg;
  cfg.serverName = nonce;
  cfg.pin = fingerprint;
  cfg.fd = fd;
  auto phone = p2p::testing::QUICPhone::Dial(rt.Context(), server, cfg);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->WaitHandshake()) << Tail();
  const std::int64_t stream = phone->OpenStream();
  ASSERT_GE(stream, 0);
  phone->Send(stream,
              "GET /?tool=figma HTTP/1.1\r\nHost: helper\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_TRUE(phone->WaitData(stream, [](const std::string& in) { return Has(in, "session_init"); })) << Tail();
  phone->Close();
}

}  // namespace
}  // namespace zv::testing
