// The bus over real loopback sockets, driven by a small plug-in client
// written against the wire protocol (not the sample plug-in).
#include "pluginbus/server.h"

#include <dirent.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "asiolib/testing/tcp_test_util.h"
#include "base/task.h"
#include "netio/httpclient.h"
#include "sync/encoder.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace zv::pluginbus {
namespace {

// StartBus gives this value to the bus and q() puts it in the query, so both ends agree. A test
// that wants a wrong token writes its query by hand.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Far longer than a correct bus needs on a loaded machine: only a fault
// reaches these limits.
constexpr std::chrono::seconds kPatience{20};

// Polls pred about every 2 ms on the test's own thread. What pred reads is usually changed by the
// bus's threads, so it has to go through an atomic, a lock or a bus method.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kPatience) {
  // The deadline runs on the real steady clock, so a FakeClock that a test moves by minutes
  // neither shortens nor lengthens the wait.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts.
  return pred();
}

// A plug-in as the wire protocol describes one: blocking calls, every read
// bounded so that a missing message fails the test instead of hanging it.
class Plugin {
 public:
  // Opens "/plugin?<query>"; returns the HTTP status (101 once upgraded).
  int Open(int port, const std::string& query, const std::string& host = "", const std::string& subprotocol = "",
           const char* ip = "127.0.0.1") {
    // Uses the throwing connect, so a port nobody listens on ends the test with an exception.
    // Errors of the upgrade that follows are turned into a status instead.
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address(ip), static_cast<unsigned short>(port)));
    // The stream keeps this decorator and runs it when it builds the upgrade request, which is why
    // it holds its own copy of subprotocol and must be set before the handshake. With an empty
    // subprotocol the header is left out rather than sent empty.
    ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& req) {
      if (!subprotocol.empty()) req.set(http::field::sec_websocket_protocol, subprotocol);
    }));
    boost::system::error_code ec;
    // A refused upgrade sets ec, but res_ still receives the bus's HTTP answer. The error is
    // therefore dropped here and the status is read from res_, so that a 401 or 403 comes back as
    // a number whose text Body() can give.
    ws_.handshake(res_, host.empty() ? fmt::format("127.0.0.1:{}", port) : host, "/plugin?" + query, ec);
    // 64 << 20 is 67108864 bytes, or 64 MiB, the largest message this client accepts before its
    // own read fails.
    ws_.read_message_max(64 << 20);
    return static_cast<int>(res_.result_int());
  }
  std::string Subprotocol() const { return std::string(res_[http::field::sec_websocket_protocol]); }
  std::string Body() const { return res_.body(); }

  // The next message as {type, id, payload}; empty when the connection
  // ended or nothing arrived in time.
  std::optional<json::object> Next() {
    // A fresh buffer for each message: read() appends to it, so a reused one would put the next
    // message behind the last.
    beast::flat_buffer buf;
    boost::system::error_code ec;
    read(buf, ec);
    if (ec) {
      // Kept because Next() reports the end of the connection only as an empty optional; Expect()
      // puts this text in its failure message.
      lastError_ = ec;
      return std::nullopt;
    }
    // Text that is not JSON throws from here and fails the test, unlike a lost connection, which
    // is an ordinary empty result that callers can test for.
    auto v = json::parse(beast::buffers_to_string(buf.data()));
    return v.as_object();
  }
  // The next message that is not a heartbeat ping.
  json::object Expect(const std::string& type) {
    // Heartbeat pings may arrive between any two messages, so they are skipped unless a ping is
    // what the caller wants. Anything else of another type is recorded as a failure and still
    // returned. When the connection ends, the result is an empty object without a payload.
    for (;;) {
      auto m = Next();
      if (!m) {
        ADD_FAILURE() << "no " << type << ": " << lastError_.message();
        return {};
      }
      if ((*m)["type"] == "ping" && type != "ping") continue;
      EXPECT_EQ((*m)["type"], type.c_str()) << json::serialize(*m);
      return *m;
    }
  }

  void SendRaw(const std::string& text) {
    // The text or binary mode stays set on the stream after a write, so both senders set it each
    // time. Without this line a text message sent after SendBinary would go out as a binary one.
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void Send(const std::string& type, const json::value& payload, const std::string& id = "") {
    // The envelope the tests share: type, a fixed ts and the payload. An id is added only when
    // given; the tests use it to match a reply to its request.
    json::object env{{"type", type}, {"ts", 1}, {"payload", payload}};
    if (!id.empty()) env["id"] = id;
    SendRaw(json::serialize(env));
  }
  void SendBinary(const std::vector<std::uint8_t>& data) {
    ws_.binary(true);
    ws_.write(asio::buffer(data));
  }

  // hello -> hello_ack -> ready; returns the ready payload.
  json::object Handshake(const std::string& build = "") {
    // The whole envelope is kept, not just the payload, so that a test can look into it after the
    // handshake has moved on to `ready`.
    hello = Expect("hello");
    json::object ack{{"pluginVersion", "9.9"}, {"host", {{"tool", "sketch"}, {"os", "macOS"}}}};
    // The build is optional on purpose. The heartbeat tests show that a plug-in which names one is
    // pinged and may be closed for silence, while one without it gets no heartbeat.
    if (!build.empty()) ack["build"] = build;
    Send("hello_ack", ack);
    return Expect("ready")["payload"].as_object();
  }

  // A ping with an id round-trips: the session is alive and has handled
  // everything sent before it.
  bool Alive(const std::string& id = "probe") {
    Send("ping", json::object{}, id);
    // Other messages read on the way to the pong are thrown away. A test that still wants a
    // broadcast or a reply has to Expect() it before it calls Alive().
    for (;;) {
      auto m = Next();
      if (!m) return false;
      if ((*m)["type"] == "pong" && (*m)["id"] == id.c_str()) return true;
    }
  }

  // Reads until the connection ends; the close code received, or -1 when it
  // ended without a close frame.
  int CloseCode() {
    // Messages still queued ahead of the close frame are read and discarded. The reason is looked
    // at only after error::closed, when a close frame has been received; a dropped socket or a
    // read that ran out of time gives -1.
    for (;;) {
      beast::flat_buffer buf;
      boost::system::error_code ec;
      read(buf, ec);
      if (ec == websocket::error::closed) return ws_.reason().code;
      if (ec) return -1;
    }
  }

  // Closes the TCP socket without a WebSocket close frame, as a crashed plug-in would. The bus has
  // to notice the end by its failing read.
  void Drop() {
    boost::system::error_code ec;
    ws_.next_layer().close(ec);
  }

  // The full hello envelope, filled by Handshake(). It stays empty in tests that take the hello
  // with Expect() themselves.
  json::object hello;

 private:
  // One message within kPatience; after that the connection is dropped and
  // the read fails, so a missing message fails the test instead of hanging it.
  // (Asio's blocking reads wait in poll() and ignore SO_RCVTIMEO.)
  void read(beast::flat_buffer& buf, boost::system::error_code& ec) {
    // The handler below writes to this local and to the caller's buf and ec by reference, so it
    // has to have run before this method returns, on both the normal and the timed-out path.
    bool done = false;
    ws_.async_read(buf, [&](boost::system::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    // An io_context that has run out of work stays stopped and would return at once from the next
    // run, so it is restarted before each read.
    io_.restart();
    io_.run_for(kPatience);
    // Time ran out with the read still pending. Closing the socket makes it fail, and the second
    // run lets its handler set ec now; left pending, it would run during a later read and write to
    // locals that are gone.
    if (!done) {
      Drop();
      io_.restart();
      io_.run();
    }
  }

  // Declared before ws_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  // The bus's answer to the upgrade request, whether it was accepted or refused. Subprotocol() and
  // Body() read it, so they mean something only after Open().
  websocket::response_type res_;
  boost::system::error_code lastError_;
};

// Settings kept in memory. The bus reads and changes them on its own threads while the test looks
// on, hence the mutex; fields a change does not carry keep their old value.
class FakeSettings : public SettingsAccess {
 public:
  json::object SnapshotJSON() const override {
    std::lock_guard l(mu);
    return current;
  }
  base::Result<json::object> Apply(const SettingsChange& c) override {
    // Called before the lock is taken, so the callback may itself look at these settings without
    // blocking on mu.
    if (observe) observe();
    std::lock_guard l(mu);
    if (c.Quality) current["quality"] = *c.Quality;
    if (c.Language) current["language"] = *c.Language;
    if (c.ExportScale) current["exportScale"] = *c.ExportScale;
    if (c.PrivatePreview) current["privatePreview"] = *c.PrivatePreview;
    // The error comes back after current has taken the new values, so only the returned result
    // tells a failed save from a good one.
    if (failSave.load()) return base::Fail(base::Error("write tmp settings: disk full"));
    return current;
  }
  mutable std::mutex mu;
  // Starting values that several tests compare with: an untouched quality, for example, has to
  // come back as "high" in `ready` and in settings_changed.
  json::object current{{"schemaVersion", 1}, {"quality", "high"}, {"language", "zh-Hans"}, {"exportScale", 0}};
  std::atomic<bool> failSave{false};
  // Not guarded by mu, so it is to be set before the bus starts and can call Apply.
  std::function<void()> observe;  // called at each Apply
};

// The signed-in user, or nobody until Set() is called. With nobody the bus reports
// {"isLoggedIn":false} in `ready`.
class FakeCredentials : public CredentialView {
 public:
  std::optional<json::object> CurrentUserJSON() const override {
    std::lock_guard l(mu);
    return user;
  }
  void Set(json::object u) {
    std::lock_guard l(mu);
    user = std::move(u);
  }

 private:
  mutable std::mutex mu;
  std::optional<json::object> user;
};

// Answers fixed by the arguments alone, so no lock is needed. Login turns on the password "right",
// and UploadLogs always fails with the given meta in its text, which shows in one reply both that
// the meta arrived and that the error text came back.
class FakeAccount : public AuthController, public AccountController {
 public:
  base::Result<void> Login(const base::Context&, const std::string& email, const std::string& password) override {
    if (password != "right") return base::Fail(base::Error("wrong password"));
    return {};
  }
  base::Result<void> Logout(const base::Context&) override { return {}; }
  base::Result<std::optional<UpdateInfo>> CheckUpdate(const base::Context&) override {
    return std::optional<UpdateInfo>(UpdateInfo{true, "4.1.0", "https://example.invalid/dl", "zh", "en"});
  }
  base::Result<std::string> UploadLogs(const base::Context&, const std::string& meta) override {
    return base::Fail(base::Errorf("upload failed for {}", meta));
  }
};

// Controllers whose every call blocks until its context ends or the test
// lets it go, and remember how their contexts ended.
class BlockingAccount : public AuthController, public AccountController {
 public:
  base::Result<void> Login(const base::Context& ctx, const std::string&, const std::string&) override {
    return block(ctx);
  }
  base::Result<void> Logout(const base::Context& ctx) override { return block(ctx); }
  base::Result<std::optional<UpdateInfo>> CheckUpdate(const base::Context& ctx) override {
    if (auto r = block(ctx); !r) return base::Fail(r.error());
    return std::optional<UpdateInfo>();
  }
  base::Result<std::string> UploadLogs(const base::Context& ctx, const std::string&) override {
    if (auto r = block(ctx); !r) return base::Fail(r.error());
    return std::string();
  }

  // Waits until n calls have entered block(). The count never goes down, so calls that have
  // already returned are included.
  bool WaitEntered(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, [&] { return entered >= n; });
  }
  void Release() {
    // The flag changes under the lock that the waiting calls hold while they test it, so no call
    // can miss the notification between its test and its sleep. It stays set, and later calls do
    // not wait.
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  std::vector<std::optional<base::Error>> ended;  // each returned call's context error
  bool released = false;

 private:
  base::Result<void> block(const base::Context& ctx) {
    // Wakes the wait below when the bus cancels the call. Taking mu in the callback keeps the
    // wake-up from falling between the wait's check of ctx and its going to sleep, where it would
    // be lost.
    auto wake = ctx.OnDone([this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock l(mu);
    ++entered;
    cv.notify_all();
    // The 20 s bound keeps a bus that never cancels from hanging the test run. In that case
    // ctx.Err() recorded below shows no cancellation and the test fails on it.
    cv.wait_for(l, 20s, [&] { return released || ctx.IsDone(); });
    ended.push_back(ctx.Err());
    // The callback takes mu itself, so the lock is given up before the callback is removed; the
    // two then cannot wait for each other.
    l.unlock();
    ctx.RemoveCallback(wake);
    return base::Fail(base::Error("interrupted"));
  }
};

// What a test may change about its bus. StartBus applies the controllers in order: blocking first,
// then the pair chosen by controllers, then auth and account one by one. With none of them set the
// bus gets null controllers and answers that the service is unavailable.
struct BusOptions {
  // Port 0 lets the system choose a free port, so tests can run side by side; the real number
  // arrives through the bound-port callback.
  int port = 0;
  std::vector<int> fallbacks;
  bool controllers = false;
  // Used instead of the fake controllers when set.
  std::shared_ptr<BlockingAccount> blocking;
  Timing timing;
  // Installs callbacks before the bus starts, as the start-up wiring does.
  std::function<void(Server&)> configure;
  // The sign-in controller and browser opener, when a test needs its own.
  std::shared_ptr<AuthController> auth;
  BrowserOpener opener;
  std::shared_ptr<AccountController> account;
};

// A running bus on a free loopback port with in-memory stores.
class BusTest : public ::testing::Test {
 protected:
  // Builds the bus, spawns Start on the runtime and returns once the port is known or Start has
  // ended early. It can be used once per test, because startResult can be set and startFuture read
  // only once.
  void StartBus(BusOptions o = {}) {
    // A limit of 45 s is taken to mean that the test did not choose one and is cut to 3 s. A test
    // that sets its own, such as 150 ms, keeps it.
    if (o.timing.HelloTimeout == std::chrono::seconds(45)) o.timing.HelloTimeout = 3s;
    o.timing.ShutdownGrace = 1s;
    // Without a blocking account both pointers start out null, which is how a bus without
    // controllers is made.
    std::shared_ptr<AuthController> authCtl = o.blocking;
    std::shared_ptr<AccountController> acctCtl = o.blocking;
    if (o.controllers) {
      auto acct = std::make_shared<FakeAccount>();
      authCtl = acct;
      acctCtl = acct;
    }
    if (o.auth) authCtl = o.auth;
    if (o.account) acctCtl = o.account;
    bus = Server::New("4.0.26", "abc1234 2026-11-25T02:33:56Z", o.port, o.fallbacks,
                      [this](int p) { boundPort = p; }, lifecycle::Token(kToken), creds, settings, state,
                      logging::Logger(logs, logging::Level::kDebug), authCtl, o.opener, acctCtl, o.timing);
    // Installed before configure runs, so a test that wants to watch the USB switch itself can
    // replace it there.
    bus->OnUSBEnable = [this](bool on) { usbEnabled = on; };
    if (o.configure) o.configure(*bus);
    // Cancelling this context is how the tests stop the bus; StopBus() and TearDown() call the
    // stored function.
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    stop = cancel;
    // An exception that escapes Start is thrown again on the runtime rather than swallowed. The
    // normal result goes into the promise, where startDone() can look for it and StopBus()
    // collects it.
    asio::co_spawn(rt.Executor(), bus->Start(ctx), [this](std::exception_ptr e, base::Result<void> r) {
      if (e) std::rethrow_exception(e);
      startResult.set_value(std::move(r));
    });
    // The bound-port callback runs just after Addr is set: wait for it, not Addr.
    ASSERT_TRUE(eventually([&] { return boundPort.load() != 0 || startDone(); }));
    // A plain copy for the test thread. If Start ended before binding, this is 0 and the callers'
    // connects fail.
    port = boundPort.load();
  }
  // A future whose result has been taken is no longer valid and counts as done, so TearDown() does
  // not stop a second time a bus the test has already stopped.
  bool startDone() { return !startFuture.valid() || startFuture.wait_for(0s) == std::future_status::ready; }
  base::Result<void> StopBus() {
    // Cancels first and then waits, since Start runs until its context ends. The result may be
    // taken once; a second call would use an invalid future.
    stop();
    return startFuture.get();
  }
  void TearDown() override {
    // The running bus calls back into this fixture, so it has to end before the members go. The
    // test on stop covers a bus that was never started.
    if (stop && !startDone()) StopBus();
  }
  std::vector<std::string> Logged(std::string_view msg) const { return logs->WithMsg(msg); }

  // Declared first and so destroyed last: the bus and the stores it uses are let go while the
  // runtime still exists.
  base::IoRuntime rt{2};
  std::shared_ptr<logging::CaptureWriter> logs = std::make_shared<logging::CaptureWriter>();
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<FakeCredentials> creds = std::make_shared<FakeCredentials>();
  std::shared_ptr<sync::State> state = sync::State::New();
  std::shared_ptr<Server> bus;
  // Written by the bus's callback and polled by the test thread. Zero stands for not bound yet,
  // which works because a bound port is never 0.
  std::atomic<int> boundPort{0};
  std::atomic<bool> usbEnabled{false};
  int port = 0;
  base::CancelFunc stop;
  std::promise<base::Result<void>> startResult;
  // Taken from the promise on the line above, so the two must stay in this order.
  std::future<base::Result<void>> startFuture = startResult.get_future();
};

// Builds the upgrade query. For example, q("figma", false) gives "tool=figma&version=1.0"; with
// the token, "&token=" and kToken stand between the two.
std::string q(const std::string& tool, bool token = true) {
  return "tool=" + tool + (token ? std::string("&token=") + kToken : "") + "&version=1.0";
}

TEST_F(BusTest, Upgrade_ChecksHostToolAndToken) {
  StartBus();
  struct Case {
    std::string query;
    std::string host;
    int status;
    const char* body;
  } cases[] = {
      {q("sketch"), "", 101, ""},
      {q("figma", false), "", 101, ""},  // sandboxed tools may come without a token
      {q("photoshop", false), "", 401, "unauthorized"},
      {"tool=photoshop&token=wrong", "", 401, "unauthorized"},
      {"tool=gimp", "", 400, "invalid tool"},  // the tool is judged before the token
      {"token=" + std::string(kToken), "", 400, "invalid tool"},
      {q("sketch"), "localhost:1234", 101, ""},
      {q("sketch"), "[::1]:9", 101, ""},
      {q("sketch"), "127.0.0.2", 101, ""},
      {q("sketch"), "evil.example:9528", 403, "forbidden"},  // a rebound page keeps its own name
      {q("figma", false), "192.168.1.5:9528", 403, "forbidden"},
  };
  // A new client for each row, since a stream can be upgraded only once. It goes out of scope at
  // the end of the row and takes its connection with it.
  for (const auto& c : cases) {
    Plugin p;
    EXPECT_EQ(p.Open(port, c.query, c.host), c.status) << c.query << " host=" << c.host;
    if (c.status != 101) {
      EXPECT_EQ(p.Body(), c.body) << c.query;
    }
  }
  // The two are photoshop without a token and photoshop with a wrong one. The gimp row and the row
  // without a tool stop earlier with 400 and do not log this.
  EXPECT_EQ(Logged("rejecting unauthenticated connection").size(), 2u);
  EXPECT_EQ(Logged("sandboxed plugin connected without token").size(), 1u);
}

// One plain HTTP exchange with an explicit Host, as a rebinding page would
// send it.
http::response<http::string_body> plainGet(int port, const std::string& target, const std::string& host) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  // 11 stands for HTTP/1.1 in Beast. The Host header is set by hand below because it, and not the
  // address connected to, is what the bus's guard judges.
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(s, buf, res, ec);
  return res;
}

// The status page and its data are the bus's, so the bus's loopback Host
// guard covers them; without a status source they do not exist.
TEST_F(BusTest, StatusPage_LoopbackOnlyAndServedFromTheSource) {
  StartBus({.configure = [](Server& b) { b.StatusJSON = [] { return std::string(R"({"phones":[]})"); }; }});
  const std::string local = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* target;
    std::string host;
    unsigned status;
    const char* type;
    const char* body;  // a part of it
  } cases[] = {
      {"/status.json", local, 200, "application/json", R"({"phones":[]})"},
      {"/status.json?x=1", "localhost", 200, "application/json", R"({"phones":[]})"},
      {"/status", local, 200, "text/html; charset=utf-8", "<title>Zorvane — Status</title>"},
      {"/status", "evil.example:" + std::to_string(port), 403, nullptr, "forbidden"},
      {"/status.json", "192.168.1.5", 403, nullptr, "forbidden"},
      {"/status/", local, 404, nullptr, "404 page not found"},
  };
  // The rows also fix how the path is read: a query string after /status.json is ignored, while
  // /status/ with a trailing slash is a different path and gives 404.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " host=" + c.host);
    auto res = plainGet(port, c.target, c.host);
    EXPECT_EQ(res.result_int(), c.status);
    // Refusals carry a null type: their headers are not looked at. Served answers must be marked
    // no-store, as the data changes while the page is open.
    if (c.type) {
      EXPECT_EQ(res[http::field::content_type], c.type);
      EXPECT_EQ(res[http::field::cache_control], "no-store");
    }
    EXPECT_THAT(res.body(), HasSubstr(c.body));
  }
}

TEST_F(BusTest, StatusPage_WithoutASource_NotFound) {
  StartBus();
  // The Host is a loopback name, so the guard lets the request through and the 404 comes from the
  // missing StatusJSON callback.
  EXPECT_EQ(plainGet(port, "/status.json", "127.0.0.1").result_int(), 404u);
}

// One POST to "/status/action" with the given Origin (none when empty).
http::response<http::string_body> statusPost(int port, const std::string& host, const std::string& origin,
                                             const std::string& body) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{http::verb::post, "/status/action", 11};
  req.set(http::field::host, host);
  // Left out altogether when empty, because a request without an Origin is a case of its own and
  // differs from one with an empty header.
  if (!origin.empty()) req.set(http::field::origin, origin);
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Sets Content-Length from the body, so it comes after the body is in place; without it the bus
  // could not tell where the form ends.
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(s, buf, res, ec);
  return res;
}

