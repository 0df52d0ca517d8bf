/*
 * Drives one plug-in connection from handshake to teardown. `run` sends hello, waits for
 * hello_ack, registers with the bus, sends ready, then stays in `readLoop` until a read fails and
 * undoes the registrations. Incoming text frames are dispatched by type to the handlers, which act
 * through the controllers, callbacks and stores on the shared `Server`; slow work goes to the
 * blocking pool or to separate tasks. Outgoing messages go through one queue guarded by `writeMu`
 * and drained by at most one `writeLoop`, so frames never interleave. Whether the session has a
 * token decides which requests are refused, trimmed or put to the user for confirmation.
 */
#include "pluginbus/session.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "base/channel.h"
#include "base/task.h"
#include "base/uuid.h"
#include "sync/encoder.h"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace zv::pluginbus {

namespace {

// Stray frames tolerated before hello_ack, and how many of them get a
// repeated hello.
constexpr int kMaxStrays = 32;
constexpr int kHelloResends = 3;
// Applies to messages added at the back of the queue; one put at the front is taken even when the
// queue is full.
constexpr std::size_t kMaxQueuedWrites = 4096;


// Wall-clock time, used to stamp outgoing envelopes. Intervals are measured with `nowNanos`
// instead.
std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs blocking `fn` on the blocking pool and resumes the awaiting coroutine
// on its own executor with the result. The I/O threads never block on
// controllers, file writes or image encoding.
template <typename R>
asio::awaitable<R> runBlocking(std::function<R()> fn) {
  co_return co_await base::RunOn(base::BlockingPool(), std::move(fn));
}

std::string sizeText(std::int64_t w, std::int64_t h) { return fmt::format("{}x{}", w, h); }

json::object failReply(const std::string& err) { return json::object{{"ok", false}, {"error", err}}; }

}  // namespace

// `log_` and `activeChurn` read the members `bus_`, `ID` and `Tool`, not the parameters, which
// have been moved from by then. Members are initialized in the order the class declares them, so
// those three have to be declared ahead of their users.
Session::Session(std::shared_ptr<Conn> conn, std::string id, std::string tool, std::shared_ptr<Server> bus,
                 bool withToken)
    : ID(std::move(id)),
      Tool(std::move(tool)),
      HasToken(withToken),
      conn_(std::move(conn)),
      bus_(std::move(bus)),
      log_(bus_->log.With({{"session", ID}, {"tool", Tool}})),
      activeChurn(bus_->timing.Clock) {}

// Gives each session a fresh UUID and shared ownership from the start. The write loop, the close
// task and most handlers call `shared_from_this`, which needs an owning `shared_ptr` to exist.
std::shared_ptr<Session> Session::newSession(std::shared_ptr<Conn> conn, std::string tool,
                                             std::shared_ptr<Server> bus, bool withToken) {
  return std::shared_ptr<Session>(
      new Session(std::move(conn), base::NewUUID(), std::move(tool), std::move(bus), withToken));
}

// Monotonic: only differences of these are used (idle time, heartbeat gaps),
// and a wall-clock step must not read as a stall or hide a silent plug-in.
std::int64_t Session::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(bus_->timing.Clock->Monotonic().time_since_epoch())
      .count();
}

// --- writes ---

void Session::Send(const std::string& type, const std::string& id, const json::value& payload,
                   std::function<void(base::Result<void>)> done) {
  // Returns without waiting for the write. The payload is encoded here, so the caller's value need
  // not outlive the call; `done`, if given, later gets the write's result or a queue-full error.
  enqueue(EncodeEnvelope(type, id, unixMillis(), payload), std::move(done), false);
}

// Adds a message and starts the writer if none is running. `writing_` means a `writeLoop` exists
// or is about to be spawned; `held_` means messages may gather but not go out. The queue-full
// callback is posted, not called, because `writeMu` is still held and a callback that sends again
// would lock it twice.
void Session::enqueue(std::string bytes, std::function<void(base::Result<void>)> done, bool first) {
  bool start = false;
  {
    std::lock_guard lock(writeMu);
    // Used for ready: it goes ahead of everything gathered while the queue was held, and lifts the
    // hold in the same locked step, so no other message can slip out before it.
    if (first) {
      queue_.push_front({std::move(bytes), std::move(done)});
      held_ = false;
    } else if (queue_.size() >= kMaxQueuedWrites) {
      // A plug-in this far behind is stuck; its write deadline will end it.
      if (done) asio::post(conn_->Executor(), [done] { done(base::Fail(base::Error("write queue full"))); });
      return;
    } else {
      queue_.push_back({std::move(bytes), std::move(done)});
    }
    // Claiming `writing_` under the lock is what keeps the writer single: two threads enqueuing at
    // once cannot both see it false. While held, nothing is started; the later front insertion
    // does that.
    if (!writing_ && !held_) writing_ = start = true;
  }
  if (start) base::Spawn(conn_->Executor(), writeLoop(shared_from_this()));
}

