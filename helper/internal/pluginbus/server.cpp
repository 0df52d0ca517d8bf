// The HTTP and WebSocket side of the bus. This is the package's only
// translation unit that includes Beast.
#include "pluginbus/server.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "asiolib/accept.h"
#include "base/await.h"
#include "base/channel.h"
#include "base/task.h"
#include "netio/messagebuffer.h"
#include "netio/origin.h"
#include "pluginbus/login.h"
#include "pluginbus/session.h"
#include "pluginbus/statuspage.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace zv::pluginbus {

namespace {

// Until hello_ack only small control messages are expected; nobody gets to
// make the helper buffer a gigabyte before saying who they are.
constexpr std::uint64_t kMaxHandshakeMessage = 64 * 1024;
// One MiB. A longer body makes the request read fail, which ends the connection without a reply.
constexpr std::size_t kMaxRequestBody = 1 << 20;
// Close codes from 4000 to 4999 are left to applications by the WebSocket standard. This one goes
// to sessions when the bus stops, the next to a session replaced by a newer one of the same tool.
constexpr std::uint16_t kCloseShutdown = 4003;
constexpr std::uint16_t kCloseSuperseded = 4005;

// The plug-in's WebSocket over Beast. Lives on one strand.
class BeastConn : public Conn {
 public:
  // The peer address is recorded now because a closed socket can no longer report it. It stays
  // empty if the lookup fails; an IPv6 peer is written with brackets, as in [::1]:50123.
  explicit BeastConn(tcp::socket sock) : ws(beast::tcp_stream(std::move(sock))) {
    boost::system::error_code ec;
    auto ep = beast::get_lowest_layer(ws).socket().remote_endpoint(ec);
    if (!ec) remote_ = fmt::format("{}:{}", ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string(), ep.port());
  }

  asio::any_io_executor Executor() override { return ws.get_executor(); }

  // Reads one whole message. The buffer takes limit_ when the read starts, and got_binary
  // describes the message just read, so it is queried after the read has completed.
  asio::awaitable<base::Result<Message>> Read() override {
    Message m;
    netio::MessageBuffer buf(m.Data, limit_);
    auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::Fail(base::IOError(ec));
    buf.Finish();
    m.Binary = ws.got_binary();
    co_return m;
  }

  // Beast allows one outstanding write per stream, so callers must wait for one WriteText to
  // finish before starting the next. The text is taken by value so that it lives in the coroutine
  // frame for as long as the write needs it.
  asio::awaitable<base::Result<void>> WriteText(std::string data, std::chrono::nanoseconds timeout) override {
    if (dropped_) co_return base::Fail(base::Error("use of closed network connection"));
    // Cancelling a timer does not take back a handler that is already queued. The flag is
    // therefore shared with the handler, which may run after this frame is gone, and keep holds
    // the connection for it.
    auto finished = std::make_shared<bool>(false);
    asio::steady_timer timer(ws.get_executor(), timeout);
    timer.async_wait([this, finished, keep = self_.lock()](const boost::system::error_code& ec) {
      if (ec || *finished) return;
      // Set before the socket is closed, so that the write which CloseNow aborts is reported as a
      // timeout and not as a plain I/O error.
      timedOut_ = true;
      CloseNow();
    });
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    *finished = true;
    timer.cancel();
    if (ec) {
      if (timedOut_) co_return base::Fail(base::Error("write: i/o timeout"));
      co_return base::Fail(base::Wrapf(base::IOError(ec), "write"));
    }
    co_return base::Result<void>{};
  }

  // Runs the closing handshake, then drops the socket. A second call returns at once, since Beast
  // permits one close per stream. The wait for the peer is bounded by the handshake timeout
  // serveConn sets. The reason must fit in 123 bytes, what a close frame has left after its code.
  asio::awaitable<void> Close(std::uint16_t code, std::string reason) override {
    if (closing_ || dropped_) co_return;
    closing_ = true;
    websocket::close_reason cr;
    cr.code = code;
    cr.reason = reason;
    auto [ec] = co_await ws.async_close(cr, asio::as_tuple(asio::use_awaitable));
    // Whatever the peer did, the connection is finished now.
    CloseNow();
  }

  // Closing the socket makes pending reads and writes complete with an error, which is how their
  // coroutines get to end. It must run on the connection's strand, because the flags are plain
  // bools.
  void CloseNow() override {
    if (dropped_) return;
    dropped_ = true;
    beast::get_lowest_layer(ws).close();
  }

  std::string Remote() const override { return remote_; }

  // The limit is kept twice: Beast enforces its own copy, and limit_ sizes the buffer that Read
  // creates.
  void SetReadLimit(std::uint64_t bytes) override {
    limit_ = bytes;
    ws.read_message_max(bytes);
  }

  websocket::stream<beast::tcp_stream> ws;
  // Weak, since a shared pointer to itself would keep the connection alive for good. The accept
  // loop fills it in after construction.
  std::weak_ptr<BeastConn> self_;
  // Atomic because closeConns reads it from outside the strand on which serveConn sets it.
  std::atomic<bool> upgraded{false};

