#include "lifecycle/listenerwatch.h"

#include <atomic>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace zv::lifecycle {
namespace {

enum class Outcome { kOk, kRefused, kTimeout };

// Answers each dial with the next scripted outcome (the last one repeats)
// and moves the fake clock by what a real dial would take. A wall-clock step
// (an NTP correction, the user setting the time) can be made just before a
// given dial.
struct ScriptedDial {
  std::deque<Outcome> script;
  base::FakeClock* clock;
  std::vector<std::string> dialled;
  size_t stepAtDial = 0;  // 1-based; 0: no step
  base::Duration step{};

  DialFunc Func() {
    return [this](std::string addr, std::chrono::nanoseconds timeout) -> asio::awaitable<base::Result<void>> {
      dialled.push_back(addr);
      if (dialled.size() == stepAtDial) clock->Set(clock->Now() + step);
      Outcome o = script.front();
      if (script.size() > 1) script.pop_front();
      switch (o) {
        case Outcome::kOk:
          co_return base::Result<void>{};
        case Outcome::kRefused:
          clock->Advance(1s);
          co_return base::Fail(base::Error::FromErrno(ECONNREFUSED));
        case Outcome::kTimeout:
          clock->Advance(timeout + 5s);  // the dial and the interval after it
          co_return base::Fail(base::Error::FromErrno(ETIMEDOUT));
      }
      co_return base::Result<void>{};
    };
  }
};

struct WatchRun {
  std::vector<std::string> dead;
  std::vector<std::string> warnings;
  std::vector<std::string> dialled;
};

WatchRun RunWatch(std::deque<Outcome> script, std::function<std::string()> addr, int max_dials,
                  size_t stepAtDial = 0, base::Duration step = {}) {
  asio::io_context io;
  base::FakeClock clock;
  ScriptedDial dial{std::move(script), &clock, {}, stepAtDial, step};
  auto out = std::make_shared<logging::CaptureWriter>();
  logging::Logger log(out, logging::Level::kDebug);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  WatchRun run;
  WatchConfig cfg{.Interval = 1ms, .DialTimeout = 3s, .RefusedRetry = 1ms, .GiveUpAfter = 60s, .Dial = dial.Func(),
                  .Clock = &clock};
  std::vector<ListenerTarget> targets{{"lanserver", addr}};
  asio::co_spawn(io, WatchListeners(ctx, log, targets, [&](const std::string& name, const base::Error&) {
    run.dead.push_back(name);
  }, cfg), asio::detached);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline && static_cast<int>(dial.dialled.size()) < max_dials) {
    io.run_for(2ms);
  }
  io.run_for(20ms);  // rounds beyond the limit would show up as extra dials
  cancel();
  io.run_for(50ms);
  run.warnings = out->WithMsg("listener self-dial failed");
  run.dialled = dial.dialled;
  return run;
}

TEST(ListenerWatch, RefusedTwice_ReportsDeadOnceAndStopsDialling) {
  auto run = RunWatch({Outcome::kRefused}, [] { return std::string("127.0.0.1:9527"); }, 2);
  EXPECT_EQ(run.dead, (std::vector<std::string>{"lanserver"}));
  EXPECT_EQ(run.dialled.size(), 2u);
  ASSERT_EQ(run.warnings.size(), 2u);
  EXPECT_NE(run.warnings[0].find(R"("listener":"lanserver","addr":"127.0.0.1:9527","consecutive":1,"refused":true,"failingFor":0,)"),
            std::string::npos) << run.warnings[0];
  EXPECT_NE(run.warnings[1].find(R"("consecutive":2,"refused":true,"failingFor":1000000000,)"), std::string::npos)
      << run.warnings[1];
}

