// frameMeter: what one phone session's writer has sent, summed over windows
// of at least a minute, so the log shows the keyframe/delta mix per device
// without a line per frame. Owned by the session's writer task alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace zv::transport {

struct frameReport {
  std::int64_t Keyframes = 0;
  std::int64_t Deltas = 0;
  std::int64_t KeyframeBytes = 0;
  std::int64_t DeltaBytes = 0;
  std::int64_t SwitchKeyframes = 0;
  double Window = 0;  // seconds covered
};

class frameMeter {
 public:
  static constexpr std::chrono::seconds kWindow{60};

  // `clock` must outlive the meter; the system clock when none is given.
  explicit frameMeter(const base::Clock* clock = nullptr) : clock_(clock ? clock : &base::SystemClock()) {}

  // Counts one sent frame; returns the window's report (and starts a new
  // window) once at least a minute has passed since the window began.
  std::optional<frameReport> note(std::string_view kind, std::int64_t bytes, bool switched);

 private:
  const base::Clock* clock_;
  frameReport counts_;
  std::optional<base::MonoTime> start_;  // monotonic: a wall-clock step must not close or stretch a window
};

}  // namespace zv::transport