// The session is a parameter, not `this`: the frame keeps it alive from the
// moment the task is created.
asio::awaitable<void> Session::writeLoop(std::shared_ptr<Session> self) {
  for (;;) {
    outgoing item;
    {
      std::lock_guard lock(self->writeMu);
      // The emptiness test and the clearing of `writing_` share one lock. Otherwise a message
      // added between them would see a writer still running, start none, and stay in the queue.
      if (self->queue_.empty() || self->held_) {
        self->writing_ = false;
        co_return;
      }
      item = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    // The lock is released before this await, so other threads can go on queuing while a slow
    // write is under way.
    auto r = co_await self->conn_->WriteText(std::move(item.bytes), self->bus_->timing.WriteTimeout);
    // A failed write does not end the loop. Each remaining message is still tried and reports its
    // own result, so no `writeMessage` caller is left waiting.
    if (item.done) item.done(std::move(r));
  }
}

// The awaitable form of `Send`: it queues the message like any other and suspends until the writer
// reports on this one, so messages queued earlier are written first unless `first` is set.
asio::awaitable<base::Result<void>> Session::writeMessage(const std::string& type, const std::string& id,
                                                          const json::value& payload, bool first) {
  // One slot is enough for the single result and lets the callback deliver it even before
  // `Receive` is reached. Shared ownership keeps the queue valid if the callback outlives this
  // coroutine.
  auto result = std::make_shared<base::Queue<base::Result<void>>>(1);
  enqueue(EncodeEnvelope(type, id, unixMillis(), payload),
          [result](base::Result<void> r) { result->TrySend(std::move(r)); }, first);
  auto r = co_await result->Receive();
  // The result queue ended without a value, so the write's outcome is unknown and is reported as
  // canceled.
  if (!r) co_return base::Fail(base::Canceled());
  co_return std::move(*r);
}

void Session::CloseWith(std::uint16_t code, std::string reason) {
  auto self = shared_from_this();
  // Everything is passed as parameters, which are copied into the coroutine frame. Captures would
  // live in the temporary lambda, which is gone before the task finishes.
  base::Spawn(conn_->Executor(), [](std::shared_ptr<Session> s, std::uint16_t c, std::string r) -> asio::awaitable<void> {
    co_await s->conn_->Close(c, std::move(r));
  }(self, code, std::move(reason)));
}

// --- handshake ---

asio::awaitable<base::Result<void>> Session::sendHello() {
  // Also called again from `expectHelloAck` for early stray frames, so a plug-in may receive
  // several hellos, all with the same session id.
  json::object p;
  p["helperVersion"] = bus_->helperVersion;
  if (!bus_->helperBuild.empty()) p["helperBuild"] = bus_->helperBuild;
  p["supportedProtocolVersions"] = json::array{json::string(kProtocolVersion)};
  p["sessionId"] = ID;
  co_return co_await writeMessage("hello", "", p);
}

// Reads until hello_ack arrives, the read fails, a frame is unusable or too many strays come in.
// The one deadline covers the whole wait and is not restarted by stray frames.
asio::awaitable<base::Result<void>> Session::expectHelloAck(const base::Context& ctx) {
  // The deadline drops the connection, which fails the pending read.
  struct deadlineState {
    bool expired = false;
    bool finished = false;
  };
  // Shared because the timer's handler may still run after this coroutine's frame has been
  // destroyed.
  auto st = std::make_shared<deadlineState>();
  asio::steady_timer deadline(conn_->Executor(), bus_->timing.HelloTimeout);
  deadline.async_wait([st, conn = conn_](const boost::system::error_code& ec) {
    // A cancel sets `ec` only if the wait is still pending. If the timer has already fired and its
    // handler is queued, `ec` is clear, and `finished` is what stops it from closing a connection
    // that has just completed the handshake.
    if (ec || st->finished) return;
    st->expired = true;
    conn->CloseNow();
  });
  // Stopping the context also has to end the pending read. The close is posted so that it runs on
  // the connection's executor, whichever thread cancels.
  auto ctxCb = ctx.OnDone([conn = conn_] { asio::post(conn->Executor(), [conn] { conn->CloseNow(); }); });
  struct cleanup {
    std::shared_ptr<deadlineState> st;
    asio::steady_timer& t;
    const base::Context& ctx;
    base::Context::CallbackId id;
    // Runs on every way out, success included, so neither the deadline nor the context callback
    // can close the connection through this function's leftovers.
    ~cleanup() {
      st->finished = true;
      t.cancel();
      ctx.RemoveCallback(id);
    }
  } guard{st, deadline, ctx, ctxCb};

  int strays = 0;
  for (;;) {
    auto msg = co_await conn_->Read();
    if (!msg) {
      // The expired deadline shows up as an ordinary read failure, so the flag is consulted to
      // report a timeout in place of the closed-connection error it caused.
      base::Error cause = st->expired ? base::DeadlineExceeded() : msg.error();
      co_return base::Fail(base::Wrapf(cause, "read hello_ack"));
    }
    // Stricter than `readLoop`: before the handshake is done, a binary frame or a malformed
    // envelope ends the session, where later it would only be logged and dropped.
    if (msg->Binary) {
      co_return base::Fail(base::Wrapf(base::Error("expected text frame, got binary"), "read hello_ack"));
    }
    std::string_view text(reinterpret_cast<const char*>(msg->Data.data()), msg->Data.size());
    auto env = ParseEnvelope(text);
    if (!env) co_return base::Fail(base::Wrapf(base::Wrapf(env.error(), "malformed envelope"), "read hello_ack"));

    if (env->Type == "hello_ack") {
      auto ack = DecodeHelloAck(env->Payload);
      if (!ack) co_return base::Fail(base::Wrapf(ack.error(), "decode hello_ack payload"));
      // `run` looks at this after the handshake: an empty build means no heartbeat is started for
      // the session.
      pluginBuild = ack->Build;
      logPluginIdentity("plugin identified", *ack);
      conn_->SetReadLimit(kMaxMessageBytes);
      co_return base::Result<void>{};
    }

    ++strays;
    // Frames 1 to 32 are tolerated; the 33rd ends the handshake.
    if (strays > kMaxStrays) co_return base::Fail(base::Errorf("no hello_ack after {} frames", kMaxStrays));
    log_.Info("frame before hello_ack — waiting for the plugin to identify itself",
              {{"type", env->Type}, {"stray", strays}});
    co_await handlePreHandshake(*env);
    // Strays 1, 2 and 3 are each answered with another hello, in case the plug-in was not yet
    // listening when the first went out. Strays 4 to 32 are handled without one.
    if (strays <= kHelloResends) {
      if (auto r = co_await sendHello(); !r) co_return base::Fail(base::Wrapf(r.error(), "re-send hello"));
    }
  }
}

// Only ping and client_log are acted on this early. Anything else is dropped, so a plug-in has to
// repeat such requests after the handshake.
asio::awaitable<void> Session::handlePreHandshake(const Envelope& env) {
  // The pong is written before the next read, so that it is out even when
  // the next frame ends the handshake.
  if (env.Type == "ping") {
    json::object empty;
    (void)co_await writeMessage("pong", env.ID, empty);
  } else if (env.Type == "client_log") {
    handleClientLog(env);
  }
}

// Returns a copy taken under the lock, as a later hello_ack can replace the identity while another
// thread reads it.
Session::Identity Session::identity() const {
  std::lock_guard lock(identityMu);
  return identity_;
}

void Session::logPluginIdentity(std::string_view msg, const HelloAckPayload& ack) {
  {
    // The lock covers only the assignment and is released before logging. This runs for the first
    // hello_ack and again for each later one that decodes.
    std::lock_guard lock(identityMu);
    identity_ = {ack.PluginVersion, ack.Build};
  }
  log_.Info(msg, {{"pluginVersion", ack.PluginVersion},
                  {"pluginBuild", ack.Build},
                  {"pid", ack.Pid},
                  {"pluginStartedAt", ack.StartedAt},
                  {"toolVersion", ack.Host.ToolVersion},
                  {"os", ack.Host.OS}});
}

// Builds the plug-in's starting state: auth, settings, devices and, when present, pending devices
// and the QR payload. `run` must have set `held_` and registered the session first; the front
// insertion at the end releases what has gathered since.
asio::awaitable<base::Result<void>> Session::sendReady() {
  json::object auth = bus_->authPayload(HasToken);
  json::object p;
  p["auth"] = std::move(auth);
  // Without a settings store the field is still sent, as an empty object.
  p["settings"] = bus_->settingsStore ? json::value(bus_->settingsStore->SnapshotJSON()) : json::value(json::object{});
  {
    // Shared access is enough for reading, and it gives a consistent view of both device lists and
    // the QR payload. The scope ends before the await, so the bus is not locked during a network
    // write.
    std::shared_lock lock(bus_->mu);
    p["devices"] = DevicesJSON(bus_->currentDevices);
    if (!bus_->pendingDevices.empty()) p["pendingDevices"] = DevicesJSON(bus_->pendingDevices);
    p["discoveryState"] = "idle";
    if (!bus_->qrPayload.empty()) p["qrPayload"] = bus_->qrPayload;
  }
  co_return co_await writeMessage("ready", "", p, /*first=*/true);
}

// --- the session's life ---

asio::awaitable<void> Session::run(base::Context ctx) {
  // Keeps the session alive for the whole of `run`, even after `unregisterSession` has dropped the
  // bus's hold on it.
  auto self = shared_from_this();
  if (auto r = co_await sendHello(); !r) {
    log_.Error("send hello failed", {{"err", r.error()}});
    conn_->CloseNow();
    co_return;
  }
  if (auto r = co_await expectHelloAck(ctx); !r) {
    log_.Warn("hello_ack failed", {{"err", r.error()}});
    conn_->CloseNow();
    co_return;
  }
  // Registered before `ready` is put together, so that a broadcast made
  // after its snapshot reaches this plug-in too, queued behind `ready`.
  {
    std::lock_guard lock(writeMu);
    held_ = true;
  }
  bus_->registerSession(self);
  if (auto r = co_await sendReady(); !r) {
    log_.Error("send ready failed", {{"err", r.error()}});
    // This path returns before the normal teardown below, so it has to undo the registration
    // itself. The tool has not been registered with `syncState` yet.
    bus_->unregisterSession(this);
    conn_->CloseNow();
    co_return;
  }
  log_.Info("plugin handshake complete");
  if (bus_->syncState) bus_->syncState->RegisterTool(Tool);

  std::optional<base::CancelFunc> stopHeartbeat;
  if (!pluginBuild.empty()) {
    // Sets the starting point for the idle time. Without it the first tick would measure from
    // whatever the field held before and could close a healthy session.
    lastActivity.store(nowNanos());
    auto [hbCtx, cancel] = base::Context::WithCancel(ctx);
    stopHeartbeat = cancel;
    base::Spawn(conn_->Executor(), heartbeat(self, hbCtx));
  }

  // Returns only when a read fails, whether the plug-in left, the heartbeat closed the connection
  // or the helper is stopping. The teardown below therefore serves all these ends.
  co_await readLoop(ctx);

  if (stopHeartbeat) (*stopHeartbeat)();
  bus_->unregisterSession(this);
  if (bus_->syncState) bus_->syncState->UnregisterTool(Tool);
  conn_->CloseNow();
}

// Pings on each tick and closes the connection when nothing has been received for longer than
// `ZombieIdle`. Any incoming frame counts as a sign of life, since `readLoop` updates
// `lastActivity` for all of them, not just for pong.
asio::awaitable<void> Session::heartbeat(std::shared_ptr<Session> self, base::Context ctx) {
  const Timing& t = self->bus_->timing;
  asio::steady_timer ticker(self->conn_->Executor());
  std::int64_t lastTick = self->nowNanos();
  while (!ctx.IsDone()) {
    ticker.expires_after(t.HeartbeatTick);
    // Whichever finishes first cancels the other: index 0 is the context, index 1 the timer.
    // `as_tuple` returns the timer's error as a value, so a cancelled wait does not throw.
    auto woke = co_await (ctx.Done() || ticker.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 0 || ctx.IsDone()) co_return;

    std::int64_t now = self->nowNanos();
    auto gap = std::chrono::nanoseconds(now - lastTick);
    auto idle = std::chrono::nanoseconds(now - self->lastActivity.load());
    // Must be tested before the idle time, because after a suspension both are large. With a
    // `StallGap` of 60 s, say, ticks 90 s apart reset the idle time to zero and the plug-in gets a
    // full `ZombieIdle` to answer again.
    if (gap > t.StallGap) {
      // The process (or machine) was suspended: the plug-in had no chance
      // to answer, so the gap is not held against it.
      self->log_.Info("heartbeat resumed after a stall; not counting the gap against the plugin",
                {{"gap", gap}, {"idle", idle}});
      self->lastActivity.store(now);
    } else if (idle > t.ZombieIdle) {
      self->log_.Warn("plugin session unresponsive — closing zombie session", {{"idle", idle}});
      // Only the connection is closed here. Unregistering is left to `run`, which does it once its
      // read loop ends.
      co_await self->conn_->Close(1008, "heartbeat timeout");
      co_return;
    }
    lastTick = now;
    // A failed ping is not fatal in itself; the session ends through the read loop or the idle
    // check.
    if (auto r = co_await self->writeMessage("ping", "", json::object{}); !r) {
      self->log_.Warn("heartbeat ping write failed", {{"err", r.error()}});
    }
  }
}

// Finishes handling one frame before reading the next. Handlers rely on this order: a pixmap_meta
// is stored before its binary frame arrives, and settings changes apply in the order they were
// sent.
asio::awaitable<void> Session::readLoop(const base::Context& ctx) {
  for (;;) {
    auto msg = co_await conn_->Read();
    if (!msg) {
      // A stop of the helper closes every session; that end is expected.
      if (!ctx.IsDone()) log_.Info("read loop ended", {{"err", msg.error()}});
      co_return;
    }
    // Stamped before the frame is handled, so the time a slow handler takes counts as idle time
    // until the next read completes.
    lastActivity.store(nowNanos());
    if (msg->Binary) {
      co_await handleBinary(std::move(msg->Data));
    } else {
      // The view points into `msg`, which stays alive in this frame until the awaited handler is
      // done.
      co_await handleText(std::string_view(reinterpret_cast<const char*>(msg->Data.data()), msg->Data.size()));
    }
  }
}

// Dispatches by type. The awaited handlers hold up reading until they finish; the others return at
// once and reply later through `Send`. A malformed envelope costs only that frame, not the
// session.
asio::awaitable<void> Session::handleText(std::string_view text) {
  auto parsed = ParseEnvelope(text);
  if (!parsed) {
    log_.Warn("malformed envelope", {{"err", parsed.error()}});
    co_return;
  }
  const Envelope& env = *parsed;
  const std::string& type = env.Type;
  if (type == "ping") {
    Send("pong", env.ID, json::object{});
  } else if (type == "pong" || type == "cursor") {
    // Answers to our pings and cursor positions carry nothing to act on.
  } else if (type == "hello_ack") {
    // Refreshes the logged identity only. `pluginBuild` stays as the handshake set it, so a later
    // hello_ack neither starts nor stops the heartbeat.
    if (auto ack = DecodeHelloAck(env.Payload)) logPluginIdentity("plugin re-identified", *ack);
  } else if (type == "logout") {
    co_await handleLogout();
  } else if (type == "begin_login") {
    bus_->beginLogin();
  } else if (type == "auth_login") {
    handleAuthLogin(env);
  } else if (type == "client_log") {
    handleClientLog(env);
  } else if (type == "pixmap_meta") {
    handlePixmapMeta(env);
  } else if (type == "artboard_list") {
    handleArtboardList(env);
  } else if (type == "current_artboard") {
    handleCurrentArtboard(env);
  } else if (type == "set_settings") {
    co_await handleSetSettings(env);
  } else if (type == "set_usb_enabled") {
    co_await handleSetUSBEnabled(env);
  } else if (type == "add_device_ip") {
    handleAddDeviceIP(env);
  } else if (type == "image_upload_result") {
    handleImageUploadResult(env);
  } else if (type == "check_update") {
    handleCheckUpdate(env);
  } else if (type == "upload_logs") {
    handleUploadLogs(env);
  } else {
    log_.Debug("ignoring unhandled message", {{"type", type}});
  }
}

// --- message handlers ---

void Session::handleArtboardList(const Envelope& env) {
  auto p = DecodeArtboardList(env.Payload);
  if (!p) {
    log_.Warn("artboard_list malformed", {{"err", p.error()}});
    return;
  }
  auto& state = bus_->syncState;
  if (state) {
    // The document is set before its artboards, so that a switch resets the old selection before
    // the new list goes in. A true result means the document changed.
    if (state->SetDocument(Tool, p->DocumentID)) {
      log_.Info("document switched — resetting artboard selection", {{"document", p->DocumentID}});
    }
  }
  // The log text and the count are taken now because the artboards are moved into the state below.
  // An entry reads like `Home(375x812)`.
  std::vector<std::string> names;
  names.reserve(p->Artboards.size());
  for (const auto& a : p->Artboards) names.push_back(fmt::format("{}({}x{})", a.Name, a.Width, a.Height));
  std::size_t count = p->Artboards.size();
  if (state) state->SetArtboards(Tool, std::move(p->Artboards), "");
  log_.Info("artboard list updated", {{"count", count}, {"document", p->DocumentName}, {"artboards", std::move(names)}});
}

void Session::handleCurrentArtboard(const Envelope& env) {
  auto id = DecodeCurrentArtboard(env.Payload);
  if (!id) {
    log_.Warn("current_artboard malformed", {{"err", id.error()}});
    return;
  }
  // An empty id is ignored; it does not clear the current selection.
  if (id->empty()) return;
  {
    // Each non-empty selection is noted, but a warning appears only when the tracker returns a
    // report. The selection is applied either way.
    if (auto rep = activeChurn.Note(*id)) {
      log_.Warn("artboard selection churn from plugin", {{"switches", rep->Switches},
                                                         {"distinct", rep->Distinct},
                                                         {"pingpong", rep->PingPong},
                                                         {"windowSec", static_cast<std::int64_t>(std::llround(rep->Window))},
                                                         {"perSec", std::round(rep->Rate * 10) / 10}});
    }
  }
  auto& state = bus_->syncState;
  if (!state) return;
  if (!state->SetActiveArtboard(Tool, *id)) {
    // A selection the last list did not name (a new artboard the plug-in
    // has not listed yet): keep it selectable with a bare entry.
    auto list = state->ToolArtboards(Tool);
    sync::Artboard bare;
    bare.ID = *id;
    list.push_back(std::move(bare));
    state->SetArtboards(Tool, std::move(list), *id);
  }
}

void Session::handlePixmapMeta(const Envelope& env) {
  auto m = DecodePixmapMeta(env.Payload);
  if (!m) {
    log_.Warn("pixmap_meta malformed", {{"err", m.error()}});
    return;
  }
  if (m->ArtboardID.empty()) {
    log_.Warn("pixmap_meta missing artboardId");
    return;
  }
  // Held until the next binary frame. A second pixmap_meta arriving first replaces it, so only the
  // latest description is used.
  pendingPixmap = std::move(*m);
}

asio::awaitable<void> Session::handleBinary(std::vector<std::uint8_t> data) {
  if (!pendingPixmap) {
    log_.Warn("binary frame with no pending pixmap_meta");
    co_return;
  }
  PixmapMeta meta = std::move(*pendingPixmap);
  // Cleared before anything can fail, so one description serves exactly one binary frame. After a
  // failed encode the plug-in has to send both again.
  pendingPixmap.reset();
  const auto actualLen = static_cast<std::int64_t>(data.size());
  // A mismatch is only logged. The encoder is given the bytes that actually arrived.
  if (actualLen != meta.ByteLength) {
    log_.Warn("pixmap byteLength mismatch", {{"expected", meta.ByteLength}, {"actual", actualLen}});
  }
  base::SharedBytes bytes(std::move(data));
  std::function<base::Result<sync::ImagePtr>()> job = [meta, bytes]() { return sync::EncodePixmap(meta.ArtboardID, meta.Format, meta.Width, meta.Height, bytes); };
  // The read loop waits here, so images from one plug-in are encoded and published in the order
  // they were sent.
  auto encoded = co_await runBlocking<base::Result<sync::ImagePtr>>(std::move(job));
  if (!encoded) {
    log_.Error("encode pixmap failed", {{"err", encoded.error()}});
    co_return;
  }
  // A copy, so the capture time can be set without changing the encoder's result. That time is
  // when encoding finished, by the helper's clock.
  auto img = std::make_shared<sync::ImageData>(**encoded);
  img->CapturedAt = bus_->timing.Clock->Now();
  // The encoder's size is the one published; the plug-in's figures are only compared with it.
  if (img->Width != meta.Width || img->Height != meta.Height) {
    log_.Warn("pixmap size corrected", {{"artboard", meta.ArtboardID},
                                        {"reported", sizeText(meta.Width, meta.Height)},
                                        {"actual", sizeText(img->Width, img->Height)}});
  }
  // Taken now because `img` is moved into the sync state on the next step and may not be used
  // after that.
  std::string size = sizeText(img->Width, img->Height);
  std::string format = meta.Format;
  if (bus_->syncState) bus_->syncState->UpdateImage(Tool, std::move(img));
  log_.Info("pixmap received from plugin", {{"artboard", meta.ArtboardID},
                                            {"seq", meta.Seq},
                                            {"bytes", actualLen},
                                            {"format", format},
                                            {"size", size}});
}

asio::awaitable<void> Session::handleSetSettings(const Envelope& env) {
  auto obj = DecodeObject(env.Payload);
  if (!obj) {
    log_.Warn("set_settings malformed", {{"err", obj.error()}});
    co_return;
  }
  auto store = bus_->settingsStore;
  if (!store) {
    log_.Error("settings update failed", {{"err", base::Error("no settings store")}});
    co_return;
  }
  SettingsChange change = SettingsChangeFrom(*obj);
  // Who may see the designs is the designer's call, never a token-less
  // plug-in's.
  if (!HasToken) change.PrivatePreview.reset();
  std::function<base::Result<json::object>()> job = [store, change] { return store->Apply(change); };
  auto r = co_await runBlocking<base::Result<json::object>>(std::move(job));
  if (!r) {
    log_.Error("settings update failed", {{"err", r.error()}});
    co_return;
  }
  // Reached only after the store has accepted the change, so a failed update is not announced. The
  // broadcast goes through the bus to the registered sessions.
  bus_->broadcastSettingsChanged();
}

asio::awaitable<void> Session::handleSetUSBEnabled(const Envelope& env) {
  auto on = DecodeSetUSBEnabled(env.Payload);
  if (!on) {
    log_.Warn("set_usb_enabled malformed", {{"err", on.error()}});
    co_return;
  }
  auto onUSBEnable = bus_->OnUSBEnable;
  if (!onUSBEnable) co_return;
  // The callback saves the settings file. The read loop waits for it, so
  // that a later switch is applied after this one.
  std::function<bool()> job = [onUSBEnable, enabled = *on] {
    onUSBEnable(enabled);
    return true;
  };
  // The returned bool carries no information; it is there because `runBlocking` needs a result
  // type.
  co_await runBlocking<bool>(std::move(job));
}

// Addresses a phone on the designer's own network can have. A plug-in without
// the session token may be any page in a sandboxed frame; it must not make
// the helper stream artboards to an address on the internet.
static bool localNetworkAddress(const std::string& text) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(text, ec);
  // Only literal addresses pass. A host name fails to parse and is refused, with no lookup.
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (!addr.is_v4()) return false;
  const std::uint32_t a = addr.to_v4().to_uint();
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x7F000000, 8) ||                                          // loopback
         in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||  // private
         in(0xA9FE0000, 16) ||                                         // link-local
         in(0x64400000, 10);                                           // carrier-grade NAT
}