TEST(ListenerWatch, Timeouts_DeadAtFirstFailureSixtySecondsAfterTheFirst) {
  // Each timed-out round advances the clock by 8 s: failures at 0, 8, ... 56, 64 s.
  auto run = RunWatch({Outcome::kTimeout}, [] { return std::string("127.0.0.1:9528"); }, 9);
  EXPECT_EQ(run.dead.size(), 1u);
  EXPECT_EQ(run.dialled.size(), 9u);
  ASSERT_EQ(run.warnings.size(), 9u);
  EXPECT_NE(run.warnings.back().find(R"("consecutive":9,"refused":false,"failingFor":64000000000,)"), std::string::npos)
      << run.warnings.back();
}

// The 60 s window is measured on the monotonic clock: a wall-clock step
// between two failures neither makes a live listener look dead for hours nor
// keeps a dead one alive.
TEST(ListenerWatch, WallClockStep_DoesNotMoveTheWindow) {
  struct Case {
    std::string name;
    base::Duration step;
    std::deque<Outcome> script;
    int dials;  // run until this many dials
    bool dead;
  };
  const Case cases[] = {
      {"LiveForwardHours", 6h, {Outcome::kTimeout, Outcome::kTimeout, Outcome::kOk}, 6, false},
      {"LiveBackwardHours", -6h, {Outcome::kTimeout, Outcome::kTimeout, Outcome::kOk}, 6, false},
      {"DeadForwardHours", 6h, {Outcome::kTimeout}, 9, true},
      {"DeadBackwardHours", -6h, {Outcome::kTimeout}, 9, true},
  };
  for (const auto& c : cases) {
    // The step comes just before the second dial, inside the run of failures.
    auto run = RunWatch(c.script, [] { return std::string("127.0.0.1:9527"); }, c.dials, 2, c.step);
    EXPECT_EQ(run.dead.size(), c.dead ? 1u : 0u) << c.name;
    ASSERT_GE(run.warnings.size(), 2u) << c.name;
    EXPECT_NE(run.warnings[1].find(R"("consecutive":2,"refused":false,"failingFor":8000000000,)"), std::string::npos)
        << c.name << ": " << run.warnings[1];
    if (c.dead) {
      EXPECT_EQ(run.dialled.size(), 9u) << c.name;  // dead at the first failure 60 s after the first
      EXPECT_NE(run.warnings.back().find(R"("consecutive":9,"refused":false,"failingFor":64000000000,)"),
                std::string::npos)
          << c.name << ": " << run.warnings.back();
    }
  }
}

TEST(ListenerWatch, Success_ResetsTheRunOfFailures) {
  // refused, ok, refused, ok, ... never two refusals in a row.
  std::deque<Outcome> script;
  for (int i = 0; i < 10; ++i) {
    script.push_back(Outcome::kRefused);
    script.push_back(Outcome::kOk);
  }
  auto run = RunWatch(script, [] { return std::string("127.0.0.1:1"); }, 20);
  EXPECT_TRUE(run.dead.empty());
  for (const auto& w : run.warnings) EXPECT_NE(w.find(R"("consecutive":1,)"), std::string::npos) << w;
}

TEST(ListenerWatch, EmptyAddress_IsNeverDialled) {
  auto run = RunWatch({Outcome::kRefused}, [] { return std::string(); }, 0);
  EXPECT_TRUE(run.dialled.empty());
  EXPECT_TRUE(run.dead.empty());
}

TEST(ListenerWatch, DialTCP_RealRefusalIsRecognised) {
  asio::io_context io;
  // A port that was just free: nothing listens there.
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();
  asio::ip::tcp::acceptor live(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

  std::optional<base::Result<void>> refused, ok, bad;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    refused = co_await DialTCP("127.0.0.1:" + std::to_string(port), 1s);
    ok = co_await DialTCP("127.0.0.1:" + std::to_string(live.local_endpoint().port()), 1s);
    bad = co_await DialTCP("no-port", 1s);
  }, asio::detached);
  io.run_for(3s);
  ASSERT_TRUE(refused && ok && bad);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().Code().value(), ECONNREFUSED);
  EXPECT_TRUE(*ok);
  EXPECT_FALSE(*bad);
}

}  // namespace
}  // namespace zv::lifecycle
