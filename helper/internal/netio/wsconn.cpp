// The package's only translation unit that instantiates Beast: the WebSocket
// over AnyStream and the HTTP handler of the LAN server.
#include "netio/wsconn.h"

#include "base/ascii.h"
#include "base/await.h"
#include "netio/messagebuffer.h"
#include "netio/origin.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <deque>
#include <vector>

#include <boost/asio/post.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace zv::netio {

namespace {

constexpr std::size_t kMaxRequestBody = 64 * 1024;
constexpr std::size_t kClientWriteBuffer = 64 * 1024;

// A WebSocket over Beast. Coroutines take turns at sending through lockWrite and unlockWrite, and
// guardDeadline drops the connection under a send that overruns, which makes the pending operation
// fail. Apart from dropped_, the flags, the counter and the waiter lists have no lock: they may be
// touched only on the executor. Objects must be owned by a shared_ptr, since the methods call
// shared_from_this.
class beastConn : public WSConn, public std::enable_shared_from_this<beastConn> {
 public:
  explicit beastConn(AnyStream stream) : raw_(stream), ws(std::move(stream)) {
    websocket::stream_base::timeout to{};
    to.handshake_timeout = std::chrono::seconds(10);
    // With no idle limit Beast does not end a quiet connection; a caller can probe the peer with
    // Ping.
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws.set_option(to);
    // Large frames go out as one WebSocket frame each; fragmenting them only
    // adds headers and system calls.
    ws.auto_fragment(false);
    // Capturing this is enough, as ws is a member and the callback goes with it.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      ++pongs_;
      wakePongWaiters();
    });
  }

  asio::any_io_executor Executor() override { return ws.get_executor(); }

  void SetReadLimit(std::uint64_t bytes) override { ws.read_message_max(bytes); }

  asio::awaitable<base::Result<WSMessage>> Read() override {
    WSMessage m;
    MessageBuffer buf(m.Data, m.Data.max_size());
    auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::Fail(base::IOError(ec));
    buf.Finish();
    m.Binary = ws.got_binary();
    co_return m;
  }

  asio::awaitable<base::Result<void>> Write(bool binary, asio::const_buffer data,
                                            std::chrono::nanoseconds timeout) override {
    auto self = shared_from_this();
    // The deadline is fixed once, so time spent waiting for earlier writers is taken from the
    // send: of 10 s, a 4 s wait leaves 6 s.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!co_await lockWrite(deadline)) {
      CloseNow();
      co_return base::Fail(base::Error("write: i/o timeout"));
    }
    auto expired = guardDeadline(deadline);
    // Set only with the write lock held, because it is a setting of the stream and an earlier
    // change could reach another writer's message.
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(data, asio::as_tuple(asio::use_awaitable));
    expired.timer->cancel();
    unlockWrite();
    if (ec) {
      // CloseNow makes the write fail with an ordinary I/O error; fired tells that the deadline
      // was the cause.
      if (*expired.fired) co_return base::Fail(base::Error("write: i/o timeout"));
      co_return base::Fail(base::Wrapf(base::IOError(ec), "write"));
    }
    co_return base::Result<void>{};
  }

  asio::awaitable<base::Result<void>> Close(std::uint16_t code, std::string reason,
                                            std::chrono::nanoseconds timeout) override {
    auto self = shared_from_this();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A second Close does not queue behind the first: it drops the connection at once and reports
    // an error.
    if (closing_ || dropped_ || !co_await lockWrite(deadline)) {
      CloseNow();
      co_return base::Fail(base::Error("close: connection busy or closed"));
    }
    closing_ = true;
    auto expired = guardDeadline(deadline);
    websocket::close_reason cr;
    cr.code = code;
    cr.reason = reason;
    auto [ec] = co_await ws.async_close(cr, asio::as_tuple(asio::use_awaitable));
    expired.timer->cancel();
    unlockWrite();
    CloseNow();
    // error::closed means the closing handshake was completed, so it counts as success.
    if (ec && ec != websocket::error::closed) co_return base::Fail(base::Wrapf(base::IOError(ec), "close"));
    co_return base::Result<void>{};
  }

  void CloseNow() override {
    // Set before the waiters are woken, so that a woken Ping sees it and stops instead of waiting
    // again. The wake is posted because pongWaiters_ belongs to the executor, while this may run
    // on another thread.
    dropped_ = true;
    raw_.Close();
    // A ping waiting for its pong learns at once that none will come.
    asio::post(ws.get_executor(), [self = shared_from_this()] { self->wakePongWaiters(); });
  }

  asio::awaitable<base::Result<void>> Ping(std::chrono::nanoseconds timeout) override {
    auto self = shared_from_this();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (closing_ || dropped_) co_return base::Fail(base::Error("ping: connection closed"));
    if (!co_await lockWrite(deadline)) {
      CloseNow();
      co_return base::Fail(base::Error("ping: i/o timeout"));
    }
    // Taken before the ping goes out, so a pong that arrives while the send is still finishing
    // counts. With pongs_ at 3, any pong makes it 4 and ends the wait; its payload is not
    // compared.
    const auto seen = pongs_;
    auto expired = guardDeadline(deadline);
    auto [ec] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
    // The guard covers the sending only: a missing pong gives an error but leaves the connection
    // open, unlike a send that times out.
    expired.timer->cancel();
    unlockWrite();
    if (ec) {
      if (*expired.fired) co_return base::Fail(base::Error("ping: i/o timeout"));
      co_return base::Fail(base::Wrapf(base::IOError(ec), "ping"));
    }
    while (pongs_ == seen) {
      if (dropped_) co_return base::Fail(base::Error("ping: connection closed"));
      if (std::chrono::steady_clock::now() >= deadline) co_return base::Fail(base::Error("ping: no pong in time"));
      // The timer serves as a condition variable: it ends at the deadline, or early when
      // wakePongWaiters cancels it, and the loop then checks why.
      auto t = std::make_shared<asio::steady_timer>(ws.get_executor(), deadline);
      pongWaiters_.push_back(t);
      co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
      std::erase(pongWaiters_, t);
    }
    co_return base::Result<void>{};
  }

  std::string Remote() const override { return raw_.Remote(); }

  std::pair<std::uint16_t, std::string> PeerClose() const override {
    const auto& r = ws.reason();
    return {r.code, std::string(r.reason.data(), r.reason.size())};
  }

  // Declared before ws so that the constructor copies the stream here before moving it there.
  AnyStream raw_;
  websocket::stream<AnyStream> ws;

 private:
  struct deadlineGuard {
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<bool> fired;
  };

  // Drops the connection when `deadline` passes before the guard is
  // cancelled: a stuck peer cannot hold a writer forever.
  deadlineGuard guardDeadline(std::chrono::steady_clock::time_point deadline) {
    deadlineGuard g{std::make_shared<asio::steady_timer>(ws.get_executor(), deadline), std::make_shared<bool>(false)};
    g.timer->async_wait([fired = g.fired, self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      *fired = true;
      self->CloseNow();
    });
    return g;
  }

  // Whole messages, one at a time: Beast allows a single write in flight.
  asio::awaitable<bool> lockWrite(std::chrono::steady_clock::time_point deadline) {
    // Each waiter sleeps on its own timer, which unlockWrite cancels to wake it. The flag is
    // tested again after waking, because another coroutine may have taken the lock in the
    // meantime; the waiter then queues anew at the back.
    while (writing_) {
      auto t = std::make_shared<asio::steady_timer>(ws.get_executor(), deadline);
      waiters_.push_back(t);
      co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
      // Needed when the deadline passed; otherwise unlockWrite would spend its one wake on a
      // waiter that has left.
      std::erase(waiters_, t);
      if (writing_ && std::chrono::steady_clock::now() >= deadline) co_return false;
    }
    writing_ = true;
    co_return true;
  }

  // Wakes the longest waiter only: with B and C queued, B is cancelled and popped, and C stays
  // until a later unlock.
  void unlockWrite() {
    writing_ = false;
    if (!waiters_.empty()) {
      waiters_.front()->cancel();
      waiters_.pop_front();
    }
  }

  void wakePongWaiters() {
    // Cancelling only schedules the coroutines, so none erases its entry while this loop runs.
    for (auto& t : pongWaiters_) t->cancel();
  }

  bool writing_ = false;
  std::uint64_t pongs_ = 0;
  std::vector<std::shared_ptr<asio::steady_timer>> pongWaiters_;
  bool closing_ = false;
  // Atomic because CloseNow may set it from another thread.
  std::atomic<bool> dropped_{false};
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Replaces the constructor's 10 s. The option is set as a whole, so the idle and ping settings are
// repeated here.
void setHandshakeTimeout(websocket::stream<AnyStream>& ws, std::chrono::nanoseconds timeout) {
  websocket::stream_base::timeout to{};
  to.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
}

}  // namespace

