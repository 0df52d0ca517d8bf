/*
 * Sends a tool's newest image to a phone through cloud storage, one relay session at a time per
 * client. startRelay installs a session and spawns relayUploadLoop, which sleeps until an image or
 * grants wake it, then scales the image, picks keyframe or delta, spends one grant on the PUT and
 * announces the frame over the signaling connection. Images and grants come from other methods
 * through the session, whose mutex is held just for short field accesses, never across a co_await.
 * stopRelay detaches the session and cancels its context, which ends the loop.
 */
#include "discovery/relay.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include "base/task.h"
#include "discovery/signaling.h"
#include "sync/encoder.h"
#include "sync/scale.h"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace zv::discovery {

// A width of 390 is raised to 720 and gives 1440, 1000 gives 2000, and 2000 is cut to 1600 and
// gives 3200.
std::int64_t relayMaxWidth(std::int64_t appScreenWidth) {
  if (appScreenWidth <= 0) return 2160;
  return 2 * std::clamp<std::int64_t>(appScreenWidth, 720, 1600);
}

// With no lifetime given the result is 840 s, and 300 gives 240 s. A lifetime of 60 s or less
// gives zero or a negative span, so such grants count as expired on arrival. The cap of 100 years
// is about 3.15e18 ns, below the 9.22e18 a 64-bit count can hold.
std::chrono::nanoseconds grantUsableFor(std::int64_t expiresInSec) {
  std::chrono::nanoseconds lifetime = std::chrono::seconds(900);
  // Beyond a few years the service means "no limit"; held there so the sum
  // cannot overflow.
  if (expiresInSec > 0) lifetime = std::chrono::seconds(std::min<std::int64_t>(expiresInSec, 100LL * 365 * 86400));
  return lifetime - std::chrono::seconds(60);
}

void relaySession::setLatest(sync::ImagePtr image) {
  {
    std::lock_guard lock(mu);
    latest = std::move(image);
  }
  wake();
}

// Puts back an image that could not be sent. One that arrived in the meantime is newer and stays.
// Unlike setLatest it does not wake the upload task, so a failed round is not repeated at once but
// waits for the next image or grants.
void relaySession::setLatestIfEmpty(sync::ImagePtr image) {
  std::lock_guard lock(mu);
  if (!latest) latest = std::move(image);
}

sync::ImagePtr relaySession::takeLatest() {
  std::lock_guard lock(mu);
  return std::exchange(latest, nullptr);
}

// The wake is needed even though no image comes with it: a frame put back for want of grants goes
// out on this kick.
void relaySession::addGrants(std::vector<grantItem> in, std::chrono::nanoseconds usableFor, base::MonoTime now) {
  {
    std::lock_guard lock(mu);
    for (auto& g : in) {
      g.expires = now + std::chrono::duration_cast<base::MonoTime::duration>(usableFor);
      grants.push_back(std::move(g));
    }
  }
  wake();
}

// The count is taken after the removal, so the last grant comes with 0 remaining.
std::tuple<grantItem, bool, std::size_t> relaySession::takeGrant() {
  std::lock_guard lock(mu);
  if (grants.empty()) return {grantItem{}, false, 0};
  grantItem g = std::move(grants.front());
  grants.pop_front();
  return {std::move(g), true, grants.size()};
}

std::size_t relaySession::discardExpiredGrants(base::MonoTime now) {
  std::lock_guard lock(mu);
  return std::erase_if(grants, [now](const grantItem& g) { return g.expires <= now; });
}

std::size_t relaySession::dropGrants() {
  std::lock_guard lock(mu);
  const auto n = grants.size();
  grants.clear();
  return n;
}

std::size_t relaySession::grantCount() {
  std::lock_guard lock(mu);
  return grants.size();
}

// The flag is cleared on reading, but the empty baseline keeps frameKind answering "keyframe"
// until setBaseline records one that was announced, so a failed attempt does not lose the request.
bool relaySession::takeForceKeyframe() {
  std::lock_guard lock(mu);
  if (!forceKeyframe) return false;
  forceKeyframe = false;
  baselineArtboard.clear();
  return true;
}

void relaySession::forceKeyframeNext() {
  std::lock_guard lock(mu);
  forceKeyframe = true;
}

// The baseline test comes before the Unchanged test on purpose: a phone without a baseline needs a
// keyframe even when the picture has not changed since the last decision.
std::string relaySession::frameKind(const sync::Decision& decision, const std::string& artboardID) {
  std::lock_guard lock(mu);
  // The phone can only apply a delta on top of a keyframe of the same
  // artboard that it was told about.
  if (decision.KeyframeNeeded || baselineArtboard.empty() || baselineArtboard != artboardID) return "keyframe";
  if (decision.Unchanged) return "";
  return "delta";
}

