#include "sync/encoder.h"

#include <spng.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "sync/testing/testimage.h"

namespace zv::sync {
namespace {

using testing::makeRaw;
using testing::noise;
using testing::pngOf;
using testing::Raw;
using testing::RGBA;
using testing::shared;

// A PNG in any colour model, from rows already in PNG's own sample layout.
struct PNGSpec {
  int colorType = SPNG_COLOR_TYPE_TRUECOLOR;
  int bitDepth = 8;
  int w = 4;
  int h = 4;
  std::vector<std::uint8_t> samples;
  std::vector<RGBA> palette = {};
  std::optional<spng_trns> trns = std::nullopt;
};

std::vector<std::uint8_t> rawPNG(const PNGSpec& s) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = s.w;
  ihdr.height = s.h;
  ihdr.bit_depth = s.bitDepth;
  ihdr.color_type = s.colorType;
  EXPECT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
  if (!s.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = s.palette.size();
    for (std::size_t i = 0; i < s.palette.size(); ++i) {
      plte.entries[i] = {s.palette[i].r, s.palette[i].g, s.palette[i].b, 0};
    }
    EXPECT_EQ(spng_set_plte(ctx, &plte), 0);
  }
  if (s.trns) {
    spng_trns t = *s.trns;
    EXPECT_EQ(spng_set_trns(ctx, &t), 0);
  }
  EXPECT_EQ(spng_encode_image(ctx, s.samples.data(), s.samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  std::size_t len = 0;
  int err = 0;
  auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  std::vector<std::uint8_t> out(buf, buf + len);
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

spng_trns trnsGrey(std::uint16_t grey) {
  spng_trns t{};
  t.gray = grey;
  return t;
}

spng_trns trnsPalette(std::vector<std::uint8_t> alphas) {
  spng_trns t{};
  t.n_type3_entries = alphas.size();
  for (std::size_t i = 0; i < alphas.size(); ++i) t.type3_alpha[i] = alphas[i];
  return t;
}

// 16-bit RGBA samples, big-endian as PNG stores them, one pixel's alpha set.
std::vector<std::uint8_t> rgba16Samples(int w, int h, std::uint16_t odd_alpha) {
  std::vector<std::uint8_t> s(static_cast<std::size_t>(w) * h * 8, 0x80);
  for (std::size_t i = 0; i < s.size(); i += 8) s[i + 6] = s[i + 7] = 0xFF;
  s[6] = static_cast<std::uint8_t>(odd_alpha >> 8);
  s[7] = static_cast<std::uint8_t>(odd_alpha);
  return s;
}

TEST(NormalizePNG, DetectsTransparencyByColourModel) {
  struct Case {
    const char* name;
    PNGSpec spec;
    bool hasAlpha;
  };
  std::vector<std::uint8_t> greys(16, 0x40);
  std::vector<std::uint8_t> greysWithKey = greys;
  greysWithKey[5] = 0x10;
  std::vector<std::uint8_t> indices(16, 0);
  std::vector<std::uint8_t> indicesUsingClear = indices;
  indicesUsingClear[3] = 1;
  Case cases[] = {
      {"truecolour without alpha", {SPNG_COLOR_TYPE_TRUECOLOR, 8, 4, 4, std::vector<std::uint8_t>(48, 7)}, false},
      {"grey", {SPNG_COLOR_TYPE_GRAYSCALE, 8, 4, 4, greys}, false},
      {"grey with unused tRNS key", {SPNG_COLOR_TYPE_GRAYSCALE, 8, 4, 4, greys, {}, trnsGrey(0x10)}, false},
      // A tRNS key makes matching grey pixels transparent, so a grey PNG
      // with one is decoded rather than assumed opaque.
      {"grey with used tRNS key", {SPNG_COLOR_TYPE_GRAYSCALE, 8, 4, 4, greysWithKey, {}, trnsGrey(0x10)}, true},
      {"palette, transparent entry unused",
       {SPNG_COLOR_TYPE_INDEXED, 8, 4, 4, indices, {{1, 2, 3, 255}, {4, 5, 6, 255}}, trnsPalette({255, 0})},
       false},
      {"palette, transparent entry used",
       {SPNG_COLOR_TYPE_INDEXED, 8, 4, 4, indicesUsingClear, {{1, 2, 3, 255}, {4, 5, 6, 255}}, trnsPalette({255, 0})},
       true},
      {"16-bit RGBA, opaque", {SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, 4, 4, rgba16Samples(4, 4, 0xFFFF)}, false},
      // Both alpha bytes count: 0xFFFE is not opaque.
      {"16-bit RGBA, alpha 0xFFFE", {SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, 4, 4, rgba16Samples(4, 4, 0xFFFE)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = shared(rawPNG(c.spec));
    auto img = EncodePixmap("A1", "png", 999, 999, bytes);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ((*img)->HasAlpha, c.hasAlpha);
    EXPECT_EQ((*img)->Width, 4);
    EXPECT_EQ((*img)->Height, 4);
    EXPECT_EQ((*img)->Format, "png");
    EXPECT_EQ((*img)->ArtboardID, "A1");
    EXPECT_EQ((*img)->Bytes.data(), bytes.data()) << "received bytes must be shared, not copied";
  }
}

TEST(NormalizePNG, UnreadableOrCorruptIsAcceptedAsSent) {
  auto good = pngOf(makeRaw(8, 8, [](int x, int y) { return RGBA{1, 2, 3, static_cast<std::uint8_t>(x * 30)}; }));
  auto truncated = std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2);
  auto corruptBody = good;
  corruptBody[corruptBody.size() - 20] ^= 0xFF;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::int64_t w, h;
  };
  Case cases[] = {
      {"not a PNG", {'n', 'o', 'p', 'e'}, 640, 480},
      {"empty", {}, 1, 1},
      {"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 8), 5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = shared(c.bytes);
    auto img = EncodePixmap("A1", "png", c.w, c.h, bytes);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ((*img)->Width, c.w);
    EXPECT_EQ((*img)->Height, c.h);
    EXPECT_FALSE((*img)->HasAlpha);
    EXPECT_EQ((*img)->Bytes.data(), bytes.data());
  }
  // A readable header with a broken body: the header's size, and no alpha
  // claimed since the pixels cannot be read.
  for (auto* bytes : {&truncated, &corruptBody}) {
    auto img = EncodePixmap("A1", "png", 1, 1, shared(*bytes));
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ((*img)->Width, 8);
    EXPECT_FALSE((*img)->HasAlpha);
  }
}

TEST(EncodePixmap, StoresJPEGAndWebPAsSent) {
  auto jpeg = shared(testing::jpegOf(makeRaw(33, 17, [](int, int) { return RGBA{9, 9, 9, 255}; })));
  auto received = std::chrono::system_clock::time_point{} + std::chrono::hours(500000);
  auto img = EncodePixmap("A1", "jpeg", 1, 2, jpeg, received);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ((*img)->CapturedAt, received);
  EXPECT_EQ((*img)->Width, 33);
  EXPECT_EQ((*img)->Height, 17);
  EXPECT_EQ((*img)->Format, "jpeg");
  EXPECT_EQ((*img)->Bytes.data(), jpeg.data());

  auto junk = shared({0xFF, 0xD8, 0x00});
  img = EncodePixmap("A1", "jpeg", 5, 6, junk);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ((*img)->Width, 5);
  EXPECT_EQ((*img)->Height, 6);

  auto webp = shared({'R', 'I', 'F', 'F'});
  img = EncodePixmap("A1", "webp", 7, 8, webp);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ((*img)->Format, "webp");
  EXPECT_EQ((*img)->Width, 7);
  EXPECT_EQ((*img)->Bytes.data(), webp.data());
  EXPECT_FALSE((*img)->HasAlpha);
}

TEST(EncodePixmap, RejectsBadRawInput) {
  struct Case {
    const char* name;
    std::string format;
    std::int64_t w, h;
    std::size_t len;
    std::string error;
  };
  Case cases[] = {
      {"one byte too many", "rgba8", 3, 2, 3 * 2 * 4 + 1, "rgba size mismatch: have 25, want 24 (w=3 h=2)"},
      {"one byte short", "bgra8", 3, 2, 23, "rgba size mismatch: have 23, want 24 (w=3 h=2)"},
      {"negative sizes that multiply to the length", "rgba8", -1, -1, 4,
       "rgba size mismatch: have 4, want 4 (w=-1 h=-1)"},
      // 2^62 x 4 x 4 wraps to 0 in 64 bits; the empty buffer must not match.
      {"overflowing sizes", "rgba8", std::int64_t{1} << 62, 4, 0,
       "rgba size mismatch: have 0, want 9223372036854775807 (w=4611686018427387904 h=4)"},
      {"zero size", "rgba8", 0, 0, 0, "jpeg encode: empty image"},
      {"zero height, huge width", "bgra8", std::int64_t{1} << 40, 0, 0, "jpeg encode: empty image"},
      {"unknown format", "gif", 1, 1, 4, "unsupported pixmap format: gif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = EncodePixmap("A1", c.format, c.w, c.h, shared(std::vector<std::uint8_t>(c.len, 0xFF)));
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().Text(), c.error);
  }
}

TEST(EncodePixmap, RawPixelsBecomeJPEGWhenOpaqueAndPNGOtherwise) {
  // Distinct channels so a missed or doubled swap shows.
  Raw rgba = makeRaw(5, 3, [](int x, int y) { return RGBA{200, static_cast<std::uint8_t>(20 * x), 10, 255}; });
  Raw bgra = rgba;
  for (std::size_t i = 0; i < bgra.px.size(); i += 4) std::swap(bgra.px[i], bgra.px[i + 2]);

  for (auto [format, raw] : {std::pair{"rgba8", &rgba}, std::pair{"bgra8", &bgra}}) {
    SCOPED_TRACE(format);
    auto opaque = EncodePixmap("A1", format, 5, 3, shared(raw->px));
    ASSERT_TRUE(opaque.has_value());
    EXPECT_EQ((*opaque)->Format, "jpeg");
    EXPECT_FALSE((*opaque)->HasAlpha);
    auto decoded = decodeJPEG((*opaque)->Bytes.span());
    ASSERT_TRUE(decoded.has_value());
    RGBA px = testing::rawOf(*decoded).at(2, 1);
    EXPECT_NEAR(px.r, 200, 8);
    EXPECT_NEAR(px.b, 10, 8);

    Raw withAlpha = *raw;
    withAlpha.px[4 * 7 + 3] = 254;
    auto translucent = EncodePixmap("A1", format, 5, 3, shared(withAlpha.px));
    ASSERT_TRUE(translucent.has_value());
    EXPECT_EQ((*translucent)->Format, "png");
    EXPECT_TRUE((*translucent)->HasAlpha);
    EXPECT_EQ((*translucent)->Width, 5);
    decoded = decodePNG((*translucent)->Bytes.span());
    ASSERT_TRUE(decoded.has_value());
    Raw back = testing::rawOf(*decoded);
    Raw expect = rgba;
    expect.px[4 * 7 + 3] = 254;
    EXPECT_EQ(back.px, expect.px);
  }
}

TEST(Decoders, RefuseImagesAboveThePixelCap) {
  // A valid header declaring 20000 x 20000 pixels: refused before any
  // allocation, by both decoders.
  PNGSpec spec{SPNG_COLOR_TYPE_GRAYSCALE, 8, 1, 1, {0}};
  auto png = rawPNG(spec);
  // IHDR width and height live at bytes 16..23; the CRC no longer matches,
  // so fix it up the way a hostile sender would.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put32(16, 20000);
  put32(20, 20000);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  put32(29, ~crc);
  auto decoded = decodePNG(png);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().Text().find("exceeds the decode limit"), std::string::npos) << decoded.error().Text();

  auto jpeg = testing::jpegOf(makeRaw(8, 8, [](int, int) { return RGBA{}; }));
  // SOF0 holds height then width, big-endian, 3 and 5 bytes after its length.
  for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = 0x4E;  // 20000 x 20000: within the JPEG format, above the cap
      jpeg[i + 6] = 0x20;
      jpeg[i + 7] = 0x4E;
      jpeg[i + 8] = 0x20;
      break;
    }
  }
  decoded = decodeJPEG(jpeg);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().Text().find("exceeds the decode limit"), std::string::npos) << decoded.error().Text();
}

TEST(FlattenOntoWhite, ReturnsTheSameImageUnlessItHasAlpha) {
  EXPECT_EQ(FlattenOntoWhite(nullptr), nullptr);
  Raw r = makeRaw(4, 4, [](int, int) { return RGBA{10, 20, 30, 255}; });
  auto jpeg = testing::imageOf("A1", r, "jpeg");
  EXPECT_EQ(FlattenOntoWhite(jpeg), jpeg);
  auto opaquePNG = testing::imageOf("A1", r, "png", false);
  EXPECT_EQ(FlattenOntoWhite(opaquePNG), opaquePNG);
  auto broken = std::make_shared<ImageData>(*opaquePNG);
  broken->HasAlpha = true;
  broken->Bytes = shared({1, 2, 3});
  EXPECT_EQ(FlattenOntoWhite(broken), broken);
}

TEST(FlattenOntoWhite, CompositesOverWhite) {
  // Left half fully transparent (with a colour that must not show), right
  // half black at half alpha.
  Raw r = makeRaw(32, 16, [](int x, int) {
    return x < 16 ? RGBA{255, 0, 0, 0} : RGBA{0, 0, 0, 128};
  });
  auto img = testing::imageOf("A1", r, "png", true);
  auto flat = FlattenOntoWhite(img);
  ASSERT_NE(flat, img);
  EXPECT_EQ(flat->Format, "jpeg");
  EXPECT_FALSE(flat->HasAlpha);
  EXPECT_EQ(flat->ArtboardID, "A1");
  EXPECT_EQ(flat->CapturedAt, img->CapturedAt);
  EXPECT_EQ(flat->Width, 32);
  auto decoded = decodeJPEG(flat->Bytes.span());
  ASSERT_TRUE(decoded.has_value());
  Raw out = testing::rawOf(*decoded);
  RGBA white = out.at(4, 8), grey = out.at(27, 8);
  EXPECT_GE(white.r, 250);
  EXPECT_GE(white.g, 250);
  EXPECT_NEAR(grey.r, 127, 4);
  EXPECT_NEAR(grey.b, 127, 4);
}

TEST(CompactOpaquePNG, KeepsThePNGUnlessTheJPEGIsMuchSmaller) {
  EXPECT_EQ(CompactOpaquePNG(nullptr), nullptr);
  // A flat PNG is tiny; its JPEG is not 80 percent of it.
  auto flat = testing::imageOf("A1", makeRaw(64, 64, [](int, int) { return RGBA{40, 50, 60, 255}; }));
  EXPECT_EQ(CompactOpaquePNG(flat), flat);
  // Photo-like content compresses far better as JPEG.
  Raw photo = makeRaw(64, 64, [](int x, int y) {
    return RGBA{noise(x, y), noise(x, y, 1), noise(x, y, 2), 255};
  });
  auto noisy = testing::imageOf("A1", photo);
  auto compact = CompactOpaquePNG(noisy);
  ASSERT_NE(compact, noisy);
  EXPECT_EQ(compact->Format, "jpeg");
  EXPECT_LE(static_cast<double>(compact->Bytes.size()), 0.8 * static_cast<double>(noisy->Bytes.size()));
  EXPECT_EQ(compact->Width, 64);

  // Not for PNGs with alpha, nor for PNGs that turn out to have transparency.
  auto flagged = testing::imageOf("A1", photo, "png", true);
  EXPECT_EQ(CompactOpaquePNG(flagged), flagged);
  Raw translucent = photo;
  translucent.px[3] = 0;
  auto unflagged = testing::imageOf("A1", translucent, "png", false);
  EXPECT_EQ(CompactOpaquePNG(unflagged), unflagged);
  auto jpeg = testing::imageOf("A1", photo, "jpeg");
  EXPECT_EQ(CompactOpaquePNG(jpeg), jpeg);
}

}  // namespace
}  // namespace zv::sync

