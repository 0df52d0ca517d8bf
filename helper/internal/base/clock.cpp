/*
 * Reads the system and steady clocks through one stateless object, built on first use and shared
 * by callers.
 */
#include "base/clock.h"

namespace zv::base {

namespace {
class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace zv::base
