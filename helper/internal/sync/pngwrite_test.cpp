#include "sync/pngwrite.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync/encoder.h"
#include "sync/testing/testimage.h"

namespace zv::sync {
namespace {

using testing::makeRaw;
using testing::noise;
using testing::Raw;
using testing::RGBA;

// Every PNG we write must decode to exactly the pixels it was made from, in
// libspng (what phones' and browsers' decoders stand for here) and in our
// own reader. The images make each filter win somewhere: flat fills,
// gradients both ways, noise, translucency, and widths that leave partial
// SIMD blocks.
TEST(WritePNG, DecodesBitExactlyInLibspng) {
  struct Case {
    std::string name;
    int w, h;
    std::function<RGBA(int, int)> px;
  };
  std::vector<Case> cases = {
      {"1x1", 1, 1, [](int, int) { return RGBA{9, 8, 7, 6}; }},
      {"flat", 33, 17, [](int, int) { return RGBA{200, 100, 50, 255}; }},
      {"horizontal gradient", 130, 40, [](int x, int) { return RGBA{static_cast<std::uint8_t>(x), 0, 255, 255}; }},
      {"vertical gradient", 7, 90, [](int, int y) { return RGBA{1, static_cast<std::uint8_t>(y * 2), 3, 200}; }},
      {"noise", 29, 31, [](int x, int y) { return RGBA{noise(x, y), noise(x, y, 1), noise(x, y, 2), noise(x, y, 3)}; }},
      {"translucent photo", 300, 70,
       [](int x, int y) {
         return RGBA{static_cast<std::uint8_t>(x + (noise(x, y) & 7)), static_cast<std::uint8_t>(y * 3),
                     static_cast<std::uint8_t>((x * y) >> 4), static_cast<std::uint8_t>(x < 150 ? 255 : x - 40)};
       }},
      {"bands of different content", 64, 100,
       [](int x, int y) {
         if (y < 32) return RGBA{static_cast<std::uint8_t>(x * 4), 10, 10, 255};
         if (y < 64) return RGBA{noise(x, y), noise(x, y, 5), 0, 255};
         return RGBA{static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(x - y), 0, 128};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r = makeRaw(c.w, c.h, c.px);
    // A stride wider than the row, as for a tile cut from a larger image.
    std::size_t stride = static_cast<std::size_t>(c.w) * 4 + 12;
    std::vector<std::uint8_t> padded(stride * static_cast<std::size_t>(c.h), 0xEE);
    for (int y = 0; y < c.h; ++y) std::memcpy(padded.data() + stride * y, r.px.data() + static_cast<std::size_t>(y) * c.w * 4, static_cast<std::size_t>(c.w) * 4);
    for (int level : {kPNGLevelISAL, 0, 1, 9}) {
      SCOPED_TRACE(level);
      auto png = writePNG(padded.data(), c.w, c.h, stride, level);
      ASSERT_TRUE(png.has_value()) << png.error().Text();
      for (bool fast : {false, true}) {
        auto pm = decodePNGWith(*png, RowSink{}, fast);
        ASSERT_TRUE(pm.has_value()) << pm.error().Text();
        ASSERT_EQ(pm->Width, c.w);
        ASSERT_EQ(pm->Height, c.h);
        ASSERT_EQ(pm->PixelLayout, Pixmap::Layout::RGBA8);
        EXPECT_EQ(std::memcmp(pm->Pixels.get(), r.px.data(), r.px.size()), 0) << (fast ? "our reader" : "libspng");
      }
    }
  }
}

TEST(WritePNG, RefusesWhatItCannotWrite) {
  std::uint8_t px[4] = {};
  EXPECT_FALSE(writePNG(px, 0, 1, 4, kPNGLevel).has_value());
  EXPECT_FALSE(writePNG(px, 1, 0, 4, kPNGLevel).has_value());
  EXPECT_FALSE(writePNG(px, 1, 1, 4, 13).has_value());
  EXPECT_FALSE(writePNG(px, 1, 1, 4, -2).has_value());
}

}  // namespace
}  // namespace zv::sync
