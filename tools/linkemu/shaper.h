// One direction of an emulated path, as decisions per packet: dropped at
// random, dropped because the bottleneck's queue is full, or delivered at a
// computed moment. Pure: the caller supplies the clock and the seed, so the
// same packets at the same moments always meet the same fate.
//
// The model, in the order a packet meets it:
//   loss    - dropped with the given probability;
//   rate    - a bottleneck that sends one packet after the other at the rate,
//             behind a queue of at most `queueBytes` (a full queue drops the
//             newcomer, as a router's tail drop does, and a large one makes
//             the delay grow with the load: bufferbloat);
//   delay   - the one-way propagation delay;
//   jitter  - extra delay drawn per packet, uniform in [0, jitter], plus a
//             second draw in [0, burstJitter] during periodic bursts. Order
//             is kept: a packet never overtakes the one before it (real
//             paths rarely reorder, and reordering would punish TCP alone).
// Not thread-safe; the Link guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <utility>

namespace zv::linkemu {

using Clock = std::chrono::steady_clock;

struct PathParams {
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};
  double rateBitsPerSec = 0;  // 0: no bottleneck
  std::size_t queueBytes = 64 * 1024;
  double loss = 0;  // 0..1
  // Bursts: the first burstLength of every burstPeriod since the first packet.
  std::chrono::microseconds burstPeriod{0};
  std::chrono::microseconds burstLength{0};
  std::chrono::microseconds burstJitter{0};
};

struct Stats {
  std::uint64_t packets = 0;     // offered
  std::uint64_t delivered = 0;
  std::uint64_t bytes = 0;       // delivered
  std::uint64_t lost = 0;        // dropped at random
  std::uint64_t overflowed = 0;  // dropped by the full queue
};

class Shaper {
 public:
  Shaper(PathParams p, std::uint64_t seed) : p_(p), rng_(seed) {}

  // When a packet of `size` bytes arriving at `now` leaves the far end, or
  // none when it is dropped. `now` never goes back between calls.
  std::optional<Clock::time_point> Admit(std::size_t size, Clock::time_point now);

  // New parameters from the next packet on; the queue keeps what it holds.
  void Set(const PathParams& p) { p_ = p; }
  const PathParams& Params() const { return p_; }
  const Stats& Counts() const { return st_; }

 private:
  std::chrono::nanoseconds draw(std::chrono::microseconds upTo);

  PathParams p_;
  std::mt19937_64 rng_;
  std::optional<Clock::time_point> origin_;
  Clock::time_point busyUntil_{};
  Clock::time_point lastRelease_{};
  std::deque<std::pair<Clock::time_point, std::size_t>> backlog_;  // end of sending, size
  std::size_t backlogBytes_ = 0;
  Stats st_;
};

}  // namespace zv::linkemu
