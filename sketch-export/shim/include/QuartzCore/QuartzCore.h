// The one QuartzCore call the bundle makes. On macOS CACurrentMediaTime is
// mach_absolute_time in seconds: a monotonic clock, as here.
#pragma once
#include <time.h>

typedef double CFTimeInterval;

static inline CFTimeInterval CACurrentMediaTime(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (CFTimeInterval)now.tv_sec + (CFTimeInterval)now.tv_nsec * 1e-9;
}
