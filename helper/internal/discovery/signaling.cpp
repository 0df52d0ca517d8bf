/*
 * Keeps a tool registered with the signaling service over a WebSocket and turns the service's
 * messages into relay, P2P, USB and reverse-connect work. Run moves onto the client's strand and
 * waits for runLoop, which calls serve for each connection; serve dials, registers and stays in
 * readLoop, which hands each well-formed message to dispatch. Longer work is spawned as counted
 * tasks, so reading goes on and Run can wait for them to finish. Outgoing messages go through
 * writeJSON. The current connection, relay session and peer list are shared under `mu`, which is
 * released before callbacks run or a coroutine suspends.
 */
#include "discovery/signaling.h"

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "base/task.h"
#include "discovery/natcache.h"
#include "discovery/relay.h"
#include "netio/dial.h"
#include "netio/wsconn.h"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace zv::discovery {

namespace {

// Messages from the service are read up to this size; a bigger one ends the
// connection.
constexpr std::uint64_t kReadLimit = 262144;
constexpr int kProtocolVersion = 4;

// Waits `d`; false when `ctx` ended first.
asio::awaitable<bool> sleepFor(const base::Context& ctx, std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple delivers the timer's error as a value, so the wait being cancelled when the context
  // ends first does not throw.
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto done = ctx.Done();
  co_await (std::move(done) || std::move(wait));
  co_return !ctx.IsDone();
}

struct endpoint {
  bool tls = false;
  std::string host;
  std::string port;
  std::string hostHeader;
  std::string target;
};

// A wss URL with path "/ws", query "token=t" and no port gives TLS, port "443" and target
// "/ws?token=t". An IPv6 host loses its brackets in `host`, which is used for dialling, but keeps
// them in `hostHeader`, where they separate the address from the port.
base::Result<endpoint> parseEndpoint(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Fail(base::Errorf("parse url {:?}: {}", url, u.error().message()));
  endpoint e;
  if (u->scheme_id() == boost::urls::scheme::wss) {
    e.tls = true;
    e.port = "443";
  } else if (u->scheme_id() == boost::urls::scheme::ws) {
    e.port = "80";
  } else {
    return base::Fail(base::Errorf("unsupported protocol scheme {:?}", std::string(u->scheme())));
  }
  e.host = u->host_address();
  if (e.host.empty()) return base::Fail(base::Errorf("url {:?} has no host", url));
  if (u->has_port()) e.port = u->port();
  e.hostHeader = u->encoded_host_and_port();
  e.target = u->encoded_path();
  if (e.target.empty()) e.target = "/";
  if (u->has_query()) e.target += "?" + std::string(u->encoded_query());
  return e;
}

// Builds the envelope used in both directions: an object with the message's name under "type" and
// its fields under "payload".
std::string encode(std::string_view type, json::object payload) {
  json::object m;
  m["type"] = type;
  m["payload"] = std::move(payload);
  return json::serialize(m);
}

}  // namespace

// The object must be owned by a shared_ptr from the start: its methods call shared_from_this,
// which throws when there is no such owner.
std::shared_ptr<SignalingClient> SignalingClient::NewSignalingClient(SignalingConfig cfg,
                                                                     std::shared_ptr<sync::State> state, int port,
                                                                     std::string tool, logging::Logger log,
                                                                     asio::any_io_executor ex) {
  return std::shared_ptr<SignalingClient>(
      new SignalingClient(std::move(cfg), std::move(state), port, std::move(tool), std::move(log), std::move(ex)));
}

// The logger reads the member `tool`, not the parameter, which has been moved from by then.
// Members are initialised in declaration order, so `tool` must stay declared before `log`.
SignalingClient::SignalingClient(SignalingConfig cfg_, std::shared_ptr<sync::State> state_, int port_,
                                 std::string tool_, logging::Logger log_, asio::any_io_executor ex)
    : cfg(std::move(cfg_)),
      state(std::move(state_)),
      port(port_),
      tool(std::move(tool_)),
      log(log_.With({{"component", "signaling"}, {"tool", tool}})),
      strand(asio::make_strand(ex)) {}

