#include "sync/pixelbuf.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zv::sync
