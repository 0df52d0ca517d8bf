/*
 * Drives one device connection from its first message to its close. The run coroutine starts the
 * writer, sends session_init directly, then reads JSON messages and hands each to a handler that
 * changes this session or the shared server state. Replies and frames travel the other way through
 * two queues that the writer empties. Frames are paced by channelState: queueing one sets it to
 * "block", and an ack, a nack, a new session_ack or the ack timer sets it back to "idle". Timers
 * and handlers take weak or shared pointers to the session, so it must be owned by a shared_ptr.
 */
#include "transport/session.h"

#include <cmath>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "base/jsonfields.h"
#include "base/task.h"
#include "base/uuid.h"
#include "transport/lanserver.h"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace zv::transport {

namespace {

// Characters of a UTF-8 text (bytes that do not start a sequence excluded).
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx. For "é" (C3 A9), C3 is counted and A9 is not,
  // giving 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// At most `max` bytes of `s`, cut at a character boundary.
std::string truncateUTF8(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  // Steps back while the first byte to be cut is a continuation byte. With max 4, "abcé" has 5
  // bytes and s[4] is A9, so n drops to 3 and "abc" remains, not half a character. The size check
  // above keeps s[n] in range.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

}  // namespace

json::value artboardJSON(const sync::Artboard& a) {
  json::object o;
  o["id"] = a.ID;
  o["name"] = a.Name;
  o["width"] = a.Width;
  o["height"] = a.Height;
  if (!a.DocID.empty()) o["docId"] = a.DocID;
  if (!a.DocName.empty()) o["docName"] = a.DocName;
  if (!a.BaseName.empty()) o["baseName"] = a.BaseName;
  return o;
}

json::array artboardsJSON(const std::vector<sync::Artboard>& list) {
  json::array a;
  for (const auto& ab : list) a.push_back(artboardJSON(ab));
  return a;
}

std::string envelopeJSON(const std::string& type, const json::value& payload) {
  json::object o;
  o["type"] = type;
  o["payload"] = payload;
  return json::serialize(o);
}

std::shared_ptr<mobileSession> mobileSession::newSession(std::shared_ptr<netio::WSConn> conn, std::string remote,
                                                         std::shared_ptr<LANServer> server) {
  // The remaining fixed fields, such as boundTool and connectNonce, are left for the caller to
  // fill in before the session is shared.
  auto s = std::make_shared<mobileSession>();
  s->id = base::NewUUID();
  s->conn = std::move(conn);
  s->remote = std::move(remote);
  s->log = server->log.With({{"session", s->id}, {"remote", s->remote}});
  // Moved last, because the logger above is still derived from it.
  s->server = std::move(server);
  return s;
}

// boundTool is read without mu, which holds only as long as nobody changes it after registration.
std::string mobileSession::tool() const {
  if (!boundTool.empty()) return boundTool;
  return server->state->ActiveTool();
}

sync::StateSnapshot mobileSession::snapshot() const {
  if (!boundTool.empty()) return server->state->SnapshotForTool(boundTool);
  return server->state->Snapshot();
}

base::Result<void> mobileSession::sendText(std::string bytes) {
  // Taken before the move, since the warning below still needs the size.
  const auto n = bytes.size();
  if (!outText.TrySend(std::move(bytes))) {
    log.Warn("control message dropped; writer backed up", {{"bytes", n}});
    return base::Fail(base::Error("session write queue full"));
  }
  wake_.Notify();
  return {};
}

void mobileSession::sendJSON(const std::string& type, const json::value& payload) {
  // Serialising a json::value cannot fail; the "marshal message" error of
  // other encoders has no counterpart here.
  (void)sendText(envelopeJSON(type, payload));
}

// The check and the change to "block" happen under one lock, so two threads offering frames at
// once cannot both pass. A refused frame is not kept; the caller has to offer it again.
bool mobileSession::sendFrameReason(base::SharedBytes data, const char* kind, bool switched) {
  const auto bytes = data.size();
  {
    std::unique_lock lock(mu);
    if (pending || paused || channelState == "block") {
      // The first match is logged: a session both pending and paused reports "pending".
      const char* reason = pending ? "pending" : paused ? "paused" : "block";
      lock.unlock();
      log.Debug("frame not sent", {{"kind", kind}, {"reason", reason}, {"bytes", bytes}});
      return false;
    }
    channelState = "block";
    // The timer runs from queueing, not from the end of the write, so time spent in the outbox
    // counts against AckTimeout.
    startAckTimerLocked();
  }
  // The outbox can be full although the channel was idle: if the ack timer fires while an earlier
  // frame still waits behind a slow write, the state is idle but the single slot is taken. The
  // claim made above is then undone, or the channel would stay blocked until the new timer fired.
  if (outbox.TrySend(outFrame{std::move(data), kind, switched})) {
    wake_.Notify();
    return true;
  }
  {
    std::lock_guard lock(mu);
    channelState = "idle";
    cancelAckTimerLocked();
  }
  log.Debug("frame not sent", {{"kind", kind}, {"reason", "writer busy"}, {"bytes", bytes}});
  return false;
}

// Records which artboard and size the baseline has. The caller holds mu, as for the other methods
// whose names end in Locked; mu is not recursive, so they must not lock it again.
void mobileSession::setBaselineLocked(const sync::ImageData& image) {
  baselineArtboard = image.ArtboardID;
  baselineW = image.Width;
  baselineH = image.Height;
}

void mobileSession::clearBaselineLocked() {
  baselineArtboard.clear();
  baselineW = 0;
  baselineH = 0;
}

void mobileSession::startAckTimerLocked() {
  if (ackTimer) ackTimer->Stop();
  // If the old timer had generation 7, the new one gets 8; a late callback carrying 7 sees the
  // difference and returns.
  const std::uint64_t gen = ++ackGen_;
  auto timers = server->timing.Timers ? server->timing.Timers : AsioTimers();
  // A timer that fires while being replaced must not touch its successor's
  // state: the generation tells them apart.
  ackTimer = timers(conn->Executor(), server->timing.AckTimeout, [weak = weak_from_this(), gen] {
    // The session owns the timer, so a strong pointer in the callback would keep both alive in a
    // cycle.
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu);
    if (self->ackGen_ != gen) return;
    // A lost acknowledgement therefore delays frames by at most one timeout instead of stopping
    // them for good.
    self->channelState = "idle";
    self->ackTimer.reset();
  });
}