// The hooks are read without a lock, so they have to be in place before Run starts. An unset hook
// falls back to the real function at its call site.
void setSignalingHooks(SignalingClient& c, signalingHooks hooks) { c.hooks = std::move(hooks); }

const std::string& SignalingClient::Tool() const { return tool; }

// True from the moment the WebSocket is up, which is slightly before the registration has been
// sent, until serve cleans up.
bool SignalingClient::Connected() const {
  std::lock_guard lock(mu);
  return conn != nullptr;
}

// The count goes up before the task is launched, so Run cannot see zero while one is about to
// start. The completion handler holds the shared counter and not the client, so it can still count
// down and notify when the task held the last reference. An exception that escapes a task goes to
// HandleFault.
void SignalingClient::spawn(asio::awaitable<void> task) {
  {
    std::lock_guard lock(tasks->mu);
    ++tasks->n;
  }
  asio::co_spawn(strand, std::move(task), [t = tasks](std::exception_ptr e) {
    {
      std::lock_guard lock(t->mu);
      --t->n;
    }
    t->idle.Notify();
    if (e) base::HandleFault(e);
  });
}

// Grant expiry and upload pacing both read this clock, so a configured clock moves them together;
// the sleeps themselves run on real timers.
base::MonoTime SignalingClient::monoNow() const {
  return cfg.Timing.Clock ? cfg.Timing.Clock->Monotonic() : base::SystemClock().Monotonic();
}

asio::awaitable<base::Error> SignalingClient::Run(base::Context ctx) {
  auto self = shared_from_this();
  // On the client's strand, whatever executor the caller runs on.
  // (co_spawn wants a default-constructible result.)
  auto loop = [](std::shared_ptr<SignalingClient> self, base::Context ctx) -> asio::awaitable<std::optional<base::Error>> {
    co_return co_await self->runLoop(std::move(ctx));
  }(self, std::move(ctx));
  auto err = co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  // Every task of the client is bound to `ctx`, which has ended: they are
  // on their way out.
  for (;;) {
    {
      std::lock_guard lock(tasks->mu);
      if (tasks->n == 0) break;
    }
    // A notification says that some task ended, not that all did, so the count is read again after
    // each one.
    co_await tasks->idle.Wait();
  }
  co_return err.value_or(base::Canceled());
}

// Opens one connection after another until the context ends. The token is fetched anew each round,
// so a login or a renewed token is picked up without a restart. Having no token is not a failure:
// it waits NoTokenWait and leaves the reconnect wait as it is.
asio::awaitable<base::Error> SignalingClient::runLoop(base::Context ctx) {
  auto wait = cfg.Timing.FirstReconnectWait;
  while (!ctx.IsDone()) {
    const std::string token = cfg.AuthTokenFn ? cfg.AuthTokenFn() : std::string();
    if (token.empty()) {
      log.Debug("signaling paused; no auth token");
      if (!co_await sleepFor(ctx, cfg.Timing.NoTokenWait)) break;
      continue;
    }
    auto err = co_await serve(ctx, token);
    if (ctx.IsDone()) break;
    log.Warn("signaling session ended", {{"err", err}});
    // The hook sees the wait about to be slept, before it is doubled. With a first wait of 1 s and
    // a maximum of 30 s the waits run 1, 2, 4, 8, 16, 30, 30.
    if (hooks.Waiting) hooks.Waiting(wait);
    if (!co_await sleepFor(ctx, wait)) break;
    // Never set back, also after a connection that worked: a service that
    // keeps dropping us is not hammered.
    wait = std::min(wait * 2, cfg.Timing.MaxReconnectWait);
  }
  co_return ctx.Err().value_or(base::Canceled());
}

