// Frame delivery: what the LAN server does with each preview change. The
// listener calls run on the thread that changed State (a plug-in's read loop,
// a phone's read loop or the start-up code), possibly several at once. They
// never wait on a phone, only offer messages to the sessions' bounded queues,
// and leave images to the delivery job: decoding a 4K artboard takes tens of
// milliseconds that no plug-in's or phone's traffic should wait behind.
#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "base/task.h"
#include "sync/encoder.h"
#include "transport/lanserver.h"
#include "transport/session.h"

namespace json = boost::json;

namespace zv::transport {

void LANServer::OnImageChanged(const sync::ImagePtr& image) {
  if (image) handOver("", image);
}

void LANServer::OnToolImageChanged(const std::string& tool, const sync::ImagePtr& image) {
  if (!image || tool.empty()) return;
  const auto all = snapshotSessions();
  if (std::none_of(all.begin(), all.end(), [&](const auto& s) { return s->boundTool == tool; })) return;
  handOver(tool, image);
}

void LANServer::handOver(const std::string& tool, const sync::ImagePtr& image) {
  {
    std::lock_guard lock(deliveryMu);
    if (deliveryClosed) return;
    // A waiting image that was never delivered is simply replaced: phones
    // want the newest picture, and the shared encoder compares with whatever
    // was delivered last, so a skipped image leaves no gap in a delta chain.
    if (tool.empty()) {
      pendingBroadcast = image;
    } else {
      pendingTool[tool] = image;
    }
    if (deliveryQueued) return;
    deliveryQueued = true;
  }
  runCompute([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->deliverPending();
  });
}

void LANServer::runCompute(std::function<void()> work) {
  auto job = [work = std::move(work)] {
    try {
      work();
    } catch (...) {
      base::HandleFault(std::current_exception());
    }
  };
  if (timing.Compute) {
    timing.Compute(std::move(job));
  } else {
    boost::asio::post(base::ComputePool(), std::move(job));
  }
}

void LANServer::deliverPending() {
  for (;;) {
    sync::ImagePtr broadcast;
    std::map<std::string, sync::ImagePtr> tools;
    {
      std::lock_guard lock(deliveryMu);
      deliveryActive = false;
      if (deliveryClosed || (!pendingBroadcast && pendingTool.empty())) {
        pendingBroadcast.reset();
        pendingTool.clear();
        deliveryQueued = false;
        return;
      }
      broadcast = std::move(pendingBroadcast);
      pendingBroadcast.reset();
      tools.swap(pendingTool);
      deliveryActive = true;
    }
    for (const auto& [tool, image] : tools) deliverToolImage(tool, image);
    if (broadcast) deliverBroadcast(broadcast);
  }
}

void LANServer::stopDelivery() {
  std::lock_guard lock(deliveryMu);
  deliveryClosed = true;
}

bool LANServer::deliveryRunning() const {
  std::lock_guard lock(deliveryMu);
  return deliveryActive;
}

void LANServer::deliverBroadcast(const sync::ImagePtr& original) {
  const sync::ImagePtr image = mattedForBroadcast(original);
  // One decision for every unbound phone: the shared encoder compares with
  // the previous image of the artboard, whoever received it.
  const sync::Decision outcome = delta->Decide(image);
  std::optional<base::SharedBytes> keyframe;

  for (auto& s : snapshotSessions()) {
    if (!s->boundTool.empty()) continue;
    bool differs;
    bool needKey;
    {
      std::lock_guard lock(s->mu);
      differs = s->baselineArtboard != image->ArtboardID;
      needKey = outcome.KeyframeNeeded || differs || s->baselineW != image->Width || s->baselineH != image->Height;
    }
    if (needKey) {
      if (!keyframe) {
        auto k = sync::EncodeKeyframe(image);
        if (!k) {
          log.Error("encode keyframe failed", {{"err", k.error()}});
          continue;
        }
        keyframe = std::move(*k);
      }
      const bool ok = s->sendFrameReason(*keyframe, "keyframe", differs && !outcome.KeyframeNeeded);
      std::lock_guard lock(s->mu);
      if (ok) {
        s->setBaselineLocked(*image);
      } else {
        s->clearBaselineLocked();
      }
    } else if (!outcome.Delta.empty()) {
      // A delta applies only on top of the baseline it was computed from;
      // once a phone misses one, its next frame must be a keyframe.
      if (!s->sendFrameReason(outcome.Delta, "delta", false)) {
        std::lock_guard lock(s->mu);
        s->clearBaselineLocked();
      }
    }
  }
}

sync::ImagePtr LANServer::mattedForBroadcast(const sync::ImagePtr& image) {
  if (!image) return nullptr;
  const bool matte = image->HasAlpha && !broadcastTakesAlpha();
  bool old;
  {
    std::unique_lock lock(mu);
    old = alphaMatted;
    alphaMatted = matte;
  }
  if (old != matte) {
    // Tiles of a matted image and of a transparent one differ everywhere the
    // image is transparent; start the artboard over with a keyframe.
    delta->Reset(image->ArtboardID);
    log.Info("transparency handling changed for broadcast", {{"matteOntoWhite", matte}, {"artboard", image->ArtboardID}});
  }
  return matte ? sync::FlattenOntoWhite(image) : image;
}

bool LANServer::broadcastTakesAlpha() const {
  for (auto& s : snapshotSessions()) {
    if (!s->boundTool.empty()) continue;
    std::lock_guard lock(s->mu);
    if (s->handshaked && !s->pending && !s->alphaOK) return false;
  }
  return true;
}

sync::ImagePtr LANServer::viewImage(mobileSession& s, const sync::ImagePtr& image) {
  if (!image || !image->HasAlpha) return image;
  bool alpha;
  {
    std::lock_guard lock(s.mu);
    alpha = s.alphaOK;
  }
  return alpha ? image : sync::FlattenOntoWhite(image);
}

void LANServer::deliverToolImage(const std::string& tool, const sync::ImagePtr& image) {
  // At most one encoding per variant: the image as it is, and flattened.
  std::optional<base::SharedBytes> plain;
  std::optional<base::SharedBytes> flat;
  for (auto& s : snapshotSessions()) {
    if (s->boundTool != tool) continue;
    const sync::ImagePtr view = viewImage(*s, image);
    auto& slot = view == image ? plain : flat;
    if (!slot) {
      auto k = sync::EncodeKeyframe(view);
      if (!k) {
        log.Error("encode keyframe failed", {{"err", k.error()}, {"tool", tool}});
        return;
      }
      slot = std::move(*k);
    }
    const bool ok = s->sendFrameReason(*slot, "keyframe", false);
    std::lock_guard lock(s->mu);
    if (ok) {
      s->setBaselineLocked(*view);
    } else {
      s->clearBaselineLocked();
    }
  }
}

void LANServer::resendActiveKeyframe(mobileSession& s) {
  // For a phone that takes no transparency and a translucent image this is
  // a decode, a matte and an encode of the whole artboard: it runs on the
  // compute pool, like the shared delivery, and never on the session's I/O
  // thread. Requests made while one waits are served by that one, which
  // reads the stored image when it runs.
  if (!s.snapshot().Image) return;
  {
    std::lock_guard lock(s.mu);
    if (s.keyframeQueued) return;
    s.keyframeQueued = true;
  }
  runCompute([weak = weak_from_this(), session = s.weak_from_this()] {
    auto self = weak.lock();
    auto s = session.lock();
    if (self && s) self->sendActiveKeyframe(*s);
  });
}

void LANServer::sendActiveKeyframe(mobileSession& s) {
  {
    std::lock_guard lock(s.mu);
    s.keyframeQueued = false;
  }
  {
    // Nothing goes out once Start has ended, as with the shared delivery.
    std::lock_guard lock(deliveryMu);
    if (deliveryClosed) return;
  }
  auto snap = s.snapshot();
  if (!snap.Image) return;
  const sync::ImagePtr view = viewImage(s, snap.Image);
  auto k = sync::EncodeKeyframe(view);
  if (!k) return;
  if (s.boundTool.empty()) delta->Reset(snap.Image->ArtboardID);
  const bool ok = s.sendFrameReason(*k, "keyframe", false);
  std::lock_guard lock(s.mu);
  if (ok) {
    s.setBaselineLocked(*view);
  } else {
    s.clearBaselineLocked();
  }
}

void LANServer::broadcastSelectedJSON(const std::string& type, const json::value& payload) {
  const std::string msg = envelopeJSON(type, payload);
  const std::string active = state->ActiveTool();
  for (auto& s : snapshotSessions()) {
    if (!s->boundTool.empty() && s->boundTool != active) continue;
    {
      std::lock_guard lock(s->mu);
      if (s->pending) continue;
    }
    (void)s->sendText(msg);
  }
}

void LANServer::OnArtboardListChanged(const std::vector<sync::Artboard>& artboards, const std::string& active) {
  json::object p;
  p["artboards"] = artboardsJSON(artboards);
  p["activeArtboard"] = active;
  broadcastSelectedJSON("artboard_list", p);
}

void LANServer::OnActiveToolChanged(const std::string& tool) {
  // Phones are not told that nothing is selected; they keep the last picture.
  if (tool.empty()) return;
  json::object p;
  p["tool"] = tool;
  p["status"] = "streaming";
  p["tools"] = json::value_from(state->ConnectedTools());
  broadcastSelectedJSON("tool_status", p);
}

void LANServer::OnActiveArtboardChanged(const std::string& artboardID) {
  auto snap = state->Snapshot();
  auto it = std::find_if(snap.Artboards.begin(), snap.Artboards.end(),
                         [&](const sync::Artboard& a) { return a.ID == artboardID; });
  if (it == snap.Artboards.end()) return;
  json::object p;
  p["artboardId"] = it->ID;
  p["name"] = it->Name;
  p["width"] = it->Width;
  p["height"] = it->Height;
  broadcastSelectedJSON("artboard_changed", p);
  // The stored image of the newly active artboard goes out at once instead
  // of after the next capture.
  if (snap.Image && snap.Image->ArtboardID == artboardID) OnImageChanged(snap.Image);
}

}  // namespace zv::transport
