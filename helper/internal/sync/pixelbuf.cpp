/*
 * Recycles large pixel buffers through one process-wide list guarded by a mutex. An allocation
 * takes a kept buffer that fits, or counts a new one into inUse; PixelRelease takes those bytes
 * out again and adds them to keptBytes if it keeps the buffer. Both sides apply the same size
 * threshold, so small buffers bypass the list and its counts. Large buffers are freed after the
 * lock is dropped, so other threads don't wait on the heap.
 */
#include "sync/pixelbuf.h"

#include <array>
#include <mutex>

namespace zv::sync {

namespace {

using steady = std::chrono::steady_clock;

struct spare {
  std::uint8_t* p = nullptr;
  std::size_t capacity = 0;
  steady::time_point released;
};

// Oldest first.
struct spareList {
  std::mutex mu;
  std::array<spare, kSparePixelBuffers> kept{};
  std::size_t count = 0;
  // Large buffers handed out and not yet released, and kept ones.
  std::size_t inUse = 0;
  std::size_t keptBytes = 0;
  std::size_t budget = kDefaultPixelBudget;

  // The caller holds mu and has already copied the entry's pointer, which the shift overwrites or
  // leaves beyond count.
  void removeLocked(std::size_t i) {
    keptBytes -= kept[i].capacity;
    for (std::size_t j = i + 1; j < count; ++j) kept[j - 1] = kept[j];
    --count;
  }
};

spareList& spares() {
  // Never destroyed: pixmaps may be released by threads that outlive
  // static destruction.
  static auto* list = new spareList;
  return *list;
}

}  // namespace

void PixelRelease::operator()(std::uint8_t* p) const noexcept {
  if (!p) return;
  if (capacity < kMinSparePixelBuffer) {
    delete[] p;
    return;
  }
  std::uint8_t* evicted = nullptr;
  bool keep = capacity <= kMaxSparePixelBuffer;
  {
    auto& s = spares();
    std::lock_guard lock(s.mu);
    s.inUse -= capacity;
    if (keep) {
      if (s.count == kSparePixelBuffers) {
        evicted = s.kept[0].p;
        s.removeLocked(0);
      }
      s.kept[s.count++] = {p, capacity, steady::now()};
      s.keptBytes += capacity;
    }
  }
  delete[] evicted;
  if (!keep) delete[] p;
}

namespace {

PixelBuffer allocate(std::size_t n, bool bounded) {
  if (n < kMinSparePixelBuffer) return PixelBuffer(new std::uint8_t[n], PixelRelease{n});
  std::array<std::uint8_t*, kSparePixelBuffers> dropped{};
  std::size_t ndropped = 0;
  bool refused = false;
  {
    auto& s = spares();
    std::lock_guard lock(s.mu);
    for (std::size_t i = s.count; i-- > 0;) {
      const spare k = s.kept[i];
      // The first test also keeps the subtraction from wrapping. For a 4 MiB request, a 5 MiB
      // buffer passes and one a byte larger does not.
      if (k.capacity < n || k.capacity - n > n / 4) continue;
      s.removeLocked(i);
      s.inUse += k.capacity;
      // The deleter carries the full capacity, not n, so release subtracts exactly what was added
      // to inUse.
      return PixelBuffer(k.p, PixelRelease{k.capacity});
    }
    // Kept buffers give way to a buffer that is needed now.
    while (s.count > 0 && s.inUse + s.keptBytes + n > s.budget) {
      dropped[ndropped++] = s.kept[0].p;
      s.removeLocked(0);
    }
    // With a 12 MiB budget and 8 MiB in use, 4 MiB more just fits; one byte more is refused if
    // bounded, else counted past the budget.
    refused = bounded && s.inUse + n > s.budget;
    if (!refused) s.inUse += n;
  }
  for (std::size_t i = 0; i < ndropped; ++i) delete[] dropped[i];
  if (refused) return PixelBuffer(nullptr, PixelRelease{0});
  return PixelBuffer(new std::uint8_t[n], PixelRelease{n});
}

}  // namespace

PixelBuffer AllocPixels(std::size_t n) { return allocate(n, false); }

PixelBuffer TryAllocPixels(std::size_t n) { return allocate(n, true); }

void SetPixelBudget(std::size_t bytes) {
  auto& s = spares();
  std::lock_guard lock(s.mu);
  s.budget = bytes;
}

std::size_t PixelBytesInUse() {
  auto& s = spares();
  std::lock_guard lock(s.mu);
  return s.inUse + s.keptBytes;
}

void TrimSparePixelBuffers(std::chrono::nanoseconds idle) {
  std::array<std::uint8_t*, kSparePixelBuffers> dropped{};
  std::size_t n = 0;
  {
    auto& s = spares();
    std::lock_guard lock(s.mu);
    const auto cutoff = steady::now() - idle;
    // Entries are in release order, so the first one too recent ends the scan.
    while (s.count > 0 && (idle.count() <= 0 || s.kept[0].released <= cutoff)) {
      dropped[n++] = s.kept[0].p;
      s.removeLocked(0);
    }
  }
  for (std::size_t i = 0; i < n; ++i) delete[] dropped[i];
}

std::size_t SparePixelBuffers() {
  auto& s = spares();
  std::lock_guard lock(s.mu);
  return s.count;
}

}  // namespace zv::sync