// A colon in STUNHost is taken as the sign of an IPv6 literal, which needs brackets in a URL. The
// host must therefore be given without a port, or it would be bracketed as well.
std::string SignalingClient::natURL() const {
  if (cfg.STUNHost.empty()) return cfg.URL;
  const bool v6 = cfg.STUNHost.find(':') != std::string::npos;
  return fmt::format("ws://{}/", v6 ? "[" + cfg.STUNHost + "]" : cfg.STUNHost);
}

// Runs one connection from dial to close and returns why it ended. Failures before the connection
// is published need no cleanup; from then on each way out must go through `finish`.
asio::awaitable<base::Error> SignalingClient::serve(base::Context ctx, std::string token) {
  auto self = shared_from_this();
  // The token goes in as it is: it is base64url and dots, nothing to escape.
  const std::string url = fmt::format("{}?token={}", cfg.URL, token);
  auto ep = parseEndpoint(url);
  // The parser's message would quote the token: name the configured URL.
  if (!ep) co_return base::Errorf("dial signaling: bad signaling url {:?}", cfg.URL);
  auto stream = co_await netio::DialStream(ctx, ep->host, ep->port, ep->tls, cfg.Timing.HandshakeTimeout);
  if (!stream) co_return base::Wrapf(stream.error(), "dial signaling");
  auto dialed = co_await netio::DialWebSocket(*stream, ep->hostHeader, ep->target, cfg.Timing.HandshakeTimeout);
  if (!dialed) co_return base::Wrapf(dialed.error(), "dial signaling");
  std::shared_ptr<netio::WSConn> c = std::move(*dialed);
  c->SetReadLimit(kReadLimit);
  {
    std::lock_guard lock(mu);
    // Published before registering, because sendRegister writes through writeJSON, which looks the
    // connection up here.
    conn = c;
  }

  // Everything of this connection ends with its read loop, or with `ctx`.
  auto [sctx, cancel] = base::Context::WithCancel(ctx);
  // Closing the socket is what gets a pending read to return, so the end of the context also ends
  // readLoop.
  const auto closeOnEnd = sctx.OnDone([c] { c->CloseNow(); });
  // Cancelling first tells the keep-alive, the NAT probe and the message handlers to stop before
  // the connection is taken away from them. The relay goes next, since its frames are announced
  // over this connection. The pointer is cleared only if it still names this connection.
  auto finish = [&, c] {
    cancel();
    sctx.RemoveCallback(closeOnEnd);
    stopRelay("signaling connection closed");
    {
      std::lock_guard lock(mu);
      if (conn == c) conn.reset();
    }
    c->CloseNow();
  };

  if (auto r = co_await sendRegister(sctx); !r) {
    finish();
    co_return base::Wrapf(r.error(), "register");
  }
  log.Info("signaling registered", {{"url", cfg.URL}});
  // A cached verdict already went out with the registration, so the probe is started only when
  // there is none.
  const std::string nat = hooks.CachedNAT ? hooks.CachedNAT() : cachedNAT();
  if (nat.empty()) spawn(natTask(sctx));
  spawn(keepAlive(sctx, c));
  auto err = co_await readLoop(sctx, c);
  finish();
  co_return err;
}

// The verdict is not passed on directly: PublishArtboards registers again, and sendRegister reads
// the cache, so the service learns of it only if the probe stored it. An empty verdict changes
// nothing and publishes nothing.
asio::awaitable<void> SignalingClient::natTask(base::Context ctx) {
  auto self = shared_from_this();
  std::string verdict;
  if (hooks.EnsureNAT) {
    auto probe = hooks.EnsureNAT(ctx, natURL(), log);
    verdict = co_await std::move(probe);
  } else {
    auto probe = ensureNAT(ctx, natURL(), log);
    verdict = co_await std::move(probe);
  }
  if (!verdict.empty() && !ctx.IsDone()) PublishArtboards();
}