void mobileSession::cancelAckTimerLocked() {
  if (ackTimer) {
    ackTimer->Stop();
    ackTimer.reset();
  }
  // Stopping may come too late for a callback already waiting for mu; the new generation turns it
  // into a no-op.
  ++ackGen_;
}

// For callers that do not hold mu; calling it with mu held would deadlock.
void mobileSession::cancelAckTimer() {
  std::lock_guard lock(mu);
  cancelAckTimerLocked();
}

asio::awaitable<base::Result<void>> mobileSession::writeTextNow(const std::string& bytes,
                                                                std::chrono::nanoseconds limit) {
  // Bypasses the queues. The limit can only shorten InitWriteTimeout, never extend it.
  co_return co_await conn->Write(false, asio::buffer(bytes), std::min(limit, server->timing.InitWriteTimeout));
}

std::string mobileSession::sessionInit() const {
  auto snap = snapshot();
  bool held;
  {
    std::lock_guard lock(mu);
    // Read once and used for both the cleared artboards and the approval field, so one message
    // cannot say "pending" and still list designs.
    held = pending;
  }
  if (held) {
    // Private preview: nothing of the designs before approval.
    snap.Artboards.clear();
    snap.ActiveArtboard.clear();
  }
  json::object p;
  p["protocolVersion"] = 4;
  p["tool"] = snap.Tool;
  p["toolVersion"] = "";
  p["tools"] = json::value_from(snap.Tools);
  p["artboards"] = artboardsJSON(snap.Artboards);
  p["activeArtboard"] = snap.ActiveArtboard;
  if (!connectNonce.empty()) p["connectNonce"] = connectNonce;
  if (held) p["approval"] = "pending";
  log.Info("session_init sent", {{"tool", snap.Tool},
                                 {"tools", snap.Tools},
                                 {"artboards", snap.Artboards.size()},
                                 {"activeArtboard", snap.ActiveArtboard}});
  return envelopeJSON("session_init", p);
}