 private:
  std::string remote_;
  std::uint64_t limit_ = kMaxHandshakeMessage;
  // closing_ means the closing handshake has begun, dropped_ that the socket is closed. Once
  // dropped_ is set, writes fail without touching the stream.
  bool closing_ = false;
  bool dropped_ = false;
  bool timedOut_ = false;
};

// True for "localhost" and loopback addresses, with or without a port. A
// browser puts the name it resolved in Host; a web page that rebinds its own
// name to 127.0.0.1 therefore still shows its own name here.
bool hostAllowed(std::string_view host) {
  std::string h;
  // The bracketed form, with or without a port: "[::1]:80" gives "::1". Anything after the bracket
  // other than a colon is refused.
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    if (end == std::string_view::npos) return false;
    auto rest = host.substr(end + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    h = std::string(host.substr(1, end - 1));
  } else {
    // One colon separates a name from its port, so "localhost:80" gives "localhost". Two or more
    // without brackets can only be an IPv6 literal and are kept whole, so "::1" is not cut at its
    // first colon.
    auto colon = host.find(':');
    if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos) {
      h = std::string(host);  // a bare IPv6 literal
    } else {
      h = std::string(host.substr(0, colon));
    }
  }
  // A request without a Host header arrives here as an empty string and is refused.
  if (h.empty()) return false;
  std::string lower(h);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") return true;
  boost::system::error_code ec;
  // This parses address literals and does no name lookup, so a host name other than localhost
  // fails here whatever it resolves to.
  auto addr = asio::ip::make_address(h, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

// Whether the client's Sec-WebSocket-Protocol list names ours.
bool asksForSubprotocol(std::string_view header) {
  // Goes through the comma-separated list item by item, trimming spaces and tabs. The comparison
  // is exact, including case.
  while (!header.empty()) {
    auto comma = header.find(',');
    auto item = header.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == kSubprotocol) return true;
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // repeat the last item for ever.
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// Each step runs only if the ones before it succeeded, so ec still holds the first failure when it
// is reported. The options come before bind because they have to be in place when the address is
// claimed.
base::Result<tcp::acceptor> listenOn(const asio::any_io_executor& ex, const tcp::endpoint& ep) {
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec && ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return base::Fail(base::Wrapf(base::IOError(ec), "listen tcp {}", ep.address().is_v6()
                                                                   ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                                                   : fmt::format("{}:{}", ep.address().to_string(), ep.port())));
  }
  return acc;
}

}  // namespace

struct Server::Impl {
  // Guards the connection table, the closing flag, handlerCtx and ioEx. It is separate from
  // Server::mu, which covers sessions and the other bus state.
  std::mutex mu;
  bool closing = false;
  std::uint64_t nextConn = 0;
  // Weak pointers, so the table does not prolong a connection; serveConn removes its own entry
  // when it ends.
  std::map<std::uint64_t, std::weak_ptr<BeastConn>> conns;
  // Handler tasks: their contexts derive from `handlerCtx`, which Start ends
  // when it stops; their deadlines are timed on `ioEx`. Both set by Start.
  base::Context handlerCtx = base::Context::Background();
  asio::any_io_executor ioEx;
  base::TaskGroup handlers;
  // Set when Start returns; a task that outlived the wait then drops its
  // reply, which would otherwise reach an I/O runtime that may be gone.
  std::mutex replyMu;
  bool stopped = false;