// Checks the request in order and answers each refusal at once under the request's id. An accepted
// request is answered later by `dial`.
void Session::handleAddDeviceIP(const Envelope& env) {
  auto reply = [this, id = env.ID](json::object p) { Send("add_device_ip_result", id, p); };
  auto raw = DecodeAddDeviceIP(env.Payload);
  if (!raw) return reply(failReply("malformed payload"));
  auto ip = ParseDeviceIP(*raw);
  if (!ip) return reply(failReply("invalid ip"));
  if (!HasToken && !localNetworkAddress(*ip)) {
    log_.Warn("add_device_ip refused: not a local network address", {{"ip", *ip}});
    return reply(failReply("not a local network address"));
  }
  if (!bus_->OnAddDeviceIP) return reply(failReply("manual connect unavailable"));
  // Counts first and compares the old value, so two sessions asking at the same moment cannot both
  // take the last place. A refused request gives its count back.
  if (bus_->dialsInFlight.fetch_add(1) >= Server::kMaxDialsInFlight) {
    bus_->dialsInFlight.fetch_sub(1);
    return reply(failReply("too many connects in progress"));
  }
  log_.Info("add_device_ip", {{"ip", *ip}});
  // The dial is a task of the bus's own (counted, so that a stop waits for
  // it) and holds no thread while it waits on the network.
  (void)bus_->beginSessionTask();
  // The completion handler runs whether `dial` returns or throws, so the dial count and the
  // session task are each released exactly once. It holds the bus itself, as the session may be
  // gone by then.
  asio::co_spawn(conn_->Executor(), dial(shared_from_this(), env.ID, *ip),
                 [bus = bus_](std::exception_ptr e) {
                   bus->dialsInFlight.fetch_sub(1);
                   bus->endSessionTask();
                   if (e) base::HandleFault(e);
                 });
}