asio::awaitable<void> mobileSession::run(base::Context ctx) {
  auto self = shared_from_this();
  auto [sctx, cancel] = base::Context::WithCancel(ctx);
  // However the run ends (or the caller's context ends), the connection is
  // dropped and the writer stops with the derived context.
  auto dropOnDone = sctx.OnDone([c = conn] { c->CloseNow(); });
  // Covers exits by exception; on the normal path cancel has already been called by the time this
  // destructor runs.
  struct finish {
    base::CancelFunc cancel;
    ~finish() { cancel(); }
  } guard{cancel};

  // run returns only after the writer has: a server that has seen its last
  // session go then has no task of it left running.
  auto [writer, writerEnded] = base::Context::WithCancel(base::Context::Background());
  // The writer context derives from Background, so cancelling sctx does not mark it done; only
  // this completion handler does. writerEnded comes before the fault handling so that run is
  // released even when the writer threw.
  asio::co_spawn(conn->Executor(), writeLoop(sctx), [writerEnded](std::exception_ptr e) {
    writerEnded();
    if (e) base::HandleFault(e);
  });

  const std::string init = sessionInit();
  // A failed first write skips the read loop and goes straight to the shutdown below.
  if (auto r = co_await writeTextNow(init, server->timing.InitWriteTimeout); !r) {
    log.Error("send session_init failed", {{"err", r.error()}});
  } else {
    {
      auto t = server->timing.Timers(conn->Executor(), server->timing.HandshakeTimeout, [weak = weak_from_this()] {
        auto s = weak.lock();
        if (!s) return;
        {
          std::lock_guard lock(s->mu);
          // Decided under mu, since handleSessionAck sets the flag under the same lock; an ack
          // that got in first keeps the connection.
          if (s->handshaked) return;
        }
        s->log.Info("no session_ack in time; closing", {{"remote", s->remote}});
        s->conn->CloseNow();
      });
      std::lock_guard lock(mu);
      if (!handshaked) handshakeTimer = std::move(t);
      else t->Stop();
    }
    // Stops the timer however this block is left, so it does not go on to close a session that has
    // already ended.
    struct stopTimer {
      mobileSession* s;
      ~stopTimer() {
        std::lock_guard lock(s->mu);
        if (s->handshakeTimer) s->handshakeTimer->Stop();
      }
    } stopHandshakeTimer{this};
    while (!sctx.IsDone()) {
      auto m = co_await conn->Read();
      if (!m) {
        log.Info("read loop ended", {{"err", m.error()}});
        cancelAckTimer();
        break;
      }
      // Devices send only text messages that matter here; binary ones are skipped without ending
      // the loop.
      if (m->Binary) continue;
      co_await handleMessage(m->Data);
    }
    sctx.RemoveCallback(dropOnDone);
  }
  conn->CloseNow();
  // Needed before the wait below: the writer may be asleep on its signal, and the guard's
  // destructor would run only after the wait, which would then never finish.
  cancel();
  co_await writer.Done();
}

