#include "sync/churn.h"

#include <gtest/gtest.h>

namespace zv::sync {
namespace {

using namespace std::chrono_literals;

class ArtboardChurnTest : public ::testing::Test {
 protected:
  // Notes `n` IDs from `ids` in turn, `step` apart; returns the last answer.
  std::optional<ChurnReport> noteMany(int n, std::vector<std::string> ids, base::Duration step = 100ms) {
    std::optional<ChurnReport> last;
    for (int i = 0; i < n; ++i) {
      if (i > 0) clock.Advance(step);
      last = meter.Note(ids[i % ids.size()]);
      if (i + 1 < n) {
        EXPECT_FALSE(last.has_value()) << "note " << i + 1;
      }
    }
    return last;
  }

  base::FakeClock clock;
  ArtboardChurn meter{&clock};
};

TEST_F(ArtboardChurnTest, TwelfthNoteInTheWindowReports) {
  auto r = noteMany(12, {"A", "B"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Switches, 12);
  EXPECT_EQ(r->Distinct, 2);
  EXPECT_EQ(r->PingPong, 10);
  EXPECT_DOUBLE_EQ(r->Window, 1.1);
  EXPECT_DOUBLE_EQ(r->Rate, 12 / 1.1);
}

TEST_F(ArtboardChurnTest, RepeatsCountAsSwitchesButNotPingPong) {
  auto r = noteMany(12, {"A", "A", "B", "C"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Switches, 12);
  EXPECT_EQ(r->Distinct, 3);
  EXPECT_EQ(r->PingPong, 0);
}

TEST_F(ArtboardChurnTest, ReportsAtMostOncePerMinute) {
  ASSERT_TRUE(noteMany(12, {"A", "B"}).has_value());
  clock.Advance(1s);
  EXPECT_FALSE(meter.Note("A").has_value());
  // 60 seconds after the report, with 12 notes in the window again.
  clock.Advance(59s - 1100ms);
  auto r = noteMany(12, {"A", "B"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Switches, 12);
}

TEST_F(ArtboardChurnTest, NotesOlderThanTheWindowDropOut) {
  noteMany(11, {"A", "B"}, 1s);  // spans 10 s: all still in the window
  clock.Advance(1s);             // the first note is now 11 s old
  EXPECT_FALSE(meter.Note("C").has_value());
  clock.Advance(0s);
  auto r = meter.Note("D");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Switches, 12);
  EXPECT_DOUBLE_EQ(r->Window, 10.0);
}

// Windows and the report interval are durations: a wall-clock step in the
// middle of a burst neither drops the burst nor silences later reports.
TEST(ArtboardChurn, WallClockStep_KeepsTheMeterWorking) {
  for (base::Duration step : {base::Duration(5h), base::Duration(-5h)}) {
    const auto name = std::to_string(std::chrono::duration_cast<std::chrono::hours>(step).count()) + "h";
    base::FakeClock clock;
    ArtboardChurn meter(&clock);
    auto burst = [&](int n) {
      std::optional<ChurnReport> last;
      for (int i = 0; i < n; ++i) {
        clock.Advance(100ms);
        last = meter.Note(i % 2 ? "B" : "A");
      }
      return last;
    };
    EXPECT_FALSE(burst(6)) << name;
    clock.Set(clock.Now() + step);
    auto r = burst(6);
    ASSERT_TRUE(r) << name << ": the step dropped the burst";
    EXPECT_EQ(r->Switches, 12) << name;
    EXPECT_DOUBLE_EQ(r->Window, 1.1) << name;

    clock.Set(clock.Now() + step);
    clock.Advance(60s);
    r = burst(12);
    ASSERT_TRUE(r) << name << ": reports silenced after the step";
    EXPECT_DOUBLE_EQ(r->Window, 1.1) << name;
  }
}

TEST_F(ArtboardChurnTest, SimultaneousNotesHaveZeroRate) {
  auto r = noteMany(12, {"A"}, 0s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Window, 0);
  EXPECT_EQ(r->Rate, 0);
}

}  // namespace
}  // namespace zv::sync
