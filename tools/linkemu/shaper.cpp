/*
 * Decides when each packet comes out, or that it is dropped, from its size, its arrival time and
 * the state left by earlier calls. Admit takes it through loss, queue and delay in turn, and draw
 * adds jitter from the same seeded generator.
 */
#include "shaper.h"

#include <algorithm>

namespace zv::linkemu {

std::chrono::nanoseconds Shaper::draw(std::chrono::microseconds upTo) {
  if (upTo.count() <= 0) return {};
  std::uniform_int_distribution<std::int64_t> d(0, std::chrono::nanoseconds(upTo).count());
  return std::chrono::nanoseconds(d(rng_));
}

std::optional<Clock::time_point> Shaper::Admit(std::size_t size, Clock::time_point now) {
  ++st_.packets;
  if (!origin_) origin_ = now;
  if (p_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p_.loss) {
    ++st_.lost;
    return std::nullopt;
  }
  Clock::time_point leaves = now;
  if (p_.rateBitsPerSec > 0) {
    // Packets already sent by now free their bytes before the room is measured, or the queue would
    // never drain.
    while (!backlog_.empty() && backlog_.front().first <= now) {
      backlogBytes_ -= backlog_.front().second;
      backlog_.pop_front();
    }
    if (backlogBytes_ + size > p_.queueBytes) {
      ++st_.overflowed;
      return std::nullopt;
    }
    // Bits over rate, in nanoseconds: 1250 bytes at 1e6 bit/s is 1250 * 8e9 / 1e6 = 10,000,000 ns.
    const auto sending = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(size) * 8e9 / p_.rateBitsPerSec));
    busyUntil_ = std::max(now, busyUntil_) + sending;
    backlog_.emplace_back(busyUntil_, size);
    backlogBytes_ += size;
    leaves = busyUntil_;
  }
  auto extra = draw(p_.jitter);
  if (p_.burstPeriod.count() > 0 && (now - *origin_) % p_.burstPeriod < p_.burstLength) extra += draw(p_.burstJitter);
  const auto release = std::max(leaves + p_.delay + extra, lastRelease_);
  lastRelease_ = release;
  ++st_.delivered;
  st_.bytes += size;
  return release;
}

}  // namespace zv::linkemu
