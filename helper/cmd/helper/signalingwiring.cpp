/*
 * Joins the cloud's signaling manager to the rest of the helper. newSignaling builds the manager
 * and the peer-to-peer server, then installs callbacks that turn incoming requests into coroutines
 * on the bus, the USB manager, the peer-to-peer server or the account controller. The bus and the
 * USB manager are captured weakly and locked per call, so a late request finds them gone instead
 * of keeping them alive. USB and peer-to-peer work runs under the helper's stop context, while a
 * log upload follows the context given to its callback.
 */
#include "signalingwiring.h"

#include <boost/asio/co_spawn.hpp>

#include "base/task.h"
#include "discovery/signtoken.h"
#include "run.h"

namespace asio = boost::asio;

namespace zv::helper {

namespace {

// The metadata of a collection the service asked for.
constexpr std::string_view kCollectLogsMeta = R"({"source":"collect_logs"})";
constexpr auto kCollectLogsLimit = std::chrono::seconds(30);

// The arguments are taken by value because an awaitable starts only when awaited, possibly after
// the callback that made it has returned. If the bus is gone, the request is dropped silently.
asio::awaitable<void> requestCapture(std::weak_ptr<pluginbus::Server> weakBus, std::string artboard) {
  if (auto bus = weakBus.lock()) bus->RequestCapture(artboard);
  co_return;
}

// The shared pointer in the coroutine frame keeps the USB manager alive until ConnectReverse
// returns. A failure ends in the log, whose fields leave out the nonce.
asio::awaitable<void> reverseConnect(std::shared_ptr<usb::Manager> usb, base::Context stopCtx,
                                     discovery::ReverseRequest req, logging::Logger log) {
  auto r = co_await usb->ConnectReverse(stopCtx, req.PeerID, req.IPs, req.Port, req.Nonce, req.Tool, req.DeviceName,
                                        req.Platform);
  if (!r) {
    log.Warn("reverse connect failed",
             {{"err", r.error()}, {"device", req.DeviceName}, {"ips", req.IPs}, {"port", req.Port}});
  }
}

// Translates the request into Accept's arguments and its reply into the signaling answer; an error
// passes through unchanged.
asio::awaitable<base::Result<discovery::P2PAnswer>> acceptP2P(std::shared_ptr<p2p::Server> server,
                                                              base::Context stopCtx, discovery::P2PRequest req) {
  auto r = co_await server->Accept(stopCtx, req.AppPeerID, req.DeviceName, req.Candidates, req.Nonce);
  if (!r) co_return base::Fail(r.error());
  co_return discovery::P2PAnswer{.Candidates = std::move(r->Addrs), .Fingerprint = std::move(r->Fingerprint)};
}

// Holding both pointers in the frame keeps the LAN server and the listener alive for as long as
// ServeExtra runs.
asio::awaitable<base::Result<void>> serveP2P(std::shared_ptr<transport::LANServer> lan,
                                             std::shared_ptr<netio::StreamListener> listener) {
  co_return co_await lan->ServeExtra(std::move(listener));
}

}  // namespace

// A divisor of 1, 0 or less returns the defaults, which also rules out division by zero. With 10,
// these four waits shrink to a tenth and the other settings stay as they are.
discovery::SignalingTiming signalingTimingDividedBy(long divisor) {
  discovery::SignalingTiming t;
  if (divisor <= 1) return t;
  t.FirstReconnectWait /= divisor;
  t.MaxReconnectWait /= divisor;
  t.NoTokenWait /= divisor;
  t.RelayPacing /= divisor;
  return t;
}

// The user is looked up at each call, so signing in or out changes the next token without
// rebuilding the configuration. A user with an empty ID counts as anonymous.
std::function<std::string()> signalingTokenFn(std::shared_ptr<auth::Store> creds) {
  return [creds = std::move(creds)] {
    auto user = creds->CurrentUser();
    if (user && !user->ID.empty()) return discovery::SignalingJWT(user->ID);
    return discovery::SignalingJWT(discovery::kAnonymousSubject);
  };
}

std::vector<pluginbus::Device> devicesFromRelay(const std::vector<discovery::RelayDevice>& devices) {
  std::vector<pluginbus::Device> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    pluginbus::Device dev;
    dev.ID = d.ID;
    dev.Name = d.Name;
    dev.Platform = d.Platform;
    // Transport and status are constants, not taken from the relay's record: presence in its list
    // is what counts as connected.
    dev.Transport = "relay";
    dev.Status = "connected";
    dev.PixelRatio = 0;
    out.push_back(std::move(dev));
  }
  return out;
}

discovery::USBFailure usbFailureFor(const usb::ConnectError& err) {
  std::string code = err.Code.empty() ? "connect_failed" : err.Code;
  // Looked up after the empty code has been replaced, so the advice matches the code sent, and
  // before that code is moved away.
  std::string message(usb::UserAdvice(code));
  return discovery::USBFailure{.Code = std::move(code), .Message = std::move(message), .Detail = err.Detail};
}

// The log treats a return without error as the end of the session, so the time then covers
// connecting and the session itself; otherwise it covers the failed attempt. Fail may be unset and
// is checked before use.
asio::awaitable<void> usbFromAppRequest(std::shared_ptr<usb::Manager> usb, base::Context stopCtx,
                                        discovery::USBRequest req, logging::Logger log) {
  const auto start = std::chrono::steady_clock::now();
  auto err = co_await usb->ConnectFirst(stopCtx);
  const auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!err) {
    log.Info("usb session (from app request) ended", {{"took", took}});
    co_return;
  }
  log.Warn("usb connect (from app request) failed", {{"err", err->Text()}, {"took", took}});
  if (req.Fail) req.Fail(usbFailureFor(*err));
}