namespace zv::sync {
namespace {

TEST(HasTransparency, FindsOneTranslucentPixelAnywhere) {
  // The scan works in blocks of 16 pixels and chunks of 4096: a translucent
  // pixel at each block and chunk edge, and in the scalar tail, must count.
  const std::size_t n = 4096 * 2 + 21;
  for (std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{4095}, std::size_t{4096},
                         std::size_t{8191}, std::size_t{8192}, n - 1}) {
    SCOPED_TRACE(at);
    Pixmap pm;
    pm.Width = static_cast<int>(n);
    pm.Height = 1;
    pm.Pixels = AllocPixels(pm.Size());
    std::memset(pm.Pixels.get(), 0xFF, pm.Size());
    EXPECT_FALSE(hasTransparency(pm));
    pm.Pixels[at * 4 + 2] = 0;  // colour does not matter
    EXPECT_FALSE(hasTransparency(pm));
    pm.Pixels[at * 4 + 3] = 0xFE;
    EXPECT_TRUE(hasTransparency(pm));
    pm.KnownOpaque = true;
    EXPECT_FALSE(hasTransparency(pm)) << "a known-opaque source is not scanned";
  }
}

}  // namespace
}  // namespace zv::sync

namespace zv::sync {
namespace {

TEST(EncodePixmap, LargeNoisyPixelsOutgrowTheFirstOutputBuffer) {
  // Noise compresses to far more than the encoder's first guess of output
  // size, so the output moves to a larger buffer while encoding.
  Raw noisy = makeRaw(640, 480, [](int x, int y) { return RGBA{noise(x, y), noise(x, y, 1), noise(x, y, 2), 255}; });
  auto img = EncodePixmap("A1", "rgba8", 640, 480, shared(noisy.px));
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ((*img)->Format, "jpeg");
  EXPECT_GT((*img)->Bytes.size(), 640u * 480 / 4);
  auto decoded = decodeJPEG((*img)->Bytes.span());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Width, 640);
  EXPECT_EQ(decoded->Height, 480);
  // A translucent pixel in the last stripe is found after most of the JPEG
  // was written; the result is still a PNG.
  noisy.px[noisy.px.size() - 1] = 10;
  img = EncodePixmap("A1", "rgba8", 640, 480, shared(noisy.px));
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ((*img)->Format, "png");
  EXPECT_TRUE((*img)->HasAlpha);
}

}  // namespace
}  // namespace zv::sync

