#include "sync/pngread.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync/encoder.h"
#include "sync/testing/testimage.h"

// Cases name only the fields they change; g++ 12 warns about the others
// even though they have default member initialisers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zv::sync {
namespace {

using testing::noise;

// ---- A PNG writer of the test's own, so that a fault in the reader cannot
// hide behind the same fault in the file it reads. It filters with the
// textbook formulas and compresses with zlib.

int paethRef(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// Row `cur` filtered with `type` against `prev` (the raw previous row).
std::vector<std::uint8_t> filterRow(int type, const std::vector<std::uint8_t>& cur,
                                    const std::vector<std::uint8_t>& prev, int bpp) {
  std::vector<std::uint8_t> out(cur.size() + 1);
  out[0] = static_cast<std::uint8_t>(type);
  for (std::size_t i = 0; i < cur.size(); ++i) {
    int a = i >= static_cast<std::size_t>(bpp) ? cur[i - bpp] : 0;
    int b = prev[i];
    int c = i >= static_cast<std::size_t>(bpp) ? prev[i - bpp] : 0;
    int pred = type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : type == 4 ? paethRef(a, b, c) : 0;
    out[i + 1] = static_cast<std::uint8_t>(cur[i] - pred);
  }
  return out;
}

void putBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  putBE32(out, static_cast<std::uint32_t>(data.size()));
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  putBE32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

struct Spec {
  int w = 5;
  int h = 4;
  int colorType = 6;  // 2 or 6
  // Filter of row y; -1 cycles through all five.
  int filter = -1;
  std::size_t idatSplit = 0;  // bytes per IDAT chunk, 0: one chunk
  int windowBits = 15;
  std::vector<std::uint8_t> trnsKey;  // RGB key for colour type 2
  std::size_t extraRowBytes = 0;      // inflated bytes beyond the last row
};

// Pixel samples in the file's own layout: 3 or 4 bytes a pixel.
std::vector<std::uint8_t> samplesOf(const Spec& s) {
  int bpp = s.colorType == 6 ? 4 : 3;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(s.w) * s.h * bpp);
  for (int y = 0; y < s.h; ++y) {
    for (int x = 0; x < s.w; ++x) {
      for (int c = 0; c < bpp; ++c) {
        // Smooth areas and noise, so every predictor has work to do.
        std::uint8_t v = (x + y) % 3 == 0 ? noise(x, y, c) : static_cast<std::uint8_t>(x * 17 + y * 5 + c * 60);
        px[(static_cast<std::size_t>(y) * s.w + x) * bpp + c] = v;
      }
    }
  }
  return px;
}

std::vector<std::uint8_t> zlibOf(const std::vector<std::uint8_t>& raw, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&zs, raw.size()) + 16);
  zs.next_in = const_cast<Bytef*>(raw.data());
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct Built {
  std::vector<std::uint8_t> file;
  std::size_t streamStart = 0;  // offset of the first IDAT's data
  std::size_t streamLen = 0;
};