void relaySession::clearBaseline() {
  std::lock_guard lock(mu);
  baselineArtboard.clear();
}

void relaySession::setBaseline(std::string artboardID) {
  std::lock_guard lock(mu);
  baselineArtboard = std::move(artboardID);
}

// ---- The relay of one signaling connection. ----

std::shared_ptr<relaySession> SignalingClient::runningRelay() const {
  std::lock_guard lock(mu);
  return relay;
}

// The session is installed before grants are requested, because dispatch drops grants whose
// session id is not that of the running relay. Replacing a running session calls OnRelayChanged
// twice, once for the stop and once for the start.
void SignalingClient::startRelay(const base::Context& ctx, std::string id, std::string peerID,
                                 std::int64_t appScreenWidth) {
  stopRelay("superseded by new relay_start");
  auto s = std::make_shared<relaySession>();
  s->id = std::move(id);
  s->peerID = std::move(peerID);
  s->maxWidth = relayMaxWidth(appScreenWidth);
  auto [sctx, cancel] = base::Context::WithCancel(ctx);
  s->ctx = sctx;
  s->cancel = cancel;
  {
    std::lock_guard lock(mu);
    relay = s;
  }
  spawn(relayUploadLoop(sctx, s));
  spawn(requestGrants(sctx, kGrantBatch));
  if (OnRelayChanged) OnRelayChanged();
}

// The exchange under the lock lets one caller win, so a session is cancelled and reported once;
// with no session this does nothing. The callback runs after the lock is released, since
// RelayWatcher takes the same mutex.
void SignalingClient::stopRelay(const std::string& reason) {
  std::shared_ptr<relaySession> s;
  {
    std::lock_guard lock(mu);
    s = std::exchange(relay, nullptr);
  }
  if (!s) return;
  s->cancel();
  log.Info("relay stopped", {{"session", s->id}, {"reason", reason}});
  if (OnRelayChanged) OnRelayChanged();
}

// Without a running relay the image is dropped here; a later relay_start fetches the current one
// from the state instead.
void SignalingClient::RelayImage(const sync::ImagePtr& image) {
  if (!image) return;
  if (auto s = runningRelay()) s->setLatest(image);
}

// A listed peer with a name is returned as it is. Otherwise the session id stands in for the ID
// and a generic name is filled in, while the other details of a listed peer are kept.
std::optional<RelayDevice> SignalingClient::RelayWatcher() const {
  std::lock_guard lock(mu);
  if (!relay) return std::nullopt;
  RelayDevice d;
  if (auto it = peers.find(relay->peerID); it != peers.end()) {
    if (!it->second.Name.empty()) return it->second;
    d = it->second;
  }
  d.ID = relay->id;
  d.Name = "手机";
  return d;
}

asio::awaitable<void> SignalingClient::requestGrants(base::Context ctx, int count) {
  auto self = shared_from_this();
  json::object p;
  p["count"] = count;
  json::object m;
  m["type"] = "relay_grant_request";
  m["payload"] = std::move(p);
  auto msg = json::serialize(m);
  if (auto r = co_await writeJSON(std::move(ctx), std::move(msg)); !r) {
    log.Warn("relay grant request failed", {{"err", r.error()}});
  }
}

namespace {

// A kick that coincides with the end of the context still gives false, so the caller stops instead
// of starting another frame.
asio::awaitable<bool> waitKick(const base::Context& ctx, relaySession& s) {
  auto done = ctx.Done();
  auto kicked = s.kick.Wait();
  co_await (std::move(done) || std::move(kicked));
  co_return !ctx.IsDone();
}

asio::awaitable<bool> sleepUntilDone(const base::Context& ctx, std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto done = ctx.Done();
  co_await (std::move(done) || std::move(wait));
  co_return !ctx.IsDone();
}

}  // namespace

