// Private preview: which phones on the network may see the artboards.
//
// The gate only ever withholds. A held ("pending") session keeps its
// connection, answers pings and acknowledges frames, but is skipped by every
// broadcast, refused every frame, and its requests (tool and artboard
// choices, captures, uploads) are dropped, so a stranger can neither watch
// nor steer the designer's tool. Approval lets it through with what it
// missed: the artboard list, then the current keyframe.
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/jsonfields.h"
#include "base/task.h"
#include "netutil/ips.h"
#include "transport/lanserver.h"
#include "transport/qrsvg.h"
#include "transport/session.h"

namespace asio = boost::asio;
namespace json = boost::json;

namespace zv::transport {

namespace {

asio::awaitable<void> closeWith(std::shared_ptr<mobileSession> s, std::uint16_t code, std::string reason,
                                std::chrono::nanoseconds limit) {
  auto r = co_await s->conn->Close(code, reason, limit);
  if (!r) s->conn->CloseNow();
}

// The address part of "ip:port" or "[ip]:port".
std::optional<asio::ip::address> remoteAddress(const std::string& remote) {
  std::string host = remote;
  if (host.starts_with("[")) {
    auto end = host.find(']');
    if (end == std::string::npos) return std::nullopt;
    host = host.substr(1, end - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// A Host header that no DNS name stands behind: an address literal or
// "localhost". A page that rebinds its own name to this machine sends its
// name here, and must not learn the key.
bool literalHost(std::string_view host) {
  std::string h(host);
  if (h.starts_with("[")) {
    auto end = h.find(']');
    if (end == std::string::npos) return false;
    h = h.substr(1, end - 1);
  } else if (auto colon = h.rfind(':'); colon != std::string::npos) {
    h = h.substr(0, colon);
  }
  if (h == "localhost") return true;
  boost::system::error_code ec;
  (void)asio::ip::make_address(h, ec);
  return !ec;
}

// The designer's own machine: loopback or one of its interface addresses.
bool localPeer(const std::string& remote) {
  auto a = remoteAddress(remote);
  if (!a) return false;
  if (a->is_loopback()) return true;
  auto ifaces = netutil::listInterfaces();
  if (!ifaces) return false;
  for (const auto& i : *ifaces) {
    for (const auto& own : i.addrs) {
      if (own == *a) return true;
    }
  }
  return false;
}

std::string artboardListJSON(const sync::StateSnapshot& snap) {
  json::object p;
  p["artboards"] = artboardsJSON(snap.Artboards);
  p["activeArtboard"] = snap.ActiveArtboard;
  return envelopeJSON("artboard_list", p);
}

}  // namespace

void LANServer::SetTrustStore(std::shared_ptr<TrustStore> store) {
  std::lock_guard lock(privateMu);
  trust = std::move(store);
}

bool LANServer::PrivateMode() const {
  std::lock_guard lock(privateMu);
  return privateMode;
}

std::string LANServer::PairingKey() const {
  std::lock_guard lock(privateMu);
  return privateMode ? pairingKey : std::string();
}

void LANServer::RotatePairingKey() {
  std::lock_guard lock(privateMu);
  if (!privateMode) return;
  pairingKey = NewPairingKey();
  log.Info("pairing key rotated");
}

std::vector<TrustedPhone> LANServer::TrustedPhones() const {
  std::shared_ptr<TrustStore> t;
  {
    std::lock_guard lock(privateMu);
    t = trust;
  }
  return t ? t->List() : std::vector<TrustedPhone>{};
}

void LANServer::SetPrivateMode(bool on) {
  std::shared_ptr<TrustStore> t;
  {
    std::lock_guard lock(privateMu);
    if (on == privateMode) return;
    privateMode = on;
    // A key that was shown before the mode went off must not open it again.
    pairingKey = on ? NewPairingKey() : std::string();
    t = trust;
  }
  log.Info("private preview switched", {{"on", on}});
  for (auto& s : snapshotSessions()) {
    if (!s->gated) continue;
    if (on) {
      std::lock_guard lock(s->mu);
      // Unknown phones already watching are held at once: they have seen
      // what they have seen, but nothing more.
      if (!(s->handshaked && t && t->IsTrusted(s->deviceID))) s->pending = true;
    } else {
      release(*s);
    }
  }
  notifyDevices();
}

void LANServer::gateAccepted(mobileSession& s) {
  s.gated = true;
  const bool on = PrivateMode();
  std::lock_guard lock(s.mu);
  s.pending = on;
}

bool LANServer::admitOnAck(mobileSession& s, const json::value& payload) {
  if (!s.gated) return true;
  bool on;
  std::string key;
  std::shared_ptr<TrustStore> t;
  {
    std::lock_guard lock(privateMu);
    on = privateMode;
    key = pairingKey;
    t = trust;
  }
  bool wasPending;
  std::string devID, name;
  {
    std::lock_guard lock(s.mu);
    wasPending = s.pending;
    devID = s.deviceID;
    name = s.deviceName;
  }
  bool admit = !on || (t && t->IsTrusted(devID));
  if (!admit && pairingKeyMatches(base::FieldString(payload, "pairingKey"), key)) {
    admit = true;
    s.log.Info("phone approved by pairing key", {{"deviceName", name}, {"deviceId", devID}});
    if (t && !devID.empty()) {
      t->Put(TrustedPhone{devID, name, "key", pairingKeyID(key), ""});
      // The read loop must not wait on a file write.
      asio::post(base::BlockingPool(), [t, log = s.log] {
        if (auto r = t->Save(); !r) log.Warn("trusted phones not saved", {{"err", r.error()}});
      });
    }
  }
  {
    std::lock_guard lock(s.mu);
    s.pending = !admit;
  }
  if (!admit) {
    s.log.Info("phone waiting for approval", {{"deviceName", name}, {"deviceId", devID}});
  } else if (wasPending) {
    (void)s.sendText(artboardListJSON(s.snapshot()));
  }
  return admit;
}

void LANServer::release(mobileSession& s) {
  bool handshaked;
  {
    std::lock_guard lock(s.mu);
    if (!s.pending) return;
    s.pending = false;
    handshaked = s.handshaked;
  }
  const auto snap = s.snapshot();
  (void)s.sendText(artboardListJSON(snap));
  // Before its session_ack the phone is sent nothing more: the handshake
  // sends the keyframe.
  if (!handshaked) return;
  resendActiveKeyframe(s);
  requestCapture(snap.ActiveArtboard);
}

base::Result<void> LANServer::Approve(const std::string& sessionID) {
  auto s = findSession(sessionID);
  std::string devID, name;
  bool held = false;
  if (s) {
    std::lock_guard lock(s->mu);
    held = s->pending && s->handshaked;
    devID = s->deviceID;
    name = s->deviceName;
  }
  if (!held) return base::Fail(base::Error("no phone waiting for approval in that session"));
  std::shared_ptr<TrustStore> t;
  std::string key;
  {
    std::lock_guard lock(privateMu);
    t = trust;
    key = pairingKey;
  }
  log.Info("phone approved on the status page", {{"session", sessionID}, {"deviceName", name}, {"deviceId", devID}});
  if (t && !devID.empty()) {
    if (auto r = t->Add(TrustedPhone{devID, name, "designer", key.empty() ? "" : pairingKeyID(key), ""}); !r) {
      log.Warn("trusted phones not saved", {{"err", r.error()}});
    }
  }
  for (auto& other : snapshotSessions()) {
    if (other != s) {
      std::lock_guard lock(other->mu);
      if (devID.empty() || other->deviceID != devID) continue;
    }
    release(*other);
  }
  notifyDevices();
  return {};
}

base::Result<void> LANServer::Refuse(const std::string& sessionID) {
  auto s = findSession(sessionID);
  bool held = false;
  if (s) {
    std::lock_guard lock(s->mu);
    held = s->pending;
  }
  if (!held) return base::Fail(base::Error("no phone waiting for approval in that session"));
  log.Info("phone refused on the status page", {{"session", sessionID}, {"remote", s->remote}});
  base::Spawn(s->conn->Executor(), closeWith(s, kCloseRefused, "not approved", timing.CloseTimeout));
  return {};
}

base::Result<bool> LANServer::Revoke(const std::string& deviceID) {
  if (deviceID.empty()) return false;
  std::shared_ptr<TrustStore> t;
  {
    std::lock_guard lock(privateMu);
    t = trust;
  }
  bool known = false;
  std::optional<base::Error> saveErr;
  if (t) {
    auto r = t->Remove(deviceID);
    if (!r) {
      // Forgotten for this run all the same; the file still names it.
      saveErr = r.error();
      known = true;
    } else {
      known = *r;
    }
  }
  for (auto& s : snapshotSessions()) {
    if (!s->gated) continue;
    {
      std::lock_guard lock(s->mu);
      if (s->deviceID != deviceID) continue;
      // Nothing more goes out while the close is under way.
      s->pending = true;
    }
    known = true;
    base::Spawn(s->conn->Executor(), closeWith(s, kCloseRevoked, "approval revoked", timing.CloseTimeout));
  }
  log.Info("phone approval revoked", {{"deviceId", deviceID}});
  if (saveErr) return base::Fail(base::Wrapf(*saveErr, "revoke"));
  return known;
}

std::vector<MobileDevice> LANServer::pendingDevices() const {
  std::vector<MobileDevice> out;
  for (auto& s : snapshotSessions()) {
    std::lock_guard lock(s->mu);
    if (!s->handshaked || !s->pending) continue;
    out.push_back(MobileDevice{s->id, s->deviceName, "", fmt::format("{}x{}", s->screenW, s->screenH),
                               s->transportName(), "pending", s->pixelRatio});
  }
  return out;
}

std::optional<netio::HTTPReply> LANServer::privateRoute(std::string_view path, const std::string& remote,
                                                        std::string_view host) const {
  if (path != "/share.json" && path != "/qr.svg") return std::nullopt;
  const std::string key = PairingKey();
  if (key.empty() || !literalHost(host) || !localPeer(remote)) return std::nullopt;
  std::string url = ShareURL();
  if (url.empty()) return std::nullopt;
  // In the fragment, which browsers never send to a server.
  url += "#k=" + key;
  if (path == "/share.json") {
    json::object o;
    o["url"] = url;
    return netio::HTTPReply{"application/json", json::serialize(o)};
  }
  auto svg = QRCodeSVG(url);
  return netio::HTTPReply{"image/svg+xml", svg ? *svg : std::string()};
}

}  // namespace zv::transport
