/*
 * Lifts the soft limit on open descriptors to 10240 or the hard limit, whichever is lower, and
 * leaves a soft limit that is already high enough alone.
 */
#include "fdlimit.h"

#include <sys/resource.h>

#include <algorithm>

#include "base/error.h"

namespace zv::helper {

void RaiseOpenFileLimit(const logging::Logger& log) {
  constexpr rlim_t kWanted = 10240;
  struct rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // A hard limit of 4096 gives a target of 4096; an unlimited one gives 10240.
  const rlim_t target = lim.rlim_max == RLIM_INFINITY ? kWanted : std::min(lim.rlim_max, kWanted);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= target) return;
  const rlim_t was = lim.rlim_cur;
  // Only the soft value changes; an unprivileged process could not raise a lowered hard limit
  // again.
  lim.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log.Warn("could not raise the open file limit", {{"err", base::Error::LastErrno()}});
    return;
  }
  log.Info("open file limit raised",
           {{"from", static_cast<std::int64_t>(was)}, {"to", static_cast<std::int64_t>(target)}});
}

}  // namespace zv::helper