  // Drops every open connection, or only those still speaking plain HTTP.
  void closeConns(bool onlyHTTP) {
    // Strong references are collected under the lock and used after it is released. The close is
    // posted to each connection's own executor, because CloseNow may not run on a foreign thread.
    std::vector<std::shared_ptr<BeastConn>> all;
    {
      std::lock_guard lock(mu);
      for (auto& [id, w] : conns) {
        auto c = w.lock();
        if (c && (!onlyHTTP || !c->upgraded)) all.push_back(std::move(c));
      }
    }
    for (auto& c : all) asio::post(c->Executor(), [c] { c->CloseNow(); });
  }
};

// Only stores its parts; no port is touched until Start. The server has to be owned by a
// shared_ptr, since Start and runHandlerTask call shared_from_this.
std::shared_ptr<Server> Server::New(std::string helperVersion, std::string helperBuild, int port,
                                    std::vector<int> fallbackPorts, std::function<void(int)> onBound,
                                    lifecycle::Token token, std::shared_ptr<CredentialView> authStore,
                                    std::shared_ptr<SettingsAccess> settingsStore,
                                    std::shared_ptr<sync::State> syncState, logging::Logger log,
                                    std::shared_ptr<AuthController> authCtl, BrowserOpener openBrowser,
                                    std::shared_ptr<AccountController> acctCtl, Timing timing) {
  std::shared_ptr<Server> s(new Server());
  s->helperVersion = std::move(helperVersion);
  s->helperBuild = std::move(helperBuild);
  s->port = port;
  s->fallbackPorts = std::move(fallbackPorts);
  s->onBound = std::move(onBound);
  s->token = std::move(token);
  s->authStore = std::move(authStore);
  s->settingsStore = std::move(settingsStore);
  s->syncState = std::move(syncState);
  s->log = log.WithComponent("pluginbus");
  s->authCtl = std::move(authCtl);
  s->openBrowser = std::move(openBrowser);
  s->acctCtl = std::move(acctCtl);
  s->timing = timing;
  s->impl_ = std::make_unique<Impl>();
  s->statusFormKey = newStatusFormKey();
  return s;
}

// Defined here because deleting impl_ needs the complete Impl type.
Server::~Server() = default;

// Empty until Start has bound a port, and empty again once Start has finished its shutdown.
std::string Server::Addr() const {
  std::shared_lock lock(mu);
  return addr;
}

std::size_t Server::SessionCount() const {
  std::shared_lock lock(mu);
  return sessions.size();
}

// Counts open connections of both kinds, plain HTTP and upgraded, whereas SessionCount covers
// registered plug-in sessions.
std::size_t Server::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

int Server::HandlerTaskCount() const { return impl_->handlers.Count(); }

// --- serving ---

namespace {

struct connCtx {
  std::shared_ptr<Server> srv;
  base::Context ctx;
};

// The result says only whether the reply was written. A caller that wants to go on with the
// connection must check keep_alive itself, as serveConn does.
template <typename Body>
asio::awaitable<bool> respond(beast::tcp_stream& stream, const http::request<Body>& req, http::status status,
                              std::string body, std::chrono::nanoseconds timeout) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Derives the Content-Length from the body, so it must follow the assignment of the body.
  res.prepare_payload();
  // Replaces the deadline left from reading the request, so the reply gets the full write timeout.
  stream.expires_after(timeout);
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Writes what a page handler answered; false when the connection is done.
// No page of the bus may be framed by another site (the confirmation page
// would otherwise be clickable through a disguise).
template <typename Body>
asio::awaitable<bool> sendPage(beast::tcp_stream& stream, const http::request<Body>& req, Server::LoginReply reply,
                               std::chrono::nanoseconds timeout) {
  http::response<http::string_body> res{static_cast<http::status>(reply.Status), req.version()};
  res.set(http::field::content_type, reply.ContentType);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(reply.Body);
  res.prepare_payload();
  stream.expires_after(timeout);
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  // Keep-alive is folded in here, unlike in respond, so callers need one check.
  co_return !ec && req.keep_alive();
}

}  // namespace

// One HTTP connection: requests until it is upgraded to a plug-in session,
// closed, or idle past the header deadline.
static asio::awaitable<void> serveConn(std::shared_ptr<Server> srv, Server::Impl* impl, base::Context ctx,
                                       std::shared_ptr<BeastConn> conn, logging::Logger log, Timing timing,
                                       const lifecycle::Token* token,
                                       std::function<asio::awaitable<void>(std::shared_ptr<BeastConn>, std::string, bool)>
                                           runSession) {
  std::uint64_t id;
  {
    std::lock_guard lock(impl->mu);
    // Registering and reading closing happen under one lock. Shutdown sets closing under the same
    // lock before it walks the table, so a connection is either found by that walk or sees the
    // flag here.
    id = impl->nextConn++;
    impl->conns[id] = conn;
    if (impl->closing) asio::post(conn->Executor(), [conn] { conn->CloseNow(); });
  }
  // Removes the entry on every way out, exceptions included. Start waits without a limit for the
  // table to empty, so an entry left behind would hang the shutdown.
  struct unregister {
    Server::Impl* impl;
    std::uint64_t id;
    ~unregister() {
      std::lock_guard lock(impl->mu);
      impl->conns.erase(id);
    }
  } guard{impl, id};

  auto& stream = conn->ws.next_layer();
  // Kept across requests, because a read may already hold the first bytes of the next request on
  // the same connection.
  beast::flat_buffer buf;
  for (;;) {
    // A parser handles one message, so each request needs a fresh one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    // One deadline covers the idle wait, the headers and the body, since a single read takes in
    // the whole request.
    stream.expires_after(timing.HeaderTimeout);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    http::request<http::string_body> req = parser.release();

    // Checked before routing, so no path below can be reached under a foreign host name.
    if (!hostAllowed(req[http::field::host])) {
      log.Warn("rejecting request with a non-loopback Host",
               {{"host", std::string_view(req[http::field::host])}, {"remote", conn->Remote()}});
      co_await respond(stream, req, http::status::forbidden, "forbidden", timing.WriteTimeout);
      break;
    }

    // Accepts a target that begins with a path, not an absolute URL. The result is a view into the
    // text of req, so req must stay alive while url is used.
    auto url = boost::urls::parse_origin_form(req.target());
    if (!url) {
      if (!co_await respond(stream, req, http::status::bad_request, "bad request", timing.WriteTimeout)) break;
      if (!req.keep_alive()) break;
      continue;
    }
    // The path comes out percent-decoded, so "/%6cogin" is routed like "/login".
    const std::string path = url->path();
    if (path == "/login") {
      // Named arguments: g++ 12 destroys temporaries of a co_await expression twice.
      std::string method(req.method_string());
      std::string target(req.target());
      auto reply = co_await srv->handleLogin(ctx, std::move(method), std::move(target), std::move(req.body()));
      if (!co_await sendPage(stream, req, std::move(reply), timing.WriteTimeout)) break;
      continue;
    }
    if (path == "/confirm") {
      // Kept optional so that handleConfirm can tell a missing Origin, which it accepts, from one
      // that was sent and must be checked.
      std::optional<std::string> origin;
      if (auto it = req.find(http::field::origin); it != req.end()) origin = std::string(it->value());
      auto reply = srv->handleConfirm(std::string(req.method_string()), std::string(req.target()), req.body(), origin,
                                      std::string(req[http::field::host]));
      if (!co_await sendPage(stream, req, std::move(reply), timing.WriteTimeout)) break;
      continue;
    }
    // Without a StatusAction callback the path falls through to the 404 below; the status pages do
    // the same without StatusJSON.
    if (path == "/status/action" && srv->StatusAction) {
      std::string method(req.method_string());
      std::string origin(req[http::field::origin]);
      std::string host(req[http::field::host]);
      auto reply = co_await srv->handleStatusAction(std::move(method), std::move(origin), std::move(host),
                                                    std::move(req.body()));
      http::response<http::string_body> res{static_cast<http::status>(reply.Status), req.version()};
      res.set(http::field::content_type, reply.ContentType);
      res.set(http::field::cache_control, "no-store");
      res.set("X-Content-Type-Options", "nosniff");
      res.keep_alive(req.keep_alive());
      res.body() = std::move(reply.Body);
      res.prepare_payload();
      stream.expires_after(timing.WriteTimeout);
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) break;
      continue;
    }
    if ((path == "/status" || path == "/status.json") && srv->StatusJSON) {
      const bool page = path == "/status";
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, page ? "text/html; charset=utf-8" : "application/json");
      res.set(http::field::cache_control, "no-store");
      res.set("X-Content-Type-Options", "nosniff");
      res.keep_alive(req.keep_alive());
      res.body() = page ? srv->statusPageHTML() : srv->StatusJSON();
      res.prepare_payload();
      stream.expires_after(timing.WriteTimeout);
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) break;
      continue;
    }
    if (path != "/plugin") {
      if (!co_await respond(stream, req, http::status::not_found, "404 page not found", timing.WriteTimeout)) break;
      if (!req.keep_alive()) break;
      continue;
    }

    auto params = url->params();
    // A missing parameter and one without a value, as in "?tool", both read as empty, which fails
    // the tool check and differs from the protocol version.
    auto param = [&params](std::string_view key) -> std::string {
      auto it = params.find(key);
      if (it == params.end() || !(*it).has_value) return "";
      return std::string((*it).value);
    };
    std::string tool = param("tool");
    if (!Tool::IsValid(tool)) {
      co_await respond(stream, req, http::status::bad_request, "invalid tool", timing.WriteTimeout);
      break;
    }
    // The result outlives this check: it is passed to the session, and authPayload later withholds
    // account details from sessions without the token.
    const bool withToken = token->Matches(param("token"));
    if (!withToken) {
      // For example, sketch without a token gets 401, while figma without one goes on to the
      // Origin check.
      if (!Tool::IsSandboxed(tool)) {
        log.Warn("rejecting unauthenticated connection", {{"remote", conn->Remote()}, {"tool", tool}});
        co_await respond(stream, req, http::status::unauthorized, "unauthorized", timing.WriteTimeout);
        break;
      }
      // A sandboxed plug-in's host sends no Origin or "null"; a page on a web
      // site sends its own, and may not speak for a design tool unless the
      // user trusts that origin.
      if (auto it = req.find(http::field::origin); it != req.end() && it->value() != "null" &&
                                                   !srv->originTrusted(it->value())) {
        log.Warn("rejecting plugin connection from a web origin",
                 {{"origin", std::string_view(it->value())}, {"tool", tool}, {"remote", conn->Remote()}});
        co_await respond(stream, req, http::status::forbidden, "forbidden", timing.WriteTimeout);
        break;
      }
      log.Info("sandboxed plugin connected without token", {{"tool", tool}, {"remote", conn->Remote()}});
    }
    // A mismatch is logged and the connection still proceeds.
    if (std::string v = param("version"); v != kProtocolVersion) {
      log.Warn("protocol version mismatch", {{"got", v}, {"want", kProtocolVersion}});
    }

    // The stream's own deadline has to be off before the WebSocket layer takes over, or it would
    // expire in the middle of a session.
    stream.expires_never();
    const bool wantsSub = asksForSubprotocol(req[http::field::sec_websocket_protocol]);
    auto& ws = conn->ws;
    // The answer may name a subprotocol only if the client offered it; a browser fails the
    // connection otherwise.
    ws.set_option(websocket::stream_base::decorator([wantsSub](websocket::response_type& res) {
      if (wantsSub) res.set(http::field::sec_websocket_protocol, kSubprotocol);
    }));
    // The handshake timeout bounds both the accept and the later close. With no idle timeout and
    // no pings, a silent plug-in stays connected.
    websocket::stream_base::timeout to{};
    to.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timing.WriteTimeout);
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws.set_option(to);
    conn->SetReadLimit(kMaxHandshakeMessage);
    // Sends each message as a single frame.
    ws.auto_fragment(false);
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) {
      log.Warn("ws accept failed", {{"err", base::IOError(aec)}});
      break;
    }
    // Set before the session runs, so that shutdown leaves this connection out of its first sweep
    // of plain HTTP and the session can be told goodbye with a close code.
    conn->upgraded = true;
    co_await runSession(conn, tool, withToken);
    co_return;  // the session has finished the connection
  }
  // Each break above ends here. Dropping the socket twice does no harm.
  conn->CloseNow();
}