Built build(const Spec& s) {
  int bpp = s.colorType == 6 ? 4 : 3;
  auto px = samplesOf(s);
  std::size_t row = static_cast<std::size_t>(s.w) * bpp;
  std::vector<std::uint8_t> filtered, prev(row, 0);
  for (int y = 0; y < s.h; ++y) {
    std::vector<std::uint8_t> cur(px.begin() + y * row, px.begin() + (y + 1) * row);
    int type = s.filter >= 0 ? s.filter : y % 5;
    auto f = filterRow(type, cur, prev, bpp);
    filtered.insert(filtered.end(), f.begin(), f.end());
    prev = cur;
  }
  filtered.insert(filtered.end(), s.extraRowBytes, 0);
  auto z = zlibOf(filtered, s.windowBits);

  Built b;
  const std::uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  b.file.assign(sig, sig + 8);
  std::vector<std::uint8_t> ihdr;
  putBE32(ihdr, static_cast<std::uint32_t>(s.w));
  putBE32(ihdr, static_cast<std::uint32_t>(s.h));
  ihdr.insert(ihdr.end(), {8, static_cast<std::uint8_t>(s.colorType), 0, 0, 0});
  chunk(b.file, "IHDR", ihdr);
  if (!s.trnsKey.empty()) {
    std::vector<std::uint8_t> t;
    for (std::uint8_t v : s.trnsKey) t.insert(t.end(), {0, v});
    chunk(b.file, "tRNS", t);
  }
  chunk(b.file, "tEXt", std::vector<std::uint8_t>{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'});
  b.streamStart = b.file.size() + 8;
  b.streamLen = z.size();
  std::size_t step = s.idatSplit ? s.idatSplit : z.size();
  for (std::size_t o = 0; o < z.size(); o += step) {
    chunk(b.file, "IDAT", std::vector<std::uint8_t>(z.begin() + o, z.begin() + std::min(z.size(), o + step)));
  }
  chunk(b.file, "IEND", {});
  return b;
}

// Offset of the CRC of the n-th chunk named `type`.
std::size_t crcOffset(const std::vector<std::uint8_t>& f, const char* type, int nth) {
  std::size_t at = 8;
  while (at + 8 <= f.size()) {
    std::uint32_t len = std::uint32_t{f[at]} << 24 | std::uint32_t{f[at + 1]} << 16 | std::uint32_t{f[at + 2]} << 8 |
                        f[at + 3];
    if (std::memcmp(f.data() + at + 4, type, 4) == 0 && nth-- == 0) return at + 8 + len;
    at += 12 + len;
  }
  ADD_FAILURE() << "no chunk " << type;
  return 0;
}

// How the reader must relate to libspng on a file.
enum class Expect {
  SamePixels,  // both decode it, to the same pixels
  BothRefuse,
  // libspng stops reading once the last row is out and so never looks at
  // this damage; the reader checks every chunk it inflates and refuses.
  StricterChecksum,
};

struct Case {
  std::string name;
  Spec spec;
  std::function<void(Built&)> damage;
  Expect expect;
};

bool sameRefusalClass(const std::string& text) {
  return text.find("crc") != std::string::npos || text.find("checksum") != std::string::npos;
}

TEST(PNGRead, AgreesWithLibspng) {
  auto flip = [](std::size_t off) { return [off](Built& b) { b.file[off] ^= 0x40; }; };
  std::vector<Case> cases;
  for (int ct : {2, 6}) {
    std::string c = ct == 2 ? "rgb" : "rgba";
    for (int f = 0; f <= 4; ++f) cases.push_back({c + " filter " + std::to_string(f), {.w = 37, .h = 9, .colorType = ct, .filter = f}, nullptr, Expect::SamePixels});
    cases.push_back({c + " filters mixed", {.w = 64, .h = 20, .colorType = ct}, nullptr, Expect::SamePixels});
    // An even number of Paeth rows: every row in a pair (the odd height above ends on a single row).
    cases.push_back({c + " paeth rows in pairs", {.w = 37, .h = 8, .colorType = ct, .filter = 4}, nullptr, Expect::SamePixels});
    for (int w : {1, 2, 3, 5, 17}) {
      cases.push_back({c + " width " + std::to_string(w), {.w = w, .h = 11, .colorType = ct}, nullptr, Expect::SamePixels});
    }
    cases.push_back({c + " 1x1 paeth", {.w = 1, .h = 1, .colorType = ct, .filter = 4}, nullptr, Expect::SamePixels});
    cases.push_back({c + " one IDAT per byte", {.w = 9, .h = 7, .colorType = ct, .idatSplit = 1}, nullptr, Expect::SamePixels});
    cases.push_back({c + " IDATs of 7 bytes", {.w = 33, .h = 15, .colorType = ct, .idatSplit = 7}, nullptr, Expect::SamePixels});
    cases.push_back({c + " small window (libspng decides)", {.w = 20, .h = 6, .colorType = ct, .windowBits = 9}, nullptr, Expect::SamePixels});
    cases.push_back({c + " data beyond the last row (libspng decides)", {.w = 8, .h = 3, .colorType = ct, .extraRowBytes = 40}, nullptr, Expect::SamePixels});
    cases.push_back({c + " trailing garbage after IEND", {.colorType = ct},
                     [](Built& b) { b.file.insert(b.file.end(), {'j', 'u', 'n', 'k', 0, 1, 2}); }, Expect::SamePixels});
    cases.push_back({c + " no IEND", {.colorType = ct}, [](Built& b) { b.file.resize(b.file.size() - 12); }, Expect::SamePixels});
    cases.push_back({c + " bad CRC on an early IDAT", {.w = 16, .h = 8, .colorType = ct, .idatSplit = 10},
                     [](Built& b) { b.file[crcOffset(b.file, "IDAT", 0)] ^= 1; }, Expect::BothRefuse});
    cases.push_back({c + " bad CRC on the only IDAT", {.colorType = ct},
                     [](Built& b) { b.file[crcOffset(b.file, "IDAT", 0)] ^= 1; }, Expect::StricterChecksum});
    cases.push_back({c + " bad Adler-32", {.colorType = ct},
                     [](Built& b) {
                       b.file[b.streamStart + b.streamLen - 1] ^= 1;
                       // Keep the chunk CRC right, so only the checksum is wrong.
                       std::size_t crc_at = crcOffset(b.file, "IDAT", 0);
                       std::uint32_t crc = static_cast<std::uint32_t>(
                           crc32(0, b.file.data() + b.streamStart - 4, static_cast<uInt>(b.streamLen + 4)));
                       for (int i = 0; i < 4; ++i) b.file[crc_at + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
                     },
                     Expect::BothRefuse});
    cases.push_back({c + " truncated inside the stream", {.w = 30, .h = 10, .colorType = ct},
                     [](Built& b) { b.file.resize(b.streamStart + b.streamLen / 2); }, Expect::BothRefuse});
    cases.push_back({c + " stream cut short, chunks intact", {.w = 30, .h = 10, .colorType = ct},
                     [](Built& b) {
                       // A well-formed file whose IDAT holds only half the stream.
                       Built whole = b;
                       std::vector<std::uint8_t> half(whole.file.begin() + whole.streamStart,
                                                      whole.file.begin() + whole.streamStart + whole.streamLen / 2);
                       b.file.resize(b.streamStart - 8);
                       chunk(b.file, "IDAT", half);
                       chunk(b.file, "IEND", {});
                     },
                     Expect::BothRefuse});
    cases.push_back({c + " corrupt deflate data", {.w = 30, .h = 10, .colorType = ct, .idatSplit = 40},
                     [](Built& b) {
                       for (std::size_t i = 2; i < 30; ++i) b.file[b.streamStart + i] = 0xFF;
                       std::size_t crc_at = crcOffset(b.file, "IDAT", 0);
                       std::uint32_t crc = static_cast<std::uint32_t>(
                           crc32(0, b.file.data() + b.streamStart - 4, static_cast<uInt>(40 + 4)));
                       for (int i = 0; i < 4; ++i) b.file[crc_at + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
                     },
                     Expect::BothRefuse});
    cases.push_back({c + " bad zlib header", {.colorType = ct}, [&](Built& b) { flip(b.streamStart)(b); }, Expect::BothRefuse});
    cases.push_back({c + " bad IHDR CRC", {.colorType = ct}, [](Built& b) { b.file[29] ^= 1; }, Expect::BothRefuse});
  }
  cases.push_back({"rgb with an unused tRNS key", {.w = 12, .h = 5, .colorType = 2, .trnsKey = {1, 2, 3}}, nullptr,
                   Expect::SamePixels});
  {
    // A key colour that the image does use.
    Spec s{.w = 12, .h = 5, .colorType = 2};
    auto px = samplesOf(s);
    s.trnsKey = {px[3], px[4], px[5]};
    cases.push_back({"rgb with a used tRNS key", s, nullptr, Expect::SamePixels});
    s.filter = 4;
    cases.push_back({"rgb with a used tRNS key, paeth rows in pairs", s, nullptr, Expect::SamePixels});
  }
  // Meaningless for an image with alpha; libspng ignores it, and so must we.
  cases.push_back({"rgba with tRNS", {.colorType = 6, .trnsKey = {1, 2, 3}}, nullptr, Expect::SamePixels});
  cases.push_back({"bad filter type", {.w = 4, .h = 3, .colorType = 6, .filter = 5}, nullptr, Expect::BothRefuse});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b = build(c.spec);
    if (c.damage) c.damage(b);
    auto ours = decodePNGWith(b.file, RowSink{}, true);
    auto ref = decodePNGWith(b.file, RowSink{}, false);
    switch (c.expect) {
      case Expect::SamePixels:
        ASSERT_TRUE(ref.has_value()) << ref.error().Text();
        ASSERT_TRUE(ours.has_value()) << ours.error().Text();
        EXPECT_EQ(ours->Width, ref->Width);
        EXPECT_EQ(ours->Height, ref->Height);
        // libspng's own answer depends on what it finds after the image
        // data; without alpha channel or key the image is opaque.
        EXPECT_EQ(ours->KnownOpaque, c.spec.colorType == 2 && c.spec.trnsKey.empty());
        EXPECT_EQ(std::memcmp(ours->Pixels.get(), ref->Pixels.get(), ref->Size()), 0);
        break;
      case Expect::BothRefuse:
        EXPECT_FALSE(ref.has_value());
        EXPECT_FALSE(ours.has_value());
        break;
      case Expect::StricterChecksum:
        EXPECT_TRUE(ref.has_value());
        ASSERT_FALSE(ours.has_value());
        EXPECT_TRUE(sameRefusalClass(ours.error().Text())) << ours.error().Text();
        break;
    }
  }
}

TEST(PNGRead, RowsReachTheSinkOnceInOrder) {
  for (int ct : {2, 6}) {
    Built b = build({.w = 40, .h = 13, .colorType = ct, .idatSplit = 64});
    auto ref = decodePNGWith(b.file, RowSink{}, false);
    ASSERT_TRUE(ref.has_value());
    int next = 0;
    auto pm = decodePNGWith(b.file, [&](const Pixmap& p, int y) {
      EXPECT_EQ(y, next++);
      // The row is final when the sink sees it.
      EXPECT_EQ(std::memcmp(p.Row(y), ref->Row(y), ref->Stride()), 0) << "row " << y;
    }, true);
    ASSERT_TRUE(pm.has_value());
    EXPECT_EQ(next, 13);
  }
}

// The SIMD kernels against the scalar ones on noise, in place and with the
// output trailing the input by a few bytes (how rows move to their packed
// place), for the pixel sizes that have SIMD paths.
TEST(PNGRead, UnfilterSIMDMatchesScalar) {
  if (!unfilterHasSIMD()) GTEST_SKIP() << "no SSSE3 on this CPU";
  for (int bpp : {3, 4}) {
    for (int filter = 0; filter <= 4; ++filter) {
      for (std::size_t pixels : {1u, 2u, 5u, 16u, 33u}) {
        for (std::size_t shift : {0u, 1u, 7u}) {
          SCOPED_TRACE(::testing::Message() << "bpp " << bpp << " filter " << filter << " pixels " << pixels
                                            << " shift " << shift);
          std::size_t n = pixels * static_cast<std::size_t>(bpp);
          std::vector<std::uint8_t> prev(n), src(n + shift);
          for (std::size_t i = 0; i < n; ++i) prev[i] = noise(static_cast<int>(i), filter, bpp);
          for (std::size_t i = 0; i < n; ++i) src[shift + i] = noise(static_cast<int>(i), filter + 9, bpp);
          std::vector<std::uint8_t> want(n);
          ASSERT_TRUE(unfilterRowScalar(filter, want.data(), src.data() + shift, prev.data(), n, bpp));
          std::vector<std::uint8_t> buf = src;
          ASSERT_TRUE(unfilterRow(filter, buf.data(), buf.data() + shift, prev.data(), n, bpp));
          EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), want);
        }
      }
    }
  }
}

// Two Paeth rows at once against the scalar kernel row by row: the first
// row in place, exactly or trailing its input as in a decode, the second
// into a row of its own.
TEST(PNGRead, PaethRowPairMatchesScalar) {
  if (!unfilterHasSIMD()) GTEST_SKIP() << "no SSSE3 on this CPU";
  for (int bpp : {3, 4}) {
    for (std::size_t pixels : {1u, 2u, 3u, 5u, 16u, 33u}) {
      for (std::size_t shift : {0u, 1u, 7u}) {
        SCOPED_TRACE(::testing::Message() << "bpp " << bpp << " pixels " << pixels << " shift " << shift);
        std::size_t n = pixels * static_cast<std::size_t>(bpp);
        std::vector<std::uint8_t> prev(n), src0(n + shift), src1(n);
        for (std::size_t i = 0; i < n; ++i) {
          prev[i] = noise(static_cast<int>(i), 4, bpp);
          src0[shift + i] = noise(static_cast<int>(i), 13, bpp);
          src1[i] = noise(static_cast<int>(i), 17, bpp);
        }
        std::vector<std::uint8_t> want0(n), want1(n);
        ASSERT_TRUE(unfilterRowScalar(4, want0.data(), src0.data() + shift, prev.data(), n, bpp));
        ASSERT_TRUE(unfilterRowScalar(4, want1.data(), src1.data(), want0.data(), n, bpp));
        std::vector<std::uint8_t> row0 = src0, row1(n, 0xEE);
        ASSERT_TRUE(unfilterPaethRows(row0.data(), row0.data() + shift, row1.data(), src1.data(), prev.data(), n, bpp));
        EXPECT_EQ(std::vector<std::uint8_t>(row0.begin(), row0.begin() + static_cast<std::ptrdiff_t>(n)), want0);
        EXPECT_EQ(row1, want1);
      }
    }
  }
}

}  // namespace
}  // namespace zv::sync
