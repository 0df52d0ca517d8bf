/*
 * Plays the client side of a WebSocket against the server under test. A read loop on the
 * connection's executor turns each message into a Received and queues it in inbox_, or records the
 * end in closed_; mu_ guards both, and cv_ wakes the test thread blocked in Next, Silent or
 * WaitClosed. Sends run the other way: the caller spawns a write and blocks on its future. Such
 * calls belong on a test thread, because an io thread must be free to finish the work. In
 * ServerFixture, StartServer stores the port that Dial uses, so it comes first.
 */
#include "transport/testing/phoneclient.h"

#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace zv::transport::testing {

// Gives "" for a binary frame, for text that did not parse, and for a "type" that is missing or
// not a string.
std::string Received::Type() const {
  if (const auto* o = JSON.if_object()) {
    if (auto it = o->find("type"); it != o->end() && it->value().is_string()) return std::string(it->value().get_string());
  }
  return "";
}

const json::value& Received::Payload() const {
  // Static because the method returns a reference, which must stay valid when there is no payload
  // to point at.
  static const json::value kNull;
  if (const auto* o = JSON.if_object()) {
    if (auto it = o->find("payload"); it != o->end()) return it->value();
  }
  return kNull;
}

int Received::FrameKind() const { return Binary && Data.size() >= 2 ? static_cast<unsigned char>(Data[1]) : 0; }

// The metadata length is big-endian in bytes 2 and 3: 0x01 0x02 means 258 bytes starting at offset
// 4. substr clips a length that runs past the end, and JSON cut short by that fails to parse and
// gives null.
json::value Received::FrameMeta() const {
  if (!Binary || Data.size() < 4) return nullptr;
  std::size_t len = static_cast<unsigned char>(Data[2]) << 8 | static_cast<unsigned char>(Data[3]);
  boost::system::error_code ec;
  auto v = json::parse(std::string_view(Data).substr(4, len), ec);
  return ec ? json::value(nullptr) : v;
}

std::unique_ptr<Phone> Phone::Dial(asio::io_context& io, int port, const std::string& target) {
  auto task = [&io, port, target]() -> asio::awaitable<base::Result<std::shared_ptr<netio::WSConn>>> {
    // A strand of its own keeps the handlers of this connection from running at the same time,
    // even when several threads run io.
    tcp::socket sock(asio::make_strand(io));
    auto [ec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::Fail(base::Error::FromCode(static_cast<std::error_code>(ec)));
    co_return co_await netio::DialWebSocket(netio::MakeTCPStream(std::move(sock)), fmt::format("127.0.0.1:{}", port), target, 5s);
  };
  auto fut = asio::co_spawn(io, task(), asio::use_future);
  // Blocks until the handshake ends. The closure in task holds the captures the coroutine reads,
  // so it must not go out of scope earlier.
  auto conn = fut.get();
  if (!conn) {
    ADD_FAILURE() << "dial: " << conn.error().Text();
    return nullptr;
  }
  return Adopt(*conn);
}

std::unique_ptr<Phone> Phone::Adopt(std::shared_ptr<netio::WSConn> conn) {
  std::unique_ptr<Phone> p(new Phone());
  p->conn_ = std::move(conn);
  // Set before the read loop starts, so the first message already comes under the 64 MiB limit.
  p->conn_->SetReadLimit(64 * 1024 * 1024);
  p->start();
  return p;
}

// The read loop uses this object's members, so the connection is closed first and the loop then
// gets up to two seconds to record the end.
Phone::~Phone() {
  if (conn_) conn_->CloseNow();
  WaitClosed(2s);
}

void Phone::start() { asio::co_spawn(conn_->Executor(), readLoop(conn_), asio::detached); }

asio::awaitable<void> Phone::readLoop(std::shared_ptr<netio::WSConn> conn) {
    for (;;) {
      auto m = co_await conn->Read();
      // Taken after the await and released at the end of each pass, so the lock is never held
      // while the coroutine is suspended.
      std::lock_guard lock(mu_);
      if (!m) {
        closed_.Closed = true;
        std::tie(closed_.Code, closed_.Reason) = conn->PeerClose();
        cv_.notify_all();
        co_return;
      }
      Received r;
      r.Binary = m->Binary;
      r.Data = std::move(m->Data);
      if (!r.Binary) {
        boost::system::error_code ec;
        auto v = json::parse(r.Data, ec);
        // Text that is not JSON is still queued, with Data filled and JSON left null, so a test
        // can look at it through Next.
        if (!ec) r.JSON = std::move(v);
      }
      inbox_.push_back(std::move(r));
      cv_.notify_all();
    }
}

std::optional<Received> Phone::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The end of the connection also ends the wait, so a test does not sit out its timeout on a dead
  // connection. Messages queued before the end are still handed out first.
  if (!cv_.wait_for(lock, timeout, [&] { return !inbox_.empty() || closed_.Closed; })) return std::nullopt;
  if (inbox_.empty()) return std::nullopt;
  Received r = std::move(inbox_.front());
  inbox_.pop_front();
  return r;
}

