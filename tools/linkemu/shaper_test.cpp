/*
 * Checks the shaper's decisions on made-up clock times, so nothing sleeps. The rate and queue
 * tests compare exact release moments, while the loss and jitter tests use fixed seeds and accept
 * a range.
 */
#include "shaper.h"

#include <gtest/gtest.h>

namespace zv::linkemu {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point(1000s);

TEST(Shaper, Rate_PacketsLeaveOneAfterTheOtherAtTheRate) {
  PathParams p;
  p.rateBitsPerSec = 1e6;  // 1250 bytes take 10 ms
  p.delay = 5ms;
  Shaper s(p, 1);
  EXPECT_EQ(s.Admit(1250, t0), t0 + 15ms);
  // Its sending starts when the first ends, at 10 ms, and takes until 20 ms; the 5 ms delay comes
  // on top.
  EXPECT_EQ(s.Admit(1250, t0), t0 + 25ms) << "waits behind the first";
  EXPECT_EQ(s.Admit(1250, t0 + 100ms), t0 + 115ms) << "an idle bottleneck adds nothing but sending";
}

TEST(Shaper, Queue_AFullQueueDropsTheNewcomerAndDrainsAtTheRate) {
  PathParams p;
  p.rateBitsPerSec = 8e6;  // 1000 bytes take 1 ms
  p.queueBytes = 3000;
  Shaper s(p, 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.Admit(1000, t0).has_value()) << i;
  EXPECT_FALSE(s.Admit(1000, t0).has_value());
  EXPECT_EQ(s.Counts().overflowed, 1u);
  // One packet's worth has left a millisecond later: room for one more,
  // which leaves after the three before it (the queue's delay).
  EXPECT_EQ(s.Admit(1000, t0 + 1ms), t0 + 4ms);
  EXPECT_FALSE(s.Admit(1000, t0 + 1ms).has_value());
}

TEST(Shaper, Loss_DropsAboutTheGivenShare) {
  struct Case {
    double loss;
    // Each row is a loss setting and the accepted share: 0.005 of 20000 packets is 100 expected,
    // with 40 to 180 allowed.
    double low, high;
  } cases[] = {{0, 0, 0}, {0.005, 0.002, 0.009}, {0.02, 0.015, 0.025}, {1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loss);
    PathParams p;
    p.loss = c.loss;
    Shaper s(p, 42);
    constexpr int kN = 20000;
    int lost = 0;
    for (int i = 0; i < kN; ++i) lost += s.Admit(1200, t0 + i * 1ms) ? 0 : 1;
    EXPECT_GE(lost, c.low * kN);
    EXPECT_LE(lost, c.high * kN);
    EXPECT_EQ(s.Counts().lost, static_cast<std::uint64_t>(lost));
  }
}

// Jitter spreads the delay but never reorders; bursts add it only within
// their window.
TEST(Shaper, Jitter_SpreadsDelayKeepsOrderAndBurstsOnlyInTheirWindow) {
  PathParams p;
  p.delay = 10ms;
  p.jitter = 4ms;
  p.burstPeriod = 1s;
  p.burstLength = 200ms;
  p.burstJitter = 50ms;
  Shaper s(p, 7);
  Clock::time_point last{};
  auto maxExtra = 0ns, maxOutside = 0ns;
  for (int i = 0; i < 2000; ++i) {
    const auto now = t0 + i * 1ms;  // two periods
    auto at = s.Admit(100, now);
    ASSERT_TRUE(at.has_value());
    EXPECT_GE(*at, last) << "overtook the packet before it";
    last = *at;
    const auto extra = *at - now - p.delay;
    EXPECT_GE(extra, 0ns);
    maxExtra = std::max(maxExtra, extra);
    // The window ends at 200 ms, but a packet released late holds back those behind it. Its extra
    // is at most 4 + 50 = 54 ms, so by 300 ms that effect has passed.
    if ((now - t0) % 1s >= 300ms) maxOutside = std::max(maxOutside, extra);
  }
  EXPECT_GT(maxExtra, 30ms) << "the bursts added their jitter";
  EXPECT_LE(maxOutside, 4ms) << "outside the bursts only the plain jitter";
}

}  // namespace
}  // namespace zv::linkemu
