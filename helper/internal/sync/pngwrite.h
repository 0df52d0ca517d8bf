// The PNG writer for everything the helper encodes itself: translucent raw
// pixmaps, tiles and downscaled copies. RGBA8 in, a plain PNG out (IHDR,
// one IDAT, IEND); chunk CRCs by libdeflate.
//
// Speed over the last few percent of size: instead of trying all five
// filters on every row, the filter is chosen once per band of rows from a
// few sample rows of the band, and the stream is compressed at a fast
// level. Pure functions; safe to call from several threads.
//
// Memory: the ISA-L path filters and compresses one band at a time, so it
// holds only the output besides the input; the libdeflate levels need the
// whole filtered image at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"

namespace zv::sync {

// Level -1 compresses with ISA-L's igzip at its level 1 instead of
// libdeflate: measured on design-like images it is about three times as fast
// as libdeflate's fastest level for about a tenth more bytes, which is what
// a per-frame encode wants (see bench/image_bench for size against time).
inline constexpr int kPNGLevelISAL = -1;
// The level encodePNG uses.
inline constexpr int kPNGLevel = kPNGLevelISAL;

// The PNG of `height` rows of `width` RGBA8 pixels, `stride` bytes apart,
// compressed at the given libdeflate level (0 to 12) or kPNGLevelISAL.
base::Result<std::vector<std::uint8_t>> writePNG(const std::uint8_t* rgba, int width, int height, std::size_t stride,
                                                 int level);

}  // namespace zv::sync