// A status page button reaches the wiring only from the page itself: its
// own origin and the form key in its text. Any web page can aim a POST at
// loopback; none can read the page.
TEST_F(BusTest, StatusAction_OnlyFromThePagesOwnOriginWithItsFormKey) {
  std::mutex mu;
  std::vector<std::string> calls;
  StartBus({.configure = [&](Server& b) {
    b.StatusJSON = [] { return std::string("{}"); };
    b.StatusAction = [&](const std::string& action, const json::object& args) {
      std::lock_guard lock(mu);
      calls.push_back(action + ":" + json::serialize(args.at("session")));
      // An empty string means the action was done; any text is a refusal, which the bus returns
      // with status 400.
      return action == "approve" ? std::string() : std::string("unknown action");
    };
  }});
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string page = plainGet(port, "/status", host).body();
  const auto at = page.find(R"(name="zv-form-key" content=")");
  ASSERT_NE(at, std::string::npos);
  // 28 is the length of the text searched for, name="zv-form-key" content=", so the key starts at
  // + 28 and runs to the next quote. The key is taken from the served page because that is the one
  // place a caller can learn it.
  const std::string key = page.substr(at + 28, page.find('"', at + 28) - at - 28);
  ASSERT_EQ(key.size(), 32u);
  auto body = [](const std::string& k) {
    return json::serialize(json::object{{"action", "approve"}, {"session", "s1"}, {"formKey", k}});
  };
  // Each refused row gets one thing wrong and the rest right, so its 403 can be traced to that one
  // check. An https origin with the same host and port is still another origin, and the right key
  // does not make up for a wrong Origin.
  struct Case {
    const char* name;
    std::string host, origin, body;
    unsigned status;
  } cases[] = {
      {"another site", host, "http://evil.example", body(key), 403},
      {"the LAN preview page", host, "http://127.0.0.1:9527", body(key), 403},
      {"no origin", host, "", body(key), 403},
      {"https twin", host, "https://" + host, body(key), 403},
      {"no form key", host, "http://" + host, json::serialize(json::object{{"action", "approve"}}), 403},
      {"wrong form key", host, "http://" + host, body(std::string(32, '0')), 403},
      {"not JSON", host, "http://" + host, "action=approve&formKey=" + key, 403},
      {"rebound name", "evil.example:" + std::to_string(port), "http://evil.example:" + std::to_string(port),
       body(key), 403},
      {"the page itself", host, "http://" + host, body(key), 200},
      {"the page, by name", "localhost:" + std::to_string(port), "http://localhost:" + std::to_string(port),
       body(key), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = statusPost(port, c.host, c.origin, c.body);
    EXPECT_EQ(res.result_int(), c.status) << res.body();
  }
  {
    std::lock_guard lock(mu);
    // Two calls for the two accepted rows. A refused request has to stop before the callback, not
    // merely come back with 403.
    EXPECT_EQ(calls, (std::vector<std::string>{R"(approve:"s1")", R"(approve:"s1")"}));
  }
  // Origin and key are right here, so the request reaches the callback and its refusal comes back
  // as 400 with its own words. The empty session has to be sent: the callback reads it with at(),
  // which throws when the key is missing.
  auto refused = statusPost(port, host, "http://" + host,
                            json::serialize(json::object{{"action", "dance"}, {"session", ""}, {"formKey", key}}));
  EXPECT_EQ(refused.result_int(), 400u);
  EXPECT_THAT(refused.body(), HasSubstr("unknown action"));
}

// Held phones reach plug-ins beside the live list, never in it; a plug-in
// without the session token cannot switch private preview.
TEST_F(BusTest, PrivatePreview_PendingDevicesBesideLiveOnes_SettingNeedsToken) {
  StartBus();
  Plugin a, sandboxed;
  ASSERT_EQ(a.Open(port, q("sketch")), 101);
  a.Handshake();
  ASSERT_EQ(sandboxed.Open(port, q("figma", false)), 101);
  sandboxed.Handshake();
  bus->UpdateDevices({{"d1", "Pixel", "", "wifi", "1080x2400", "live", 2.5}});
  // As long as no pending list has been set, the key is absent altogether; it does not appear as
  // an empty list.
  for (Plugin* p : {&a, &sandboxed}) EXPECT_FALSE(p->Expect("status")["payload"].as_object().contains("pendingDevices"));
  bus->SetPendingDevices({{"s2", "Stranger", "", "wifi", "390x844", "pending", 3}});
  auto st = a.Expect("status")["payload"].as_object();
  // The held phone s2 must not be counted among the live devices: d1 is still the only one there.
  EXPECT_EQ(st["devices"].as_array().size(), 1u);
  EXPECT_EQ(st["pendingDevices"].at(0).at("status"), "pending");
  sandboxed.Expect("status");
  bus->SetPendingDevices({});
  // Once a pending list has been shown, clearing it sends an explicit empty list. A plug-in that
  // saw no key would have no reason to remove the old entry.
  EXPECT_EQ(json::serialize(a.Expect("status")["payload"].at("pendingDevices")), "[]");
  sandboxed.Expect("status");

  // The two changes travel together to show that the forbidden one is dropped alone: quality still
  // becomes low for everybody.
  sandboxed.Send("set_settings", json::object{{"privatePreview", true}, {"quality", "low"}});
  auto s1 = a.Expect("settings_changed")["payload"].as_object();
  EXPECT_EQ(s1["quality"], "low");
  // FakeSettings stores privatePreview as soon as a change carries it, so its absence shows that
  // the bus removed the field before Apply. The same request from the session with the token goes
  // through below.
  EXPECT_FALSE(s1.contains("privatePreview"));
  a.Send("set_settings", json::object{{"privatePreview", true}});
  EXPECT_EQ(a.Expect("settings_changed")["payload"].at("privatePreview"), true);
}

// What a plug-in said of itself in hello_ack is what the status page lists.
TEST_F(BusTest, PluginStatuses_NameToolAndVersion) {
  StartBus();
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Handshake("b7");
  // Handshake() returns when `ready` arrives, which may be before the plug-in is listed, hence the
  // wait.
  ASSERT_TRUE(eventually([&] { return bus->PluginStatuses().size() == 1; }));
  auto st = bus->PluginStatuses().front();
  EXPECT_EQ(st.Tool, "sketch");
  EXPECT_EQ(st.PluginVersion, "9.9");
  EXPECT_EQ(st.PluginBuild, "b7");
}

TEST_F(BusTest, AcceptedConnections_KeepAliveAndNoDelay) {
  StartBus();
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  asiolib::testing::ExpectAcceptedHasHelperOptions(port);
}

TEST_F(BusTest, Upgrade_OffersSubprotocolOnlyWhenAskedAndToleratesOtherVersions) {
  StartBus();
  Plugin asks, silent;
  // Two protocols are offered and the bus has to pick its own from the list. The second client
  // offers none and must get no such header, since a WebSocket client may reject a protocol it did
  // not ask for.
  ASSERT_EQ(asks.Open(port, q("sketch"), "", "other, zorvane-plugin.v1"), 101);
  EXPECT_EQ(asks.Subprotocol(), "zorvane-plugin.v1");
  ASSERT_EQ(silent.Open(port, "tool=xd&version=2.0"), 101);
  EXPECT_EQ(silent.Subprotocol(), "");
  // Another version in the query costs a warning and not the connection. The sketch client sends
  // 1.0 and adds no line, so the count is one.
  auto warn = Logged("protocol version mismatch");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr(R"("got":"2.0","want":"1.0")"));
}