asio::awaitable<void> SignalingClient::relayUploadLoop(base::Context ctx, std::shared_ptr<relaySession> s) {
  // URL schemes ignore case, so "WSS" must count as secure too. The result makes relayPut refuse
  // plain http upload URLs.
  std::string scheme = cfg.URL.substr(0, cfg.URL.find(':'));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool secure = scheme == "wss";
  auto self = shared_from_this();
  std::optional<base::MonoTime> lastUpload;
  for (;;) {
    if (!co_await waitKick(ctx, *s)) co_return;
    // At most one upload per pacing interval; what arrives meanwhile
    // replaces itself in `latest`, so only the newest image goes.
    if (lastUpload) {
      // With a pacing of 500 ms and an upload 200 ms ago, this sleeps 300 ms. The image is taken
      // after the sleep, so one that arrives during it is the one sent.
      const auto since = monoNow() - *lastUpload;
      if (since < cfg.Timing.RelayPacing && !co_await sleepUntilDone(ctx, cfg.Timing.RelayPacing - since)) co_return;
    }
    auto image = s->takeLatest();
    // A kick may come from grants alone, with no image waiting.
    if (!image) continue;

    auto prepare = [image, maxWidth = s->maxWidth] {
      return sync::CompactOpaquePNG(sync::ScaleDown(sync::FlattenOntoWhite(image), maxWidth));
    };
    sync::ImagePtr frame = co_await base::RunOn(base::ComputePool(), std::move(prepare));
    // The session may have been stopped while the work was on the pool, so the context is looked
    // at again after each such step.
    if (ctx.IsDone()) co_return;
    const std::string artboard = frame->ArtboardID;

    // Called twice per round. A flag set by the first call is read just below; one set by the
    // second, after the kind was chosen, takes effect in the next round.
    auto discardExpired = [&] {
      if (const auto n = s->discardExpiredGrants(monoNow()); n > 0) {
        log.Info("relay grants expired unused; discarded", {{"count", n}});
        s->forceKeyframeNext();
      }
    };
    discardExpired();
    if (s->takeForceKeyframe()) s->enc->Reset(artboard);

    auto decide = [s, frame] { return s->enc->Decide(frame); };
    sync::Decision decision = co_await base::RunOn(base::ComputePool(), std::move(decide));
    if (ctx.IsDone()) co_return;
    const std::string kind = s->frameKind(decision, artboard);
    // An unchanged frame ends here, before a grant is spent on it.
    if (kind.empty()) continue;

    base::SharedBytes bytes;
    if (kind == "keyframe") {
      auto encode = [frame] { return sync::EncodeKeyframe(frame); };
      auto key = co_await base::RunOn(base::ComputePool(), std::move(encode));
      if (!key) {
        log.Warn("relay encode keyframe failed", {{"err", key.error()}});
        continue;
      }
      bytes = std::move(*key);
    } else {
      bytes = decision.Delta;
    }
    if (bytes.empty()) continue;

    // Grants that came in while the frame was being made may be past their
    // time already; an expired grant is never spent.
    discardExpired();
    auto [grant, ok, remaining] = s->takeGrant();
    if (!ok) {
      // The frame waits for grants, unless a newer image overtakes it; the
      // phone may have missed it, so the next one is a keyframe.
      s->clearBaseline();
      s->setLatestIfEmpty(image);
      co_await requestGrants(ctx, kGrantBatch);
      continue;
    }
    // With 5 remaining nothing is asked for; with 4 another batch of 20 is.
    if (remaining < kGrantLowWater) co_await requestGrants(ctx, kGrantBatch);

    auto put = co_await relayPut(ctx, grant.PutURL, bytes, secure);
    if (!put) {
      if (ctx.IsDone()) co_return;
      log.Warn("relay frame upload failed", {{"seq", grant.Seq}, {"err", put.error().Err}});
      if (put.error().Status == 403) {
        // The storage no longer takes this session's grants: none of the
        // rest would work either.
        const auto dropped = s->dropGrants();
        log.Info("relay grant refused by OSS; discarded the bank", {{"dropped", dropped}});
        co_await requestGrants(ctx, kGrantBatch);
      }
      // The phone never got this frame, so no delta may build on it: the empty baseline makes the
      // next frame a keyframe.
      s->enc->Reset(artboard);
      s->clearBaseline();
      s->setLatestIfEmpty(image);
      continue;
    }
    lastUpload = monoNow();

    json::object p;
    p["seq"] = grant.Seq;
    p["kind"] = kind;
    p["key"] = grant.Key;
    p["bytes"] = bytes.size();
    p["artboardId"] = artboard;
    json::object m;
    m["type"] = "relay_frame_ready";
    m["payload"] = std::move(p);
    auto msg = json::serialize(m);
    if (auto r = co_await writeJSON(ctx, std::move(msg)); !r) {
      if (ctx.IsDone()) co_return;
      log.Warn("relay frame_ready notify failed", {{"seq", grant.Seq}, {"err", r.error()}});
      s->enc->Reset(artboard);
      s->clearBaseline();
      continue;
    }
    // Set only once the phone has been notified. A delta leaves the baseline alone, as it belongs
    // to the same artboard.
    if (kind == "keyframe") s->setBaseline(artboard);
    log.Info("relay frame uploaded", {{"seq", grant.Seq},
                                      {"kind", kind},
                                      {"bytes", bytes.size()},
                                      {"size", fmt::format("{}x{}", frame->Width, frame->Height)}});
  }
}

}  // namespace zv::discovery
