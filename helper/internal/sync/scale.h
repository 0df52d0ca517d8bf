// Downscaling for the relay, whose uploads have a size budget: at most a
// maximum width (the caller's) and kRelayMaxPixels pixels. Pure and
// thread-safe; never fails (any problem returns the input itself).
#pragma once

#include <cstdint>
#include <utility>

#include "sync/encoder.h"
#include "sync/types.h"

namespace zv::sync {

inline constexpr std::int64_t kRelayMaxPixels = 24'000'000;
inline constexpr int kRelayJPEGQuality = 90;

// scaleDown with kRelayMaxPixels and JPEG quality 90.
ImagePtr ScaleDown(const ImagePtr& image, std::int64_t max_width);

// The input when it fits the budget (or cannot be decoded or encoded), else
// a smaller copy made with a 3 x 3 box filter: a PNG when the input had
// HasAlpha and the result still has transparency, a JPEG at `jpeg_quality`
// otherwise. A limit of zero or below disables scaling.
ImagePtr scaleDown(const ImagePtr& image, std::int64_t max_width, std::int64_t max_pixels, int jpeg_quality);

bool fitsRelayBudget(std::int64_t w, std::int64_t h, std::int64_t max_width, std::int64_t max_pixels);

// The scale factor: the width limit first, then the pixel limit.
double relayScale(std::int64_t w, std::int64_t h, std::int64_t max_width, std::int64_t max_pixels);

// The scaled size, each side rounded half up and at least 1.
std::pair<std::int64_t, std::int64_t> scaledSize(std::int64_t w, std::int64_t h, double s);

// Resamples RGBA8 pixels to dw x dh: each destination pixel is the truncated
// mean of 3 x 3 source samples spread evenly over its footprint.
Pixmap boxFilter3x3(const Pixmap& src, int dw, int dh);

}  // namespace zv::sync