TEST_F(BusTest, Handshake_SendsHelloAndReadyThenRegisters) {
  StartBus();
  // Given before anyone is connected, so there is nobody to broadcast to; the list must be kept
  // and turn up in `ready` as "[]".
  bus->UpdateDevices({});
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  json::object ready = p.Handshake("b1");
  json::object hello = p.hello["payload"].as_object();
  EXPECT_EQ(hello["helperVersion"], "4.0.26");
  EXPECT_EQ(hello["helperBuild"], "abc1234 2026-11-25T02:33:56Z");
  EXPECT_EQ(json::serialize(hello["supportedProtocolVersions"]), R"(["1.0"])");
  EXPECT_EQ(hello["sessionId"].as_string().size(), 36u);
  // hello is sent by the bus of its own accord and answers no request, so it carries no id.
  EXPECT_FALSE(p.hello.contains("id"));

  EXPECT_EQ(json::serialize(ready["auth"]), R"({"isLoggedIn":false})");
  EXPECT_EQ(ready["settings"].as_object()["quality"], "high");
  EXPECT_EQ(json::serialize(ready["devices"]), "[]");
  EXPECT_EQ(ready["discoveryState"], "idle");
  EXPECT_FALSE(ready.contains("qrPayload"));

  // The session is registered before `ready` goes out, its tool once it has.
  ASSERT_TRUE(eventually([&] { return !state->ConnectedTools().empty(); }));
  EXPECT_EQ(bus->SessionCount(), 1u);
  EXPECT_EQ(state->ConnectedTools(), std::vector<std::string>{"sketch"});
  EXPECT_EQ(Logged("plugin handshake complete").size(), 1u);
  EXPECT_THAT(Logged("plugin identified")[0], HasSubstr(R"("pluginVersion":"9.9","pluginBuild":"b1")"));

  p.Drop();
  // An abrupt end has to clear both places: the bus's session table and the tool list in the
  // shared state.
  ASSERT_TRUE(eventually([&] { return bus->SessionCount() == 0 && state->ConnectedTools().empty(); }));
}

TEST_F(BusTest, Handshake_ReadyCarriesSignedInUserDevicesAndQR) {
  creds->Set(json::object{{"id", "u1"}, {"email", "a@b.c"}});
  StartBus();
  bus->UpdateDevices({Device{"d1", "Pixel", "android", "usb"}});
  bus->SetQRPayload("zorvane://x");
  Plugin p;
  ASSERT_EQ(p.Open(port, q("figma")), 101);
  json::object ready = p.Handshake();
  // Whole payloads are compared as text. That works because Boost.JSON keeps members in the order
  // they were added, so the order in the expected strings is part of the check.
  EXPECT_EQ(json::serialize(ready["auth"]), R"({"isLoggedIn":true,"user":{"id":"u1","email":"a@b.c"}})");
  // Just the four fields given to Device appear; the ones left at their defaults are not written
  // out.
  EXPECT_EQ(json::serialize(ready["devices"]), R"([{"id":"d1","name":"Pixel","platform":"android","transport":"usb"}])");
  EXPECT_EQ(ready["qrPayload"], "zorvane://x");
}

TEST_F(BusTest, Handshake_StrayFramesAreAnsweredUntilTheLimit) {
  StartBus();
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Expect("hello");
  // The first hello has already been taken by Expect() above, so hellos counts repeats alone.
  int hellos = 0, pongs = 0;
  // One ping more than the 32 the bus puts up with before hello_ack. The ids p1 to p33 let the
  // loop below check that the answers come in order and that p33 gets none.
  for (int i = 1; i <= 33; ++i) {
    p.Send("ping", json::object{}, "p" + std::to_string(i));
  }
  // Answers to the 32 tolerated strays, then the end of the connection.
  for (;;) {
    auto m = p.Next();
    if (!m) break;
    if ((*m)["type"] == "hello") ++hellos;
    if ((*m)["type"] == "pong") {
      ++pongs;
      EXPECT_EQ((*m)["id"], ("p" + std::to_string(pongs)).c_str());
    }
  }
  EXPECT_EQ(pongs, 32);
  // The bus says hello again now and then while it waits, in case the first was missed: three
  // times over these 32 frames.
  EXPECT_EQ(hellos, 3);
  ASSERT_TRUE(eventually([&] { return Logged("hello_ack failed").size() == 1; }));
  EXPECT_THAT(Logged("hello_ack failed")[0], HasSubstr("no hello_ack after 32 frames"));
  EXPECT_EQ(bus->SessionCount(), 0u);
}

TEST_F(BusTest, Handshake_FailuresCloseWithoutRegistering) {
  StartBus();
  struct Case {
    const char* name;
    std::function<void(Plugin&)> act;
    const char* err;
  } cases[] = {
      {"binary", [](Plugin& p) { p.SendBinary({1, 2, 3}); }, "expected text frame, got binary"},
      {"malformed", [](Plugin& p) { p.SendRaw("{nope"); }, "malformed envelope"},
      {"bad ack", [](Plugin& p) { p.Send("hello_ack", json::array{}); }, "decode hello_ack payload"},
  };
  for (const auto& c : cases) {
    Plugin p;
    ASSERT_EQ(p.Open(port, q("sketch")), 101);
    p.Expect("hello");
    c.act(p);
    // The connection has to end without another message; a `ready` here would mean that the bad
    // answer had been accepted.
    EXPECT_FALSE(p.Next()) << c.name;
  }
  ASSERT_TRUE(eventually([&] { return Logged("hello_ack failed").size() == std::size(cases); }));
  auto fails = Logged("hello_ack failed");
  // The cases run one after another, each waiting for its connection to end, so the i-th log line
  // can be matched with the i-th case.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_THAT(fails[i], HasSubstr(cases[i].err));
  EXPECT_EQ(bus->SessionCount(), 0u);
  EXPECT_TRUE(state->ConnectedTools().empty());
}

TEST_F(BusTest, Supersede_NewerSessionOfSameToolWins) {
  StartBus();
  // first and second are the same tool; other is a different one and must come through untouched.
  Plugin first, second, other;
  ASSERT_EQ(first.Open(port, q("sketch")), 101);
  first.Handshake();
  ASSERT_EQ(other.Open(port, q("figma")), 101);
  other.Handshake();
  ASSERT_EQ(second.Open(port, q("sketch")), 101);
  second.Handshake();

  auto note = first.Expect("superseded");
  EXPECT_EQ(json::serialize(note["payload"]), "{}");
  // The superseded message arrives before the close with its own code, so a plug-in can tell that
  // it was replaced and need not reconnect, which would push out the newer session in turn.
  EXPECT_EQ(first.CloseCode(), 4005);
  // Three sessions were opened; other and second are left.
  ASSERT_TRUE(eventually([&] { return bus->SessionCount() == 2; }));
  EXPECT_TRUE(other.Alive());

  // The newer session still receives what is meant for sketch.
  bus->RequestCapture("a1");
  auto req = second.Expect("request_capture");
  EXPECT_EQ(json::serialize(req["payload"]), R"({"artboardId":"a1","reason":"device_request"})");
  EXPECT_TRUE(eventually([&] { return state->ConnectedTools().size() == 2; }));
}