asio::awaitable<void> collectLogs(std::shared_ptr<pluginbus::AccountController> account, base::Context ctx,
                                  std::chrono::nanoseconds limit, logging::Logger log) {
  auto [bounded, cancel] = base::Context::WithTimeout(
      ctx, co_await asio::this_coro::executor, std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  // The upload blocks (files, network) and honours the context; it runs on
  // the blocking pool so no I/O thread waits for it.
  auto upload = [account, bounded = bounded] { return account->UploadLogs(bounded, std::string(kCollectLogsMeta)); };
  auto r = co_await base::RunOn(base::BlockingPool(), std::move(upload));
  // Runs for both outcomes, since the time-out has no further use once the upload has returned.
  cancel();
  if (!r) {
    log.Warn("collect_logs upload failed", {{"err", r.error()}});
  } else {
    log.Info("collect_logs upload ok", {{"url", *r}});
  }
}

void nonceSource::Set(std::weak_ptr<discovery::SignalingManager> mgr) {
  std::lock_guard lock(mu_);
  mgr_ = std::move(mgr);
}

// The mutex covers just the pointer copy, so NonceForIP runs without it and cannot hold up Set.
// Before Set, or once the manager is gone, the result is an empty string.
std::string nonceSource::operator()(const std::string& ip) const {
  std::shared_ptr<discovery::SignalingManager> mgr;
  {
    std::lock_guard lock(mu_);
    mgr = mgr_.lock();
  }
  return mgr ? mgr->NonceForIP(ip) : std::string();
}

Signaling newSignaling(const SignalingWiring& w) {
  discovery::SignalingConfig cfg;
  cfg.URL = w.URL;
  cfg.AuthTokenFn = signalingTokenFn(w.Creds);
  cfg.STUNHost = signalingHost(w.URL);
  cfg.Timing = w.Timing;
  auto mgr = discovery::SignalingManager::NewSignalingManager(
      cfg, w.State, w.LANPort, w.Log.With({{"component", "signaling-mgr"}}), w.Ex);

  auto p2pServer = std::make_shared<p2p::Server>();
  p2pServer->STUNHost = cfg.STUNHost;
  // The standard STUN port, set apart from the host because signalingHost drops the URL's port.
  p2pServer->STUNPort = 3478;
  p2pServer->Log = w.Log.With({{"component", "p2p"}});
  p2pServer->Serve = [lan = w.LAN](std::shared_ptr<netio::StreamListener> l) { return serveP2P(lan, std::move(l)); };

  // The manager's callbacks outlive nothing they reach: the bus and the USB
  // manager are held weakly or for one request only.
  std::weak_ptr<pluginbus::Server> weakBus = w.Bus;
  std::weak_ptr<usb::Manager> weakUSB = w.USB;
  // Copied out of `w`, a reference the callbacks may outlive.
  const base::Context stopCtx = w.StopCtx;
  const logging::Logger log = w.Log;

  mgr->OnRequestCapture = [weakBus](base::Context, std::string artboard) {
    return requestCapture(weakBus, std::move(artboard));
  };
  // Replaces the relay's part of the list whole, so an empty list clears it. The inner scope
  // releases deviceMu before publishing, and the list is updated even when the bus is gone.
  mgr->OnRelayDevicesChanged = [devices = w.Devices, weakBus](std::vector<discovery::RelayDevice> relay) {
    {
      std::lock_guard lock(devices->deviceMu);
      devices->relayDevices = devicesFromRelay(relay);
    }
    if (auto bus = weakBus.lock()) publishDevices(*devices, *bus);
  };
  // This lambda is not itself a coroutine; it passes its captures as arguments to one, whose frame
  // then owns them. A coroutine lambda would read captures through the closure, which may be gone
  // by the time it resumes.
  mgr->OnRequestUSB = [weakUSB, stopCtx, log](base::Context, discovery::USBRequest req) -> asio::awaitable<void> {
    auto usb = weakUSB.lock();
    if (!usb) return [](discovery::USBRequest req) -> asio::awaitable<void> {
      if (req.Fail) req.Fail(usbFailureFor(usb::ConnectError{"connect_failed", "helper is stopping"}));
      co_return;
    }(std::move(req));
    return usbFromAppRequest(std::move(usb), stopCtx, std::move(req), log);
  };
  mgr->OnReverseConnect = [weakUSB, stopCtx, log](base::Context, discovery::ReverseRequest req) -> asio::awaitable<void> {
    auto usb = weakUSB.lock();
    // Gives the caller an awaitable that finishes at once.
    if (!usb) return []() -> asio::awaitable<void> { co_return; }();
    return reverseConnect(std::move(usb), stopCtx, std::move(req), log);
  };
  mgr->OnP2PRequest = [p2pServer, stopCtx](base::Context, discovery::P2PRequest req) {
    return acceptP2P(p2pServer, stopCtx, std::move(req));
  };
  // Without an account controller the callback stays unset.
  if (w.Account) {
    mgr->OnCollectLogs = [account = w.Account, log](base::Context ctx) {
      return collectLogs(account, ctx, kCollectLogsLimit, log);
    };
  }
  return Signaling{.Manager = std::move(mgr), .P2P = std::move(p2pServer)};
}

}  // namespace zv::helper
