#include "discovery/natcache.h"

#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/channel.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace zv::discovery {
namespace {

// A NAT cache over a scripted probe, a settable address list and a fake
// clock, all driven on one io_context thread.
class NATCacheTest : public ::testing::Test {
 protected:
  NATCacheTest()
      : cache_(NATCacheOptions{
            .Probe = [this](base::Context ctx, std::string host,
                            std::vector<std::uint16_t> ports) -> asio::awaitable<std::string> {
              ++probes_;
              hosts_.push_back(host);
              ports_ = ports;
              if (gated_) co_await gate_.Wait();
              if (throws_) throw std::runtime_error("probe fault");
              if (untilCancelled_) {
                // Ends only when the caller is cancelled, and then throws as a
                // real probe's timers and sockets do.
                co_await base::Context::Background().Done();
                throw boost::system::system_error(asio::error::operation_aborted);
              }
              co_return verdict_;
            },
            .Addresses = [this] { return addrs_; },
            .Clock = &clock_,
        }) {}

  std::future<std::string> ensure(base::Context ctx = base::Context::Background(),
                                  std::string url = "wss://sig.zv.test:8443/ws") {
    return asio::co_spawn(io_, cache_.Ensure(ctx, url, log_), asio::use_future);
  }
  // Runs the loop until `f` is ready (timers of finished probes may linger).
  void drain(std::future<std::string>& f) {
    for (int i = 0; i < 500 && f.wait_for(0s) != std::future_status::ready; ++i) {
      io_.restart();
      io_.run_for(10ms);
    }
  }
  // Ensure raced against `stop`, as a caller that gives up does it;
  // "stopped" when `stop` wins.
  static asio::awaitable<std::string> ensureUntil(NATCache& cache, base::Context stop, logging::Logger log) {
    // Named: g++ 12 may destroy temporaries of a co_await expression twice.
    auto done = stop.Done();
    auto ensure = cache.Ensure(base::Context::Background(), "wss://sig.zv.test/ws", std::move(log));
    auto r = co_await (std::move(done) || std::move(ensure));
    co_return r.index() == 1 ? std::get<1>(r) : std::string("stopped");
  }
  std::string ensureNow(std::string url = "wss://sig.zv.test:8443/ws") {
    auto f = ensure(base::Context::Background(), url);
    drain(f);
    return f.get();
  }