TEST_F(BusTest, Messages_MalformedInputCostsOnlyThatMessage) {
  StartBus();
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Handshake();
  struct Case {
    std::string text;  // empty: a binary message
    const char* log;
  } cases[] = {
      {"{not json", "malformed envelope"},
      {"[1,2,3]", "malformed envelope"},
      {R"({"type":7})", "malformed envelope"},
      {R"({"type":"teleport","payload":{}})", "ignoring unhandled message"},
      {"", "binary frame with no pending pixmap_meta"},
      {R"({"type":"pixmap_meta","payload":{"artboardId":5}})", "pixmap_meta malformed"},
      {R"({"type":"pixmap_meta","payload":{"width":10}})", "pixmap_meta missing artboardId"},
      {"", "binary frame with no pending pixmap_meta"},
      {R"({"type":"artboard_list","payload":{"artboards":"all"}})", "artboard_list malformed"},
      {R"({"type":"current_artboard","payload":[]})", "current_artboard malformed"},
      {R"({"type":"set_settings","payload":"quality"})", "set_settings malformed"},
      {R"({"type":"set_usb_enabled","payload":{"enabled":1}})", "set_usb_enabled malformed"},
      {R"({"type":"image_upload_result","payload":{"status":"ok"}})", "image_upload_result: malformed payload"},
  };
  for (const auto& c : cases) {
    if (c.text.empty()) {
      p.SendBinary({0x89, 'P', 'N', 'G'});
    } else {
      p.SendRaw(c.text);
    }
    // The pong proves two things: the bad message did not end the session, and it has been
    // handled. Its log line is therefore already there and can be checked without polling.
    ASSERT_TRUE(p.Alive()) << c.text;
    EXPECT_FALSE(Logged(c.log).empty()) << c.log;
  }
  // Messages answered with a failure reply instead of a log.
  p.Send("add_device_ip", json::object{{"ip", 5}}, "r1");
  // A request that has a reply type gets its failure as a reply, so that a plug-in waiting for the
  // answer is not left hanging.
  EXPECT_EQ(json::serialize(p.Expect("add_device_ip_result")["payload"]), R"({"ok":false,"error":"malformed payload"})");
  p.SendRaw(R"({"type":"client_log","payload":{"msg":7}})");  // dropped silently
  p.Send("client_log", json::object{{"level", "debug"}, {"source", "panel"}, {"msg", "opened"}});
  p.Send("client_log", json::object{{"level", "error"}, {"msg", "export failed"}});
  p.Send("cursor", json::object{{"x", 1}});
  p.Send("pong", json::object{});
  // cursor and pong need no answer and no log line; the session just has to survive them.
  EXPECT_TRUE(p.Alive());
  EXPECT_EQ(bus->SessionCount(), 1u);
  // A plug-in's debug line is raised to INFO in the helper's log, while its error line below keeps
  // its level.
  EXPECT_THAT(Logged("plugin: opened")[0], HasSubstr(R"("level":"INFO")"));
  EXPECT_THAT(Logged("plugin: opened")[0], HasSubstr(R"("tool":"sketch","source":"panel")"));
  EXPECT_THAT(Logged("plugin: export failed")[0], HasSubstr(R"("level":"ERROR")"));
}

std::vector<std::uint8_t> pngOf(int w, int h) {
  // Four bytes per pixel, all 200, so 12 x 8 takes 384 bytes. The cast to size_t comes first so
  // that the whole product is computed in that type and not in int.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4, 200);
  auto png = sync::encodePNG(px.data(), w, h, static_cast<std::size_t>(w) * 4);
  EXPECT_TRUE(png);
  // A failed encoding has been reported by the line above; the empty vector merely lets the test
  // go on to its own checks.
  return png ? *png : std::vector<std::uint8_t>{};
}

TEST_F(BusTest, Pixmap_MetaPairsWithTheNextBinaryMessage) {
  StartBus();
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Handshake();
  p.Send("artboard_list", json::object{{"documentId", "doc"},
                                       {"documentName", "Doc"},
                                       {"artboards", json::array{json::object{{"id", "a1"}, {"name", "Home"}, {"width", 600}, {"height", 400}}}}});
  auto png = pngOf(12, 8);
  // Two records before one image: the second one counts.
  p.Send("pixmap_meta", json::object{{"artboardId", "stale"}, {"width", 1}, {"height", 1}, {"format", "png"}});
  // The record is wrong about the size in pixels (6x4 for a 12x8 image) and in bytes (10 too
  // many). Neither costs the image: both are logged, and the size read from the PNG is the one
  // stored.
  p.Send("pixmap_meta", json::object{{"seq", 2},
                                     {"artboardId", "a1"},
                                     {"width", 6},
                                     {"height", 4},
                                     {"format", "png"},
                                     {"byteLength", static_cast<std::int64_t>(png.size()) + 10}});
  p.SendBinary(png);
  // The first image used up the record, so this second one has nothing to belong to and is dropped
  // with a log line. That is why the counts below are one received and one without a record.
  p.SendBinary(png);
  ASSERT_TRUE(p.Alive());

  auto snap = state->SnapshotForTool("sketch");
  ASSERT_TRUE(snap.Image);
  EXPECT_EQ(snap.Image->ArtboardID, "a1");
  EXPECT_EQ(snap.Image->Width, 12);
  EXPECT_EQ(snap.Image->Height, 8);
  // The record carries no time, so the bus has to stamp the image itself.
  EXPECT_NE(snap.Image->CapturedAt, std::chrono::system_clock::time_point{});
  EXPECT_THAT(Logged("pixmap byteLength mismatch")[0],
              HasSubstr(fmt::format(R"("expected":{},"actual":{})", png.size() + 10, png.size())));
  EXPECT_THAT(Logged("pixmap size corrected")[0], HasSubstr(R"("reported":"6x4","actual":"12x8")"));
  EXPECT_EQ(Logged("pixmap received from plugin").size(), 1u);
  EXPECT_EQ(Logged("binary frame with no pending pixmap_meta").size(), 1u);

  // Raw pixels of the wrong length fail to encode and are dropped alone.
  p.Send("pixmap_meta", json::object{{"artboardId", "a1"}, {"width", 2}, {"height", 2}, {"format", "rgba8"}, {"byteLength", 17}});
  // 2 x 2 pixels at 4 bytes each need 16 bytes. The record announces 17 and 17 arrive, so the
  // announced length agrees and the error comes from the encoder's own size check.
  p.SendBinary(std::vector<std::uint8_t>(17, 255));
  ASSERT_TRUE(p.Alive());
  EXPECT_THAT(Logged("encode pixmap failed")[0], HasSubstr("rgba size mismatch"));
}

TEST_F(BusTest, Artboards_SelectionOfAnUnlistedArtboardAddsIt) {
  StartBus();
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Handshake();
  p.Send("artboard_list", json::object{{"documentId", "d1"},
                                       {"artboards", json::array{json::object{{"id", "a"}, {"name", "A"}, {"width", 3}, {"height", 4}},
                                                                 json::object{{"id", "b"}, {"name", "B"}}}}});
  p.Send("current_artboard", json::object{{"artboardId", "b"}});
  ASSERT_TRUE(p.Alive());
  EXPECT_EQ(state->SnapshotForTool("sketch").ActiveArtboard, "b");
  // Artboard b came without a size and the list without a document name; missing values are taken
  // as 0 and as an empty text and do not spoil the list.
  EXPECT_THAT(Logged("artboard list updated")[0], HasSubstr(R"j("count":2,"document":"","artboards":["A(3x4)","B(0x0)"])j"));

  p.Send("current_artboard", json::object{{"artboardId", "new"}});
  ASSERT_TRUE(p.Alive());
  auto snap = state->SnapshotForTool("sketch");
  EXPECT_EQ(snap.ActiveArtboard, "new");
  ASSERT_EQ(snap.Artboards.size(), 3u);
  // Nothing but the id is known of an artboard that was selected before it was listed, so the
  // entry is added at the end with its other fields at their defaults.
  EXPECT_EQ(snap.Artboards[2], sync::Artboard{.ID = "new"});

  p.Send("artboard_list", json::object{{"documentId", "d2"}, {"artboards", json::array{}}});
  ASSERT_TRUE(p.Alive());
  // One line for two lists: the move from d1 to d2 counts as a switch, the very first list does
  // not.
  EXPECT_EQ(Logged("document switched — resetting artboard selection").size(), 1u);
}

TEST_F(BusTest, Settings_ChangesReachEveryPlugin) {
  StartBus();
  Plugin a, b;
  ASSERT_EQ(a.Open(port, q("sketch")), 101);
  a.Handshake();
  ASSERT_EQ(b.Open(port, q("figma")), 101);
  b.Handshake();
  struct Case {
    json::value exportScale;
    int want;
  } cases[] = {{2, 2}, {"3", 3}, {2.5, 3}, {9, 3}};
  // The scale may come as a number or as text, is rounded (2.5 becomes 3) and is held to at most 3
  // (9 becomes 3). In the same message quality has the wrong type and is skipped alone, while
  // language is still applied.
  for (const auto& c : cases) {
    a.Send("set_settings", json::object{{"exportScale", c.exportScale}, {"quality", 5}, {"language", "en"}});
    // The sender is told as well, so it shows what was really stored and not what it asked for.
    for (Plugin* p : {&a, &b}) {
      auto s = p->Expect("settings_changed")["payload"].as_object();
      EXPECT_EQ(s["exportScale"], c.want) << json::serialize(c.exportScale);
      EXPECT_EQ(s["quality"], "high");
      EXPECT_EQ(s["language"], "en");
    }
  }
  settings->failSave = true;
  a.Send("set_settings", json::object{{"quality", "low"}});
  // A failed save sends no failure to the plug-in; the log is where it shows, and the session goes
  // on.
  ASSERT_TRUE(a.Alive());
  EXPECT_THAT(Logged("settings update failed")[0], HasSubstr("disk full"));

  a.Send("set_usb_enabled", json::object{{"enabled", true}});
  ASSERT_TRUE(a.Alive());
  // Set by the callback StartBus installed. No polling is needed, because the pong above was sent
  // after the callback had run.
  EXPECT_TRUE(usbEnabled);
}