// Messages that do not match are taken from the inbox and dropped, so a later call cannot find
// them.
std::optional<Received> Phone::nextMatching(const std::function<bool(const Received&)>& wanted,
                                            std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers all the skipped messages: with a 20 s timeout and an unwanted message
    // after 5 s, the next wait gets 15 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto r = Next(left);
    if (!r) return std::nullopt;
    if (wanted(*r)) return r;
  }
}

std::optional<Received> Phone::NextOfType(const std::string& type, std::chrono::milliseconds timeout) {
  return nextMatching([&](const Received& r) { return !r.Binary && r.Type() == type; }, timeout);
}

std::optional<Received> Phone::NextFrame(std::chrono::milliseconds timeout) {
  return nextMatching([](const Received& r) { return r.Binary; }, timeout);
}

// Leaves the inbox as it is. A message already queued gives false at once, while a closing
// connection does not count as an arrival.
bool Phone::Silent(std::chrono::milliseconds quiet) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, quiet, [&] { return !inbox_.empty(); });
}

void Phone::SendText(const std::string& text) {
  auto conn = conn_;
  auto task = [conn, text]() -> asio::awaitable<base::Result<void>> {
    // asio::buffer only points at the captured text; the closure owns it and lives until get()
    // returns below.
    co_return co_await conn->Write(false, asio::buffer(text), 10s);
  };
  auto r = asio::co_spawn(conn->Executor(), task(), asio::use_future).get();
  (void)r;  // a phone whose connection dropped simply fails to send
}

void Phone::SendBinary(const std::string& data) {
  auto conn = conn_;
  auto task = [conn, data]() -> asio::awaitable<base::Result<void>> {
    co_return co_await conn->Write(true, asio::buffer(data), 30s);
  };
  (void)asio::co_spawn(conn->Executor(), task(), asio::use_future).get();
}

void Phone::Send(const std::string& type, const json::value& payload) {
  json::object o;
  o["type"] = type;
  o["payload"] = payload;
  SendText(json::serialize(o));
}

// Leaves the "payload" key out, whereas Send with a null value writes "payload":null.
void Phone::SendNoPayload(const std::string& type) { SendText(json::serialize(json::object{{"type", type}})); }

void Phone::Ack(const json::value& payload) { Send("session_ack", payload); }

Closed Phone::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_.Closed; });
  // After a timeout this is a copy with Closed still false, so callers check that field before the
  // code.
  return closed_;
}

void Phone::Close() { conn_->CloseNow(); }

// --- fixture ---

void ServerFixture::SetUp() {
  rt = std::make_unique<base::IoRuntime>(2);
  state = sync::State::New();
  timing.Timers = timers.Factory();
  timing.UploadDir = "";
  // Frames are delivered before UpdateImage returns, so the images a test
  // sends are the images its phones see, however busy the machine is.
  timing.Compute = [](std::function<void()> job) { job(); };
}

void ServerFixture::TearDown() {
  StopServer();
  rt->Stop();
}

void ServerFixture::StartServer(const std::function<void(LANServer&)>& configure) {
  logging::Logger log(logs, logging::Level::kDebug);
  {
    std::lock_guard lock(mu_);
    startResult.reset();
  }
  server = LANServer::New(state, 0, log, timing);
  // Runs before Start is spawned, so the callbacks are in place before a phone can connect.
  if (configure) configure(*server);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  stop_ = cancel;
  auto srv = server;
  asio::co_spawn(rt->Executor(), srv->Start(ctx), [this](std::exception_ptr e, base::Result<void> r) {
    if (e) std::rethrow_exception(e);
    std::lock_guard lock(mu_);
    startResult = std::move(r);
    cv_.notify_all();
  });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu_);
    // A Start that has already finished ends the wait too, so a failed start need not use up the
    // timeout.
    return server->Port() != 0 || startResult.has_value();
  }));
  port = server->Port();
}

void ServerFixture::StopServer() {
  // TearDown calls this as well, so a test may stop the server itself; the second call finds stop_
  // cleared and returns.
  if (!stop_) return;
  stop_();
  stop_ = nullptr;
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, 10s, [&] { return startResult.has_value(); });
}

std::unique_ptr<Phone> ServerFixture::Handshaken(const json::value& ack, const std::string& target) {
  auto p = Dial(target);
  if (!p) return nullptr;
  auto init = p->NextOfType("session_init");
  EXPECT_TRUE(init.has_value());
  p->Ack(ack);
  return p;
}

bool ServerFixture::Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // A last look after the deadline, so a condition met during the final sleep still counts.
  return pred();
}

}  // namespace zv::transport::testing