asio::awaitable<void> mobileSession::writeLoop(base::Context ctx) {
  auto self = shared_from_this();
  frameMeter meter(server->timing.Clock);
  for (;;) {
    // Checked before every item, so after cancellation queued work is abandoned rather than
    // drained.
    if (ctx.IsDone()) co_return;
    // Frames and text have no priority over each other; checking the frame
    // first only keeps a frame from waiting behind a burst of text.
    if (auto f = outbox.TryReceive()) {
      const auto bytes = f->data.size();
      auto r = co_await conn->Write(true, asio::buffer(f->data.data(), bytes), server->timing.WriteTimeout);
      if (!r) {
        log.Warn("send frame failed", {{"kind", f->kind}, {"bytes", bytes}, {"err", r.error()}});
        conn->CloseNow();
        co_return;
      }
      {
        std::lock_guard lock(mu);
        ++framesSent;
        // Set once the write has completed, so the round trip measured at the ack leaves out the
        // time spent queueing and writing.
        frameWrittenAt = server->timing.Clock->Monotonic();
      }
      const bool key = std::string_view(f->kind) == "keyframe";
      log.Log(key ? logging::Level::kInfo : logging::Level::kDebug, "frame sent to device",
              {{"kind", f->kind}, {"bytes", bytes}});
      if (auto rep = meter.note(f->kind, static_cast<std::int64_t>(bytes), f->switched)) {
        // Adding 0.5 before floor rounds to the nearest second: 59.7 becomes 60.
        log.Info("frames to device", {{"keyframes", rep->Keyframes},
                                      {"deltas", rep->Deltas},
                                      {"switchKeyframes", rep->SwitchKeyframes},
                                      {"keyframeKB", rep->KeyframeBytes / 1024},
                                      {"deltaKB", rep->DeltaBytes / 1024},
                                      {"windowSec", static_cast<std::int64_t>(std::floor(rep->Window + 0.5))}});
      }
      continue;
    }
    if (auto t = outText.TryReceive()) {
      auto r = co_await conn->Write(false, asio::buffer(*t), server->timing.WriteTimeout);
      if (!r) {
        log.Warn("send control message failed", {{"err", r.error()}});
        conn->CloseNow();
        co_return;
      }
      continue;
    }
    // Reached only when both queues were found empty. Index 1 means the context ended; a wake-up
    // goes round the loop and looks at the queues again.
    auto woke = co_await (wake_.Wait() || ctx.Done());
    if (woke.index() == 1) co_return;
  }
}

asio::awaitable<void> mobileSession::handleMessage(const std::string& bytes) {
  boost::system::error_code ec;
  // The error-code overload reports malformed JSON without throwing, so a bad message is dropped
  // and the connection stays up.
  json::value doc = json::parse(bytes, ec);
  if (ec || !doc.is_object()) co_return;
  const auto& obj = doc.get_object();
  auto ti = obj.find("type");
  if (ti == obj.end() || !ti->value().is_string()) co_return;
  const std::string type(ti->value().get_string());
  const auto len = runeCount(type);
  // The shortest type handled below is "ping" with 4 characters, the longest are "artboard_select"
  // and "refresh_capture" with 15. A longer new type needs this limit raised, or it is silently
  // ignored.
  if (len < 4 || len > 15) co_return;
  // Static because payload is a reference and must stay valid across the co_await in the upload
  // branch.
  static const json::value kNull;
  auto pi = obj.find("payload");
  const json::value& payload = pi == obj.end() ? kNull : pi->value();
  {
    // A held phone may finish its handshake and keep the link alive, but
    // steers nothing.
    std::lock_guard lock(mu);
    if (pending && type != "session_ack" && type != "ping" && type != "frame_ack" && type != "pause_preview") {
      co_return;
    }
  }

  if (type == "session_ack") {
    handleSessionAck(payload);
  } else if (type == "ping") {
    (void)sendText(R"({"type":"pong"})");
  } else if (type == "frame_ack" || type == "frame_nack") {
    {
      std::lock_guard lock(mu);
      channelState = "idle";
      cancelAckTimerLocked();
      if (type == "frame_ack") {
        ++framesAcked;
        // Empty when no write was recorded since the last ack or nack; the previous round trip is
        // then kept.
        if (frameWrittenAt) lastRoundTrip = server->timing.Clock->Monotonic() - *frameWrittenAt;
      }
      frameWrittenAt.reset();
    }
    // Comes after the channel was set to idle, as sendFrameReason refuses frames in the "block"
    // state, and after mu was released, because it calls out to the server.
    if (type == "frame_nack") server->resendActiveKeyframe(*this);
  } else if (type == "select_tool") {
    handleSelectTool(payload);
  } else if (type == "artboard_select") {
    handleArtboardSelect(payload);
  } else if (type == "refresh_capture") {
    server->resendActiveKeyframe(*this);
    server->requestCapture(snapshot().ActiveArtboard);
  } else if (type == "pause_preview") {
    std::lock_guard lock(mu);
    // Stops later frames only; one already in the outbox is still written.
    paused = true;
  } else if (type == "resume_preview") {
    {
      std::lock_guard lock(mu);
      // Cleared before the keyframe is asked for, since a paused session refuses frames.
      paused = false;
    }
    server->resendActiveKeyframe(*this);
  } else if (type == "image_upload") {
    co_await server->handleImageUpload(shared_from_this(), payload);
  }
}