TEST_F(BusTest, SettingsCallbacks_RunOffTheIOThreads) {
  std::atomic<int> calls{0}, onIOThread{0};
  // Counts calls and, separately, those made on a thread that is running the I/O context at that
  // moment. A callback may block on a disk or a device, which on such a thread would hold up other
  // connections.
  auto observe = [&] {
    ++calls;
    if (rt.Context().get_executor().running_in_this_thread()) ++onIOThread;
  };
  // Set before the bus starts, since the bus's threads read it without a lock.
  settings->observe = observe;
  StartBus({.configure = [&](Server& s) { s.OnUSBEnable = [&](bool) { observe(); }; }});
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Handshake();
  struct Case {
    const char* type;
    json::object payload;
  } cases[] = {
      {"set_settings", {{"quality", "low"}}},
      {"set_usb_enabled", {{"enabled", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Reset for each case, so that the counts belong to this message alone.
    calls = 0;
    onIOThread = 0;
    p.Send(c.type, c.payload);
    // Both run on the read loop: the pong comes after the callback returned.
    ASSERT_TRUE(p.Alive());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(onIOThread.load(), 0);
  }
}

TEST_F(BusTest, AddDeviceIP_AcceptsIPv4Only_AndTokenlessPluginsOnlyLocalAddresses) {
  std::mutex mu;
  std::vector<std::string> dialled;
  StartBus({.configure = [&](Server& s) {
    // ip is taken by value because a coroutine may outlive its caller's argument. The lock has a
    // block of its own so that it is gone before the coroutine goes on.
    s.OnAddDeviceIP = [&](std::string ip) -> asio::awaitable<base::Result<void>> {
      {
        std::lock_guard l(mu);
        dialled.push_back(ip);
      }
      if (ip == "10.0.0.9") co_return base::Fail(base::Error("dial tcp 10.0.0.9:9527: connection refused"));
      co_return base::Result<void>{};
    };
  }});
  Plugin p, sandboxed;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Handshake();
  ASSERT_EQ(sandboxed.Open(port, q("figma", false)), 101);
  sandboxed.Handshake();
  struct Case {
    Plugin* from;
    const char* ip;
    const char* reply;
  } cases[] = {
      {&p, " 192.168.1.20 ", R"({"ok":true,"error":""})"},
      {&p, "::ffff:192.168.1.20", R"({"ok":true,"error":""})"},
      {&p, "fe80::1", R"({"ok":false,"error":"invalid ip"})"},
      {&p, "10.0.0.9", R"({"ok":false,"error":"dial tcp 10.0.0.9:9527: connection refused"})"},
      {&p, "203.0.113.7", R"({"ok":true,"error":""})"},  // the designer's own plug-in may dial anywhere
      {&sandboxed, "192.168.1.21", R"({"ok":true,"error":""})"},
      {&sandboxed, "172.20.0.5", R"({"ok":true,"error":""})"},
      {&sandboxed, "169.254.3.3", R"({"ok":true,"error":""})"},
      {&sandboxed, "100.100.1.1", R"({"ok":true,"error":""})"},
      {&sandboxed, "127.0.0.1", R"({"ok":true,"error":""})"},
      {&sandboxed, "203.0.113.8", R"({"ok":false,"error":"not a local network address"})"},
      {&sandboxed, "::ffff:8.8.8.8", R"({"ok":false,"error":"not a local network address"})"},
      {&sandboxed, "172.32.0.1", R"({"ok":false,"error":"not a local network address"})"},
  };
  for (const auto& c : cases) {
    // The address doubles as the request id. It comes back exactly as sent, spaces included, while
    // the address dialled has been trimmed.
    c.from->Send("add_device_ip", json::object{{"ip", c.ip}}, c.ip);
    auto r = c.from->Expect("add_device_ip_result");
    EXPECT_EQ(r["id"], c.ip);
    EXPECT_EQ(json::serialize(r["payload"]), c.reply) << c.ip;
  }
  std::lock_guard l(mu);
  EXPECT_EQ(dialled, (std::vector<std::string>{"192.168.1.20", "::ffff:192.168.1.20", "10.0.0.9", "203.0.113.7",
                                               "192.168.1.21", "172.20.0.5", "169.254.3.3", "100.100.1.1",
                                               "127.0.0.1"}));
}

// Dials wait on the network, not on a thread, and only a few run at once.
TEST_F(BusTest, AddDeviceIP_FewDialsAtOnceAndNoThreadHeld) {
  // Each dial waits on this queue until the test puts something in it, so the test decides when
  // dials end. It is shared so that a waiting coroutine keeps it alive.
  auto gate = std::make_shared<base::Queue<bool>>(16);
  std::atomic<int> waiting{0};
  StartBus({.configure = [&](Server& s) {
    s.OnAddDeviceIP = [&, gate](std::string) -> asio::awaitable<base::Result<void>> {
      ++waiting;
      co_await gate->Receive();
      co_return base::Result<void>{};
    };
  }});
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Handshake();
  // One request more than may run at once.
  for (int i = 0; i < Server::kMaxDialsInFlight + 1; ++i) {
    p.Send("add_device_ip", json::object{{"ip", "192.168.1.20"}}, "d" + std::to_string(i));
  }
  // The refusal overtakes the rest: the accepted dials are all held at the gate, so this is the
  // only reply that can arrive yet.
  auto extra = p.Expect("add_device_ip_result");
  EXPECT_EQ(json::serialize(extra["payload"]), R"({"ok":false,"error":"too many connects in progress"})");
  ASSERT_TRUE(eventually([&] { return waiting.load() == Server::kMaxDialsInFlight; }));
  // The read loop still answers while the dials wait. This has to come before the gate opens, as
  // Alive() would throw away any dial results it met.
  EXPECT_TRUE(p.Alive());
  for (int i = 0; i < Server::kMaxDialsInFlight; ++i) gate->TrySend(true);
  // One success for each accepted dial; the refused request has had its answer and gets no second
  // one.
  for (int i = 0; i < Server::kMaxDialsInFlight; ++i) {
    EXPECT_EQ(json::serialize(p.Expect("add_device_ip_result")["payload"]), R"({"ok":true,"error":""})");
  }
}

TEST_F(BusTest, Account_UnavailableWithoutControllers) {
  StartBus();
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Handshake();
  struct Case {
    const char* type;
    const char* reply;
    const char* answer;
  } cases[] = {
      {"auth_login", "auth_result", R"({"ok":false,"error":"login is not available"})"},
      {"check_update", "update_result", R"({"ok":false,"error":"update check unavailable"})"},
      {"upload_logs", "upload_logs_result", R"({"ok":false,"error":"log upload unavailable"})"},
      {"add_device_ip", "add_device_ip_result", R"({"ok":false,"error":"manual connect unavailable"})"},
  };
  for (const auto& c : cases) {
    // One payload carries the fields of all four requests, so each is well formed and fails solely
    // because nothing stands behind it.
    p.Send(c.type, json::object{{"email", "a@b.c"}, {"password", "x"}, {"ip", "10.0.0.1"}}, "q1");
    auto r = p.Expect(c.reply);
    EXPECT_EQ(r["id"], "q1");
    EXPECT_EQ(json::serialize(r["payload"]), c.answer);
  }
  p.Send("logout", json::object{});
  p.Send("begin_login", json::object{});
  // logout and begin_login have no reply message, so all that can be checked from here is that the
  // session survived them.
  EXPECT_TRUE(p.Alive());
}

TEST_F(BusTest, Account_RepliesFromControllersMatchedByID) {
  StartBus({.controllers = true});
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Handshake();
  // The wrong password is a rare word on purpose: the last line of this test searches the whole
  // log for it.
  p.Send("auth_login", json::object{{"email", "a@b.c"}, {"password", "s3cret-wrong"}}, "l1");
  EXPECT_EQ(json::serialize(p.Expect("auth_result")["payload"]), R"({"ok":false,"error":"wrong password"})");
  p.Send("auth_login", json::object{{"email", "a@b.c"}, {"password", "right"}}, "l2");
  EXPECT_EQ(json::serialize(p.Expect("auth_result")["payload"]), R"({"ok":true,"error":""})");
  p.Send("auth_login", json::object{{"email", "a@b.c"}}, "l3");
  // The words are the bus's own. FakeAccount would have said "wrong password", so a missing
  // password never gets as far as the controller.
  EXPECT_EQ(json::serialize(p.Expect("auth_result")["payload"]), R"({"ok":false,"error":"enter your email and password"})");
  p.Send("check_update", json::object{}, "u1");
  EXPECT_EQ(json::serialize(p.Expect("update_result")["payload"]),
            R"({"ok":true,"update":{"available":true,"version":"4.1.0","url":"https://example.invalid/dl",)"
            R"("descriptionZh":"zh","descriptionEn":"en"}})");
  p.Send("upload_logs", json::object{{"meta", "m"}}, "g1");
  EXPECT_EQ(json::serialize(p.Expect("upload_logs_result")["payload"]), R"({"ok":false,"error":"upload failed for m"})");
  for (const auto& line : logs->Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("s3cret")));
}

// A sign-in controller whose answer the test picks per password.
class PageAccount : public AuthController {
 public:
  base::Result<void> Login(const base::Context&, const std::string& email, const std::string& password) override {
    std::lock_guard l(mu);
    // Recorded before the password is judged, so the list holds the failed attempts too and shows
    // exactly which form posts reached the controller.
    emails.push_back(email);
    if (password == "right") return {};
    // The text contains characters with a meaning in HTML, so that the page's escaping can be
    // checked.
    return base::Fail(base::Error("bad <password> & more"));
  }
  base::Result<void> Logout(const base::Context&) override { return {}; }
  std::mutex mu;
  std::vector<std::string> emails;
};

// The sign-in page as a browser sees it: a GET with the nonce and form posts.
struct LoginPage {
  int port;
  netio::HTTPResponse Get(const std::string& query) const {
    return *netio::HTTPClient({.AllowPlainHTTP = true})
                .Do(base::Context::Background(), {.Method = "GET", .URL = url() + query});
  }
  // The method can be changed so that a test can send the same form in a way the page must refuse.
  netio::HTTPResponse Post(const std::string& form, const std::string& method = "POST") const {
    return *netio::HTTPClient({.AllowPlainHTTP = true})
                .Do(base::Context::Background(),
                    {.Method = method,
                     .URL = url(),
                     .Headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                     .Body = form});
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/login"; }
};

// One text for a nonce that is unknown, replaced, used or too old; the page does not say which of
// these it was.
constexpr const char* kExpiredPage = "Session expired — reopen Sign in from the plugin.";

TEST_F(BusTest, LoginPage_NonceOpensOneSuccessfulSignIn) {
  // Stands in for the bus's clock, so that a nonce can be made to expire without waiting for
  // minutes.
  base::FakeClock clock;
  auto acct = std::make_shared<PageAccount>();
  std::mutex mu;
  std::vector<std::string> opened;
  StartBus({.timing = {.Clock = &clock},
            .auth = acct,
            .opener = [&](const std::string& url) -> base::Result<void> {
              std::lock_guard l(mu);
              opened.push_back(url);
              return {};
            }});
  // opened is filled by the opener on a bus thread, so it is read under mu, here and in the blocks
  // below.
  auto openedCount = [&] {
    std::lock_guard l(mu);
    return opened.size();
  };
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Handshake();
  p.Send("begin_login", json::object{});
  ASSERT_TRUE(eventually([&] { return openedCount() == 1; }));
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/login?nonce=";
  std::string first, nonce;
  {
    std::lock_guard l(mu);
    ASSERT_THAT(opened[0], ::testing::StartsWith(prefix));
    first = opened[0].substr(prefix.size());
  }
  ASSERT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // A second begin_login replaces the first page's nonce.
  p.Send("begin_login", json::object{});
  ASSERT_TRUE(eventually([&] { return openedCount() == 2; }));
  {
    std::lock_guard l(mu);
    nonce = opened[1].substr(prefix.size());
  }
  // Both pages were opened by the same session within moments, so each begin_login has to draw a
  // new nonce.
  ASSERT_NE(nonce, first);

  LoginPage page{port};
  auto get = page.Get("?nonce=" + nonce);
  EXPECT_EQ(get.Status, 200);
  EXPECT_THAT(get.Body, HasSubstr("<title>Sign in — Zorvane</title>"));
  EXPECT_THAT(get.Body, HasSubstr("name=\"nonce\" value=\"" + nonce + "\""));
  EXPECT_THAT(get.Body, ::testing::Not(HasSubstr("class=\"err\"")));

  struct Step {
    std::string form;
    std::string want;
  } steps[] = {
      {"nonce=" + first + "&email=a%40b.c&password=right", kExpiredPage},
      {"nonce=" + nonce + "&email=+++&password=right", "Enter your email and password."},
      {"nonce=" + nonce + "&email=a%40b.c", "Enter your email and password."},
      {"nonce=" + nonce + "&email=a%40b.c&password=wrong",
       "<div class=\"err\">Sign in failed: bad &lt;password&gt; &amp; more</div>"},
      {"email=a%40b.c&password=right", kExpiredPage},
      {"nonce=" + nonce + "&email=+a%40b.c+&password=right&email=other", "<h2>Signed in</h2>"},
      {"nonce=" + nonce + "&email=a%40b.c&password=right", kExpiredPage},
  };
  for (const auto& st : steps) {
    auto r = page.Post(st.form);
    EXPECT_EQ(r.Status, 200) << st.form;
    EXPECT_THAT(r.Body, HasSubstr(st.want)) << st.form;
  }
  {
    std::lock_guard l(acct->mu);
    // Of the seven posts, two reached the controller: the wrong password and the right one. Empty
    // fields and dead nonces are answered by the page itself.
    EXPECT_EQ(acct->emails, (std::vector<std::string>{"a@b.c", "a@b.c"}));
  }
  // A failed attempt keeps the nonce in its page; an expired one clears it.
  EXPECT_THAT(page.Post("nonce=" + first + "&email=x&password=y").Body, HasSubstr("value=\"\""));

  // A fresh nonce runs out after five minutes.
  p.Send("begin_login", json::object{});
  ASSERT_TRUE(eventually([&] { return openedCount() == 3; }));
  {
    std::lock_guard l(mu);
    nonce = opened[2].substr(prefix.size());
  }
  // Six minutes are past the limit of five, so even the right password is refused.
  clock.Advance(std::chrono::minutes(6));
  EXPECT_THAT(page.Post("nonce=" + nonce + "&email=a%40b.c&password=right").Body, HasSubstr(kExpiredPage));
}

// A sign-in controller that holds every sign-in until the test lets it go.
class GatedAccount : public AuthController {
 public:
  base::Result<void> Login(const base::Context&, const std::string&, const std::string& password) override {
    std::unique_lock l(mu);
    // Counted before the wait, so the test can see that a sign-in is inside the controller while
    // it is being held there.
    ++entered;
    cv.notify_all();
    cv.wait_for(l, 20s, [&] { return open; });
    if (password == "right") return {};
    return base::Fail(base::Error("wrong password"));
  }
  base::Result<void> Logout(const base::Context&) override { return {}; }
  int Entered() {
    std::lock_guard l(mu);
    return entered;
  }
  void Open() {
    std::lock_guard l(mu);
    // Stays open, so sign-ins made after this pass without waiting.
    open = true;
    cv.notify_all();
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
};

TEST_F(BusTest, LoginPage_OneSignInPerNonceAndANewNonceSurvivesIt) {
  auto acct = std::make_shared<GatedAccount>();
  std::mutex mu;
  std::vector<std::string> opened;
  StartBus({.auth = acct, .opener = [&](const std::string& url) -> base::Result<void> {
              std::lock_guard l(mu);
              // Keeps what follows "nonce=" in the address; 6 is the length of that text.
              opened.push_back(url.substr(url.find("nonce=") + 6));
              return {};
            }});
  // Returns an empty string as long as page i has not been opened, which makes it usable as a
  // condition to poll.
  auto nonce = [&](std::size_t i) {
    std::lock_guard l(mu);
    return opened.size() > i ? opened[i] : std::string();
  };
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Handshake();
  p.Send("begin_login", json::object{});
  ASSERT_TRUE(eventually([&] { return !nonce(0).empty(); }));
  const std::string first = nonce(0);
  LoginPage page{port};
  const std::string form = "nonce=" + first + "&email=a%40b.c&password=right";

  // The post does not return until the gate opens, so it runs on a thread of its own.
  auto signIn = std::async(std::launch::async, [&] { return page.Post(form); });
  ASSERT_TRUE(eventually([&] { return acct->Entered() == 1; }));
  // The same page posted again while the first sign-in runs.
  auto again = std::async(std::launch::async, [&] { return page.Post(form); });
  // Waits for whichever comes first: the second post is answered, or it gets into the controller.
  // The count below then tells which of the two it was.
  ASSERT_TRUE(eventually([&] {
    return again.wait_for(0s) == std::future_status::ready || acct->Entered() > 1;
  }));
  EXPECT_EQ(acct->Entered(), 1);
  // A plug-in opens the page anew meanwhile.
  p.Send("begin_login", json::object{});
  ASSERT_TRUE(eventually([&] { return !nonce(1).empty(); }));
  // Has to come before the two get() calls, since the first post is still held at the gate.
  acct->Open();
  EXPECT_THAT(signIn.get().Body, HasSubstr("<h2>Signed in</h2>"));
  EXPECT_THAT(again.get().Body, HasSubstr(kExpiredPage));
  EXPECT_EQ(acct->Entered(), 1);

  // The first sign-in took only its own nonce.
  EXPECT_THAT(page.Post("nonce=" + nonce(1) + "&email=a%40b.c&password=right").Body, HasSubstr("<h2>Signed in</h2>"));
  EXPECT_THAT(page.Post("nonce=" + nonce(1) + "&email=a%40b.c&password=right").Body, HasSubstr(kExpiredPage));
  EXPECT_THAT(page.Post(form).Body, HasSubstr(kExpiredPage));
}

TEST_F(BusTest, LoginPage_EscapesAndRefusesWhatItShould) {
  StartBus({.auth = std::make_shared<PageAccount>()});
  LoginPage page{port};
  // Decodes to "><script>x</script>', which would close the value attribute and start a script if
  // it were put into the page as it is.
  auto get = page.Get("?nonce=a%22%3E%3Cscript%3Ex%3C/script%3E%27");
  EXPECT_THAT(get.Body, HasSubstr("value=\"a&quot;&gt;&lt;script&gt;x&lt;/script&gt;&#39;\""));
  EXPECT_THAT(get.Body, ::testing::Not(HasSubstr("<script>")));
  EXPECT_EQ(page.Post("", "PUT").Status, 405);
  EXPECT_EQ(page.Post("", "PUT").Body, "method not allowed");
  // Bad encodings and a nonce nobody issued only show the expired page.
  for (const std::string& form : std::vector<std::string>{"nonce=%zz&email=a&password=b", "%%%",
                                                          "nonce=&email=a&password=b",
                                                          "nonce=" + std::string(5000, 'a')}) {
    // The answer is the ordinary page with status 200. Failure messages show the first 40
    // characters of the form, since one of them carries a nonce of 5000.
    auto r = page.Post(form);
    EXPECT_EQ(r.Status, 200) << form.substr(0, 40);
    EXPECT_THAT(r.Body, HasSubstr(kExpiredPage)) << form.substr(0, 40);
  }
}

TEST_F(BusTest, LoginPage_WithoutControllerAnswers503AndBeginLoginIsIgnored) {
  StartBus();
  LoginPage page{port};
  auto r = page.Get("?nonce=x");
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(r.Body, "login not available");
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Handshake();
  p.Send("begin_login", json::object{});
  // begin_login has no reply, so the log is where the refusal can be seen; it is polled because
  // nothing else marks the moment.
  ASSERT_TRUE(eventually([&] { return !Logged("begin_login ignored: login not configured").empty(); }));
}

TEST_F(BusTest, Broadcasts_FollowTheirRules) {
  std::atomic<bool> called{false};
  StartBus({.configure = [&](Server& s) {
    s.OnImageUploadResult = [&](const std::string& id, bool ok, const std::string& msg) {
      // Compares all three arguments at once, so a single flag tells whether id, status and
      // message arrived intact.
      called = id == "up1" && ok && msg == "opened";
    };
  }});
  Plugin sketch, figma;
  ASSERT_EQ(sketch.Open(port, q("sketch")), 101);
  sketch.Handshake();
  ASSERT_EQ(figma.Open(port, q("figma", false)), 101);
  figma.Handshake();
  // A broadcast goes to the sessions registered at that moment. Without this wait, one sent too
  // early could miss a plug-in and the reads below would fall out of step.
  ASSERT_TRUE(eventually([&] { return bus->SessionCount() == 2; }));

  bus->UpdateDevices({});
  EXPECT_EQ(json::serialize(sketch.Expect("status")["payload"]), "{}");
  // The same payload twice must give one status message, and the empty artboard below must give
  // none. The loop proves both, as each plug-in's next message has to be of the expected type.
  bus->SetQRPayload("qr1");
  bus->SetQRPayload("qr1");
  bus->SelectArtboard("");
  bus->SelectArtboard("a9");
  bus->RequestCapture("");
  for (Plugin* p : {&sketch, &figma}) {
    // Figma still has the status from UpdateDevices unread; sketch's was taken above.
    if (p == &figma) p->Expect("status");
    EXPECT_EQ(json::serialize(p->Expect("status")["payload"]), R"({"qrPayload":"qr1"})");
    EXPECT_EQ(json::serialize(p->Expect("select_artboard")["payload"]), R"({"artboardId":"a9"})");
    // An empty artboard id leaves the field out, which asks for a capture without naming an
    // artboard.
    EXPECT_EQ(json::serialize(p->Expect("request_capture")["payload"]), R"({"reason":"device_request"})");
  }
  creds->Set(json::object{{"id", "u2"}, {"email", "ann@example.com"}, {"displayName", "Ann"}});
  bus->BroadcastAuthChanged();
  EXPECT_EQ(json::serialize(sketch.Expect("auth_changed")["payload"]),
            R"({"isLoggedIn":true,"user":{"id":"u2","email":"ann@example.com","displayName":"Ann"}})");
  // Without the session token a plug-in sees who is signed in, not how to reach them.
  EXPECT_EQ(json::serialize(figma.Expect("auth_changed")["payload"]),
            R"({"isLoggedIn":true,"user":{"id":"u2","displayName":"Ann"}})");

  auto open = [&](const std::string& tool) {
    return std::async([&, tool] {
      std::promise<bool> done;
      // The completion handler writes to done by reference, and waiting on its future keeps done
      // in place until the handler has delivered the result.
      asio::co_spawn(rt.Executor(), bus->OpenImage(tool, "up1", "a.png", "image/png", "/tmp/a.png", "QUJD"),
                     [&](std::exception_ptr, bool ok) { done.set_value(ok); });
      return done.get_future().get();
    }).get();
  };
  EXPECT_TRUE(open("figma"));
  auto img = figma.Expect("open_image")["payload"].as_object();
  // The figma session came without a token and gets the image data inside the message. Sketch,
  // which has one, gets no data field and has to work from the path.
  EXPECT_EQ(img["data"], "QUJD");
  EXPECT_TRUE(open("sketch"));
  EXPECT_FALSE(sketch.Expect("open_image")["payload"].as_object().contains("data"));

  sketch.Send("image_upload_result", json::object{{"uploadId", "up1"}, {"status", "ok"}, {"message", "opened"}});
  ASSERT_TRUE(sketch.Alive());
  // Needs no polling: the pong above shows that the result message has been handled.
  EXPECT_TRUE(called);
}

TEST_F(BusTest, Broadcasts_WithoutSessions) {
  StartBus();
  bus->RequestCapture("a");
  EXPECT_EQ(Logged("request_capture: no plugin sessions to ask").size(), 1u);
  std::promise<bool> done;
  asio::co_spawn(rt.Executor(), bus->OpenImage("sketch", "u", "f", "m", "p", "d"),
                 [&](std::exception_ptr, bool ok) { done.set_value(ok); });
  // With no session to send to, OpenImage completes with false at once instead of waiting for a
  // plug-in to turn up.
  EXPECT_FALSE(done.get_future().get());
}

// Kept apart from the other handshake failures: with a hello limit this short,
// a loaded machine could turn any slow answer into this failure.
TEST_F(BusTest, Handshake_SilentPlugin_ClosedAtTheHelloLimit) {
  Timing t;
  // Differs from the 45 s that StartBus replaces, so this short limit is really used.
  t.HelloTimeout = 150ms;
  StartBus({.timing = t});
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Expect("hello");
  EXPECT_FALSE(p.Next());
  ASSERT_TRUE(eventually([&] { return Logged("hello_ack failed").size() == 1; }));
  EXPECT_THAT(Logged("hello_ack failed")[0], HasSubstr("read hello_ack"));
  EXPECT_EQ(bus->SessionCount(), 0u);
}

TEST_F(BusTest, Heartbeat_ClosesSilentPluginsButForgivesStalls) {
  Timing t;
  t.HeartbeatTick = 20ms;
  // Far above the tick, so that a slow moment on a loaded machine is not taken for a stall. A
  // stall would be forgiven, and the silent plug-in might then never be closed.
  t.StallGap = 60s;
  t.ZombieIdle = 150ms;
  StartBus({.timing = t});

  // A plug-in that never answers is closed once idle past the limit.
  Plugin silent;
  ASSERT_EQ(silent.Open(port, q("sketch")), 101);
  // Naming a build is what turns the heartbeat on for this session.
  silent.Handshake("b1");
  // CloseCode() reads the pings but answers none of them, so the session stays idle past 150 ms
  // and is closed with 1008.
  EXPECT_EQ(silent.CloseCode(), 1008);
  EXPECT_EQ(Logged("plugin session unresponsive — closing zombie session").size(), 1u);

  // Without a build, no heartbeat at all: the next message is our pong.
  Plugin old;
  ASSERT_EQ(old.Open(port, q("figma")), 101);
  old.Handshake();
  // Long enough for several 20 ms ticks, so that a ping would be waiting by now if any were sent.
  std::this_thread::sleep_for(100ms);
  old.Send("ping", json::object{}, "x");
  // Next() and not Expect(), because Expect() would skip the very ping that must not be there.
  EXPECT_EQ(old.Next().value()["type"], "pong");
}

TEST_F(BusTest, Heartbeat_StallIsNotHeldAgainstThePlugin) {
  base::FakeClock clock;
  Timing t;
  t.HeartbeatTick = 20ms;
  t.Clock = &clock;
  StartBus({.timing = t});
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Handshake("b1");
  // Makes sure the heartbeat is running and has seen the clock before it is moved.
  p.Expect("ping");
  // A stall between two ticks, each time after a wall-clock step (none, an
  // hour forward, an hour back) that the heartbeat must not mistake for
  // elapsed time: each stall is seen once, with its own length.
  const base::Duration steps[] = {0h, 1h, -1h};
  for (size_t i = 0; i < std::size(steps); ++i) {
    // Set() changes the wall-clock time alone, while Advance() lets ten minutes pass. If the
    // heartbeat measured by wall time, the hour forward would show as 70 minutes and the hour back
    // as a negative gap.
    clock.Set(clock.Now() + steps[i]);
    clock.Advance(10min);
    ASSERT_TRUE(eventually([&] { return Logged("heartbeat resumed after a stall; not counting the gap against the plugin").size() > i; }))
        << i;
    const auto stalls = Logged("heartbeat resumed after a stall; not counting the gap against the plugin");
    // Exactly one new line per round: a stall must not be reported again at later ticks.
    ASSERT_EQ(stalls.size(), i + 1);
    // The gap is in nanoseconds: 10 min = 600 s = 600000000000.
    EXPECT_THAT(stalls[i], HasSubstr(R"("gap":600000000000,)")) << i;
  }
  p.Expect("ping");
  EXPECT_TRUE(p.Alive());
  EXPECT_TRUE(Logged("plugin session unresponsive — closing zombie session").empty());
}

TEST_F(BusTest, Shutdown_ClosesSessionsWith4003) {
  StartBus();
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Handshake();
  ASSERT_TRUE(eventually([&] { return bus->SessionCount() == 1; }));
  // StopBus() blocks until Start has ended, and the plug-in has to read its close frame meanwhile,
  // so the stop is handed to std::async.
  auto r = std::async([&] { return StopBus(); });
  EXPECT_EQ(p.CloseCode(), 4003);
  auto res = r.get();
  ASSERT_FALSE(res);
  // An ordinary stop also ends Start with an error, the cancellation of its context, so callers
  // have to tell that one from a real failure.
  EXPECT_TRUE(res.error().Is(base::Canceled()));
  EXPECT_EQ(bus->ConnectionCount(), 0u);
  // The address is cleared once the bus has stopped, so nobody is sent to a port it no longer
  // holds.
  EXPECT_EQ(bus->Addr(), "");
}

TEST_F(BusTest, Shutdown_WaitsForHandlerTasksAndEndsTheirContexts) {
  auto ctl = std::make_shared<BlockingAccount>();
  StartBus({.blocking = ctl});
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Handshake();
  p.Send("auth_login", json::object{{"email", "a@b.c"}, {"password", "pw"}}, "l1");
  p.Send("check_update", json::object{}, "u1");
  p.Send("upload_logs", json::object{{"meta", "m"}}, "g1");
  // The stop has to meet all three calls while they are running; stopped earlier, the bus might
  // not have begun some of them.
  ASSERT_TRUE(ctl->WaitEntered(3));

  auto stopped = std::async([&] { return StopBus(); });
  EXPECT_EQ(p.CloseCode(), 4003);
  auto res = stopped.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::Canceled()));
  {
    // Every call had returned before Start did, ended by the stop rather
    // than by its own deadline.
    std::lock_guard l(ctl->mu);
    // Start may return only after the handlers have, so the three entries are already there
    // without any polling.
    EXPECT_EQ(ctl->ended.size(), 3u);
    for (const auto& err : ctl->ended) EXPECT_TRUE(err && err->Is(base::Canceled())) << (err ? err->Text() : "none");
  }
  EXPECT_EQ(bus->HandlerTaskCount(), 0);
  ctl->Release();
}

// An update check that ignores its context until the test lets it go.
class StubbornAccount : public AccountController {
 public:
  base::Result<std::optional<UpdateInfo>> CheckUpdate(const base::Context&) override {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    // Looks at release alone and never at the context, so cancelling the call has no effect. The
    // 20 s bound is for a test that failed before it let go.
    cv.wait_for(l, 20s, [&] { return release; });
    return std::optional<UpdateInfo>();
  }
  base::Result<std::string> UploadLogs(const base::Context&, const std::string&) override { return std::string(); }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
};

TEST_F(BusTest, Shutdown_HandlerIgnoringItsContext_WaitIsBoundedAndItsEndStaysOffTheRuntime) {
  auto acct = std::make_shared<StubbornAccount>();
  bus = nullptr;
  {
    // The same start-up as in StartBus, written out: no sign-in controller, no opener, and an
    // account that does not stop when told.
    BusOptions o;
    o.timing.HelloTimeout = 3s;
    o.timing.ShutdownGrace = 1s;
    bus = Server::New("4.0.26", "", 0, {}, [this](int p) { boundPort = p; }, lifecycle::Token(kToken), creds, settings,
                      state, logging::Logger(logs, logging::Level::kDebug), nullptr, nullptr, acct, o.timing);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    stop = cancel;
    asio::co_spawn(rt.Executor(), bus->Start(ctx), [this](std::exception_ptr e, base::Result<void> r) {
      if (e) std::rethrow_exception(e);
      startResult.set_value(std::move(r));
    });
    ASSERT_TRUE(eventually([&] { return boundPort.load() != 0; }));
    port = boundPort.load();
  }
  Plugin p;
  ASSERT_EQ(p.Open(port, q("sketch")), 101);
  p.Handshake();
  p.Send("check_update", json::object{}, "u1");
  {
    std::unique_lock l(acct->mu);
    // The call has to be inside CheckUpdate before the stop, or there would be no task left to
    // outlast the grace period.
    ASSERT_TRUE(acct->cv.wait_for(l, 20s, [&] { return acct->entered; }));
  }

  // Start returns after the grace period (1 s here) with the call still going.
  EXPECT_FALSE(StopBus());
  EXPECT_EQ(bus->HandlerTaskCount(), 1);
  EXPECT_EQ(Logged("plugin bus: handler tasks still running at shutdown").size(), 1u);

  // Whatever the stop left queued runs now; after that, the call's end must
  // not hand the I/O runtime anything (it may be gone by then).
  rt.Stop();
  // A stopped context runs nothing until it is restarted. The poll on the next line then runs the
  // leftovers on this thread, so that they cannot be confused with what the handler's end might
  // add.
  rt.Context().restart();
  rt.Context().poll();
  {
    std::lock_guard l(acct->mu);
    acct->release = true;
    acct->cv.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return bus->HandlerTaskCount() == 0; }));
  rt.Context().restart();
  // poll() returns the number of handlers it ran. Zero shows that the late end of the call posted
  // nothing to the runtime.
  EXPECT_EQ(rt.Context().poll(), 0u);
}