  asio::io_context io_;
  base::FakeClock clock_;
  std::shared_ptr<logging::CaptureWriter> out_ = std::make_shared<logging::CaptureWriter>();
  logging::Logger log_{out_, logging::Level::kInfo};
  std::vector<std::string> addrs_ = {"192.168.1.5", "10.0.0.7"};
  std::string verdict_ = "cone";
  bool gated_ = false;
  bool throws_ = false;
  bool untilCancelled_ = false;
  base::Signal gate_;
  int probes_ = 0;
  std::vector<std::string> hosts_;
  std::vector<std::uint16_t> ports_;
  NATCache cache_;
};

TEST_F(NATCacheTest, ConcurrentCallers_ShareOneProbe) {
  gated_ = true;
  auto a = ensure();
  auto b = ensure();
  io_.restart();
  io_.poll();
  EXPECT_EQ(probes_, 1);
  gate_.Notify();
  drain(a);
  drain(b);
  EXPECT_EQ(a.get(), "cone");
  EXPECT_EQ(b.get(), "cone");
  EXPECT_EQ(probes_, 1);
  EXPECT_EQ(hosts_, std::vector<std::string>{"sig.zv.test"});
  EXPECT_EQ(ports_, (std::vector<std::uint16_t>{3478, 3479}));
  EXPECT_EQ(out_->WithMsg("nat probe").size(), 1u);
}

TEST_F(NATCacheTest, Verdict_KeptWhileFreshAndOnSameAddresses) {
  EXPECT_EQ(cache_.Cached(), "");
  EXPECT_EQ(ensureNow(), "cone");
  EXPECT_EQ(cache_.Cached(), "cone");
  // Its age is elapsed time: wall-clock steps neither age nor renew it.
  clock_.Set(clock_.Now() + 2h);
  EXPECT_EQ(cache_.Cached(), "cone");
  clock_.Set(clock_.Now() - 4h);
  EXPECT_EQ(cache_.Cached(), "cone");
  clock_.Advance(29min);
  EXPECT_EQ(ensureNow(), "cone");
  EXPECT_EQ(probes_, 1);

  // An address list that only changes its order is another network view.
  addrs_ = {"10.0.0.7", "192.168.1.5"};
  EXPECT_EQ(cache_.Cached(), "");
  addrs_ = {"192.168.1.5", "10.0.0.7"};
  EXPECT_EQ(cache_.Cached(), "cone");

  clock_.Advance(2min);
  EXPECT_EQ(cache_.Cached(), "");
  verdict_ = "symmetric";
  EXPECT_EQ(ensureNow(), "symmetric");
  EXPECT_EQ(probes_, 2);
}

TEST_F(NATCacheTest, Inconclusive_NotStoredAndProbedAgain) {
  struct Case {
    std::string name;
    std::string url;
    std::string verdict;
    int probes;
  };
  const Case cases[] = {
      {"EmptyVerdict", "wss://sig.zv.test/ws", "", 1},
      {"UnparsableURL", "::not a url", "cone", 0},
      {"NoHost", "", "cone", 0},
  };
  for (const auto& c : cases) {
    probes_ = 0;
    verdict_ = c.verdict;
    EXPECT_EQ(ensureNow(c.url), "") << c.name;
    EXPECT_EQ(cache_.Cached(), "") << c.name;
    EXPECT_EQ(probes_, c.probes) << c.name;
    auto lines = out_->WithMsg("nat probe");
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_NE(lines.back().find("\"verdict\":\"inconclusive\""), std::string::npos) << lines.back();
  }
  verdict_ = "open";
  EXPECT_EQ(ensureNow(), "open");
}

TEST_F(NATCacheTest, WaiterWhoseContextEnds_GetsEmptyWhileProbeGoesOn) {
  gated_ = true;
  auto first = ensure();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto second = ensure(ctx);
  io_.restart();
  io_.poll();
  cancel();
  io_.poll();
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(second.get(), "");
  gate_.Notify();
  drain(first);
  EXPECT_EQ(first.get(), "cone");
  EXPECT_EQ(probes_, 1);
}

// A probe that ends by an exception, its own fault or the operation_aborted
// of a caller that gave up, still ends the flight: its waiters wake, and a
// later call probes again instead of waiting forever.
TEST_F(NATCacheTest, ProbeThatThrowsOrIsCancelled_StillEndsTheFlight) {
  struct Case {
    std::string name;
    bool cancelled;  // false: the probe itself throws
  };
  const Case cases[] = {{"Throws", false}, {"CallerGivesUp", true}};
  for (const auto& c : cases) {
    probes_ = 0;
    gated_ = !c.cancelled;
    throws_ = !c.cancelled;
    untilCancelled_ = c.cancelled;
    auto [stopCtx, stop] = base::Context::WithCancel(base::Context::Background());
    auto first = c.cancelled ? asio::co_spawn(io_, ensureUntil(cache_, stopCtx, log_), asio::use_future) : ensure();
    auto waiter = ensure();
    io_.restart();
    io_.poll();
    ASSERT_EQ(probes_, 1) << c.name;
    if (c.cancelled) {
      stop();
    } else {
      gate_.Notify();
    }
    drain(first);
    if (c.cancelled) {
      EXPECT_EQ(first.get(), "stopped") << c.name;
    } else {
      EXPECT_THROW(first.get(), std::runtime_error) << c.name;
    }
    drain(waiter);
    ASSERT_EQ(waiter.wait_for(0s), std::future_status::ready) << c.name << ": the waiter was never woken";
    EXPECT_EQ(waiter.get(), "") << c.name;

    throws_ = untilCancelled_ = gated_ = false;
    auto later = ensure();
    drain(later);
    ASSERT_EQ(later.wait_for(0s), std::future_status::ready) << c.name << ": a later call waits on the dead probe";
    EXPECT_EQ(later.get(), "cone") << c.name;
    EXPECT_EQ(probes_, 2) << c.name;
    // Fresh for the next case.
    addrs_.push_back("10.9.9." + std::to_string(probes_));
  }
}

}  // namespace
}  // namespace zv::discovery