// Connection may be a list such as "keep-alive, Upgrade", so a search is used there; Upgrade must
// match as a whole.
bool isUpgradeRequest(std::string_view connection, std::string_view upgrade) {
  return base::ASCIILower(connection).find("upgrade") != std::string::npos && base::ASCIILower(upgrade) == "websocket";
}

asio::awaitable<base::Result<std::shared_ptr<WSConn>>> AcceptWebSocket(AnyStream stream,
                                                                       std::chrono::nanoseconds timeout) {
  auto c = std::make_shared<beastConn>(std::move(stream));
  setHandshakeTimeout(c->ws, timeout);
  auto [ec] = co_await c->ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    c->CloseNow();
    co_return base::Fail(base::Wrapf(base::IOError(ec), "websocket accept"));
  }
  co_return std::shared_ptr<WSConn>(c);
}

asio::awaitable<base::Result<std::shared_ptr<WSConn>>> DialWebSocket(AnyStream stream, std::string host,
                                                                     std::string target,
                                                                     std::chrono::nanoseconds timeout) {
  auto c = std::make_shared<beastConn>(std::move(stream));
  setHandshakeTimeout(c->ws, timeout);
  // A client masks what it sends by copying it through this buffer, one
  // socket write per buffer-full; the default 4 KB made a 3 MB image some
  // 700 writes and as many trips through the event loop.
  c->ws.write_buffer_bytes(kClientWriteBuffer);
  auto [ec] = co_await c->ws.async_handshake(host, target, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    c->CloseNow();
    co_return base::Fail(base::Wrapf(base::IOError(ec), "websocket handshake"));
  }
  co_return std::shared_ptr<WSConn>(c);
}