// Session, id and address are taken by value, because the envelope they came from is gone while
// the dial is still waiting.
asio::awaitable<void> Session::dial(std::shared_ptr<Session> self, std::string id, std::string ip) {
  auto r = co_await self->bus_->OnAddDeviceIP(ip);
  if (!r) {
    self->log_.Warn("add_device_ip failed", {{"ip", ip}, {"err", r.error()}});
    self->Send("add_device_ip_result", id, failReply(r.error().Text()));
    co_return;
  }
  self->Send("add_device_ip_result", id, json::object{{"ok", true}, {"error", ""}});
}

void Session::handleImageUploadResult(const Envelope& env) {
  auto p = DecodeImageUploadResult(env.Payload);
  if (!p || p->UploadID.empty()) {
    log_.Warn("image_upload_result: malformed payload",
              {{"err", p ? std::optional<base::Error>(base::Error("missing uploadId")) : std::optional(p.error())}});
    return;
  }
  // Only the exact status "ok" counts as success; any other text is passed on as a failure along
  // with the message.
  if (bus_->OnImageUploadResult) bus_->OnImageUploadResult(p->UploadID, p->Status == "ok", p->Message);
}

void Session::handleClientLog(const Envelope& env) {
  auto p = DecodeClientLog(env.Payload);
  if (!p || p->Msg.empty()) return;
  // A missing or unknown level is logged as info. Entries that do not decode or have no text are
  // dropped silently.
  logging::Level level = logging::Level::kInfo;
  if (p->Level == "warn") level = logging::Level::kWarn;
  if (p->Level == "error") level = logging::Level::kError;
  // The session logger already carries the tool.
  log_.Log(level, "plugin: " + p->Msg, {{"source", p->Source}});
}