// The first ping goes out after a full interval, and the first failure ends the pinging for this
// connection.
asio::awaitable<void> SignalingClient::keepAlive(base::Context ctx, std::shared_ptr<netio::WSConn> c) {
  auto self = shared_from_this();
  for (;;) {
    if (!co_await sleepFor(ctx, cfg.Timing.PingInterval)) co_return;
    // The connection itself stays up: the read loop notices a dead peer.
    if (auto r = co_await c->Ping(cfg.Timing.PongTimeout); !r) {
      if (!ctx.IsDone()) log.Debug("signaling ping failed", {{"err", r.error()}});
      co_return;
    }
  }
}

// Serves both the first registration and each later re-publish, so it sends the full picture every
// time, freshly read: artboards, local addresses, capabilities and the NAT verdict if one is
// known.
asio::awaitable<base::Result<void>> SignalingClient::sendRegister(base::Context ctx) {
  const auto snap = state->SnapshotForTool(tool);
  const auto sel = hooks.SelectIPs ? hooks.SelectIPs() : netutil::SelectIPv4s();
  log.Info("signaling register ips", {{"candidates", sel.Candidates},
                                      {"primary", sel.Primary},
                                      {"selected", sel.Selected()},
                                      {"localIPs", sel.Ordered}});
  json::array artboards;
  for (const auto& a : snap.Artboards) {
    json::object o;
    o["id"] = a.ID;
    o["name"] = a.Name;
    o["width"] = a.Width;
    o["height"] = a.Height;
    artboards.emplace_back(std::move(o));
  }
  json::array caps{"oss_relay"};
  // P2P is offered only when there is a handler to answer it and the tool has a proper name:
  // "studio" gets both capabilities, while "" and "_studio" get only the relay. The empty name is
  // registered as "helper" below.
  if (OnP2PRequest && !tool.empty() && tool.front() != '_') caps.emplace_back("p2p");
  json::object p;
  p["tool"] = tool.empty() ? std::string("helper") : tool;
  p["toolVersion"] = "";
  p["localIPs"] = json::value_from(sel.Ordered);
  p["port"] = port;
  p["artboards"] = std::move(artboards);
  p["protocolVersion"] = kProtocolVersion;
  p["capabilities"] = std::move(caps);
  const std::string nat = hooks.CachedNAT ? hooks.CachedNAT() : cachedNAT();
  if (!nat.empty()) p["nat"] = nat;
  auto msg = encode("register_plugin", std::move(p));
  co_return co_await writeJSON(std::move(ctx), std::move(msg));
}

// With no connection there is nothing to do, as the next one registers with a fresh snapshot
// anyway. A send that fails is not reported, for the same reason.
void SignalingClient::PublishArtboards() {
  {
    std::lock_guard lock(mu);
    if (!conn) return;
  }
  auto self = shared_from_this();
  // The client is passed as a parameter and not captured. A coroutine's parameters are kept in its
  // frame, while captures live in the lambda object, which is gone after this statement, before
  // the task has finished. The tasks spawned in dispatch and handleReverseRequest keep to this
  // form too.
  spawn([](std::shared_ptr<SignalingClient> self) -> asio::awaitable<void> {
    // Its own limit: a listener's re-publish is not tied to any connection.
    auto limited = base::Context::WithTimeout(base::Context::Background(), self->strand,
                                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  self->cfg.Timing.PublishTimeout));
    (void)co_await self->sendRegister(limited.first);
    limited.second();
  }(self));
}

