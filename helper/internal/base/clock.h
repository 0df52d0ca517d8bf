// Injectable clocks. Components read time from a Clock they were given, so a
// test can move time instead of sleeping.
//
// Two clocks, for two uses: `Now()` is the wall clock, for timestamps people
// read (log lines, file names, capture times, day folders); it can step
// (NTP, the user setting the time). `Monotonic()` never steps and is the only
// clock for durations: timeouts, windows, rates, ages.
#pragma once

#include <chrono>
#include <mutex>

namespace zv::base {

using TimePoint = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
};

// The system's clocks; shared and stateless.
Clock& SystemClock();

// Clocks that only move when told to. Safe to use from several threads.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{} + std::chrono::hours(24 * 365 * 50)) : now_(start) {}
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  MonoTime Monotonic() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  // Time passes: both clocks move by `d`.
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
  }
  // The wall clock is set (a step): only it moves.
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  // Away from zero, so that a default MonoTime{} never equals a reading.
  MonoTime mono_ = MonoTime{} + std::chrono::hours(1000);
};

}  // namespace zv::base
