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

  void removeLocked(std::size_t i) {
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
  {
    auto& s = spares();
    std::lock_guard lock(s.mu);
    if (s.count == kSparePixelBuffers) {
      evicted = s.kept[0].p;
      s.removeLocked(0);
    }
    s.kept[s.count++] = {p, capacity, steady::now()};
  }
  delete[] evicted;
}

PixelBuffer AllocPixels(std::size_t n) {
  if (n >= kMinSparePixelBuffer) {
    auto& s = spares();
    std::lock_guard lock(s.mu);
    for (std::size_t i = s.count; i-- > 0;) {
      const spare k = s.kept[i];
      if (k.capacity < n || k.capacity - n > n / 4) continue;
      s.removeLocked(i);
      return PixelBuffer(k.p, PixelRelease{k.capacity});
    }
  }
  return PixelBuffer(new std::uint8_t[n], PixelRelease{n});
}

void TrimSparePixelBuffers(std::chrono::nanoseconds idle) {
  std::array<std::uint8_t*, kSparePixelBuffers> dropped{};
  std::size_t n = 0;
  {
    auto& s = spares();
    std::lock_guard lock(s.mu);
    const auto cutoff = steady::now() - idle;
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