// Every message is written whole by WSConn, which queues concurrent writers
// (the read loop's answers, the relay, P2P and USB tasks, re-publishes) and
// so plays the part of a write mutex.
asio::awaitable<base::Result<void>> SignalingClient::writeJSON(base::Context ctx, std::string message) {
  // The pointer is copied so that the lock is not held while the write is suspended. The copy also
  // keeps the connection object alive if serve lets go of it meanwhile; the write then fails
  // instead of touching freed memory.
  std::shared_ptr<netio::WSConn> c;
  {
    std::lock_guard lock(mu);
    c = conn;
  }
  if (!c) co_return base::Fail(base::Error("not connected"));
  if (auto err = ctx.Err()) co_return base::Fail(*err);
  // The shorter of the two limits wins: with a WriteTimeout of 10 s and 3 s left until the
  // context's deadline, the write gets 3 s. A deadline already reached fails before anything is
  // written.
  auto limit = cfg.Timing.WriteTimeout;
  if (auto dl = ctx.Deadline()) {
    const auto left = *dl - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) co_return base::Fail(base::DeadlineExceeded());
    limit = std::min<std::chrono::nanoseconds>(limit, left);
  }
  // asio::buffer only points at the text. It stays valid because `message` is a by-value
  // parameter, kept in this coroutine's frame until the write is done.
  co_return co_await c->Write(false, asio::buffer(message), limit);
}

asio::awaitable<base::Error> SignalingClient::readLoop(base::Context ctx, std::shared_ptr<netio::WSConn> c) {
  for (;;) {
    auto m = co_await c->Read();
    // Checked before the read's own result: ending the context closes the socket, and the caller
    // should get the cancellation, not the read error that follows from it.
    if (ctx.IsDone()) co_return *ctx.Err();
    if (!m) co_return m.error();
    boost::system::error_code ec;
    json::value v = json::parse(m->Data, ec);
    const json::object* obj = ec ? nullptr : v.if_object();
    const json::value* type = obj ? obj->if_contains("type") : nullptr;
    const json::value* payload = obj ? obj->if_contains("payload") : nullptr;
    // A message that is not JSON, not an object or lacks a string "type" is logged and skipped; it
    // does not cost the connection.
    if (!obj || !type || !type->is_string()) {
      base::Error err = ec ? base::Error::FromCode(static_cast<std::error_code>(ec))
                           : base::Error(obj ? "type is not a string" : "not a JSON object");
      log.Warn("malformed signaling message", {{"err", err}});
      continue;
    }
    // A missing payload is handed on as JSON null. With a named object on both sides the
    // conditional yields a reference, so the real payload is not copied.
    static const json::value kNull;
    if (auto end = dispatch(ctx, std::string(type->get_string()), payload ? *payload : kNull)) co_return *end;
  }
}