// Signs in directly when the session has a token, nobody is signed in or the same account is
// named; otherwise the user is asked first. Either way the answer is an auth_result with the
// request's id.
void Session::handleAuthLogin(const Envelope& env) {
  auto reply = [this, id = env.ID](json::object p) { Send("auth_result", id, p); };
  auto ctl = bus_->authCtl;
  if (!ctl) return reply(failReply("login is not available"));
  auto p = DecodeAuthLogin(env.Payload);
  if (!p || p->Email.empty() || p->Password.empty()) return reply(failReply("enter your email and password"));
  // Copied out first, since `p` is moved into the closure below while the email is still needed
  // for the comparison and the prompt.
  const std::string email = p->Email;
  // The password stays in this task's memory only; it is never logged.
  auto login = [self = shared_from_this(), ctl, id = env.ID, creds = std::move(*p)] {
    self->bus_->runHandlerTask(self->weak_from_this(), id, self->bus_->timing.LoginTimeout,
                               [ctl, creds](const base::Context& ctx) -> Server::handlerReply {
                                 auto r = ctl->Login(ctx, creds.Email, creds.Password);
                                 if (!r) return {"auth_result", failReply(r.error().Text())};
                                 return {"auth_result", json::object{{"ok", true}, {"error", ""}}};
                               });
  };
  // Without the token, replacing somebody's sign-in (the cloud pairs phones
  // by account) takes the user's word in the browser.
  std::string current;
  // With a token, `current` stays empty, which leads straight to the sign-in below.
  if (!HasToken && bus_->authStore) {
    if (auto user = bus_->authStore->CurrentUserJSON()) {
      const auto* e = user->if_contains("email");
      // An account without a readable email becomes "?" rather than empty. It then still counts as
      // signed in and does not match an ordinary address, so the confirmation is asked for.
      current = e && e->is_string() ? std::string(e->get_string()) : std::string("?");
    }
  }
  auto lower = [](std::string s) {
    // `tolower` is undefined for negative values, which a plain `char` can hold for non-ASCII
    // bytes; hence the `unsigned char`.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  // Signing in again to the same account, in whatever letter case, replaces nobody and needs no
  // confirmation.
  if (current.empty() || lower(current) == lower(email)) return login();
  base::Spawn(conn_->Executor(),
              confirmThen(shared_from_this(),
                          fmt::format("The {} plug-in asks to sign in to Zorvane as {} instead of the account "
                                      "signed in now.",
                                      Tool, email),
                          bus_->timing.LoginTimeout, std::move(login), [reply](std::string err) {
                            reply(failReply(err));
                          }));
}

// Calls exactly one of `then` and `refused`, and neither before the user has answered, the time is
// up or a stop arrives. Callers spawn it, so the read loop goes on while the user decides.
asio::awaitable<void> Session::confirmThen(std::shared_ptr<Session> self, std::string request,
                                           std::chrono::nanoseconds timeout, std::function<void()> then,
                                           std::function<void(std::string)> refused) {
  Server* bus = self->bus_.get();
  auto answer = bus->askConfirmation(request, timeout);
  if (!answer) {
    self->log_.Warn("plugin request needs confirmation, but no confirmation page could be opened",
                    {{"request", request}});
    refused("this needs confirmation in the browser, which could not be opened");
    co_return;
  }
  self->log_.Info("plugin request waits for confirmation in the browser");
  // The wait is counted as a session task, and the returned context ends it early on a stop. The
  // guard below gives the count back on each way out.
  base::Context stop = bus->beginSessionTask();
  struct done {
    Server* bus;
    ~done() { bus->endSessionTask(); }
  } counted{bus};
  asio::steady_timer deadline(self->conn_->Executor(), timeout);
  // Index 0 is the user's answer, 1 the deadline, 2 the stop.
  auto woke = co_await (answer->Receive() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.Done());
  // An answer channel that ends without a value counts as a refusal, so only an explicit yes goes
  // ahead.
  if (woke.index() == 0 && std::get<0>(woke).value_or(false)) {
    then();
    co_return;
  }
  // A deadline and a stop share the second text.
  const char* why = woke.index() == 0 ? "cancelled in the browser" : "not confirmed in the browser in time";
  self->log_.Warn("plugin request refused", {{"reason", why}});
  refused(why);
}

asio::awaitable<void> Session::handleLogout() {
  auto ctl = bus_->authCtl;
  if (!ctl) co_return;
  auto ex = conn_->Executor();
  auto timeout = bus_->timing.LogoutTimeout;
  // Builds the job for either path. The timeout context is created inside the job, so its time
  // starts when the job runs on the pool; time the user spends on the confirmation is not taken
  // from it.
  auto logout = [ctl, ex, timeout]() {
    std::function<base::Result<void>()> job = [ctl, ex, timeout] {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), ex, timeout);
      auto res = ctl->Logout(ctx);
      cancel();
      return res;
    };
    return job;
  };
  if (!HasToken) {
    // Signing the designer out is not for any page that can reach the bus;
    // the user confirms it, and the read loop goes on meanwhile.
    base::Spawn(ex, confirmThen(shared_from_this(), fmt::format("The {} plug-in asks to sign out of Zorvane.", Tool),
                                timeout,
                                [self = shared_from_this(), logout] {
                                  // The confirmation callback is a plain function and cannot
                                  // await, so the logout runs in a coroutine of its own, which
                                  // keeps the session alive until the result has been logged.
                                  base::Spawn(self->conn_->Executor(),
                                              [](std::shared_ptr<Session> s, std::function<base::Result<void>()> job)
                                                  -> asio::awaitable<void> {
                                                auto r = co_await runBlocking<base::Result<void>>(std::move(job));
                                                if (!r) s->log_.Warn("logout failed", {{"err", r.error()}});
                                              }(self, logout()));
                                },
                                [log = log_](std::string err) { log.Warn("logout refused", {{"err", err}}); }));
    co_return;
  }
  // With a token the logout is awaited right here, so messages sent after it are handled once it
  // has finished or failed.
  auto r = co_await runBlocking<base::Result<void>>(logout());
  if (!r) log_.Warn("logout failed", {{"err", r.error()}});
}

