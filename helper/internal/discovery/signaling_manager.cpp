/*
 * Keeps one signaling connection running for each connected design tool, plus one for the helper
 * itself, and fans the state's change notifications out to them. Run stores its context and starts
 * the first connections; after that, reconcile compares the tools in the state with the client map
 * and starts or cancels the difference. One mutex guards the map and the stored context, while a
 * separately shared count tracks the spawned tasks so that Run can wait for them. What the
 * connections report comes back through the manager, which rate-limits log collection and merges
 * the relay watchers into one list.
 */
#include "discovery/signaling_manager.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/task.h"

namespace asio = boost::asio;

namespace zv::discovery {

namespace {

constexpr auto kCollectGap = std::chrono::seconds(10);
constexpr const char* kControl = "_control";

}  // namespace

// A connection's collect_logs goes through the manager's gate.
asio::awaitable<void> collectLogs(std::weak_ptr<SignalingManager> weak) {
  if (auto m = weak.lock()) m->triggerCollectLogs();
  co_return;
}

std::shared_ptr<SignalingManager> SignalingManager::NewSignalingManager(SignalingConfig cfg,
                                                                        std::shared_ptr<sync::State> state, int port,
                                                                        logging::Logger log,
                                                                        asio::any_io_executor ex) {
  return std::shared_ptr<SignalingManager>(
      new SignalingManager(std::move(cfg), std::move(state), port, std::move(log), std::move(ex)));
}

SignalingManager::SignalingManager(SignalingConfig cfg_, std::shared_ptr<sync::State> state_, int port_,
                                   logging::Logger log_, asio::any_io_executor ex_)
    : cfg(std::move(cfg_)), state(std::move(state_)), port(port_), log(std::move(log_)), ex(std::move(ex_)) {}

void setSignalingHooks(SignalingManager& m, signalingHooks hooks) { m.hooks = std::move(hooks); }

// Nothing connects before this call, because reconcile does nothing until the context is stored.
// Once the context ends, Run still waits for the spawned tasks, so its return means that their
// count reached zero.
asio::awaitable<base::Error> SignalingManager::Run(base::Context runCtx) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu);
    ctx = runCtx;
  }
  reconcile();
  co_await runCtx.Done();
  {
    std::lock_guard lock(mu);
    for (auto& [name, mc] : clients) mc.cancel();
    clients.clear();
  }
  // Cancelling only asks the tasks to stop. The count is read again after each wake-up, since one
  // ended task does not mean that all have ended, and its lock is released before the wait.
  for (;;) {
    {
      std::lock_guard lock(running->mu);
      if (running->n == 0) break;
    }
    co_await running->ended.Wait();
  }
  co_return runCtx.Err().value_or(base::Canceled());
}

// Safe to repeat: names already in the map keep their client. With clients for A and _control and
// a state that lists only B, it starts B, leaves _control alone and cancels A.
void SignalingManager::reconcile() {
  // The tools are read under the lock: read before it, a list taken before a
  // tool left could be applied after the reconcile that saw it leave, and
  // bring its connection back.
  std::lock_guard lock(mu);
  if (!ctx) return;
  auto wanted = state->ConnectedTools();
  wanted.push_back(kControl);
  std::weak_ptr<SignalingManager> weak = shared_from_this();
  for (const auto& name : wanted) {
    if (clients.contains(name)) continue;
    // A child of the run's context, so one tool can be stopped alone while the end of the run
    // still stops them all.
    auto [cctx, cancel] = base::Context::WithCancel(*ctx);
    auto c = SignalingClient::NewSignalingClient(cfg, state, port, name, log, ex);
    setSignalingHooks(*c, hooks);
    // The callbacks are copied when the client is made, so they must be set on the manager before
    // Run; a later change reaches only clients created afterwards.
    c->OnRequestUSB = OnRequestUSB;
    c->OnReverseConnect = OnReverseConnect;
    c->OnP2PRequest = OnP2PRequest;
    c->OnRequestCapture = OnRequestCapture;
    // The manager's map owns the client, so a strong pointer here would form a cycle that keeps
    // both alive.
    c->OnCollectLogs = [weak](base::Context) { return collectLogs(weak); };
    c->OnRelayChanged = [weak] {
      if (auto m = weak.lock()) m->publishRelayDevices();
    };
    clients[name] = managedClient{c, cancel};
    log.Info("advertising tool over signaling", {{"tool", name}});
    {
      std::lock_guard rl(running->mu);
      ++running->n;
    }
    // The client and context are parameters, not captures, because the temporary lambda is gone
    // before the coroutine finishes. The coroutine's own pointer also keeps the client alive after
    // its map entry is erased.
    asio::co_spawn(
        ex,
        [](std::shared_ptr<SignalingClient> c, base::Context cctx) -> asio::awaitable<void> {
          (void)co_await c->Run(std::move(cctx));
        }(c, cctx),
        [running = running](std::exception_ptr e) {
          {
            std::lock_guard rl(running->mu);
            --running->n;
          }
          running->ended.Notify();
          if (e) base::HandleFault(e);
        });
  }
  for (auto it = clients.begin(); it != clients.end();) {
    if (std::find(wanted.begin(), wanted.end(), it->first) != wanted.end()) {
      ++it;
      continue;
    }
    log.Info("stopping signaling for disconnected tool", {{"tool", it->first}});
    it->second.cancel();
    it = clients.erase(it);
  }
}