// A port of our own that nobody else can take while we hold it.
struct HeldPort {
  asio::io_context io;
  // Port 0 lets the system pick; the listening socket then keeps the port taken for as long as the
  // object lives. io comes first because the acceptor is built on it.
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  int port() const { return acc.local_endpoint().port(); }
};

int freePort() {
  // The holder goes away on return, so the number belongs to a port that was free a moment ago,
  // not to a reserved one.
  HeldPort h;
  return h.port();
}

TEST_F(BusTest, Bind_FallsBackOnlyWhenConfigured) {
  HeldPort busy, busyToo;
  int spare = freePort();
  // Three ports in order: the wanted one is taken, the first fallback is taken and the second is
  // free, so the bus has to pass over two of them.
  StartBus({.port = busy.port(), .fallbacks = {busyToo.port(), spare}});
  EXPECT_EQ(port, spare);
  EXPECT_EQ(bus->Addr(), fmt::format("127.0.0.1:{}", spare));
  // One line, for busyToo. The wanted port is not a fallback and is named in the message checked
  // below.
  EXPECT_EQ(Logged("plugin bus: fallback port unavailable").size(), 1u);
  EXPECT_THAT(Logged("plugin bus: default port unavailable, using a fallback port")[0],
              HasSubstr(fmt::format(R"("wanted":"127.0.0.1:{}","addr":"127.0.0.1:{}")", busy.port(), spare)));
  Plugin p;
  EXPECT_EQ(p.Open(port, q("sketch")), 101);
  // The IPv6 loopback listener shares the bound port.
  if (Logged("plugin bus: no IPv6 loopback listener").empty()) {
    // Reached only where the bus could open its IPv6 listener; a machine without IPv6 logs that
    // and skips this part.
    Plugin v6;
    EXPECT_EQ(v6.Open(port, q("figma"), fmt::format("[::1]:{}", port), "", "::1"), 101);
  }
}