// Returns an error only when the connection should end, which a restart notice alone asks for. It
// runs inside the read loop, so whatever has to wait is spawned. Features whose callback is not
// set are passed over.
std::optional<base::Error> SignalingClient::dispatch(const base::Context& ctx, const std::string& type,
                                                     const json::value& payload) {
  auto self = shared_from_this();
  if (type == "ping") {
    // Answered from a task, so a slow write does not hold up the reading of further messages.
    spawn([](std::shared_ptr<SignalingClient> self, base::Context ctx) -> asio::awaitable<void> {
      std::string pong = R"({"type":"pong"})";
      (void)co_await self->writeJSON(std::move(ctx), std::move(pong));
    }(self, ctx));
  } else if (type == "error") {
    log.Warn("signaling error",
             {{"code", base::FieldString(payload, "code")}, {"message", base::FieldString(payload, "message")}});
  } else if (type == "peer_list") {
    handlePeerList(payload);
  } else if (type == "relay_ack") {
    log.Debug("relay frame acked by app", {{"seq", base::FieldInt(payload, "seq")}});
  } else if (type == "relay_stop") {
    // Whatever session it names: the service has only one per connection.
    stopRelay("server: " + base::FieldString(payload, "reason"));
  } else if (type == "p2p_request") {
    // The field reader collects problems as it goes, so one look at result() after the last field
    // covers them all, including a payload that is not an object.
    base::JSONFields f(payload);
    if (!payload.is_object()) f.fail("payload", "object");
    P2PRequest req;
    f.str("peerId", req.AppPeerID);
    f.strings("candidates", req.Candidates);
    f.str("nonce", req.Nonce);
    f.str("deviceName", req.DeviceName);
    // Without an answer to give, or a phone to give it to, there is
    // nothing to set up.
    if (f.result() && OnP2PRequest && !req.AppPeerID.empty() && !req.Nonce.empty()) {
      spawn(handleP2PRequest(ctx, std::move(req)));
    }
  } else if (type == "request_usb") {
    const std::string peer = base::FieldString(payload, "peerId");
    log.Info("request_usb received from paired app", {{"peer", peer}});
    if (OnRequestUSB) {
      USBRequest req;
      req.PeerID = peer;
      // The handler may keep `Fail` for a long time. A weak pointer stops it from keeping the
      // client alive, and after the client is gone a call does nothing.
      std::weak_ptr<SignalingClient> weak = self;
      auto once = std::make_shared<std::atomic<bool>>(false);
      req.Fail = [weak, once, peer, ctx](USBFailure f) {
        // Only the first call reports, so several failing steps of one request give the phone a
        // single answer.
        if (once->exchange(true)) return;
        if (auto s = weak.lock()) s->spawn(s->sendUSBFailed(ctx, peer, std::move(f)));
      };
      spawn([](std::shared_ptr<SignalingClient> self, base::Context ctx, USBRequest req) -> asio::awaitable<void> {
        auto task = self->OnRequestUSB(std::move(ctx), std::move(req));
        co_await std::move(task);
      }(self, ctx, std::move(req)));
    }
  } else if (type == "relay_grant") {
    base::JSONFields f(payload);
    std::string id;
    std::int64_t expiresInSec = 0;
    f.str("relaySessionId", id);
    f.i64("expiresInSec", expiresInSec);
    std::vector<grantItem> grants;
    if (const auto* list = f.raw("grants"); list && list->is_array()) {
      for (const auto& g : list->get_array()) {
        base::JSONFields gf(g);
        grantItem item;
        gf.i64("seq", item.Seq);
        gf.str("key", item.Key);
        gf.str("putUrl", item.PutURL);
        grants.push_back(std::move(item));
      }
    }
    auto session = runningRelay();
    // Grants that arrive late for a session already replaced are dropped, so they never enter the
    // new session's bank.
    if (session && session->id == id) {
      session->addGrants(std::move(grants), grantUsableFor(expiresInSec), monoNow());
    }
  } else if (type == "relay_start") {
    base::JSONFields f(payload);
    std::string id, peer;
    std::int64_t width = 0;
    f.str("relaySessionId", id);
    f.str("peerId", peer);
    f.i64("appScreenWidth", width);
    // Must come before the image is handed over, because runningRelay has to find the new session.
    startRelay(ctx, id, peer, width);
    log.Info("relay started",
             {{"session", id}, {"peer", peer}, {"appScreenWidth", width}, {"scaleWidth", relayMaxWidth(width)}});
    // The last known image goes out without waiting for the capture requested below; the fresh one
    // replaces it in the session if it arrives before the upload task takes it.
    if (auto img = activeImage()) {
      if (auto session = runningRelay()) session->setLatest(img);
    }
    if (OnRequestCapture) {
      log.Info("requesting fresh capture from plugin (relay)");
      spawn([](std::shared_ptr<SignalingClient> self, base::Context ctx) -> asio::awaitable<void> {
        auto task = self->OnRequestCapture(std::move(ctx), std::string());
        co_await std::move(task);
      }(self, ctx));
    }
  } else if (type == "collect_logs") {
    log.Info("collect_logs received from server; uploading helper logs");
    if (OnCollectLogs) {
      spawn([](std::shared_ptr<SignalingClient> self, base::Context ctx) -> asio::awaitable<void> {
        auto task = self->OnCollectLogs(std::move(ctx));
        co_await std::move(task);
      }(self, ctx));
    }
  } else if (type == "server_restart") {
    // Ends readLoop at once; runLoop then reconnects after its current wait, without waiting for
    // the service to drop the socket.
    return base::Error("server restarting; will reconnect");
  } else if (type == "relay_need_keyframe") {
    if (auto session = runningRelay()) {
      log.Info("app requested relay keyframe resync");
      // Set before the image, whose hand-over wakes the upload task. With no image to send the
      // flag stays set, and the next image to arrive goes as a keyframe.
      session->forceKeyframeNext();
      if (auto img = activeImage()) session->setLatest(img);
      session->wake();
    }
  } else if (type == "request_reverse_connect") {
    handleReverseRequest(ctx, payload);
  }
  // Anything else ("pong" included) is not ours to answer.
  return std::nullopt;
}