// Returns a copy taken under the lock, so callers can use the clients without holding it, and a
// client erased meanwhile stays valid for them.
std::vector<std::shared_ptr<SignalingClient>> SignalingManager::clientList() const {
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<SignalingClient>> out;
  out.reserve(clients.size());
  for (const auto& [name, mc] : clients) out.push_back(mc.client);
  return out;
}

// Emptying the map is what makes reconcile build new clients, as it skips names it still finds
// there. Old connections may still be winding down while the new ones start.
void SignalingManager::RefreshAuth() {
  {
    std::lock_guard lock(mu);
    for (auto& [name, mc] : clients) mc.cancel();
    clients.clear();
  }
  log.Info("re-registering signaling after auth change");
  reconcile();
}

void SignalingManager::PublishIPs() {
  for (const auto& c : clientList()) c->PublishArtboards();
}

std::string SignalingManager::NonceForIP(const std::string& ip) const {
  for (const auto& c : clientList()) {
    if (auto n = c->NonceForIP(ip); !n.empty()) return n;
  }
  return "";
}

std::vector<SignalingManager::ConnectionStatus> SignalingManager::Connections() const {
  std::vector<ConnectionStatus> out;
  for (const auto& c : clientList()) out.push_back({c->Tool(), c->Connected(), c->RelayWatcher()});
  return out;
}

std::shared_ptr<SignalingClient> SignalingManager::selectedClient() const {
  const auto active = state->ActiveTool();
  std::lock_guard lock(mu);
  auto it = clients.find(active);
  return it == clients.end() ? nullptr : it->second.client;
}

// Requests from all connections share one time stamp. After one is accepted at 100 s, another at
// 109 s is dropped and one at 110 s passes. Dropped requests do not move the stamp, so a steady
// stream still gets through once per gap.
void SignalingManager::triggerCollectLogs() {
  if (!OnCollectLogs) return;
  const base::Clock& clock = cfg.Timing.Clock ? *cfg.Timing.Clock : base::SystemClock();
  {
    std::lock_guard lock(collectMu);
    const auto now = clock.Monotonic();
    // The service may ask on every connection of this desktop at once.
    if (lastCollect && now - *lastCollect < kCollectGap) return;
    lastCollect = now;
  }
  base::Context runCtx = base::Context::Background();
  {
    std::lock_guard lock(mu);
    if (ctx) runCtx = *ctx;
  }
  auto self = shared_from_this();
  {
    std::lock_guard rl(running->mu);
    ++running->n;
  }
  // The coroutine holds the manager, and with it the callback, until the collection ends. The task
  // is counted like a connection, so Run waits for it too.
  asio::co_spawn(
      ex,
      [](std::shared_ptr<SignalingManager> self, base::Context c) -> asio::awaitable<void> {
        auto task = self->OnCollectLogs(std::move(c));
        co_await std::move(task);
      }(self, runCtx),
      [running = running](std::exception_ptr e) {
        {
          std::lock_guard rl(running->mu);
          --running->n;
        }
        running->ended.Notify();
        if (e) base::HandleFault(e);
      });
}

void SignalingManager::publishRelayDevices() {
  if (!OnRelayDevicesChanged) return;
  // Relays start and stop on several connections' threads at once: a list
  // built earlier must never be handed on after a newer one.
  relayPublish.Run([this] {
    std::vector<RelayDevice> out;
    for (const auto& c : clientList()) {
      auto d = c->RelayWatcher();
      if (!d) continue;
      // A phone that watches through several tools' relays is listed once, by its ID. With no
      // watcher left the list is empty and is still handed on, which tells the receiver that the
      // last one is gone.
      if (std::any_of(out.begin(), out.end(), [&](const RelayDevice& x) { return x.ID == d->ID; })) continue;
      out.push_back(std::move(*d));
    }
    OnRelayDevicesChanged(std::move(out));
  });
}

void SignalingManager::OnArtboardListChanged(const std::vector<sync::Artboard>&, const std::string&) {
  if (auto c = selectedClient()) c->PublishArtboards();
}

// The image goes only to the connection of the tool it belongs to, active or not, and is dropped
// if there is none. The client is copied out so that the relay call runs without the manager's
// lock.
void SignalingManager::OnToolImageChanged(const std::string& tool, const sync::ImagePtr& image) {
  std::shared_ptr<SignalingClient> c;
  {
    std::lock_guard lock(mu);
    auto it = clients.find(tool);
    if (it == clients.end()) return;
    c = it->second.client;
  }
  c->RelayImage(image);
}

// The name passed in is ignored, since reconcile reads the connected tools from the state itself.
void SignalingManager::OnActiveToolChanged(const std::string&) { reconcile(); }
void SignalingManager::OnActiveArtboardChanged(const std::string&) {}
void SignalingManager::OnImageChanged(const sync::ImagePtr&) {}

}  // namespace zv::discovery
