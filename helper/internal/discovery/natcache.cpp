#include "discovery/natcache.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "netutil/ips.h"
#include "netutil/natprobe.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace zv::discovery {

namespace {

// The host name of the URL without port or IPv6 brackets; "" when the URL
// does not parse.
std::string hostOf(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  std::string host = u->host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

void logProbe(const logging::Logger& log, const std::string& verdict, std::chrono::milliseconds took) {
  log.Info("nat probe", {{"verdict", verdict.empty() ? std::string("inconclusive") : verdict}, {"took", took}});
}

// Built outside the coroutine: g++ 12 rejects a braced list that makes a
// temporary array inside a coroutine body.
std::vector<std::uint16_t> stunPorts() { return {3478, 3479}; }

// Runs `f` when the scope is left, by any path.
template <typename F>
struct onExit {
  F f;
  ~onExit() { f(); }
};

}  // namespace

std::string natAddrKey(const std::vector<std::string>& addrs) { return fmt::format("{}", fmt::join(addrs, ",")); }

NATCache::NATCache(NATCacheOptions opts) : opts_(std::move(opts)) {
  if (!opts_.Probe) {
    opts_.Probe = [](base::Context ctx, std::string host, std::vector<std::uint16_t> ports) {
      return netutil::ProbeNAT(std::move(ctx), std::move(host), std::move(ports));
    };
  }
  if (!opts_.Addresses) opts_.Addresses = netutil::UsableIPv4s;
  if (opts_.Clock == nullptr) opts_.Clock = &base::SystemClock();
}

std::string NATCache::addrKey() const { return natAddrKey(opts_.Addresses()); }

std::string NATCache::cachedLocked(const std::string& key) const {
  if (verdict_.empty() || key != key_) return "";
  if (opts_.Clock->Monotonic() - storedAt_ > opts_.FreshFor) return "";
  return verdict_;
}

std::string NATCache::Cached() {
  const std::string key = addrKey();
  std::lock_guard lock(mu_);
  return cachedLocked(key);
}

std::optional<NATCache::Verdict> NATCache::CachedWithAge() {
  const std::string key = addrKey();
  std::lock_guard lock(mu_);
  std::string v = cachedLocked(key);
  if (v.empty()) return std::nullopt;
  return Verdict{std::move(v), opts_.Clock->Monotonic() - storedAt_};
}

asio::awaitable<std::string> NATCache::Ensure(base::Context ctx, std::string signalingURL, logging::Logger log) {
  if (std::string v = Cached(); !v.empty()) co_return v;

  std::optional<base::Context> running;
  base::CancelFunc finish;
  {
    std::lock_guard lock(mu_);
    if (inFlight_) {
      running = inFlight_->first;
    } else {
      inFlight_ = base::Context::WithCancel(base::Context::Background());
      finish = inFlight_->second;
    }
  }
  if (running) {
    auto woke = co_await (running->Done() || ctx.Done());
    if (woke.index() == 1 && !running->IsDone()) co_return std::string();
    co_return Cached();
  }

  // The flight ends on every way out of this frame: a verdict, an exception
  // from the probe (a fault, or operation_aborted when the caller gave up
  // on it) or the frame being destroyed. A flight left marked would keep
  // every later caller waiting on it forever.
  const onExit endFlight{[this, finish] {
    {
      std::lock_guard lock(mu_);
      inFlight_.reset();
    }
    finish();  // wakes every waiter
  }};

  const std::string host = hostOf(signalingURL);
  const std::string key = addrKey();
  const auto start = opts_.Clock->Monotonic();
  std::string verdict;
  if (!host.empty()) {
    auto ex = co_await asio::this_coro::executor;
    auto limited = base::Context::WithTimeout(ctx, ex, opts_.ProbeLimit);
    const onExit endLimit{limited.second};
    // Named, not a temporary of the co_await expression: g++ 12 may destroy
    // such temporaries twice.
    auto probe = opts_.Probe(limited.first, host, stunPorts());
    verdict = co_await std::move(probe);
  }
  store(log, verdict, key, start);
  co_return verdict;
}

void NATCache::store(const logging::Logger& log, const std::string& verdict, const std::string& key,
                     base::MonoTime start) {
  const auto took = std::chrono::round<std::chrono::milliseconds>(opts_.Clock->Monotonic() - start);
  logProbe(log, verdict, took);
  std::lock_guard lock(mu_);
  if (!verdict.empty()) {
    verdict_ = verdict;
    key_ = key;
    storedAt_ = opts_.Clock->Monotonic();
  }
}

NATCache& processNATCache() {
  static NATCache cache;
  return cache;
}

std::string cachedNAT() { return processNATCache().Cached(); }

asio::awaitable<std::string> ensureNAT(base::Context ctx, std::string signalingURL, logging::Logger log) {
  return processNATCache().Ensure(std::move(ctx), std::move(signalingURL), std::move(log));
}

}  // namespace zv::discovery
