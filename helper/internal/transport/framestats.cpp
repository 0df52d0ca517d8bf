/*
 * Tallies frames and hands out the totals from inside the call that closes the window; there is no
 * timer, so a quiet writer gets no report.
 */
#include "transport/framestats.h"

namespace zv::transport {

std::optional<frameReport> frameMeter::note(std::string_view kind, std::int64_t bytes, bool switched) {
  const auto t = clock_->Monotonic();
  // The first window begins at the first frame, not at construction.
  if (!start_) start_ = t;
  if (kind == "keyframe") {
    ++counts_.Keyframes;
    counts_.KeyframeBytes += bytes;
    if (switched) ++counts_.SwitchKeyframes;
  } else {
    ++counts_.Deltas;
    counts_.DeltaBytes += bytes;
  }
  const auto elapsed = t - *start_;
  if (elapsed < kWindow) return std::nullopt;
  frameReport r = counts_;
  r.Window = std::chrono::duration<double>(elapsed).count();
  counts_ = {};
  start_ = t;
  return r;
}

}  // namespace zv::transport
