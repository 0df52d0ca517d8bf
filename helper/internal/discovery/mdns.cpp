#include "discovery/mdns.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <climits>
#include <future>
#include <random>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/sigstack.h"
#include "base/task.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace zv::discovery {

namespace {

// Runs blocking responder work on the blocking pool and resumes the caller
// on its own executor, so the I/O threads never wait on D-Bus. The caller's
// frame stays suspended meanwhile, so `f` and the result live in it. Callers
// pass lambdas that own nothing (g++ 12 may destroy a temporary in a co_await
// expression twice); the coroutine's own `self` keeps the advertiser alive.
template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<R> offload(F f) {
  std::optional<R> out;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&f, &out](auto handler) {
        asio::post(base::BlockingPool(), [&f, &out, handler = std::move(handler)]() mutable {
          out.emplace(f());
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  co_return std::move(*out);
}

std::optional<std::string> systemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return std::nullopt;
  return std::string(buf);
}

bool trimSuffix(std::string& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.resize(s.size() - suffix.size());
  return true;
}

}  // namespace

std::string shortRandom() {
  unsigned char b[3];
  if (RAND_bytes(b, sizeof(b)) != 1) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  return fmt::format("{:02x}{:02x}{:02x}", b[0], b[1], b[2]);
}

std::string hostLabel(const std::optional<std::string>& hostName) {
  if (!hostName) return "Zorvane";
  std::string label = *hostName;
  trimSuffix(label, ".local");
  trimSuffix(label, ".lan");
  return label.empty() ? "Zorvane" : label;
}

std::vector<std::string> buildTXT(const sync::StateSnapshot& snap, const std::string& owner,
                                  const std::vector<std::string>& advertised) {
  std::vector<std::string> txt = {
      "version=4",
      "tool=" + (snap.Tool.empty() ? std::string("unknown") : snap.Tool),
      "artboard=" + (snap.ActiveArtboard.empty() ? std::string("-") : snap.ActiveArtboard),
  };
  if (!snap.Tools.empty()) txt.push_back(fmt::format("tools={}", fmt::join(snap.Tools, ",")));
  if (!owner.empty()) txt.push_back("uid=" + owner);
  if (!advertised.empty()) txt.push_back(fmt::format("ip={}", fmt::join(advertised, ",")));
  return txt;
}

MDNSPublisher::MDNSPublisher(std::shared_ptr<sync::State> st, logging::Logger lg, MDNSOptions o)
    : state(std::move(st)), log(std::move(lg)), opts(std::move(o)), instanceID(shortRandom()) {
  if (!opts.Backend) opts.Backend = SystemResponder();
  if (!opts.SelectIPs) opts.SelectIPs = netutil::SelectIPv4s;
  if (!opts.InterfaceReport) opts.InterfaceReport = netutil::InterfaceReport;
  if (!opts.HostName) opts.HostName = systemHostName;
}

MDNSPublisher::~MDNSPublisher() = default;

std::shared_ptr<MDNSPublisher> NewMDNS(std::shared_ptr<sync::State> state, const logging::Logger& log,
                                       MDNSOptions opts) {
  return std::make_shared<MDNSPublisher>(std::move(state), log.WithComponent("mdns"), std::move(opts));
}

void MDNSPublisher::SetOwnerFn(std::function<std::string()> fn) {
  std::lock_guard lock(mu);
  ownerFn = std::move(fn);
}

std::string MDNSPublisher::Instance() const {
  std::lock_guard lock(mu);
  return instance;
}

std::string MDNSPublisher::Host() const {
  std::lock_guard lock(mu);
  return host;
}

std::vector<std::string> MDNSPublisher::CurrentTXT() const {
  std::lock_guard lock(mu);
  return currentTXT;
}

bool MDNSPublisher::Registered() const {
  std::lock_guard lock(mu);
  return registered;
}

std::vector<std::string> MDNSPublisher::buildTXTLocked() {
  const auto snap = state->Snapshot();
  const std::string owner = ownerFn ? ownerFn() : std::string();
  return buildTXT(snap, owner, opts.SelectIPs().Ordered);
}

base::Result<std::shared_ptr<Registration>> MDNSPublisher::registerLocked(const std::vector<std::string>& txt) {
  const auto sel = opts.SelectIPs();
  if (!sel.Ordered.empty()) {
    log.Info("mdns ip selection", {{"candidates", sel.Candidates},
                                   {"primary", sel.Primary},
                                   {"selected", sel.Ordered.front()},
                                   {"advertised", sel.Ordered}});
  } else {
    log.Warn("mdns: no usable LAN IPv4 found; advertising may not be reachable",
             {{"interfaces", fmt::format("{}", fmt::join(opts.InterfaceReport(), " | "))}});
  }
  ProxyService svc{
      .Instance = instance,
      .Service = std::string(kServiceType),
      .Domain = std::string(kDomain),
      .Port = port,
      .Host = host,
      .Addresses = sel.Ordered,
      .TXT = txt,
  };
  const std::uint64_t gen = ++generation;
  auto reg = opts.Backend->RegisterProxy(svc, [box = lost, gen] {
    box->generation.store(gen);
    box->signal.Notify();
  });
  if (reg) serverGen = gen;
  return reg;
}

void MDNSPublisher::shutdownWithTimeout(std::shared_ptr<Registration> reg) {
  if (!reg) return;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The thread owns the handle: if it is abandoned, it finishes on its own.
  std::thread([reg = std::move(reg), done] {
    base::EnsureSignalStack();
    reg->Shutdown();
    done->set_value();
  }).detach();
  if (finished.wait_for(opts.ShutdownLimit) == std::future_status::timeout) {
    log.Warn("mdns responder shutdown stuck (multicast recv blocked?) — abandoning old responder");
  }
}

base::Result<void> MDNSPublisher::Start(int lanPort) {
  std::unique_lock lock(mu);
  if (registered) return {};
  port = lanPort;
  host = "zorvane-" + instanceID;
  instance = "Zorvane-" + hostLabel(opts.HostName()) + "-" + instanceID;
  auto txt = buildTXTLocked();
  auto reg = registerLocked(txt);
  if (!reg) return base::Fail(base::Wrapf(reg.error(), "mdns register proxy"));
  server = std::move(*reg);
  registered = true;
  currentTXT = txt;
  const bool addListener = !listening;
  listening = true;
  const std::string inst = instance, h = host;
  lock.unlock();

  log.Info("mdns published",
           {{"instance", inst}, {"host", h}, {"port", lanPort}, {"ips", opts.SelectIPs().Ordered}, {"txt", txt}});
  // Once only: a Start after a lost registration must not double the calls.
  if (addListener) {
    state->AddListener(shared_from_this());
    // A change between building the TXT above and this point reached no
    // listener; one rebuild catches it (and changes nothing otherwise).
    requestRefresh();
  }
  return {};
}

void MDNSPublisher::Stop() {
  std::lock_guard lock(mu);
  shutdownWithTimeout(std::exchange(server, nullptr));
  registered = false;
}

void MDNSPublisher::refresh() {
  std::unique_lock lock(mu);
  if (!registered) return;
  auto txt = buildTXTLocked();
  if (txt == currentTXT) return;
  // Taken out first: once shut down the handle is dead, and if registering
  // again fails, nothing (dropLost, Stop, the next refresh) may shut it down
  // a second time while an abandoned first shutdown may still be running.
  shutdownWithTimeout(std::exchange(server, nullptr));
  auto reg = registerLocked(txt);
  if (!reg) {
    // The old registration is gone already: hand over to Run's retries
    // instead of staying unpublished until the next change.
    lost->generation.store(serverGen);
    lost->signal.Notify();
    lock.unlock();
    log.Warn("mdns refresh failed", {{"err", reg.error()}});
    return;
  }
  server = std::move(*reg);
  currentTXT = txt;
  lock.unlock();
  log.Info("mdns txt refreshed", {{"txt", txt}});
}

bool MDNSPublisher::dropLost() {
  std::lock_guard lock(mu);
  if (!registered || lost->generation.load() != serverGen) return false;
  log.Warn("mdns registration lost; will register again");
  shutdownWithTimeout(std::exchange(server, nullptr));
  registered = false;
  return true;
}

void MDNSPublisher::logRetry(const base::Error& err, std::chrono::nanoseconds wait) const {
  log.Warn("mdns register failed; will retry", {{"err", err}, {"backoff", wait}});
}

asio::awaitable<void> MDNSPublisher::refreshLoop(base::Context ctx, base::CancelFunc ended) {
  auto self = shared_from_this();
  while (!ctx.IsDone()) {
    co_await (ctx.Done() || refreshCh.Wait());
    if (ctx.IsDone()) break;
    co_await offload([this] {
      refresh();
      return true;
    });
  }
  ended();
}

asio::awaitable<std::optional<base::Error>> MDNSPublisher::Run(base::Context ctx, int lanPort) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto cap = opts.RetryBase * 120;
  auto wait = opts.RetryBase;
  // Ends once the refresh loop has finished its last rebuild, so that none is
  // left running on the blocking pool after Run returns.
  auto loop = base::Context::WithCancel(base::Context::Background());
  bool loopStarted = false;

  while (!ctx.IsDone()) {
    auto started = co_await offload([this, lanPort] { return Start(lanPort); });
    if (!started) {
      logRetry(started.error(), wait);
      timer.expires_after(wait);
      co_await (ctx.Done() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (wait < cap) wait *= 2;
      continue;
    }
    if (!loopStarted) {
      base::Spawn(ex, refreshLoop(ctx, loop.second));
      loopStarted = true;
    }
    wait = opts.RetryBase;
    // Registered: wait for the end, or for the responder to lose it.
    bool dropped = false;
    while (!dropped && !ctx.IsDone()) {
      co_await (ctx.Done() || lost->signal.Wait());
      if (ctx.IsDone()) break;
      dropped = co_await offload([this] { return dropLost(); });
    }
  }
  if (loopStarted) co_await loop.first.Done();
  co_await offload([this] {
    Stop();
    return true;
  });
  co_return ctx.Err();
}

}  // namespace zv::discovery
