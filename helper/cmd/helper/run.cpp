#include "run.h"

#include "fdlimit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include "apiclient/client.h"
#include "auth/store.h"
#include "authctl.h"
#include "autostart.h"
#include "base/channel.h"
#include "build_config.h"
#include "crashoutput.h"
#include "discovery/mdns.h"
#include "flags.h"
#include "history.h"
#include "history/store.h"
#include "lanwiring.h"
#include "privatewiring.h"
#include "lifecycle/crashlog.h"
#include "lifecycle/listenerwatch.h"
#include "lifecycle/lock.h"
#include "lifecycle/paths.h"
#include "lifecycle/port.h"
#include "lifecycle/token.h"
#include "logging/file.h"
#include "pluginbus/server.h"
#include "pluginbus/stores.h"
#include "readvertise.h"
#include "settings/store.h"
#include "signalingwiring.h"
#include "status.h"
#include "sync/encoder.h"
#include "sync/pixelbuf.h"
#include "sync/state.h"
#include "transport/lanserver.h"
#include "usbwiring.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace zv::helper {

namespace {

constexpr std::int64_t kLogFileLimit = 2 * 1024 * 1024;

// Clean-ups of `run`, run in reverse order of registration when it returns.
class Cleanups {
 public:
  ~Cleanups() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

// While blocked in the calling thread (and in every thread it starts),
// SIGINT and SIGTERM wait instead of killing the process with the default
// action.
void setStopSignalsBlocked(bool blocked) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

std::vector<int> fallbackPorts(int pluginPort) {
  if (pluginPort != 9528) return {};
  return {19528, 29528, 39528, 9738, 45528};
}

std::string signalingHost(const std::string& url, std::optional<base::Error>* err) {
  auto u = boost::urls::parse_uri(url);
  if (!u) {
    if (err) *err = base::Errorf("parse signaling url {:?}: {}", url, u.error().message());
    return "";
  }
  std::string host = u->host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

namespace {

// What preparing the data directory moved from an older layout, logged here
// because the log itself lives in the directory being prepared.
void logDataDirNotes(const logging::Logger& log) {
  for (const auto& n : lifecycle::TakeDataDirNotes()) {
    std::string entries;
    for (const auto& e : n.entries) entries += (entries.empty() ? "" : ",") + e;
    if (n.warning) {
      log.Warn(n.msg, {{"from", n.from}, {"to", n.to}, {"entries", entries}});
    } else {
      log.Info(n.msg, {{"from", n.from}, {"to", n.to}, {"entries", entries}});
    }
  }
}

// Decode buffers kept for the next image go back to the system once the
// preview has been still this long.
constexpr std::chrono::seconds kImageBufferIdle(15);

asio::awaitable<void> trimImageBuffers(base::Context ctx) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kImageBufferIdle);
    auto woke = co_await (ctx.Done() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 0 || ctx.IsDone()) co_return;
    sync::TrimSparePixelBuffers(kImageBufferIdle);
    sync::DropDecodedPNG(kImageBufferIdle);
  }
}

}  // namespace