namespace zv::sync {
namespace {

// The row-by-row JPEG decode that Decide uses must give TurboJPEG's pixels
// and refuse what TurboJPEG refuses (truncated and damaged files).
TEST(DecodeJPEG, RowByRowMatchesTheWholeDecode) {
  Raw r = makeRaw(200, 90, [](int x, int y) {
    return RGBA{static_cast<std::uint8_t>(x + y), noise(x, y), static_cast<std::uint8_t>(x * 3), 255};
  });
  auto jpeg = testing::jpegOf(r, 85);
  std::vector<std::vector<std::uint8_t>> inputs = {jpeg, {jpeg.begin(), jpeg.begin() + jpeg.size() / 2}};
  auto damaged = jpeg;
  for (std::size_t i = jpeg.size() / 3; i < jpeg.size() / 3 + 40; ++i) damaged[i] ^= 0x55;
  inputs.push_back(damaged);
  for (const auto& in : inputs) {
    auto whole = decodeJPEG(in);
    int rows = 0;
    auto streamed = decodeJPEG(in, [&](const Pixmap&, int y) {
      if (y >= 0) EXPECT_EQ(y, rows++);  // -1: the decode failed
    });
    ASSERT_EQ(whole.has_value(), streamed.has_value());
    if (!whole) continue;
    EXPECT_EQ(rows, 90);
    EXPECT_EQ(std::memcmp(whole->Pixels.get(), streamed->Pixels.get(), whole->Size()), 0);
  }
}

}  // namespace
}  // namespace zv::sync
