#include "transport/framestats.h"

#include <gtest/gtest.h>

namespace zv::transport {
namespace {

using namespace std::chrono_literals;

TEST(FrameMeterTest, ReportsAfterAMinuteThenStartsOver) {
  base::FakeClock clock;
  frameMeter m(&clock);
  EXPECT_FALSE(m.note("keyframe", 1000, false));
  clock.Advance(30s);
  EXPECT_FALSE(m.note("delta", 200, false));
  clock.Advance(29s);
  EXPECT_FALSE(m.note("keyframe", 3000, true));
  // The first frame at least 60 s after the window began closes it, and is
  // counted in it.
  clock.Advance(90s);
  auto r = m.note("delta", 50, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Keyframes, 2);
  EXPECT_EQ(r->Deltas, 2);
  EXPECT_EQ(r->KeyframeBytes, 4000);
  EXPECT_EQ(r->DeltaBytes, 250);
  EXPECT_EQ(r->SwitchKeyframes, 1);
  EXPECT_DOUBLE_EQ(r->Window, 149.0);

  clock.Advance(59s);
  EXPECT_FALSE(m.note("keyframe", 10, false));
  clock.Advance(1s);
  r = m.note("keyframe", 10, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Keyframes, 2);
  EXPECT_EQ(r->Deltas, 0);
}

// The window is a duration: a wall-clock step inside it neither closes it at
// once (with hours in it) nor keeps it open for hours.
TEST(FrameMeterTest, WallClockStep_DoesNotMoveTheWindow) {
  for (base::Duration step : {base::Duration(5h), base::Duration(-5h)}) {
    const auto name = std::to_string(std::chrono::duration_cast<std::chrono::hours>(step).count()) + "h";
    base::FakeClock clock;
    frameMeter m(&clock);
    EXPECT_FALSE(m.note("keyframe", 1000, false)) << name;
    clock.Set(clock.Now() + step);
    clock.Advance(30s);
    EXPECT_FALSE(m.note("delta", 200, false)) << name;
    clock.Advance(30s);
    auto r = m.note("delta", 100, false);
    ASSERT_TRUE(r) << name;
    EXPECT_DOUBLE_EQ(r->Window, 60.0) << name;
    EXPECT_EQ(r->Keyframes, 1) << name;
    EXPECT_EQ(r->Deltas, 2) << name;
  }
}

}  // namespace
}  // namespace zv::transport
