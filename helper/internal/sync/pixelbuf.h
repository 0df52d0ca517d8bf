// Memory for decoded pixels and other image-sized scratch buffers.
//
// A decoded 4K artboard is 33 MB. The allocator hands a block that large out
// as fresh pages and gives it back to the kernel when it is freed (always
// on its per-thread arenas, which is where the compute pool and the I/O
// threads allocate), so every decode paid about 8,000 page faults and the
// zeroing of 33 MB: measured here, 15 to 20 ms on top of a 28 ms Decide. A
// live preview decodes the same size again and again, so the last released
// large buffers are kept and reused, and freed once the preview has been
// still for a while (TrimSparePixelBuffers).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zv::sync {

// Buffers at least this large are kept for reuse; smaller ones come from
// the ordinary heap, which serves them without page faults.
inline constexpr std::size_t kMinSparePixelBuffer = 1 << 20;
// A Decide holds one decoded image; a keyframe for a phone without
// transparency holds the image and its matted copy.
inline constexpr std::size_t kSparePixelBuffers = 2;
// Larger buffers are freed at once: keeping a 400 MB buffer of one huge image
// would hold that memory while nothing needs it.
inline constexpr std::size_t kMaxSparePixelBuffer = 128u << 20;
// What all large pixel buffers in use (and kept) may add up to: a few 4K
// images in flight, or one image at the decode pixel limit. A decode that
// would go past it fails instead, so that images sent in parallel (by
// several plug-ins, or one that floods) cannot take the machine's memory.
inline constexpr std::size_t kDefaultPixelBudget = 512u << 20;

// Deleter of a PixelBuffer: keeps the buffer for reuse or frees it.
struct PixelRelease {
  std::size_t capacity = 0;
  void operator()(std::uint8_t* p) const noexcept;
};

using PixelBuffer = std::unique_ptr<std::uint8_t[], PixelRelease>;

// `n` bytes, not initialised. A kept buffer is reused when it holds `n`
// bytes and is no more than a quarter larger. Counted against the budget
// but never refused: for buffers whose image already fit.
PixelBuffer AllocPixels(std::size_t n);

// Like AllocPixels, but empty when `n` more bytes would go past the budget
// (after the kept buffers are freed to make room). For decodes, whose size
// comes from outside.
PixelBuffer TryAllocPixels(std::size_t n);

// The budget for large buffers; tests lower it.
void SetPixelBudget(std::size_t bytes);
// Bytes of large buffers in use and kept right now.
std::size_t PixelBytesInUse();

// Frees the kept buffers released more than `idle` ago (all of them for 0).
void TrimSparePixelBuffers(std::chrono::nanoseconds idle);

// How many buffers are kept right now; for tests.
std::size_t SparePixelBuffers();

}  // namespace zv::sync
