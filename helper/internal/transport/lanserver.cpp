/*
 * Accepts phone connections on the LAN port and on extra listeners, serves plain HTTP on them, and
 * turns upgraded ones into sessions. A stream runs through serveStream into a runAccepted
 * callback, then runSession, which keeps the session in the shared map for as long as it runs.
 * Start owns the lifetime: it publishes the serving state, binds, accepts, and on a stop closes
 * politely first and by force after a deadline. ServeExtra needs that state, so it has to come
 * after Start. The server's mutex guards the session map, while the serving state has its own for
 * connections and caps.
 */
#include "transport/lanserver.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "asiolib/accept.h"
#include "base/await.h"
#include "base/channel.h"
#include "base/task.h"
#include "netutil/ips.h"
#include "transport/previewpage.h"
#include "transport/qrsvg.h"
#include "transport/session.h"

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace zv::transport {

namespace {

// The `tool` query value of an upgrade request, trimmed and lower-cased.
std::string pinnedTool(const std::string& target) {
  // Only an origin-form target (path plus query) parses; a bad target, a missing key and a key
  // without a value give an empty string, which callers take as not pinned. The value arrives
  // percent-decoded, so "/?tool=%20Draw" ends up as "draw".
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return "";
  auto params = url->params();
  auto it = params.find("tool");
  if (it == params.end() || !(*it).has_value) return "";
  std::string v = (*it).value;
  // The unsigned char parameter matters: isspace and tolower are undefined for negative values,
  // which bytes above 127 would be where char is signed.
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  v.erase(v.begin(), std::find_if(v.begin(), v.end(), notSpace));
  // base() of the reverse iterator points just past the last non-space character, so the erase
  // takes only the trailing blanks.
  v.erase(std::find_if(v.rbegin(), v.rend(), notSpace).base(), v.end());
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v;
}

// Tells an older session of the same device why it goes, then closes it.
asio::awaitable<void> supersedeTask(std::shared_ptr<mobileSession> old, std::chrono::nanoseconds msgLimit,
                                    std::chrono::nanoseconds closeLimit) {
  // A failed write is ignored and the close still tried. The two limits add up, so a dead peer
  // holds this task for about msgLimit plus closeLimit before CloseNow drops it.
  const std::string msg = envelopeJSON("superseded", json::object{});
  (void)co_await old->conn->Write(false, asio::buffer(msg), msgLimit);
  auto r = co_await old->conn->Close(kCloseSuperseded, "superseded by newer session", closeLimit);
  if (!r) old->conn->CloseNow();
}

// Takes the session by value, so it stays alive until the close ends even if it is unregistered
// meanwhile. A failed close needs no handling here, because Start later closes the streams still
// listed.
asio::awaitable<void> closeTask(std::shared_ptr<mobileSession> s, std::chrono::nanoseconds limit) {
  (void)co_await s->conn->Close(kCloseGoingAway, "helper shutting down", limit);
}

}  // namespace

// The HTTP side while Start runs: the handler, the open connections (so a
// stop can close the ones that never became sessions), and the listeners.
struct LANServer::serving {
  asio::any_io_executor ex;
  base::Context sessCtx = base::Context::Background();
  base::CancelFunc cancelSessions;

  // Guards the fields below it, which Start, the stream coroutines and the admission slots reach
  // from different strands.
  std::mutex mu;
  bool closing = false;
  std::uint64_t next = 0;
  struct openConn {
    netio::AnyStream stream;
    // Tells a stop which streams to leave open for a close handshake; the rest are closed at once.
    bool upgraded = false;
  };
  std::map<std::uint64_t, openConn> conns;
  std::vector<std::shared_ptr<netio::StreamListener>> extra;

  // Connections accepted on the LAN port and still open, by remote address.
  std::size_t admitted = 0;
  // Holds no zero counts between calls: an address is erased with its last slot, so the map is
  // bounded by the open connections and not by the addresses ever seen.
  std::map<std::string, std::size_t> admittedFrom;
  std::size_t refusedSinceLog = 0;
  std::chrono::steady_clock::time_point lastRefusalLog;

  std::size_t connCount() {
    std::lock_guard lock(mu);
    return conns.size();
  }
};

// The result has to live in a shared_ptr, as Start and ServeExtra call shared_from_this.
// AddListener comes last, when the encoder and the other fields are set, because from then on the
// state knows the server.
std::shared_ptr<LANServer> LANServer::New(std::shared_ptr<sync::State> state, int port, logging::Logger log,
                                          Timing timing) {
  std::shared_ptr<LANServer> s(new LANServer());
  s->state = state;
  s->log = log.WithComponent("lanserver");
  s->addr = fmt::format("0.0.0.0:{}", port);
  s->timing = std::move(timing);
  if (!s->timing.Timers) s->timing.Timers = AsioTimers();
  s->delta = sync::NewDeltaEncoder();
  s->selectChurn = std::make_unique<sync::ArtboardChurn>(s->timing.Clock);
  state->AddListener(s);
  return s;
}

LANServer::~LANServer() = default;

// Falls back to 0 when Start ends after a successful bind.
int LANServer::Port() const {
  std::shared_lock lock(mu);
  return boundPort;
}

// Counts registered sessions whether or not they have finished the handshake; Start polls it while
// it waits for phones to leave.
std::size_t LANServer::SessionCount() const {
  std::shared_lock lock(mu);
  return sessions.size();
}

// One accepted stream: HTTP until it upgrades, then a phone session.
static asio::awaitable<void> serveStream(std::shared_ptr<LANServer> self, std::shared_ptr<LANServer::serving> srv,
                                         netio::AnyStream stream,
                                         std::function<asio::awaitable<void>(std::shared_ptr<netio::WSConn>, std::string,
                                                                             std::string)>
                                             runAccepted,
                                         logging::Logger log, std::chrono::nanoseconds headerTimeout) {
  // The closing check and the insert share one lock. A stream therefore either is listed before a
  // stop walks the map, or sees closing and shuts itself; none can slip in between.
  std::uint64_t id;
  {
    std::lock_guard lock(srv->mu);
    if (srv->closing) {
      stream.Close();
      co_return;
    }
    id = srv->next++;
    srv->conns[id] = {stream, false};
  }
  auto h = std::make_shared<netio::HTTPHandler>();
  h->Page = PreviewPage();
  h->HeaderTimeout = headerTimeout;
  // The page asks for its own address as a QR code; every other path is the
  // page itself, as phones and bookmarks expect.
  h->Route = [weak = std::weak_ptr<LANServer>(self)](std::string_view path) -> std::optional<netio::HTTPReply> {
    auto server = weak.lock();
    if (!server) return std::nullopt;
    // When SetShareURL was given nothing or could not draw the code, these two still answer, with
    // an empty url and an empty body.
    if (path == "/share.json") {
      boost::json::object o;
      o["url"] = server->ShareURL();
      return netio::HTTPReply{"application/json", boost::json::serialize(o)};
    }
    if (path == "/qr.svg") return netio::HTTPReply{"image/svg+xml", server->ShareQRCode()};
    return std::nullopt;
  };
  const std::string remote = stream.Remote();
  h->HostRoute = [weak = std::weak_ptr<LANServer>(self), remote](std::string_view path,
                                                                  std::string_view host) -> std::optional<netio::HTTPReply> {
    auto server = weak.lock();
    return server ? server->privateRoute(path, remote, host) : std::nullopt;
  };
  h->OnUpgrade = [srv, id, remote, runAccepted](std::shared_ptr<netio::WSConn> conn,
                                                std::string target) -> asio::awaitable<void> {
    {
      // Marked before the session runs, so that a stop leaves the stream to the close handshake.
      // The block ends the lock before the co_await: a mutex must not be held while a coroutine is
      // suspended.
      std::lock_guard lock(srv->mu);
      if (auto it = srv->conns.find(id); it != srv->conns.end()) it->second.upgraded = true;
    }
    co_await runAccepted(std::move(conn), std::move(target), remote);
  };
  h->OnAcceptError = [log](const base::Error& err, const std::string& remote) {
    log.Warn("ws accept failed", {{"err", err}, {"remote", remote}});
  };
  h->OnForeignOrigin = [log](const std::string& origin, const std::string& remote) {
    log.Warn("refusing websocket from another site's page", {{"origin", origin}, {"remote", remote}});
  };
  // ServeHTTP covers the session too, as the upgrade callback awaits it. The entry goes only
  // afterwards, which is what lets Start's wait for connCount to reach zero mean that the work is
  // over.
  co_await netio::ServeHTTP(stream, h);
  std::lock_guard lock(srv->mu);
  srv->conns.erase(id);
}

// A slot for a connection on the LAN port, held until the connection ends;
// nothing when the caps are reached.
static std::shared_ptr<void> admit(const std::shared_ptr<LANServer::serving>& sp, const asio::ip::address& remote,
                                   const Timing& timing, const logging::Logger& log) {
  LANServer::serving& srv = *sp;
  std::string from = remote.to_string();
  std::size_t total, fromAddr;
  {
    std::lock_guard lock(srv.mu);
    total = srv.admitted;
    // Indexing inserts a zero for a new address; a refusal has to take it out again below.
    fromAddr = srv.admittedFrom[from];
    // Both counts are taken before this connection is added. With a per-address cap of 2, the
    // third one sees fromAddr 2, fails 2 < 2 and is refused.
    if (total < timing.MaxConnections && fromAddr < timing.MaxConnectionsPerAddress) {
      ++srv.admitted;
      ++srv.admittedFrom[from];
      struct slot {
        std::shared_ptr<LANServer::serving> srv;
        std::string from;
        // Takes srv->mu itself, so the last reference to a slot must not be dropped by code that
        // holds that lock.
        ~slot() {
          std::lock_guard lock(srv->mu);
          --srv->admitted;
          if (--srv->admittedFrom[from] == 0) srv->admittedFrom.erase(from);
        }
      };
      return std::make_shared<slot>(sp, from);
    }
    if (fromAddr == 0) srv.admittedFrom.erase(from);
    // A flood would write a line per connection; one line every few seconds
    // says as much.
    ++srv.refusedSinceLog;
    // If a line was written at 0 s, refusals at 1 s and 3 s are only counted, and one at 6 s
    // writes the next line with refused 3.
    const auto now = std::chrono::steady_clock::now();
    if (now - srv.lastRefusalLog < std::chrono::seconds(5)) return nullptr;
    srv.lastRefusalLog = now;
  }
  std::size_t refused;
  {
    std::lock_guard lock(srv.mu);
    refused = std::exchange(srv.refusedSinceLog, 0);
  }
  log.Warn("lan connections refused: too many open", {{"remote", from},
                                                      {"fromAddress", static_cast<std::int64_t>(fromAddr)},
                                                      {"open", static_cast<std::int64_t>(total)},
                                                      {"refused", static_cast<std::int64_t>(refused)}});
  return nullptr;
}

// Runs until ctx ends or the accept loop gives up. A stop through ctx returns the context's error
// and not success, so callers have to tell it from a real failure.
asio::awaitable<base::Result<void>> LANServer::Start(base::Context ctx) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  // The acceptor's strand: accepting and the later close both run on it, as an acceptor must not
  // be used from two threads at once.
  auto strand = asio::make_strand(ex);

  auto srv = std::make_shared<serving>();
  srv->ex = ex;
  // Built on Background and not on ctx, because a stop would otherwise cancel the sessions before
  // they could send their close frame.
  std::tie(srv->sessCtx, srv->cancelSessions) = base::Context::WithCancel(base::Context::Background());
  {
    std::unique_lock lock(mu);
    this->srv = srv;
  }

  // Bind.
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  {
    boost::system::error_code ec;
    unsigned short port = 0;
    if (auto colon = addr.rfind(':'); colon != std::string::npos) {
      port = static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)));
    }
    tcp::endpoint ep(asio::ip::address_v4::any(), port);
    acceptor->open(ep.protocol(), ec);
    // Has no effect on the bind unless it is set before it.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::unique_lock lock(mu);
      // Undoes the publishing above, so ServeExtra does not attach a listener to a server that
      // never came up.
      this->srv.reset();
      co_return base::Fail(base::Wrapf(base::IOError(ec), "bind lan server {}", addr));
    }
  }
  const int port = acceptor->local_endpoint().port();
  // Logged before the port is published: whoever sees the port may rely on
  // the line being in the log.
  log.Info("lan server listening", {{"addr", fmt::format("0.0.0.0:{}", port)}});
  {
    std::unique_lock lock(mu);
    boundPort = port;
  }

  auto runAccepted = [self, srv](std::shared_ptr<netio::WSConn> conn, std::string target,
                                 std::string remote) -> asio::awaitable<void> {
    conn->SetReadLimit(kReadLimit);
    auto s = mobileSession::newSession(conn, remote, self);
    self->gateAccepted(*s);
    // boundTool is read without a lock in supersedeSameDevice, so it has to be final before
    // runSession puts the session where others can find it.
    if (std::string t = pinnedTool(target); !t.empty()) {
      s->boundTool = t;
      s->log = s->log.With({{"boundTool", t}});
      s->log.Info("viewer pinned to tool", {{"tool", t}});
    }
    co_await self->runSession(s, srv->sessCtx);
  };

  auto acceptLoop = [self, srv, acceptor, runAccepted, ex]() -> asio::awaitable<base::Result<void>> {
    std::chrono::milliseconds backoff(0);
    for (;;) {
      // Each socket gets a strand of its own: the handlers of one connection never overlap, while
      // different connections can run in parallel.
      auto [ec, sock] = co_await acceptor->async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable));
      // A closed acceptor is the normal end of a stop and counts as success. Checking is_open also
      // catches a close that happened during the backoff wait.
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return base::Result<void>{};
      if (ec) {
        // An error that is not transient ends the loop, and its result wakes Start, which then
        // shuts the whole server down.
        if (!asiolib::TransientAcceptError(ec)) co_return base::Fail(base::Wrapf(base::IOError(ec), "accept"));
        // Delays run 5, 10, 20 and so on to 640 ms, then stay at 1000 ms until an accept succeeds.
        // Without them a lasting error, such as running out of descriptors, would spin the loop.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        self->log.Warn("lan server accept error; retrying", {{"err", base::IOError(ec)}, {"delay", backoff}});
        asio::steady_timer t(acceptor->get_executor(), backoff);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      boost::system::error_code rec;
      // Fails when the peer has already gone; such a socket is closed without counting as a
      // refusal.
      const auto remote = sock.remote_endpoint(rec);
      auto slot = rec ? nullptr : admit(srv, remote.address(), self->timing, self->log);
      if (!slot) {
        boost::system::error_code ignored;
        sock.close(ignored);
        continue;
      }
      netio::AnyStream stream = netio::MakeTCPStream(std::move(sock));
      // The lambda captures nothing and takes its values as parameters, which are kept in the
      // coroutine frame; captures would die with the temporary lambda. The slot is released only
      // after serving ends, so the caps count open connections.
      base::Spawn(stream.get_executor(),
                  [](auto serve, std::shared_ptr<void> slot) -> asio::awaitable<void> {
                    co_await std::move(serve);
                    slot.reset();
                  }(serveStream(self, srv, stream, runAccepted, self->log, self->timing.HeaderTimeout), slot));
    }
  };

  // Room for one result is enough, as the loop finishes once. The result waits here if Start is
  // busy stopping when it arrives.
  auto done = std::make_shared<base::Queue<base::Result<void>>>(1);
  asio::co_spawn(strand, acceptLoop(), [done](std::exception_ptr e, base::Result<void> r) {
    if (e) base::HandleFault(e);
    done->TrySend(std::move(r));
  });

  // The first to finish cancels the other; index 0 means ctx ended, index 1 carries the loop's
  // result.
  auto first = co_await (ctx.Done() || done->Receive());
  const bool stopped = first.index() == 0;

  // Stop: no new connections; connections that never became sessions go at
  // once; phones get 1001 and a moment to answer, then everything is dropped.
  std::vector<std::shared_ptr<netio::StreamListener>> extra;
  {
    std::lock_guard lock(srv->mu);
    srv->closing = true;
    // Copied so that Close runs without the lock, which ServeExtra takes to remove its listener.
    extra = srv->extra;
    for (auto& [id, c] : srv->conns) {
      if (!c.upgraded) c.stream.Close();
    }
  }
  asio::post(strand, [acceptor] {
    boost::system::error_code ec;
    acceptor->close(ec);
  });
  for (auto& l : extra) l->Close();
  // Only starts the closes; the loop below gives them until ShutdownTimeout, checking every 10 ms
  // and leaving early once nothing is open.
  closeAllSessions();
  asio::steady_timer poll(ex);
  const auto until = std::chrono::steady_clock::now() + timing.ShutdownTimeout;
  while ((SessionCount() > 0 || srv->connCount() > 0) && std::chrono::steady_clock::now() < until) {
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Comes after the polite wait: cancelling sooner would cut off sessions still answering the
  // close.
  srv->cancelSessions();
  {
    std::lock_guard lock(srv->mu);
    for (auto& [id, c] : srv->conns) c.stream.Close();
  }
  // A delivery under way still holds sessions whose sockets belong to this
  // runtime; the runtime may go once Start returns, so wait the image out.
  stopDelivery();
  // Has no deadline, unlike the wait above: returning early would leave coroutines running on an
  // executor that may be gone.
  while (srv->connCount() > 0 || deliveryRunning()) {
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::optional<base::Result<void>> served;
  // The loop sends a single result. If it ended first, that result is already in `first`, and a
  // second Receive would wait forever. After a stop, receiving also keeps acceptLoop's captures
  // alive until its coroutine is done.
  if (!stopped) {
    served = std::move(std::get<1>(first));
  } else {
    served = co_await done->Receive();
  }
  {
    std::unique_lock lock(mu);
    boundPort = 0;
  }
  if (stopped) co_return base::Fail(ctx.Err().value_or(base::Canceled()));
  if (served && !served->has_value()) co_return std::move(*served);
  co_return base::Result<void>{};
}

// Accepts from the given listener until Accept fails, with no retry, and returns that error.
// Without a running Start the listener is closed and the call succeeds. These streams do not pass
// through admit, so they take no slot from the LAN port's caps.
asio::awaitable<base::Result<void>> LANServer::ServeExtra(std::shared_ptr<netio::StreamListener> listener) {
  std::shared_ptr<serving> s;
  {
    std::shared_lock lock(mu);
    s = srv;
  }
  if (!s) {
    listener->Close();
    co_return base::Result<void>{};
  }
  {
    std::lock_guard lock(s->mu);
    if (s->closing) {
      listener->Close();
      co_return base::Result<void>{};
    }
    // Added under the same lock as the closing check, so a stop that begins now will find this
    // listener and close it.
    s->extra.push_back(listener);
  }
  auto self = shared_from_this();
  auto runAccepted = [self, s](std::shared_ptr<netio::WSConn> conn, std::string target,
                               std::string remote) -> asio::awaitable<void> {
    conn->SetReadLimit(kReadLimit);
    auto sess = mobileSession::newSession(conn, remote, self);
    if (std::string t = pinnedTool(target); !t.empty()) {
      sess->boundTool = t;
      sess->log = sess->log.With({{"boundTool", t}});
      sess->log.Info("viewer pinned to tool", {{"tool", t}});
    }
    co_await self->runSession(sess, s->sessCtx);
  };
  base::Result<void> result;
  for (;;) {
    auto st = co_await listener->Accept();
    if (!st) {
      result = base::Fail(st.error());
      break;
    }
    base::Spawn(st->get_executor(), serveStream(self, s, *st, runAccepted, log, timing.HeaderTimeout));
  }
  {
    std::lock_guard lock(s->mu);
    std::erase(s->extra, listener);
  }
  co_return result;
}

// Runs a session on a connection that is already upgraded, under the caller's ctx. Start's
// cancelSessions does not reach it, but it is in the session map, so a stop still sends it a
// close.
asio::awaitable<void> LANServer::HandleConnWithOptions(base::Context ctx, std::shared_ptr<netio::WSConn> conn,
                                                       std::string remote, std::string transport,
                                                       std::string nonce) {
  conn->SetReadLimit(kReadLimit);
  auto s = mobileSession::newSession(conn, std::move(remote), shared_from_this());
  s->transport = std::move(transport);
  s->connectNonce = std::move(nonce);
  // The session's reads and writes belong to the connection's strand,
  // whatever executor the caller runs on.
  co_await asio::co_spawn(conn->Executor(), runSession(s, ctx), asio::use_awaitable);
}

asio::awaitable<void> LANServer::runSession(std::shared_ptr<mobileSession> s, base::Context ctx) {
  registerSession(s);
  // Unregisters on each way out of the coroutine, an exception included; a session left in the map
  // would keep Start waiting until its deadline.
  struct unreg {
    LANServer* srv;
    std::shared_ptr<mobileSession> s;
    ~unreg() { srv->unregisterSession(s); }
  } guard{this, s};
  co_await s->run(ctx);
}

void LANServer::registerSession(const std::shared_ptr<mobileSession>& s) {
  {
    std::unique_lock lock(mu);
    sessions[s->id] = s;
  }
  log.Info("mobile connected", {{"session", s->id}, {"remote", s->remote}});
}

// notifyDevices has to run after the lock is released, since building the list locks the same
// mutex again and would deadlock.
void LANServer::unregisterSession(const std::shared_ptr<mobileSession>& s) {
  {
    std::unique_lock lock(mu);
    sessions.erase(s->id);
  }
  log.Info("mobile disconnected", {{"session", s->id}, {"remote", s->remote}});
  notifyDevices();
}

// Hands out shared pointers so that callers can lock sessions one by one without holding the
// server's mutex. A session may be unregistered meanwhile, but the object stays valid.
std::vector<std::shared_ptr<mobileSession>> LANServer::snapshotSessions() const {
  std::shared_lock lock(mu);
  std::vector<std::shared_ptr<mobileSession>> out;
  out.reserve(sessions.size());
  for (const auto& [id, s] : sessions) out.push_back(s);
  return out;
}

std::shared_ptr<mobileSession> LANServer::findSession(const std::string& id) const {
  std::shared_lock lock(mu);
  auto it = sessions.find(id);
  return it == sessions.end() ? nullptr : it->second;
}

// Leaves out sessions that have not finished the handshake or are pending; PhoneStatuses lists
// those too, with flags to tell them apart.
std::vector<MobileDevice> LANServer::currentDevices() const {
  std::vector<MobileDevice> out;
  for (auto& s : snapshotSessions()) {
    std::lock_guard lock(s->mu);
    if (!s->handshaked || s->pending) continue;
    out.push_back(MobileDevice{s->id, s->deviceName, "", fmt::format("{}x{}", s->screenW, s->screenH),
                               s->transportName(), s->paused ? "paused" : "live", s->pixelRatio});
  }
  return out;
}

std::vector<PhoneStatus> LANServer::PhoneStatuses() const {
  std::vector<PhoneStatus> out;
  for (auto& s : snapshotSessions()) {
    std::lock_guard lock(s->mu);
    PhoneStatus p;
    p.ID = s->id;
    p.Name = s->deviceName;
    p.Transport = s->transportName();
    p.Remote = s->remote;
    p.Resolution = fmt::format("{}x{}", s->screenW, s->screenH);
    p.Handshaked = s->handshaked;
    p.Paused = s->paused;
    p.FramesSent = s->framesSent;
    p.FramesAcked = s->framesAcked;
    p.LastRoundTrip = s->lastRoundTrip;
    p.WaitingForKeyframe = s->baselineArtboard.empty();
    p.Pending = s->pending;
    out.push_back(std::move(p));
  }
  return out;
}

// The code is drawn before the lock is taken, then both values change together. If drawing fails
// the address is cleared as well, so an old code is never kept beside a new address.
void LANServer::SetShareURL(const std::string& url) {
  std::string svg;
  if (!url.empty()) {
    auto code = QRCodeSVG(url);
    if (!code) {
      log.Warn("share qr code failed", {{"err", code.error()}});
    } else {
      svg = std::move(*code);
    }
  }
  std::lock_guard lock(shareMu);
  shareURL = svg.empty() ? std::string() : url;
  shareSVG = std::move(svg);
}

std::string LANServer::ShareURL() const {
  std::lock_guard lock(shareMu);
  return shareURL;
}

std::string LANServer::ShareQRCode() const {
  std::lock_guard lock(shareMu);
  return shareSVG;
}

void LANServer::notifyDevices() {
  if (!OnDevicesChanged) return;
  // Two sessions changing at once must not publish their lists out of order,
  // or the older list would be the one that stays. One caller publishes at a
  // time; a change that arrives meanwhile has it compute the list again, so
  // the last list published is always a current one.
  {
    std::lock_guard lock(devicesMu);
    devicesStale = true;
    // Returning is enough, because the caller now publishing will see devicesStale and go round
    // again. This also keeps a callback that calls back in here from recursing.
    if (devicesPublishing) return;
    devicesPublishing = true;
  }
  for (;;) {
    {
      std::lock_guard lock(devicesMu);
      if (!devicesStale) {
        devicesPublishing = false;
        return;
      }
      // Cleared before the list is built: a change that lands during the build sets it again and
      // costs one more round, where clearing it afterwards would lose that change.
      devicesStale = false;
    }
    OnDevicesChanged(currentDevices());
    if (OnPendingDevicesChanged) OnPendingDevicesChanged(pendingDevices());
  }
}

// Replaces sessions with the same device ID and the same pinned tool, so one phone can keep a
// viewer open per tool. An empty ID matches nothing, or unrelated phones without one would close
// each other.
void LANServer::supersedeSameDevice(const std::shared_ptr<mobileSession>& newer) {
  std::string devID;
  {
    std::lock_guard lock(newer->mu);
    devID = newer->deviceID;
  }
  if (devID.empty()) return;
  for (auto& old : snapshotSessions()) {
    if (old == newer || old->boundTool != newer->boundTool) continue;
    {
      // One session's mutex is held at a time, the newer one's having been released above, so two
      // handshakes looking at each other cannot deadlock.
      std::lock_guard lock(old->mu);
      if (!old->handshaked || old->deviceID != devID) continue;
    }
    log.Info("superseding earlier session for device",
             {{"deviceId", devID}, {"oldSession", old->id}, {"oldRemote", old->remote}, {"newSession", newer->id}});
    // In a task of its own, so a stuck old connection cannot hold up the new
    // session's handshake.
    base::Spawn(old->conn->Executor(), supersedeTask(old, timing.SupersedeTimeout, timing.CloseTimeout));
  }
}

// Returns before the closes finish. Each runs on its connection's own executor, so a slow phone
// does not delay the others.
void LANServer::closeAllSessions() {
  for (auto& s : snapshotSessions()) {
    base::Spawn(s->conn->Executor(), closeTask(s, timing.CloseTimeout));
  }
}

void LANServer::requestCapture(const std::string& artboardID) {
  if (OnRequestCapture) {
    log.Info("requesting fresh capture from plugin", {{"artboard", artboardID}});
    OnRequestCapture(artboardID);
  } else {
    log.Warn("requestCapture: no plugin wired (OnRequestCapture nil)");
  }
}

std::vector<std::string> LocalIPs() { return netutil::UsableIPv4s(); }

}  // namespace zv::transport