// Binds, starts the accept loops, then waits until ctx ends or the IPv4 loop stops. It returns
// only after the connections are gone and both loops have finished. A requested stop returns the
// context's error, an accept failure returns that failure.
asio::awaitable<base::Result<void>> Server::Start(base::Context ctx) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  // Both acceptors live on this strand, which lets the shutdown close them without racing a
  // pending accept.
  auto strand = asio::make_strand(ex);
  auto loopback4 = asio::ip::make_address_v4("127.0.0.1");

  // Bind the IPv4 listener, falling back through the configured ports.
  std::string wanted = fmt::format("127.0.0.1:{}", port);
  auto acc = listenOn(strand, tcp::endpoint(loopback4, static_cast<unsigned short>(port)));
  if (!acc) {
    // The error of the preferred port is kept, because that one is reported if the fallback ports
    // fail too.
    base::Error first = acc.error();
    for (int fp : fallbackPorts) {
      acc = listenOn(strand, tcp::endpoint(loopback4, static_cast<unsigned short>(fp)));
      std::string tried = fmt::format("127.0.0.1:{}", fp);
      if (acc) {
        log.Warn("plugin bus: default port unavailable, using a fallback port",
                 {{"wanted", wanted}, {"addr", tried}, {"err", first}});
        break;
      }
      log.Warn("plugin bus: fallback port unavailable", {{"addr", tried}, {"err", acc.error()}});
    }
    if (!acc) {
      if (!fallbackPorts.empty()) {
        co_return base::Fail(base::Wrapf(first, "bind {} (and {} fallback ports)", wanted, fallbackPorts.size()));
      }
      co_return base::Fail(base::Wrapf(first, "bind {}", wanted));
    }
  }
  auto v4 = std::make_shared<tcp::acceptor>(std::move(*acc));
  // Asked of the socket because port 0 lets the system choose. The IPv6 listener then uses the
  // same number.
  const int bound = v4->local_endpoint().port();
  {
    std::unique_lock lock(mu);
    addr = fmt::format("127.0.0.1:{}", bound);
  }
  log.Info("plugin bus listening", {{"addr", Addr()}});
  if (onBound) onBound(bound);

  Impl* impl = impl_.get();
  // A child of ctx, so that handler tasks can be stopped even when the listener failed and ctx
  // itself is still live.
  auto [handlerCtx, stopHandlers] = base::Context::WithCancel(ctx);
  {
    std::lock_guard lock(impl->mu);
    impl->handlerCtx = handlerCtx;
    impl->ioEx = ex;
  }
  auto runSession = [self, ctx](std::shared_ptr<BeastConn> conn, std::string tool,
                                bool withToken) -> asio::awaitable<void> {
    auto s = Session::newSession(conn, std::move(tool), self, withToken);
    co_await s->run(ctx);
  };
  // Returns success when the acceptor is closed and an error for a failure that retrying cannot
  // cure. Transient failures are retried after a pause.
  auto acceptLoop = [self, impl, ctx, runSession, ioEx = ex](std::shared_ptr<tcp::acceptor> a) -> asio::awaitable<base::Result<void>> {
    auto ex = a->get_executor();
    std::chrono::milliseconds backoff(0);
    for (;;) {
      // Every accepted socket gets a strand of its own: one connection's work is serialised while
      // different connections can run in parallel.
      auto [ec, sock] = co_await a->async_accept(asio::make_strand(ioEx), asio::as_tuple(asio::use_awaitable));
      // The open check also catches an accept that completed just as the acceptor was being
      // closed.
      if (ec == asio::error::operation_aborted || !a->is_open()) co_return base::Result<void>{};
      if (ec) {
        if (!asiolib::TransientAcceptError(ec)) co_return base::Fail(base::Wrapf(base::IOError(ec), "accept"));
        // The pause doubles from 5 ms through 10, 20 and so on to 640, then stays at 1000. A
        // successful accept resets it.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        self->log.Warn("plugin bus accept error; retrying", {{"err", base::IOError(ec)}, {"delay", backoff}});
        asio::steady_timer t(ex, backoff);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      asiolib::SetTCPOptions(sock);
      auto conn = std::make_shared<BeastConn>(std::move(sock));
      // Has to follow make_shared, since a constructor cannot obtain its own shared pointer.
      // WriteText's timer depends on it.
      conn->self_ = conn;
      // impl and the token are passed as raw pointers. They stay valid because the coroutine also
      // holds self.
      base::Spawn(conn->Executor(), serveConn(self, impl, ctx, conn, self->log, self->timing, &self->token, runSession));
    }
  };

  // Room for one result, so the completion handler can leave it without waiting and Start can
  // collect it later.
  auto v4done = std::make_shared<base::Queue<base::Result<void>>>(1);
  asio::co_spawn(strand, acceptLoop(v4), [v4done](std::exception_ptr e, base::Result<void> r) {
    if (e) base::HandleFault(e);
    v4done->TrySend(std::move(r));
  });

  std::shared_ptr<tcp::acceptor> v6;
  auto v6done = std::make_shared<base::Queue<base::Result<void>>>(1);
  // The IPv6 listener is optional. When it cannot be opened, its result is queued at once so that
  // the final wait on v6done still returns.
  if (auto acc6 = listenOn(strand, tcp::endpoint(asio::ip::make_address_v6("::1"), static_cast<unsigned short>(bound)));
      !acc6) {
    log.Info("plugin bus: no IPv6 loopback listener", {{"err", acc6.error()}});
    v6done->TrySend(base::Result<void>{});
  } else {
    v6 = std::make_shared<tcp::acceptor>(std::move(*acc6));
    log.Info("plugin bus listening", {{"addr", fmt::format("[::1]:{}", bound)}});
    asio::co_spawn(strand, acceptLoop(v6), [v6done, log = log](std::exception_ptr e, base::Result<void> r) {
      if (e) base::HandleFault(e);
      // Losing this listener is logged but reported as success, so the bus keeps serving over
      // IPv4.
      if (!r) log.Warn("plugin bus IPv6 listener stopped", {{"err", r.error()}});
      v6done->TrySend(base::Result<void>{});
    });
  }

  // Resumes when either side finishes; the index then tells which one.
  auto first = co_await (ctx.Done() || v4done->Receive());
  // Recorded before the shutdown waits. If ctx ended during the grace period, a listener failure
  // would otherwise be returned as a cancellation.
  const bool stopped = ctx.IsDone();

  // Stop accepting, then end the sessions: gently first (4003), and after
  // the grace period by dropping whatever is still open.
  {
    std::lock_guard lock(impl->mu);
    // Must be set before connections and sessions are collected, so that late arrivals see the
    // flag and close themselves.
    impl->closing = true;
  }
  // Posted because the accept loops use these sockets on the strand.
  asio::post(strand, [v4, v6] {
    boost::system::error_code ec;
    v4->close(ec);
    if (v6) v6->close(ec);
  });
  // Idle HTTP connections have nothing to finish.
  impl->closeConns(true);
  for (auto& s : snapshotSessions()) s->CloseWith(kCloseShutdown, "helper shutting down");
  // Handler tasks see their contexts end and get the same grace period.
  stopHandlers();
  {
    asio::steady_timer poll(ex);
    auto until = std::chrono::steady_clock::now() + timing.ShutdownGrace;
    // Checks every 10 ms and leaves early once both counts are zero.
    while ((ConnectionCount() > 0 || impl->handlers.Count() > 0) && std::chrono::steady_clock::now() < until) {
      poll.expires_after(std::chrono::milliseconds(10));
      co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    impl->closeConns(false);
    // No time limit here: connection coroutines use the I/O runtime, so Start may not return
    // before them. Their sockets are being dropped, which makes their pending operations fail.
    while (ConnectionCount() > 0) {
      poll.expires_after(std::chrono::milliseconds(10));
      co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  {
    // Taking this lock waits for a reply being sent right now; tasks that come later find stopped
    // set.
    std::lock_guard lock(impl->replyMu);
    impl->stopped = true;
  }
  {
    std::lock_guard lock(impl->mu);
    // The server object may outlive the I/O runtime, so it lets go of its executor.
    impl->ioEx = asio::any_io_executor();
  }
  if (int n = impl->handlers.Count(); n > 0) {
    // A controller that ignores its context; it ends on the blocking pool
    // without touching the bus's I/O any more.
    log.Warn("plugin bus: handler tasks still running at shutdown", {{"count", n}});
  }
  // If the queue already delivered the loop's result, it is taken from there. Receiving again
  // would wait for a second result that never comes.
  std::optional<base::Result<void>> served;
  if (first.index() == 1) {
    served = std::move(std::get<1>(first));
  } else {
    served = co_await v4done->Receive();
  }
  co_await v6done->Receive();
  {
    std::unique_lock lock(mu);
    addr.clear();
  }

  if (stopped) co_return base::Fail(ctx.Err().value_or(base::Canceled()));
  if (served && !*served) co_return std::move(*served);
  co_return base::Result<void>{};
}

// --- handler tasks ---

void Server::runHandlerTask(std::weak_ptr<Session> session, std::string id, std::chrono::nanoseconds timeout,
                            std::function<handlerReply(const base::Context&)> call) {
  // Runs call on the blocking pool and sends its reply to the session. The session is held weakly,
  // so a slow call does not keep a closed one alive and its reply is dropped.
  base::Context stop = base::Context::Background();
  asio::any_io_executor timerEx;
  {
    std::lock_guard lock(impl_->mu);
    stop = impl_->handlerCtx;
    timerEx = impl_->ioEx;
  }
  // Counted before posting, so that shutdown also waits for a task still queued in the pool.
  impl_->handlers.Add();
  asio::post(base::BlockingPool(), [self = shared_from_this(), session = std::move(session), id = std::move(id),
                                    timeout, stop, timerEx, call = std::move(call)]() mutable {
    Impl* impl = self->impl_.get();
    std::optional<handlerReply> reply;
    // A task the pool reaches only after the bus began to stop has nobody
    // left to answer.
    if (!stop.IsDone()) {
      try {
        // A timeout of zero or less means no deadline of its own; the call then ends only with the
        // bus.
        if (timeout.count() > 0) {
          auto [ctx, cancel] = base::Context::WithTimeout(
              stop, timerEx, std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
          reply = call(ctx);
          cancel();
        } else {
          reply = call(stop);
        }
      } catch (...) {
        // After an exception reply stays empty, so nothing is sent.
        base::HandleFault(std::current_exception());
      }
    }
    // What the call holds goes before the count drops: once it is zero,
    // Start may return and the I/O runtime go away.
    call = nullptr;
    timerEx = asio::any_io_executor();
    {
      std::lock_guard lock(impl->replyMu);
      // The check and the send share one lock, so Start cannot mark the bus stopped between them.
      if (reply && !impl->stopped) {
        if (auto s = session.lock()) s->Send(reply->type, id, reply->payload);
      }
    }
    impl->handlers.Done();
  });
}

// Counts work that a session runs itself and returns the context it must watch. Each call needs
// one endSessionTask; a missing one makes shutdown wait out the whole grace period.
base::Context Server::beginSessionTask() {
  impl_->handlers.Add();
  std::lock_guard lock(impl_->mu);
  return impl_->handlerCtx;
}

void Server::endSessionTask() { impl_->handlers.Done(); }

// --- sessions and broadcasts ---

void Server::registerSession(const std::shared_ptr<Session>& s) {
  // Filled under the lock and used after it, so no message is sent while mu is held.
  std::shared_ptr<Session> old;
  {
    std::unique_lock lock(mu);
    auto it = byTool.find(s->Tool);
    // The ID comparison keeps a session that registers twice from superseding itself.
    if (it != byTool.end() && it->second->ID != s->ID) old = it->second;
    sessions[s->ID] = s;
    byTool[s->Tool] = s;
  }
  if (old) {
    log.Info("superseding earlier session for tool", {{"tool", s->Tool}, {"oldSession", old->ID}, {"newSession", s->ID}});
    // The close waits for the write to finish, so the plug-in can receive the message before the
    // connection goes. The old session stays in sessions until it unregisters.
    old->Send("superseded", "", json::object{},
              [old](base::Result<void>) { old->CloseWith(kCloseSuperseded, "superseded by newer session"); });
  }
  // Read after the session was added. Shutdown sets the flag before it takes its snapshot, so a
  // session missing from the snapshot sees the flag here.
  bool closing;
  {
    std::lock_guard lock(impl_->mu);
    closing = impl_->closing;
  }
  // A handshake that finished while the bus was stopping missed the 4003.
  if (closing) s->CloseWith(kCloseShutdown, "helper shutting down");
}

// Entries are compared by pointer. When a superseded session ends, byTool already points to its
// successor, which must stay.
void Server::unregisterSession(const Session* s) {
  std::unique_lock lock(mu);
  auto it = sessions.find(s->ID);
  if (it != sessions.end() && it->second.get() == s) sessions.erase(it);
  auto bt = byTool.find(s->Tool);
  if (bt != byTool.end() && bt->second.get() == s) byTool.erase(bt);
}

// Hands out strong references so that callers can send without holding mu and without a session
// vanishing midway.
std::vector<std::shared_ptr<Session>> Server::snapshotSessions() const {
  std::shared_lock lock(mu);
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(sessions.size());
  for (const auto& [id, s] : sessions) out.push_back(s);
  return out;
}

std::vector<Server::PluginStatus> Server::PluginStatuses() const {
  std::vector<PluginStatus> out;
  for (const auto& s : snapshotSessions()) {
    auto id = s->identity();
    out.push_back({s->ID, s->Tool, std::move(id.PluginVersion), std::move(id.PluginBuild)});
  }
  return out;
}

// A null failMsg means write failures are ignored. The callback keeps the pointer itself, so a
// caller must pass text that outlives the write, such as a string literal.
void Server::broadcast(const std::string& type, const json::value& payload, const char* failMsg) {
  for (auto& s : snapshotSessions()) {
    std::function<void(base::Result<void>)> done;
    if (failMsg) {
      done = [s, failMsg](base::Result<void> r) {
        if (!r) s->Log().Warn(failMsg, {{"err", r.error()}});
      };
    }
    s->Send(type, "", payload, std::move(done));
  }
}

void Server::UpdateDevices(std::vector<Device> devices) {
  {
    std::unique_lock lock(mu);
    currentDevices = devices;
  }
  json::object p;
  if (!devices.empty()) p["devices"] = DevicesJSON(devices);
  addPendingDevices(p);
  broadcast("status", p, nullptr);
}

void Server::SetQRPayload(std::string payload) {
  {
    std::unique_lock lock(mu);
    // An unchanged payload is not broadcast again.
    if (qrPayload == payload) return;
    qrPayload = payload;
  }
  json::object p;
  if (!payload.empty()) p["qrPayload"] = payload;
  broadcast("status", p, nullptr);
}

// A user is present only when someone is signed in, and the key is left out otherwise. Without the
// token the user is rebuilt from chosen fields, so a field newly added to the account data stays
// hidden until it is listed here.
json::object Server::authPayload(bool withToken) const {
  json::object p;
  std::optional<json::object> user;
  if (authStore) user = authStore->CurrentUserJSON();
  p["isLoggedIn"] = user.has_value();
  if (user && !withToken) {
    // Enough to show who is signed in; the address and number stay with
    // plug-ins that hold the session token.
    json::object shown;
    if (auto* id = user->if_contains("id")) shown["id"] = *id;
    std::string name;
    if (auto* n = user->if_contains("displayName"); n && n->is_string()) name = std::string(n->get_string());
    // The masked email stands in when the display name is missing, empty or not text. If there is
    // no email either, just the id is shown.
    if (name.empty()) {
      if (auto* e = user->if_contains("email"); e && e->is_string()) name = maskEmail(e->get_string());
    }
    if (!name.empty()) shown["displayName"] = name;
    user = std::move(shown);
  }
  if (user) p["user"] = std::move(*user);
  return p;
}

// Both variants are built once, and each session gets the one its token status allows.
void Server::BroadcastAuthChanged() {
  const json::object full = authPayload(true);
  const json::object shown = authPayload(false);
  for (auto& s : snapshotSessions()) s->Send("auth_changed", "", s->HasToken ? full : shown);
}

void Server::broadcastSettingsChanged() {
  if (!settingsStore) return;
  broadcast("settings_changed", settingsStore->SnapshotJSON(), nullptr);
}

// The request is not stored: with no session connected it is logged and lost. An empty artboardId
// leaves the key out.
void Server::RequestCapture(const std::string& artboardId) {
  if (snapshotSessions().empty()) {
    log.Warn("request_capture: no plugin sessions to ask");
    return;
  }
  json::object p;
  if (!artboardId.empty()) p["artboardId"] = artboardId;
  p["reason"] = "device_request";
  broadcast("request_capture", p, "request_capture write failed");
}

void Server::SelectArtboard(const std::string& artboardId) {
  if (artboardId.empty()) return;
  broadcast("select_artboard", json::object{{"artboardId", artboardId}}, "select_artboard write failed");
}

// Returns true once the message has been written, which does not mean that the plug-in opened the
// image. The session is held by a strong reference, so mu is free during the write.
asio::awaitable<bool> Server::OpenImage(std::string tool, std::string uploadId, std::string fileName,
                                        std::string mimeType, std::string path, std::string base64Data) {
  std::shared_ptr<Session> target;
  {
    std::shared_lock lock(mu);
    if (auto it = byTool.find(tool); it != byTool.end()) {
      target = it->second;
    } else {
      // Another tool's plug-in may stand in, but only one holding the
      // session token: a phone's image is not handed to whoever connected.
      for (const auto& [id, s] : sessions) {
        if (s->HasToken) {
          target = s;
          break;
        }
      }
    }
  }
  if (!target) co_return false;
  json::object p;
  p["uploadId"] = uploadId;
  p["fileName"] = fileName;
  p["mimeType"] = mimeType;
  p["path"] = path;
  // Decided by the session actually chosen, not the tool asked for. If figma was asked for and a
  // sketch session stands in, it gets the path without the inline data.
  if (Tool::IsSandboxed(target->Tool)) p["data"] = base64Data;
  auto r = co_await target->writeMessage("open_image", "", p);
  if (!r) {
    target->Log().Warn("open_image write failed", {{"err", r.error()}, {"uploadId", uploadId}});
    co_return false;
  }
  log.Info("open_image sent", {{"uploadId", uploadId}, {"tool", target->Tool}, {"name", fileName}});
  co_return true;
}

namespace {
constexpr auto kNonceLife = std::chrono::minutes(5);
constexpr auto kPageLoginTimeout = std::chrono::seconds(25);
constexpr const char* kSessionExpired = "Session expired — reopen Sign in from the plugin.";
}  // namespace

// There is one login nonce at a time, so opening a new page makes an earlier one expire at once.
void Server::beginLogin() {
  if (!authCtl || !openBrowser) {
    log.Warn("begin_login ignored: login not configured");
    return;
  }
  std::string nonce = newLoginNonce();
  if (nonce.empty()) {
    log.Warn("open login page failed", {{"err", base::Error("no random bytes for the login nonce")}});
    return;
  }
  std::string url;
  {
    std::unique_lock lock(mu);
    loginNonce = nonce;
    loginNonceExp = timing.Clock->Now() + kNonceLife;
    // A sign-in may still be running for the previous nonce. It cannot disturb this one, because
    // releaseNonce and consumeNonce compare the value first.
    loginNonceBusy = false;
    url = "http://" + addr + "/login?nonce=" + nonce;
  }
  if (auto r = openBrowser(url); !r) log.Warn("open login page failed", {{"err", r.error()}});
}

// A check without a reservation, so two requests can both pass it. claimNonce decides which of
// them may sign in.
bool Server::validNonce(const std::string& n) const {
  std::shared_lock lock(mu);
  return !n.empty() && !loginNonce.empty() && constantTimeEquals(n, loginNonce) &&
         timing.Clock->Now() < loginNonceExp;
}

// Repeats the check and sets the busy flag under one exclusive lock. Success must be followed by
// consumeNonce or releaseNonce, or the page stays blocked.
bool Server::claimNonce(const std::string& n) {
  std::unique_lock lock(mu);
  if (loginNonceBusy || n.empty() || loginNonce.empty() || !constantTimeEquals(n, loginNonce) ||
      timing.Clock->Now() >= loginNonceExp) {
    return false;
  }
  loginNonceBusy = true;
  return true;
}

void Server::consumeNonce(const std::string& n) {
  std::unique_lock lock(mu);
  if (loginNonce != n) return;
  loginNonce.clear();
  loginNonceBusy = false;
}

void Server::releaseNonce(const std::string& n) {
  std::unique_lock lock(mu);
  if (loginNonce == n) loginNonceBusy = false;
}

// Read from the settings on each call, so a change applies to the next connection. The match is
// exact: another scheme, port or trailing slash is a different origin. Missing or malformed
// settings trust nothing.
bool Server::originTrusted(std::string_view origin) const {
  if (!settingsStore) return false;
  const json::object snap = settingsStore->SnapshotJSON();
  const auto* list = snap.if_contains("trustedPluginOrigins");
  if (!list || !list->is_array()) return false;
  for (const auto& v : list->get_array()) {
    if (v.is_string() && v.get_string() == origin) return true;
  }
  return false;
}

// Returns a queue that receives the user's answer, or null when no page could be opened. An
// expired request is erased without an answer, so the caller must limit its own wait.
std::shared_ptr<base::Queue<bool>> Server::askConfirmation(const std::string& request,
                                                           std::chrono::nanoseconds life) {
  if (!openBrowser) return nullptr;
  std::string nonce = newLoginNonce();
  if (nonce.empty()) return nullptr;
  auto answer = std::make_shared<base::Queue<bool>>(1);
  std::string url;
  {
    std::unique_lock lock(mu);
    const auto now = timing.Clock->Now();
    // Expired entries go first, so abandoned pages do not use up the eight places.
    std::erase_if(confirmations, [now](const auto& c) { return c.second.exp <= now; });
    // A plug-in asking again and again must not pile up pages.
    if (confirmations.size() >= 8) return nullptr;
    confirmations[nonce] = confirmation{request, answer,
                                        now + std::chrono::duration_cast<base::TimePoint::duration>(life)};
    url = "http://" + addr + "/confirm?nonce=" + nonce;
  }
  // The entry is stored before the browser opens, since the page may be fetched at once, and the
  // lock is released because opening may take time. A failure takes the entry back out.
  if (auto r = openBrowser(url); !r) {
    log.Warn("open confirmation page failed", {{"err", r.error()}});
    std::unique_lock lock(mu);
    confirmations.erase(nonce);
    return nullptr;
  }
  return answer;
}

// GET only shows the question and POST answers it, so loading or reloading the page decides
// nothing. Unknown, expired and already answered requests get the same page.
Server::LoginReply Server::handleConfirm(const std::string& method, const std::string& target,
                                         const std::string& form, std::optional<std::string> origin,
                                         const std::string& host) {
  constexpr const char* kExpired = "This request has expired or was already answered.";
  auto html = [](std::string body) { return LoginReply{200, "text/html; charset=utf-8", std::move(body)}; };
  if (method == "GET") {
    std::string nonce;
    if (auto url = boost::urls::parse_origin_form(target)) {
      auto params = url->params();
      if (auto it = params.find("nonce"); it != params.end() && (*it).has_value) nonce = (*it).value;
    }
    std::shared_lock lock(mu);
    auto it = nonce.empty() ? confirmations.end() : confirmations.find(nonce);
    if (it == confirmations.end() || timing.Clock->Now() >= it->second.exp) return html(confirmDonePage(kExpired));
    return html(confirmPage(nonce, it->second.request));
  }
  if (method != "POST") return LoginReply{405, "text/plain; charset=utf-8", "method not allowed"};
  // The form is this page's own; another site's page posting to it is not
  // the user answering.
  if (origin && !netio::SameOriginOrNative(*origin, host)) {
    log.Warn("refusing confirmation from another site's page", {{"origin", *origin}});
    return LoginReply{403, "text/plain; charset=utf-8", "forbidden"};
  }
  const auto fields = parseForm(form);
  const std::string nonce = formValue(fields, "nonce").value_or("");
  // Any value other than exactly "yes", a missing one included, counts as no.
  const bool yes = formValue(fields, "answer").value_or("") == "yes";
  std::optional<confirmation> taken;
  {
    // Found, checked and removed in one step: one answer per page.
    std::unique_lock lock(mu);
    // Scans instead of using find so that the nonce is compared in constant time. askConfirmation
    // keeps the map to eight entries at most.
    for (auto it = confirmations.begin(); it != confirmations.end(); ++it) {
      if (!nonce.empty() && constantTimeEquals(nonce, it->first)) {
        // An expired match is still erased, but taken stays empty and the page reports expiry.
        if (timing.Clock->Now() < it->second.exp) taken = std::move(it->second);
        confirmations.erase(it);
        break;
      }
    }
  }
  if (!taken || !taken->answer->TrySend(yes)) return html(confirmDonePage(kExpired));
  log.Info("plugin request answered in the browser", {{"confirmed", yes}});
  return html(confirmDonePage(yes ? "Confirmed" : "Cancelled"));
}

// The strings are taken by value because the coroutine suspends during the sign-in, when
// references to the caller's strings might no longer hold.
asio::awaitable<Server::LoginReply> Server::handleLogin(base::Context ctx, std::string method, std::string target,
                                                        std::string form) {
  auto page = [this](std::string_view nonce, std::string_view message) {
    return LoginReply{200, "text/html; charset=utf-8", loginPage(nonce, message, WebsiteURL)};
  };
  if (!authCtl) co_return LoginReply{503, "text/plain; charset=utf-8", "login not available"};
  if (method == "GET") {
    std::string nonce;
    if (auto url = boost::urls::parse_origin_form(target)) {
      auto params = url->params();
      if (auto it = params.find("nonce"); it != params.end() && (*it).has_value) nonce = (*it).value;
    }
    // The nonce is put into the form unchecked; it is tested when the form is posted.
    co_return page(nonce, "");
  }
  if (method != "POST") co_return LoginReply{405, "text/plain; charset=utf-8", "method not allowed"};

  const auto fields = parseForm(form);
  const std::string nonce = formValue(fields, "nonce").value_or("");
  // Checked before the fields, so a stale page reports expiry instead of asking for input that
  // could not be used.
  if (!validNonce(nonce)) co_return page("", kSessionExpired);
  std::string email = formValue(fields, "email").value_or("");
  const auto first = email.find_first_not_of(" \t\r\n\v\f");
  // With two leading spaces and one trailing, "  ann " gives first = 2 and last = 4, so 4 - 2 + 1
  // = 3 characters are kept. The password is left untrimmed, since spaces may belong to it.
  email = first == std::string::npos ? "" : email.substr(first, email.find_last_not_of(" \t\r\n\v\f") - first + 1);
  std::string password = formValue(fields, "password").value_or("");
  if (email.empty() || password.empty()) co_return page(nonce, "Enter your email and password.");
  // Checked again and held in one step: a second post of the same page (a
  // double click, another tab) must not start a second sign-in.
  if (!claimNonce(nonce)) co_return page("", kSessionExpired);
  // Frees the nonce on every exit except success, exceptions included, so the same page can be
  // posted again. The reference is to a local declared earlier, which outlives this object.
  struct held {
    Server* s;
    const std::string& nonce;
    bool consumed = false;
    ~held() {
      if (!consumed) s->releaseNonce(nonce);
    }
  } hold{this, nonce};

  auto ctl = authCtl;
  auto ex = co_await asio::this_coro::executor;
  // The password stays in this request's memory only; it is never logged.
  std::function<base::Result<void>()> job = [ctl, ctx, ex, email, password = std::move(password)] {
    auto [loginCtx, cancel] = base::Context::WithTimeout(ctx, ex, kPageLoginTimeout);
    auto res = ctl->Login(loginCtx, email, password);
    cancel();
    return res;
  };
  // Login blocks, so it runs on the blocking pool while this connection's coroutine waits without
  // holding an I/O thread.
  auto r = co_await base::RunOn(base::BlockingPool(), std::move(job));
  // The page keeps its nonce, which hold releases on return, so the user can try again until the
  // five minutes are over.
  if (!r) co_return page(nonce, "Sign in failed: " + r.error().Text());
  // A successful sign-in uses the nonce up, so going back and posting the page again reports
  // expiry.
  consumeNonce(nonce);
  hold.consumed = true;
  co_return LoginReply{200, "text/html; charset=utf-8", loginSuccessPage()};
}

}  // namespace zv::pluginbus