std::optional<base::Error> run(const RunConfig& cfg) {
  const logging::Logger& log = cfg.log;

  // 1. Data directory.
  auto dir = lifecycle::EnsureDataDir();
  if (!dir) {
    // A helper of an older build runs from the old folder and keeps it.
    if (dir.error().Is(lifecycle::ErrAnotherInstance())) {
      log.Info("another helper instance is running; exiting cleanly", {{"err", dir.error()}});
      return std::nullopt;
    }
    return dir.error();
  }
  const std::string dataDir = *dir;
  log.Info("data dir ready", {{"path", dataDir}});
  logDataDirNotes(log);

  // 2. Crash catcher: faults in any task, or in run itself, leave a crash log.
  base::SetFaultHandler([dataDir, log](std::exception_ptr e) { lifecycle::RecoverCrash(dataDir, &log, e); });
  lifecycle::InstallFatalSignalHandlers(dataDir);
  try {
    Cleanups cleanups;

    // 3. Crash output. Removed at a normal return only: a fault unwinding
    // run must leave the runtime's report in it.
    auto crashOut = installCrashOutput(dataDir, log);
    if (crashOut) {
      cleanups.Add([out = *crashOut]() mutable {
        if (std::uncaught_exceptions() == 0) removeIfEmpty(out);
      });
    }

    // 4. Single-instance lock.
    auto lock = lifecycle::AcquireLock(dataDir, cfg.lock);
    if (!lock) {
      if (lock.error().Is(lifecycle::ErrAnotherInstance())) {
        auto pid = lifecycle::LockedPID(dataDir);
        log.Info("another helper instance is running; exiting cleanly", {{"holderPID", pid.value_or(0)}});
        return std::nullopt;
      }
      return lock.error();
    }
    std::shared_ptr<lifecycle::Lock> heldLock = std::move(*lock);
    cleanups.Add([heldLock] { heldLock->Release(); });
    if (heldLock->Degraded) {
      log.Warn("helper.lock could not be locked; duplicate-instance protection off", {{"err", heldLock->Degraded}});
    }

    // 5. Session token.
    auto token = lifecycle::NewToken(dataDir);
    if (!token) return token.error();
    log.Info("session token written");

    // 6. Credential store.
    auto authLoaded = auth::Store::Load(dataDir);
    if (!authLoaded) return authLoaded.error();
    std::shared_ptr<auth::Store> authStore = *authLoaded;

    // 7. Settings store.
    auto settingsLoaded = settings::Store::Load(dataDir);
    if (!settingsLoaded) return settingsLoaded.error();
    std::shared_ptr<settings::Store> settingsStore = *settingsLoaded;

    // 8. LaunchAgent in step with the AutoStart setting.
    syncAutostart(log, *settingsStore);

    // 9. Adopt a sign-in shared by the maker's other programs.
    if (auto adopted = authStore->ImportShared(); !adopted) {
      log.Warn("import shared user.json failed", {{"err", adopted.error()}});
    } else if (*adopted) {
      log.Info("adopted login from shared user.json");
    }

    // 10. Account service client, in the language the settings name.
    auto account = apiclient::Client::New(cfg.accountURL, settingsStore->Snapshot().Language,
                                          build::kHelperVersion, cfg.accountHTTP);

    // 11. Preview state.
    auto state = sync::State::New();

    // 12. LAN preview server, the first State listener.
    auto lan = transport::LANServer::New(state, cfg.mobilePort, log);

    // 13. Sign-in controller.
    auto authCtl = std::make_shared<authController>(account, authStore, log, dataDir, cfg.signalingURL);

    // 14. History store and recorder, the next State listener.
    std::shared_ptr<history::Store> histStore = history::Store::New(dataDir, log);
    // State does not own its listeners; the recorder lives as long as run.
    auto recorder = newHistoryRecorder(histStore, state, log);
    state->AddListener(recorder);

    // 15. Plug-in bus. Plug-ins and the launcher find it through
    // "helper.port", written once the port is bound (it may be a fallback).
    auto bus = pluginbus::Server::New(
        build::kHelperVersion, build::kHelperBuild, cfg.pluginPort, fallbackPorts(cfg.pluginPort),
        [dataDir, log](int port) {
          if (auto r = lifecycle::WritePortFile(dataDir, port); !r) {
            log.Warn("helper.port not written; the PS generator will dial the default port",
                     {{"port", port}, {"err", r.error()}});
          }
        },
        *token, pluginbus::CredentialsFrom(authStore),
        followPrivateSetting(pluginbus::SettingsFrom(settingsStore), lan), state, log, authCtl, openBrowser, authCtl);

    // 16. Signals and callbacks between the components created so far.
    bus->WebsiteURL = cfg.websiteURL;
    auto authChanged = std::make_shared<base::Signal>();
    authCtl->onChange = [authChanged] { authChanged->Notify(); };
    auto qrRefresh = std::make_shared<base::Signal>();
    auto devices = std::make_shared<deviceLists>();
    wireLANServer(*lan, bus, state, devices);
    wirePrivatePreview(*bus, lan, settingsStore, dataDir, log);

    // What the I/O threads use by reference: declared before the runtime, so
    // the threads are joined before these go away on every path out of run,
    // a fault unwinding it included. Only the first error is read, so a full
    // errCh drops the rest instead of blocking a task during shutdown.
    base::TaskGroup tasks;
    base::Queue<base::Error> errCh(4);
    std::function<void(const base::Error&)> report = [&errCh](const base::Error& e) { errCh.TrySend(e); };
    std::mutex fatalMu;
    std::optional<base::Error> fatal;
    std::promise<void> waiterDone;

    // 17. Stop context: SIGINT, SIGTERM, or run cancelling it.
    base::IoRuntime rt(2);
    auto ex = rt.Executor();
    auto [stopCtx, stop] = base::Context::WithCancel(base::Context::Background());
    asio::signal_set signals(rt.Context(), SIGINT, SIGTERM);
    signals.async_wait([stop = stop](const boost::system::error_code& ec, int) {
      if (!ec) stop();
    });
    // The first failure also ends the wait for the LAN port in step 23: a
    // LAN server that cannot bind never reports a port.
    auto [untilFailure, failed] = base::Context::WithCancel(stopCtx);
    report = [&errCh, failed = failed](const base::Error& e) {
      errCh.TrySend(e);
      failed();
    };
    // Main held these back during start-up; one that arrived meanwhile is
    // delivered now, to this thread, and stops the helper cleanly.
    setStopSignalsBlocked(false);
    // Declared after `rt` and `signals`, so it runs first when run returns or
    // unwinds: the I/O threads are joined before anything they use goes away.
    struct RuntimeStop {
      base::IoRuntime& rt;
      ~RuntimeStop() { rt.Stop(); }
    } runtimeStop{rt};

    // 18. History purge, not counted: it ends with the process. It runs on
    // the blocking pool, which outlives `rt`, so a purge still in progress
    // when run returns never completes into a destroyed io_context.
    base::Spawn(asio::make_strand(base::BlockingPool().get_executor()),
                runHistoryCleanup(stopCtx, histStore, settingsStore, log));

    // 19. USB and direct-connect manager. Its sessions run in the LAN server
    // until they end or the helper stops. Without signaling it has no nonce
    // function: a typed address still connects, unauthenticated.
    usb::ManagerOptions usbOpts = cfg.usb;
    usbOpts.DataDir = dataDir;
    auto usbMgr = usb::Manager::NewManager(log, usbSink(lan, stopCtx), ex, usbOpts);
    // Set now, before the bus can start a manual-IP dial; it answers once the
    // signaling manager exists (step 23).
    auto nonces = std::make_shared<nonceSource>();
    if (!cfg.signalingURL.empty()) {
      usbMgr->NonceForIP = [nonces](const std::string& ip) { return (*nonces)(ip); };
    }
    wireUSB(*bus, usbMgr, settingsStore, ex, stopCtx, log);

    // 20. The debug connect of -usb-connect, not counted.
    if (cfg.usbConnect) startDebugConnect(usbMgr, ex, stopCtx, log);

    // The status page's board, served by the bus: wired before the bus starts.
    auto board = wireStatusBoard(*bus, lan, state, usbMgr, settingsStore, dataDir);

    // 21. Counted tasks, reporting to errCh.
    tasks.Spawn(ex, [](std::shared_ptr<pluginbus::Server> bus, base::Context ctx,
                       std::function<void(const base::Error&)> report) -> asio::awaitable<void> {
      auto r = co_await bus->Start(ctx);
      if (!r && !r.error().Is(base::Canceled())) report(r.error());
    }(bus, stopCtx, report));

    tasks.Spawn(ex, [](std::shared_ptr<transport::LANServer> lan, base::Context ctx,
                       std::function<void(const base::Error&)> report) -> asio::awaitable<void> {
      auto r = co_await lan->Start(ctx);
      if (!r && !r.error().Is(base::Canceled())) report(r.error());
    }(lan, stopCtx, report));

    std::vector<lifecycle::ListenerTarget> targets;
    targets.push_back({"pluginbus", [bus] { return bus->Addr(); }});
    targets.push_back({"lanserver", [lan] {
                         const int p = lan->Port();
                         return p == 0 ? std::string() : fmt::format("127.0.0.1:{}", p);
                       }});
    tasks.Spawn(ex, lifecycle::WatchListeners(stopCtx, log, targets, [report](const std::string& name, const base::Error& err) {
      report(base::Wrapf(err, "listener {} stopped accepting (self-dial)", name));
    }));

    // 22. mDNS advertiser, once the LAN port is known.
    std::shared_ptr<discovery::MDNSPublisher> mdns;
    if (cfg.enableMDNS) {
      mdns = discovery::NewMDNS(state, log);
      mdns->SetOwnerFn(mdnsOwnerFn(authStore));
      addMDNSStatus(*board, mdns);
      tasks.Spawn(ex, [](std::shared_ptr<discovery::MDNSPublisher> mdns, std::shared_ptr<transport::LANServer> lan,
                         base::Context ctx, std::function<void(const base::Error&)> report) -> asio::awaitable<void> {
        // Named: g++ 12 destroys a temporary of a co_await expression twice.
        std::function<int()> lanPort = [lan] { return lan->Port(); };
        const int port = co_await waitForPort(ctx, std::move(lanPort));
        if (port == 0) co_return;
        auto err = co_await mdns->Run(ctx, port);
        if (err && !err->Is(base::Canceled())) report(*err);
      }(mdns, lan, stopCtx, report));
    }

    // 23. Signaling manager and peer-to-peer server, once the LAN port is
    // bound: the registrations carry it. State does not own its listeners;
    // `signaling` lives as long as run.
    Signaling signaling;
    int port = 0;
    if (!cfg.signalingURL.empty()) {
      std::function<int()> lanPort = [lan] { return lan->Port(); };
      port = asio::co_spawn(ex, waitForPort(untilFailure, std::move(lanPort)), asio::use_future).get();
    }
    // Without the port (a stop, or a failure now waiting in errCh) there is
    // nothing to register, and step 25 ends the helper.
    if (port != 0) {
      signaling = newSignaling(SignalingWiring{
          .URL = cfg.signalingURL,
          .Timing = cfg.signalingTiming,
          .Creds = authStore,
          .State = state,
          .LANPort = port,
          .Log = log,
          .Ex = ex,
          .StopCtx = stopCtx,
          .Bus = bus,
          .LAN = lan,
          .USB = usbMgr,
          .Account = authCtl,
          .Devices = devices,
      });
      state->AddListener(signaling.Manager);
      nonces->Set(signaling.Manager);
      addSignalingStatus(*board, signaling.Manager, cfg.signalingURL);
      tasks.Spawn(ex, [](std::shared_ptr<discovery::SignalingManager> mgr, base::Context ctx,
                         std::function<void(const base::Error&)> report) -> asio::awaitable<void> {
        auto err = co_await mgr->Run(ctx);
        if (!err.Is(base::Canceled())) report(err);
      }(signaling.Manager, stopCtx, report));
    }

    // 24. Sign-in changes and address re-advertising.
    tasks.Spawn(ex, [](std::shared_ptr<base::Signal> authChanged, std::shared_ptr<base::Signal> qrRefresh,
                       std::shared_ptr<discovery::MDNSPublisher> mdns, std::shared_ptr<discovery::SignalingManager> mgr,
                       std::shared_ptr<pluginbus::Server> bus, base::Context ctx) -> asio::awaitable<void> {
      for (;;) {
        auto woke = co_await (ctx.Done() || authChanged->Wait());
        if (woke.index() == 0 || !std::get<1>(woke)) co_return;
        if (mgr) mgr->RefreshAuth();
        if (mdns) mdns->RefreshOwner();
        qrRefresh->Notify();
        bus->BroadcastAuthChanged();
      }
    }(authChanged, qrRefresh, mdns, signaling.Manager, bus, stopCtx));

    ReadvertiseConfig readvertise{
        .Port = [lan] { return lan->Port(); },
        .LocalIPs = transport::LocalIPs,
        .CurrentUser = [authStore] { return authStore->CurrentUser(); },
        .SetQRPayload = [bus](std::string payload) { bus->SetQRPayload(std::move(payload)); },
        .RefreshIPs = mdns ? std::function<void()>([mdns] { mdns->RefreshIPs(); }) : nullptr,
        .PublishIPs = signaling.Manager ? std::function<void()>([mgr = signaling.Manager] { mgr->PublishIPs(); })
                                        : nullptr,
        .SetShareURL = [lan](std::string url) { lan->SetShareURL(url); },
        .QRRefresh = qrRefresh,
    };
    tasks.Spawn(ex, runAddressReadvertising(stopCtx, log, std::move(readvertise)));
    tasks.Spawn(ex, runUSBWatch(usbMgr, stopCtx, settingsStore, state));
    // The board samples the phones once a second.
    tasks.Spawn(ex, board->Run(stopCtx));
    tasks.Spawn(ex, trimImageBuffers(stopCtx));

    if (cfg.afterStart) cfg.afterStart(tasks, ex, stopCtx, report);

    // 25. Wait for the first error or the end of the stop context.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto first = co_await (errCh.Receive() || stopCtx.Done());
          if (first.index() == 0) {
            if (auto& e = std::get<0>(first)) {
              {
                std::lock_guard l(fatalMu);
                fatal = *e;
              }
              log.Error("subsystem failed", {{"err", *e}});
              stop();
            }
          }
        },
        [&](std::exception_ptr e) {
          waiterDone.set_value();
          if (e) base::HandleFault(e);
        });
    stopCtx.Wait();
    waiterDone.get_future().wait();
    tasks.Wait();
    // Nothing may run on the I/O threads while this frame's locals are torn down.
    rt.Stop();

    std::optional<base::Error> result;
    {
      std::lock_guard l(fatalMu);
      result = fatal;
    }
    log.Info("helper stopped", {{"fatal", result.has_value()}});
    return result;
  } catch (...) {
    lifecycle::RecoverCrash(dataDir, &log, std::current_exception());
  }
}