void mobileSession::handleSessionAck(const json::value& payload) {
  // Names go into logs, the status page and every plug-in's device list;
  // a phone gets a line's worth, not megabytes.
  const std::string name = truncateUTF8(base::FieldString(payload, "deviceName"), kMaxDeviceNameBytes);
  const std::string devID = truncateUTF8(base::FieldString(payload, "deviceId"), kMaxDeviceIDBytes);
  const std::int64_t w = base::FieldInt(payload, "screenWidth");
  const std::int64_t h = base::FieldInt(payload, "screenHeight");
  const double ratio = base::FieldNumber(payload, "pixelRatio");
  const std::string mode = base::FieldString(payload, "viewMode");
  const bool alpha = base::FieldBool(payload, "alpha");
  {
    std::lock_guard lock(mu);
    deviceName = name;
    deviceID = devID;
    screenW = w;
    screenH = h;
    pixelRatio = ratio;
    // A missing mode keeps the earlier value, at first "fit_width".
    if (!mode.empty()) viewMode = mode;
    // A session_ack resets the channel, so a device that sends it again on the same connection
    // starts unpaused and owes no ack for an earlier frame.
    channelState = "idle";
    cancelAckTimerLocked();
    paused = false;
    handshaked = true;
    alphaOK = alpha;
    if (handshakeTimer) handshakeTimer->Stop();
  }
  log.Info("device handshake complete", {{"deviceName", name},
                                         {"deviceId", devID},
                                         {"resolution", fmt::format("{}x{}", w, h)},
                                         {"pixelRatio", ratio},
                                         {"alpha", alpha}});
  auto self = shared_from_this();
  // The result is only acted on further down: replacing other sessions of the device and notifying
  // listeners happen for a held session too, while keyframe and capture wait for admission.
  const bool admitted = server->admitOnAck(*this, payload);
  server->supersedeSameDevice(self);
  server->notifyDevices();
  if (!admitted) return;
  server->resendActiveKeyframe(*this);
  server->requestCapture(snapshot().ActiveArtboard);
}

void mobileSession::handleSelectTool(const json::value& payload) {
  const std::string t = base::FieldString(payload, "tool");
  if (t.empty()) return;
  // Changes the active tool in the shared state. The session's own pin is untouched, so a pinned
  // session goes on watching its boundTool.
  auto outcome = server->state->SelectTool(t);
  const char* status = outcome == sync::SelectOutcome::Waiting ? "waiting" : "streaming";
  auto tools = server->state->ConnectedTools();
  log.Info("select_tool", {{"tool", t}, {"status", status}, {"tools", tools}});
  json::object p;
  p["tool"] = t;
  p["status"] = status;
  p["tools"] = json::value_from(tools);
  sendJSON("tool_status", p);
  // Takes the artboard from the shared state, not from snapshot(), which for a pinned session
  // would describe the pinned tool.
  if (outcome == sync::SelectOutcome::Streaming) server->requestCapture(server->state->Snapshot().ActiveArtboard);
}

void mobileSession::handleArtboardSelect(const json::value& payload) {
  const std::string artboard = base::FieldString(payload, "artboardId");
  if (artboard.empty()) return;
  // A report only leads to a log line; the selection itself is carried out below in either case.
  if (auto rep = server->selectChurn->Note(artboard)) {
    std::string dev;
    {
      std::lock_guard lock(mu);
      dev = deviceName;
    }
    // The rate is rounded to one decimal: 3.46 gives floor(35.1) / 10 = 3.5.
    log.Warn("artboard selection churn from device",
             {{"switches", rep->Switches},
              {"distinct", rep->Distinct},
              {"pingpong", rep->PingPong},
              {"windowSec", static_cast<std::int64_t>(std::floor(rep->Window + 0.5))},
              {"perSec", std::floor(rep->Rate * 10 + 0.5) / 10},
              {"remote", remote},
              {"device", dev}});
  }
  server->state->SetActiveArtboard(tool(), artboard);
  // The hook, when set, replaces the capture request; the active artboard has been stored by then.
  if (server->OnSelectArtboard) {
    server->OnSelectArtboard(artboard);
  } else {
    server->requestCapture(artboard);
  }
}

}  // namespace zv::transport