// Each list replaces the one before it, so phones it no longer names are forgotten, and a payload
// without an "apps" array empties the map. When two entries share a peer id the later one wins,
// though both are counted in the log.
void SignalingClient::handlePeerList(const json::value& payload) {
  std::map<std::string, RelayDevice> next;
  std::size_t entries = 0;
  if (const auto* apps = base::JSONFields(payload).raw("apps"); apps && apps->is_array()) {
    for (const auto& a : apps->get_array()) {
      base::JSONFields f(a);
      RelayDevice d;
      f.str("peerId", d.ID);
      f.str("deviceName", d.Name);
      f.str("platform", d.Platform);
      f.strings("localIPs", d.LocalIPs);
      f.i32("listenPort", d.ListenPort);
      f.str("connectNonce", d.Nonce);
      ++entries;
      next[d.ID] = std::move(d);
    }
  }
  bool relayRunning = false;
  {
    std::lock_guard lock(mu);
    peers = std::move(next);
    relayRunning = relay != nullptr;
  }
  log.Debug("peer_list received", {{"apps", entries}});
  // The relay's phone may have a name now.
  if (relayRunning && OnRelayChanged) OnRelayChanged();
}

// Checks a phone's request to be connected to before passing it to OnReverseConnect. A malformed
// request, or one without a usable address, port and nonce, is logged and dropped, with no answer
// to the sender.
void SignalingClient::handleReverseRequest(const base::Context& ctx, const json::value& payload) {
  base::JSONFields f(payload);
  if (!payload.is_object()) f.fail("payload", "object");
  ReverseRequest req;
  f.str("peerId", req.PeerID);
  f.str("tool", req.Tool);
  f.strings("localIPs", req.IPs);
  f.i32("listenPort", req.Port);
  f.str("connectNonce", req.Nonce);
  f.str("deviceName", req.DeviceName);
  f.str("platform", req.Platform);
  if (auto r = f.result(); !r) {
    log.Warn("malformed request_reverse_connect", {{"err", r.error()}});
    return;
  }
  if (!OnReverseConnect) return;
  const int listenPort = req.Port;

  bool known = false;
  std::vector<std::string> kept = req.IPs;
  {
    std::lock_guard lock(mu);
    if (auto it = peers.find(req.PeerID); it != peers.end()) {
      known = true;
      // Only addresses the phone itself reported: the request may come
      // from anyone the service forwards, the peer list is the phone's own.
      if (!it->second.LocalIPs.empty()) {
        const auto& listed = it->second.LocalIPs;
        // If the request names A and B and the phone listed B and C, only B is kept. When nothing
        // is left, the request is ignored below.
        std::erase_if(kept, [&](const std::string& ip) {
          return std::find(listed.begin(), listed.end(), ip) == listed.end();
        });
      }
    }
  }
  // The port is read as a plain integer, so its range has to be checked here; 0 is also what a
  // request without a port would leave.
  if (kept.empty() || listenPort < 1 || listenPort > 65535 || req.Nonce.empty()) {
    log.Warn("ignoring request_reverse_connect with no usable endpoint", {{"peer", req.PeerID},
                                                                          {"ips", req.IPs},
                                                                          {"port", listenPort},
                                                                          {"knownPeer", known},
                                                                          {"nonce", !req.Nonce.empty()}});
    return;
  }
  log.Info("request_reverse_connect received", {{"peer", req.PeerID},
                                                {"device", req.DeviceName},
                                                {"platform", req.Platform},
                                                {"tool", req.Tool},
                                                {"ips", kept},
                                                {"port", listenPort}});
  // The handler gets the filtered addresses, while the warning above logs them as they were sent.
  req.IPs = std::move(kept);
  spawn([](std::shared_ptr<SignalingClient> self, base::Context ctx, ReverseRequest req) -> asio::awaitable<void> {
    auto task = self->OnReverseConnect(std::move(ctx), std::move(req));
    co_await std::move(task);
  }(shared_from_this(), ctx, std::move(req)));
}