// Runs as a bus task with its own timeout and returns at once. The weak pointer means a slow check
// does not keep a closed session alive.
void Session::handleCheckUpdate(const Envelope& env) {
  auto ctl = bus_->acctCtl;
  if (!ctl) return Send("update_result", env.ID, failReply("update check unavailable"));
  bus_->runHandlerTask(weak_from_this(), env.ID, bus_->timing.UpdateTimeout,
                       [ctl](const base::Context& ctx) -> Server::handlerReply {
                         auto r = ctl->CheckUpdate(ctx);
                         if (!r) return {"update_result", failReply(r.error().Text())};
                         // Stays null when the check succeeds but has nothing to report; the reply
                         // is then still ok, with a null `update`.
                         json::value update = nullptr;
                         if (*r) {
                           const UpdateInfo& u = **r;
                           update = json::object{{"available", u.Available},
                                                 {"version", u.Version},
                                                 {"url", u.URL},
                                                 {"descriptionZh", u.DescriptionZh},
                                                 {"descriptionEn", u.DescriptionEn}};
                         }
                         return {"update_result", json::object{{"ok", true}, {"update", update}}};
                       });
}

void Session::handleUploadLogs(const Envelope& env) {
  auto ctl = bus_->acctCtl;
  if (!ctl) return Send("upload_logs_result", env.ID, failReply("log upload unavailable"));
  // The logs name documents, artboards and addresses.
  if (!HasToken) return Send("upload_logs_result", env.ID, failReply("log upload needs the plug-in's session token"));
  // A payload that does not decode is treated as empty metadata; the upload still goes ahead.
  std::string meta = DecodeUploadLogs(env.Payload).value_or("");
  bus_->runHandlerTask(weak_from_this(), env.ID, bus_->timing.UploadTimeout,
                       [ctl, meta = std::move(meta)](const base::Context& ctx) -> Server::handlerReply {
                         auto r = ctl->UploadLogs(ctx, meta);
                         if (!r) return {"upload_logs_result", failReply(r.error().Text())};
                         return {"upload_logs_result", json::object{{"ok", true}, {"url", *r}}};
                       });
}

}  // namespace zv::pluginbus
