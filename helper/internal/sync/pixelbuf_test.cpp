#include "sync/pixelbuf.h"

#include <gtest/gtest.h>

#include "sync/encoder.h"
#include "sync/testing/testimage.h"

namespace zv::sync {
namespace {

constexpr std::size_t kBig = 4 << 20;

// Which released buffer, if any, a request gets back.
TEST(PixelBuffers, ReusedOnlyWhenLargeEnoughAndNotMuchLarger) {
  struct Case {
    const char* name;
    std::size_t released;
    std::size_t requested;
    bool reused;
  } cases[] = {
      {"same size", kBig, kBig, true},
      {"a quarter larger", kBig + kBig / 4, kBig, true},
      {"more than a quarter larger", kBig + kBig / 4 + 1, kBig, false},
      {"one byte short", kBig - 1, kBig, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrimSparePixelBuffers({});
    PixelBuffer first = AllocPixels(c.released);
    const std::uint8_t* p = first.get();
    first.reset();
    ASSERT_EQ(SparePixelBuffers(), 1u);
    PixelBuffer second = AllocPixels(c.requested);
    EXPECT_EQ(second.get() == p, c.reused);
    EXPECT_GE(second.get_deleter().capacity, c.requested);
    second[c.requested - 1] = 1;  // in bounds, whichever buffer it is (ASan checks)
  }
  TrimSparePixelBuffers({});
  AllocPixels(kMinSparePixelBuffer - 1).reset();
  EXPECT_EQ(SparePixelBuffers(), 0u) << "small buffers go back to the heap";
}

TEST(PixelBuffers, KeepsTheNewestTwoAndTrimsIdleOnes) {
  TrimSparePixelBuffers({});
  PixelBuffer a = AllocPixels(kBig), b = AllocPixels(kBig), c = AllocPixels(kBig);
  const std::uint8_t* pb = b.get();
  const std::uint8_t* pc = c.get();
  a.reset();
  b.reset();
  c.reset();
  EXPECT_EQ(SparePixelBuffers(), kSparePixelBuffers);
  // Taken newest first.
  PixelBuffer x = AllocPixels(kBig), y = AllocPixels(kBig);
  EXPECT_EQ(x.get(), pc);
  EXPECT_EQ(y.get(), pb);
  x.reset();
  TrimSparePixelBuffers(std::chrono::hours(1));
  EXPECT_EQ(SparePixelBuffers(), 1u) << "released a moment ago";
  TrimSparePixelBuffers({});
  EXPECT_EQ(SparePixelBuffers(), 0u);
}


// Images in flight share one budget: a decode that does not fit fails with a
// clear error instead of taking the machine's memory, and the memory comes
// back when the images go.
TEST(PixelBuffers, DecodesShareOneBudget) {
  using namespace testing;
  TrimSparePixelBuffers({});
  SetPixelBudget(3 * kBig);
  struct restore {
    ~restore() { SetPixelBudget(kDefaultPixelBudget); }
  } restoreBudget;

  const Raw raw = makeRaw(1024, 1024, [](int x, int y) { return RGBA{noise(x, y), 0, 0, 255}; });  // 4 MiB decoded
  const auto png = pngOf(raw);
  const auto jpg = jpegOf(raw);
  auto a = decodePNG(png);
  auto b = decodeJPEG(jpg);
  ASSERT_TRUE(a && b);
  auto c = decodePNG(png);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), kOverBudget);
  auto d = decodeJPEG(jpg);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), kOverBudget);

  // Scratch buffers for images that already fit are never refused.
  EXPECT_TRUE(AllocPixels(kBig));

  *a = Pixmap{};
  EXPECT_TRUE(decodePNG(png));
  *b = Pixmap{};
  EXPECT_TRUE(decodeJPEG(jpg));
}

TEST(PixelBuffers, HugeBuffersAreNotKept) {
  TrimSparePixelBuffers({});
  const std::size_t before = PixelBytesInUse();
  AllocPixels(kMaxSparePixelBuffer + 1).reset();
  EXPECT_EQ(SparePixelBuffers(), 0u);
  EXPECT_EQ(PixelBytesInUse(), before);
}

}  // namespace
}  // namespace zv::sync