// Lets the handler set up its side and returns its candidates and fingerprint to the phone. When
// the setup fails, the phone is sent nothing; the failure is only logged.
asio::awaitable<void> SignalingClient::handleP2PRequest(base::Context ctx, P2PRequest req) {
  auto self = shared_from_this();
  log.Info("p2p_request received", {{"app", req.AppPeerID}, {"device", req.DeviceName}, {"candidates", req.Candidates}});
  // Copied out first because the request is moved into the handler. The nonce goes back unchanged,
  // so the answer can be matched to its request.
  const std::string peer = req.AppPeerID;
  const std::string nonce = req.Nonce;
  auto call = OnP2PRequest(ctx, std::move(req));
  auto answer = co_await std::move(call);
  if (!answer) {
    log.Warn("p2p setup failed", {{"app", peer}, {"err", answer.error()}});
    co_return;
  }
  json::object p;
  p["peerId"] = peer;
  p["candidates"] = json::value_from(answer->Candidates);
  p["fingerprint"] = answer->Fingerprint;
  p["nonce"] = nonce;
  auto msg = encode("p2p_answer", std::move(p));
  // The limit covers the sending alone and starts after the setup, so a slow setup does not eat
  // into it.
  auto limited = base::Context::WithTimeout(
      ctx, strand, std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg.Timing.WriteTimeout));
  (void)co_await writeJSON(limited.first, std::move(msg));
  limited.second();
}

// The peer id tells the service which phone the report is for, so without one the failure is only
// logged.
asio::awaitable<void> SignalingClient::sendUSBFailed(base::Context ctx, std::string peerID, USBFailure f) {
  auto self = shared_from_this();
  if (peerID.empty()) {
    log.Warn("usb failure not reported: request carried no peer id", {{"code", f.Code}});
    co_return;
  }
  json::object p;
  p["peerId"] = peerID;
  p["code"] = f.Code;
  p["message"] = f.Message;
  p["detail"] = f.Detail;
  auto msg = encode("usb_failed", std::move(p));
  if (auto r = co_await writeJSON(ctx, std::move(msg)); !r) {
    log.Warn("usb failure report send failed", {{"peer", peerID}, {"code", f.Code}, {"err", r.error()}});
    co_return;
  }
  log.Info("usb failure reported to app", {{"peer", peerID}, {"code", f.Code}});
}

// Finds the connect nonce of the phone that reported this address. Phones without a nonce are
// skipped; if several share the address, the one with the lowest peer id wins, as the map is
// ordered by id. The result is "" when none matches.
std::string SignalingClient::NonceForIP(const std::string& ip) const {
  std::lock_guard lock(mu);
  for (const auto& [id, d] : peers) {
    if (d.Nonce.empty()) continue;
    if (std::find(d.LocalIPs.begin(), d.LocalIPs.end(), ip) != d.LocalIPs.end()) return d.Nonce;
  }
  return "";
}

// Reads the state at each call, so it gives the image as of now. It may be null, which the callers
// check.
sync::ImagePtr SignalingClient::activeImage() const { return state->SnapshotForTool(tool).Image; }

}  // namespace zv::discovery