TEST(BusBind, FailsWithTheAddressTriedFirst) {
  HeldPort busy, busyToo;
  base::IoRuntime rt(1);
  struct Case {
    std::vector<int> fallbacks;
    std::string prefix;
  } cases[] = {
      {{}, fmt::format("bind 127.0.0.1:{}: ", busy.port())},
      {{busyToo.port()}, fmt::format("bind 127.0.0.1:{} (and 1 fallback ports): ", busy.port())},
  };
  for (const auto& c : cases) {
    // Start gets no further than binding here, so the stores, controllers and callback can be
    // null.
    auto bus = Server::New("v", "", busy.port(), c.fallbacks, nullptr, lifecycle::Token(kToken), nullptr, nullptr,
                           nullptr, logging::Logger(), nullptr, nullptr, nullptr);
    std::promise<base::Result<void>> res;
    asio::co_spawn(rt.Executor(), bus->Start(base::Context::Background()),
                   [&](std::exception_ptr, base::Result<void> r) { res.set_value(std::move(r)); });
    auto r = res.get_future().get();
    ASSERT_FALSE(r);
    // The error names the wanted port even when a fallback was the last one tried, and adds how
    // many fallbacks there were; that is the address a user can do something about.
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.prefix));
  }
}

int openFDs() {
  // Counts directory entries, among them "." and ".." and the descriptor opendir itself uses. The
  // surplus is the same each time, so only the difference between two counts means anything.
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST_F(BusTest, Churn_AbruptDropsLeaveNothingBehind) {
  StartBus();
  // The IPv6 listener opens just after the bound-port callback: count from then.
  ASSERT_TRUE(eventually([&] {
    return Logged("plugin bus listening").size() == 2 || !Logged("plugin bus: no IPv6 loopback listener").empty();
  }));
  const int before = openFDs();
  // Connections are dropped at three stages in turn: after a full handshake (i % 3 is 0), after
  // hello (1) and straight after the upgrade (2). Each stage leaves something different to clean
  // up. Two alternating tools also make sessions replace one another.
  for (int i = 0; i < 200; ++i) {
    Plugin p;
    ASSERT_EQ(p.Open(port, q(i % 2 ? "sketch" : "figma")), 101);
    if (i % 3 == 0) p.Handshake("b");
    if (i % 3 == 1) p.Expect("hello");
    p.Drop();
  }
  ASSERT_TRUE(eventually([&] { return bus->ConnectionCount() == 0 && bus->SessionCount() == 0; }));
  EXPECT_TRUE(state->ConnectedTools().empty());
  // The bus closes its sockets a little after the counts reach zero, hence the wait; fewer than
  // before is fine, more would be a leak.
  EXPECT_TRUE(eventually([&] { return openFDs() <= before; }));
}


// --- a web page in the designer's browser ---

// A page on any site can open ws://127.0.0.1:9528/plugin?tool=figma; the
// token-less path is for sandboxed plug-in hosts, which send no Origin or
// "null", and for origins the user chose to trust.
TEST_F(BusTest, Tokenless_WebOriginsRefusedUnlessTrusted) {
  // Written without the lock, which is fine here because the bus has not started yet.
  settings->current["trustedPluginOrigins"] = json::array{"https://plugins.tool.example"};
  StartBus();
  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {"sandboxed host without Origin", q("figma", false), std::nullopt, 101},
      {"sandboxed host sending null", q("figma", false), "null", 101},
      {"a web site", q("figma", false), "https://evil.example", 403},
      {"a local page on another port", q("mastergo", false), "http://127.0.0.1:8000", 403},
      {"an origin the user trusts", q("figma", false), "https://plugins.tool.example", 101},
      {"almost the trusted origin", q("figma", false), "https://plugins.tool.example.evil", 403},
      {"the session token outweighs the Origin", q("figma"), "https://evil.example", 101},
  };
  // Talks to the stream directly because Plugin has no way to set an Origin.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      // No Origin at all and the text "null" are separate cases: the first leaves the header out,
      // the second sends it.
      if (c.origin) req.set(http::field::origin, *c.origin);
    }));
    websocket::response_type res;
    boost::system::error_code ec;
    ws.handshake(res, fmt::format("127.0.0.1:{}", port), "/plugin?" + c.query, ec);
    EXPECT_EQ(res.result_int(), static_cast<unsigned>(c.status));
  }
  auto refused = Logged("rejecting plugin connection from a web origin");
  // Three of the seven rows end in 403. The origin that merely begins with the trusted one is
  // among them, so the comparison has to be on the whole origin and not on its start.
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_THAT(refused[0], HasSubstr("evil.example"));
}