int Main(int argc, char** argv, const std::function<void(RunConfig&)>& configure) {
  // A stop request during start-up is kept until run can stop cleanly,
  // rather than ending the process halfway through creating its files.
  setStopSignalsBlocked(true);
  Flags defaults;
  defaults.signalingURL = DefaultSignalingURL();
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseOutcome parsed = ParseFlags(args, defaults);
  if (parsed.kind == ParseOutcome::kHelp) {
    std::fputs(Usage(defaults).c_str(), stderr);
    return 0;
  }
  if (parsed.kind == ParseOutcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), Usage(defaults).c_str());
    return 2;
  }
  const Flags& flags = parsed.flags;

  // The log goes to the file first and standard output second; without a
  // data directory or log file, to standard output only.
  std::shared_ptr<logging::Writer> file;
  if (auto dir = lifecycle::EnsureDataDir()) {
    auto f = logging::RotatingFile::Open(lifecycle::Join(lifecycle::Join(*dir, "logs"), "helper.log"), kLogFileLimit);
    if (f) file = *f;
  }
  logging::Logger log(std::make_shared<logging::FanOut>(file),
                      flags.verbose ? logging::Level::kDebug : logging::Level::kInfo);
  log = log.With({{"helperVersion", build::kHelperVersion}, {"helperBuild", build::kHelperBuild}});
  RaiseOpenFileLimit(log);

  RunConfig cfg;
  cfg.log = log;
  cfg.pluginPort = flags.pluginPort;
  cfg.mobilePort = flags.mobilePort;
  cfg.signalingURL = flags.signalingURL;
  cfg.enableMDNS = !flags.disableMDNS;
  cfg.usbConnect = flags.usbConnect;
  cfg.accountURL = AccountBaseURL();
  cfg.websiteURL = WebsiteURL();
  // Where usbmuxd listens; tests point it at a stand-in of their own.
  if (const char* sock = std::getenv("ZV_USBMUXD_SOCKET"); sock != nullptr && *sock != '\0') {
    cfg.usb.MuxSocket = sock;
  }
  if (configure) configure(cfg);

  if (auto err = run(cfg)) {
    log.Error("helper exited with error", {{"err", *err}});
    return 1;
  }
  return 0;
}

}  // namespace zv::helper
