/*
 * Checks the downscaling from its arithmetic up to whole images. The size and filter tests call
 * the helper functions directly with hand-computed results, while the later ones run encoded
 * images through the full path and look at the returned pointer, format and size.
 */
#include "sync/scale.h"

#include <gtest/gtest.h>

#include "sync/delta.h"
#include "sync/testing/testimage.h"

namespace zv::sync {
namespace {

using testing::imageOf;
using testing::makeRaw;
using testing::Raw;
using testing::RGBA;

// Each case exceeds at least one limit, and its expected size follows from a single factor for
// both sides. In the 100000 x 1 case the factor is 0.0001, so the height would round to 0 and is
// raised to 1.
TEST(ScaleDown, SizesFollowTheWidthThenThePixelLimit) {
  struct Case {
    std::int64_t w, h, maxWidth, maxPixels;
    std::int64_t wantW, wantH;
  };
  Case cases[] = {
      {4000, 3000, 1000, kRelayMaxPixels, 1000, 750},
      // Too many pixels but narrow enough: the pixel limit alone, aspect kept.
      {2000, 20000, 3000, kRelayMaxPixels, 1549, 15492},
      {1001, 3, 1000, kRelayMaxPixels, 1000, 3},
      // Rounding half up: 3 x 0.5 = 1.5 becomes 2.
      {4, 3, 2, kRelayMaxPixels, 2, 2},
      {100000, 1, 10, kRelayMaxPixels, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    EXPECT_FALSE(fitsRelayBudget(c.w, c.h, c.maxWidth, c.maxPixels));
    auto [w, h] = scaledSize(c.w, c.h, relayScale(c.w, c.h, c.maxWidth, c.maxPixels));
    EXPECT_EQ(w, c.wantW);
    EXPECT_EQ(h, c.wantH);
    EXPECT_LE(w * h, c.maxPixels);
  }
  // 1000 x 24000 is exactly 24,000,000 pixels at exactly the maximum width, so this pins both
  // limits as inclusive.
  EXPECT_TRUE(fitsRelayBudget(1000, 24000, 1000, kRelayMaxPixels));
}

TEST(ScaleDown, BoxFilterAveragesThreeByThreeSamples) {
  // Scaling 6 x 6 to 2 x 2 samples each 3 x 3 block exactly; the sums are
  // chosen so that truncation (not rounding) shows: 9 x 10 + 8 = 98 -> 10.
  Raw r = makeRaw(6, 6, [](int x, int y) {
    std::uint8_t v = (x == 0 && y == 0) ? 18 : 10;  // block (0,0) sums to 98
    return RGBA{v, static_cast<std::uint8_t>(x < 3 ? 0 : 200), static_cast<std::uint8_t>(y < 3 ? 30 : 60),
                static_cast<std::uint8_t>(x == 5 && y == 5 ? 0 : 255)};
  });
  Pixmap src;
  src.Width = 6;
  src.Height = 6;
  src.Pixels = AllocPixels(r.px.size());
  std::copy(r.px.begin(), r.px.end(), src.Pixels.get());
  Pixmap out = boxFilter3x3(src, 2, 2);
  Raw got = testing::rawOf(out);
  EXPECT_EQ(got.at(0, 0), (RGBA{10, 0, 30, 255}));
  EXPECT_EQ(got.at(1, 0), (RGBA{10, 200, 30, 255}));
  EXPECT_EQ(got.at(0, 1), (RGBA{10, 0, 60, 255}));
  EXPECT_EQ(got.at(1, 1), (RGBA{10, 200, 60, 226}));  // 8 x 255 / 9 = 226.67

  // A non-integer step: 5 -> 2 gives sx = 2.5, samples at 0, 1, 2 and 2, 3, 4;
  // 7 -> 1 gives sy = 7, samples at rows 1, 3, 5.
  Raw ramp = makeRaw(5, 7, [](int x, int y) { return RGBA{static_cast<std::uint8_t>(x * 10), static_cast<std::uint8_t>(y * 10), 0, 255}; });
  src.Width = 5;
  src.Height = 7;
  src.Pixels = AllocPixels(ramp.px.size());
  std::copy(ramp.px.begin(), ramp.px.end(), src.Pixels.get());
  got = testing::rawOf(boxFilter3x3(src, 2, 1));
  // Columns 0, 1 and 2 hold red 0, 10 and 20, mean 10; rows 1, 3 and 5 hold green 10, 30 and 50,
  // mean 30. The second pixel reads columns 2, 3 and 4, so its red is 30.
  EXPECT_EQ(got.at(0, 0), (RGBA{10, 30, 0, 255}));
  EXPECT_EQ(got.at(1, 0), (RGBA{30, 30, 0, 255}));
}

// The comparisons are between pointers: the very same image must come back, not an equal copy.
TEST(ScaleDown, ReturnsTheInputWhenNothingToDo) {
  auto img = imageOf("A1", makeRaw(40, 30, [](int, int) { return RGBA{1, 2, 3, 255}; }));
  EXPECT_EQ(ScaleDown(nullptr, 10), nullptr);
  EXPECT_EQ(ScaleDown(img, 0), img);
  EXPECT_EQ(scaleDown(img, 10, 0, 90), img);
  EXPECT_EQ(ScaleDown(img, 40), img);
  auto lying = std::make_shared<ImageData>(*img);
  lying->Width = 4000;  // the recorded size says too big; the pixels fit
  // The recorded width of 4000 gets past the first size check, so this reaches the second one,
  // made on the decoded 40 x 30 pixels.
  EXPECT_EQ(ScaleDown(lying, 1000), lying);
  auto undecodable = std::make_shared<ImageData>(*img);
  undecodable->Format = "webp";
  // A width of 40 is over the limit of 10, so the size checks cannot explain the returned input;
  // the failed decoding does.
  EXPECT_EQ(ScaleDown(undecodable, 10), undecodable);
}

// Alpha is uniform in each case, so averaging leaves it unchanged and the format depends only on
// HasAlpha and that value. The third case has translucent pixels but no flag, and the flag
// decides.
TEST(ScaleDown, KeepsTransparencyOnlyWhereItSurvives) {
  struct Case {
    const char* name;
    bool hasAlpha;
    std::uint8_t alpha;
    std::string format;
  };
  Case cases[] = {
      {"translucent PNG stays PNG", true, 100, "png"},
      {"opaque pixels become JPEG", true, 255, "jpeg"},
      {"no HasAlpha means JPEG", false, 100, "jpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = imageOf("A1", makeRaw(400, 300, [&](int x, int) { return RGBA{static_cast<std::uint8_t>(x), 2, 3, c.alpha}; }),
                       "png", c.hasAlpha);
    img = std::make_shared<ImageData>(*img);
    auto small = ScaleDown(img, 100);
    ASSERT_NE(small, img);
    EXPECT_EQ(small->Width, 100);
    EXPECT_EQ(small->Height, 75);
    EXPECT_EQ(small->Format, c.format);
    EXPECT_EQ(small->HasAlpha, c.format == "png");
    EXPECT_EQ(small->ArtboardID, "A1");
    // Decoding the result shows that the encoded bytes have the size the record claims.
    auto decoded = decodeImage(*small);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->Width, 100);
    EXPECT_EQ(decoded->Height, 75);
  }
  // The pixel limit applies on its own too.
  auto img = imageOf("A1", makeRaw(200, 200, [](int, int) { return RGBA{1, 2, 3, 255}; }));
  // The width of 200 is within 1000, but 40,000 pixels exceed 10,000, so the factor is sqrt(0.25)
  // = 0.5.
  auto small = scaleDown(img, 1000, 10000, 90);
  EXPECT_EQ(small->Width, 100);
  EXPECT_EQ(small->Height, 100);
}

}  // namespace
}  // namespace zv::sync