// Before hello_ack nobody has said who they are: no gigabyte buffers.
TEST_F(BusTest, Handshake_LargeMessagesOnlyAfterHelloAck) {
  StartBus();
  Plugin early;
  ASSERT_EQ(early.Open(port, q("figma", false)), 101);
  early.Expect("hello");
  try {
    // The text is well-formed JSON of a little over 200 KiB, so its size is the one thing wrong
    // with it.
    early.SendRaw(R"({"type":"client_log","payload":{"msg":")" + std::string(200 * 1024, 'x') + R"("}})");
  } catch (const boost::system::system_error&) {
    // The bus may drop the connection before the whole message is written.
  }
  // Refused at the read limit, before any of it is handled.
  ASSERT_TRUE(eventually([&] { return !Logged("hello_ack failed").empty(); }));
  EXPECT_THAT(Logged("hello_ack failed")[0], HasSubstr("overflow"));
  // Reads whatever is left until the connection has ended; the code is not checked, as the drop
  // may come without a close frame.
  early.CloseCode();
  EXPECT_EQ(bus->SessionCount(), 0u);

  Plugin later;
  ASSERT_EQ(later.Open(port, q("figma", false)), 101);
  later.Handshake();
  later.Send("pixmap_meta", json::object{{"artboardId", "a1"}, {"format", "rgba8"}, {"width", 512}, {"height", 512},
                                         {"byteLength", 512 * 512 * 4}});
  // 512 * 512 * 4 is 1048576 bytes, about five times the message refused above, and this session
  // has no token either. It is hello_ack that lifts the limit.
  later.SendBinary(std::vector<std::uint8_t>(512 * 512 * 4, 0xff));
  EXPECT_TRUE(later.Alive());
}

// A plug-in without the token must not reach beyond the preview on its own.
class RecordingAccount : public AuthController, public AccountController {
 public:
  // Login and the two methods that act for the user write down that they ran, so an empty list
  // shows that the bus never called them. Checking for an update changes nothing and is not
  // recorded.
  base::Result<void> Login(const base::Context&, const std::string& email, const std::string&) override {
    std::lock_guard l(mu);
    calls.push_back("login " + email);
    return {};
  }
  base::Result<void> Logout(const base::Context&) override {
    std::lock_guard l(mu);
    calls.push_back("logout");
    return {};
  }
  base::Result<std::optional<UpdateInfo>> CheckUpdate(const base::Context&) override {
    return std::optional<UpdateInfo>();
  }
  base::Result<std::string> UploadLogs(const base::Context&, const std::string&) override {
    std::lock_guard l(mu);
    calls.push_back("upload_logs");
    return std::string("https://logs.example/1");
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Starts each test with a signed-in user and one token-less figma session, page. The account
// records what reaches it, and opened collects the addresses the helper would show in the browser.
// Start() has to come first in each test.
class TokenlessTest : public BusTest {
 protected:
  // confirmWithin becomes both the login and the logout limit, which also bound the wait for the
  // user's answer. A short value therefore tests what happens when nobody answers.
  void Start(std::chrono::nanoseconds confirmWithin = 20s) {
    creds->Set(json::object{{"id", "u1"}, {"email", "designer@studio.example"}});
    Timing t;
    t.LoginTimeout = confirmWithin;
    t.LogoutTimeout = confirmWithin;
    StartBus({.timing = t,
              .configure = [this](Server& s) { s.OnImageUploadResult = [](auto&&...) {}; },
              .auth = acct,
              .opener = [this](const std::string& url) -> base::Result<void> {
                std::lock_guard l(mu);
                opened.push_back(url);
                return {};
              },
              .account = acct});
    ASSERT_EQ(page.Open(port, q("figma", false)), 101);
    page.Handshake();
  }
  // The nonce of the newest confirmation page the helper opened.
  std::string ConfirmNonce(std::size_t n) {
    // n counts from 1, so a test asks for its second page with 2. If that page never opens, the
    // empty result makes the checks that use it fail.
    if (!eventually([&] {
          std::lock_guard l(mu);
          return opened.size() >= n;
        })) {
      return "";
    }
    std::lock_guard l(mu);
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/confirm?nonce=";
    EXPECT_THAT(opened[n - 1], ::testing::StartsWith(prefix));
    return opened[n - 1].substr(prefix.size());
  }
  netio::HTTPResponse Answer(const std::string& nonce, const std::string& answer,
                             std::optional<std::string> origin = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/x-www-form-urlencoded"}};
    // Left out unless given: a missing Origin is accepted as long as the nonce is right, and a
    // foreign one is refused.
    if (origin) headers.emplace_back("Origin", *origin);
    return *netio::HTTPClient({.AllowPlainHTTP = true})
                .Do(base::Context::Background(), {.Method = "POST",
                                                   .URL = "http://127.0.0.1:" + std::to_string(port) + "/confirm",
                                                   .Headers = headers,
                                                   .Body = "nonce=" + nonce + "&answer=" + answer});
  }

  std::shared_ptr<RecordingAccount> acct = std::make_shared<RecordingAccount>();
  std::mutex mu;
  std::vector<std::string> opened;
  Plugin page;
};

TEST_F(TokenlessTest, SwitchingAccountWaitsForTheUserInTheBrowser) {
  Start();
  page.Send("auth_login", json::object{{"email", "attacker@evil.example"}, {"password", "x"}}, "l1");
  const std::string nonce = ConfirmNonce(1);
  ASSERT_THAT(nonce, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // The page is already open, yet the controller has not been called: the request waits for the
  // answer before it does anything.
  EXPECT_TRUE(acct->Calls().empty());

  // The page says what is asked, escaped.
  auto shown = netio::HTTPClient({.AllowPlainHTTP = true})
                   .Do(base::Context::Background(),
                       {.Method = "GET", .URL = fmt::format("http://127.0.0.1:{}/confirm?nonce={}", port, nonce)});
  ASSERT_TRUE(shown);
  EXPECT_THAT(shown->Body, HasSubstr("attacker@evil.example"));

  // Another site's page cannot answer for the user, nor can a wrong nonce.
  EXPECT_EQ(Answer(nonce, "yes", "https://evil.example").Status, 403);
  // A wrong nonce is turned away without touching the real one, which still works below.
  EXPECT_THAT(Answer(std::string(32, '0'), "yes").Body, HasSubstr("expired"));
  EXPECT_TRUE(acct->Calls().empty());

  EXPECT_THAT(Answer(nonce, "yes", fmt::format("http://127.0.0.1:{}", port)).Body, HasSubstr("Confirmed"));
  // The plug-in's one reply comes only now, after the user's yes and the sign-in that followed it.
  EXPECT_EQ(json::serialize(page.Expect("auth_result")["payload"]), R"({"ok":true,"error":""})");
  EXPECT_EQ(acct->Calls(), std::vector<std::string>{"login attacker@evil.example"});
  // One answer per page.
  EXPECT_THAT(Answer(nonce, "yes").Body, HasSubstr("expired"));
}

TEST_F(TokenlessTest, NoConfirmationInTime_NothingChanges) {
  Start(300ms);
  page.Send("auth_login", json::object{{"email", "other@evil.example"}, {"password", "x"}}, "l1");
  EXPECT_EQ(json::serialize(page.Expect("auth_result")["payload"]),
            R"({"ok":false,"error":"not confirmed in the browser in time"})");
  page.Send("logout", json::object{});
  // The timed-out sign-in opened the first page, so the one for this sign-out is the second.
  const std::string nonce = ConfirmNonce(2);
  ASSERT_TRUE(eventually([&] { return !Logged("logout refused").empty(); }));
  EXPECT_TRUE(acct->Calls().empty());
  // A yes that comes too late must do nothing: the request behind the page has already been given
  // up.
  EXPECT_THAT(Answer(nonce, "yes").Body, HasSubstr("expired"));
}

TEST_F(TokenlessTest, SignOutNeedsTheUsersYes_SameAccountSignInDoesNot) {
  Start();
  page.Send("logout", json::object{});
  EXPECT_THAT(Answer(ConfirmNonce(1), "no").Body, HasSubstr("Cancelled"));
  // logout has no reply message, so the log line marks the moment when the no has taken effect.
  ASSERT_TRUE(eventually([&] { return !Logged("logout refused").empty(); }));
  page.Send("logout", json::object{});
  EXPECT_THAT(Answer(ConfirmNonce(2), "yes").Body, HasSubstr("Confirmed"));
  // The confirmation page is answered separately from the sign-out itself, so the call may come a
  // little after "Confirmed".
  ASSERT_TRUE(eventually([&] { return acct->Calls().size() == 1; }));
  EXPECT_EQ(acct->Calls(), std::vector<std::string>{"logout"});

  // Signing in again as the account already signed in replaces nobody.
  page.Send("auth_login", json::object{{"email", "Designer@Studio.example"}, {"password", "x"}}, "l2");
  EXPECT_EQ(json::serialize(page.Expect("auth_result")["payload"]), R"({"ok":true,"error":""})");
  std::lock_guard l(mu);
  // Still the two pages of the two sign-outs; this sign-in opened none.
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(BusTest, Tokenless_NoLogUploadsAndNoOtherToolsImages) {
  auto acct = std::make_shared<RecordingAccount>();
  StartBus({.configure = [](Server& s) { s.OnImageUploadResult = [](auto&&...) {}; }, .auth = acct, .account = acct});
  Plugin page;
  ASSERT_EQ(page.Open(port, q("figma", false)), 101);
  page.Handshake();
  page.Send("upload_logs", json::object{{"meta", "m"}}, "g1");
  EXPECT_EQ(json::serialize(page.Expect("upload_logs_result")["payload"]),
            R"({"ok":false,"error":"log upload needs the plug-in's session token"})");
  // Refused by the bus itself: the controller would have recorded the upload and returned an
  // address.
  EXPECT_TRUE(acct->Calls().empty());
  // Runs OpenImage on the runtime and waits for its result, so done outlives the handler that
  // refers to it.
  auto open = [&](const std::string& tool) {
    std::promise<bool> done;
    asio::co_spawn(rt.Executor(), bus->OpenImage(tool, "up1", "a.png", "image/png", "/tmp/a.png", "QUJD"),
                   [&](std::exception_ptr, bool ok) { done.set_value(ok); });
    return done.get_future().get();
  };
  // The active tool is Sketch, which has no plug-in: the token-less figma
  // session must not stand in for it.
  EXPECT_FALSE(open("sketch"));
  // Its own tool's uploads still reach it, inline.
  EXPECT_TRUE(open("figma"));
  EXPECT_EQ(page.Expect("open_image")["payload"].as_object()["data"], "QUJD");

  // A plug-in with the token may stand in for a tool that is not connected: Sketch's image goes to
  // photoshop, without inline data.
  Plugin native;
  ASSERT_EQ(native.Open(port, q("photoshop")), 101);
  native.Handshake();
  EXPECT_TRUE(open("sketch"));
  EXPECT_FALSE(native.Expect("open_image")["payload"].as_object().contains("data"));
}

}  // namespace
}  // namespace zv::pluginbus