// Reads requests in a loop over the stream beneath an idle beastConn, so that an upgrade can go on
// with the same object. Timers bound each read and reply by closing the stream, which fails the
// pending operation and so leaves the loop.
asio::awaitable<void> ServeHTTP(AnyStream stream, std::shared_ptr<const HTTPHandler> h) {
  auto c = std::make_shared<beastConn>(stream);
  auto& next = c->ws.next_layer();
  auto ex = next.get_executor();
  // Kept across passes: a read may take in the start of the next request.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    // A connection that sends no complete request in time is dropped; this
    // also ends idle keep-alive connections.
    asio::steady_timer headerTimer(ex, h->HeaderTimeout);
    headerTimer.async_wait([stream](const boost::system::error_code& ec) mutable {
      if (!ec) stream.Close();
    });
    auto [ec, n] = co_await http::async_read(next, buf, parser, asio::as_tuple(asio::use_awaitable));
    headerTimer.cancel();
    if (ec) break;
    http::request<http::string_body> req = parser.release();

    if (isUpgradeRequest(req[http::field::connection], req[http::field::upgrade])) {
      // A page on any site can open a WebSocket to this machine from the
      // designer's own browser; only the page this server served may.
      std::optional<std::string_view> origin;
      if (auto it = req.find(http::field::origin); it != req.end()) origin = it->value();
      if (!SameOriginOrNative(origin, req[http::field::host])) {
        if (h->OnForeignOrigin) h->OnForeignOrigin(std::string(origin.value_or("")), stream.Remote());
        http::response<http::string_body> res{http::status::forbidden, req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.keep_alive(false);
        res.body() = "forbidden";
        res.prepare_payload();
        asio::steady_timer writeTimer(ex, h->WriteTimeout);
        writeTimer.async_wait([stream](const boost::system::error_code& ec) mutable {
          if (!ec) stream.Close();
        });
        (void)co_await http::async_write(next, res, asio::as_tuple(asio::use_awaitable));
        writeTimer.cancel();
        break;
      }
      setHandshakeTimeout(c->ws, h->WriteTimeout);
      // The request has been consumed already, so it is passed in; otherwise Beast would wait for
      // another one on the socket.
      auto [aec] = co_await c->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
      if (aec) {
        if (h->OnAcceptError) h->OnAcceptError(base::IOError(aec), stream.Remote());
        break;
      }
      co_await h->OnUpgrade(c, std::string(req.target()));
      co_return;
    }

    std::optional<HTTPReply> routed;
    const std::string_view target = req.target();
    // For "/app.js?v=2" the path is "/app.js"; without a "?" find gives npos and substr keeps all.
    const std::string_view path = target.substr(0, target.find('?'));
    if (h->HostRoute) routed = h->HostRoute(path, req[http::field::host]);
    if (!routed && h->Route) routed = h->Route(path);
    const std::string_view type = routed ? std::string_view(routed->Type) : h->PageType;
    const std::string_view body = routed ? std::string_view(routed->Body) : h->Page;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    if (req.method() != http::verb::head) res.body() = std::string(body);
    res.prepare_payload();
    // prepare_payload has just set the length of an empty body; for a 1200-byte page HEAD must
    // announce 1200, as GET would.
    if (req.method() == http::verb::head) res.content_length(body.size());
    asio::steady_timer writeTimer(ex, h->WriteTimeout);
    writeTimer.async_wait([stream](const boost::system::error_code& ec) mutable {
      if (!ec) stream.Close();
    });
    http::response_serializer<http::string_body> sr(res);
    if (req.method() == http::verb::head) sr.split(true);
    // Not a conditional expression: g++ 12 does not keep co_await inside one
    // to the branch taken.
    boost::system::error_code wec;
    if (req.method() == http::verb::head) {
      std::tie(wec, std::ignore) = co_await http::async_write_header(next, sr, asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(next, sr, asio::as_tuple(asio::use_awaitable));
    }
    writeTimer.cancel();
    if (wec || !req.keep_alive()) break;
  }
  stream.Close();
}

}  // namespace zv::netio
