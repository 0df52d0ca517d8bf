#include "sync/delta.h"

#include <cmath>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <xxhash.h>
#include <zlib.h>

#include "sync/testing/testimage.h"

namespace zv::sync {
namespace {

using testing::imageOf;
using testing::makeRaw;
using testing::noise;
using testing::pngOf;
using testing::Raw;
using testing::RGBA;
using testing::shared;

// A frame reader written from the frame layout alone, independent of the
// encoder's code.
struct ParsedTile {
  int col = 0;
  int row = 0;
  std::vector<std::uint8_t> file;
};

struct ParsedFrame {
  int version = 0;
  int kind = 0;
  std::string meta;
  std::vector<std::uint8_t> body;  // keyframes
  std::vector<ParsedTile> tiles;   // deltas
  std::vector<std::uint32_t> offsets;
};

std::uint32_t be(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

ParsedFrame parse(const base::SharedBytes& frame, int tile_count = -1) {
  ParsedFrame f;
  const std::uint8_t* p = frame.data();
  EXPECT_GE(frame.size(), 4u);
  f.version = p[0];
  f.kind = p[1];
  std::size_t len = be(p + 2, 2);
  EXPECT_GE(frame.size(), 4 + len);
  f.meta.assign(reinterpret_cast<const char*>(p + 4), len);
  const std::uint8_t* body = p + 4 + len;
  std::size_t body_len = frame.size() - 4 - len;
  if (f.kind == 1) {
    f.body.assign(body, body + body_len);
    return f;
  }
  EXPECT_GE(tile_count, 0) << "a delta's tile count comes from its metadata";
  std::size_t index_len = static_cast<std::size_t>(tile_count) * 8;
  EXPECT_GE(body_len, index_len);
  const std::uint8_t* files = body + index_len;
  std::size_t files_len = body_len - index_len;
  for (int i = 0; i < tile_count; ++i) {
    const std::uint8_t* e = body + i * 8;
    f.offsets.push_back(be(e + 4, 4));
  }
  for (int i = 0; i < tile_count; ++i) {
    const std::uint8_t* e = body + i * 8;
    std::size_t start = f.offsets[i];
    std::size_t end = i + 1 < tile_count ? f.offsets[i + 1] : files_len;
    EXPECT_LE(start, end);
    EXPECT_LE(end, files_len);
    f.tiles.push_back({static_cast<int>(be(e, 2)), static_cast<int>(be(e + 2, 2)),
                       std::vector<std::uint8_t>(files + start, files + end)});
  }
  return f;
}

bool isPNG(const std::vector<std::uint8_t>& f) { return f.size() > 4 && f[0] == 0x89 && f[1] == 'P'; }
bool isJPEG(const std::vector<std::uint8_t>& f) { return f.size() > 2 && f[0] == 0xFF && f[1] == 0xD8; }

// Applies a delta's tiles onto `base`; `jpeg_tolerance` bounds the
// per-channel error allowed in JPEG tiles.
Raw applyDelta(Raw base, const ParsedFrame& f, int* jpeg_tiles = nullptr) {
  for (const ParsedTile& t : f.tiles) {
    auto decoded = isPNG(t.file) ? decodePNG(t.file) : decodeJPEG(t.file);
    EXPECT_TRUE(decoded.has_value());
    if (!decoded) continue;
    if (jpeg_tiles && isJPEG(t.file)) ++*jpeg_tiles;
    Raw tile = testing::rawOf(*decoded);
    EXPECT_EQ(tile.w, std::min(128, base.w - t.col * 128));
    EXPECT_EQ(tile.h, std::min(128, base.h - t.row * 128));
    for (int y = 0; y < tile.h; ++y)
      for (int x = 0; x < tile.w; ++x) base.set(t.col * 128 + x, t.row * 128 + y, tile.at(x, y));
  }
  return base;
}

double meanChannelError(const Raw& a, const Raw& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.px.size(); ++i) sum += std::abs(a.px[i] - b.px[i]);
  return sum / static_cast<double>(a.px.size());
}

Raw flat(int w, int h, RGBA c) {
  return makeRaw(w, h, [c](int, int) { return c; });
}

// Fills the tile (col, row) of `r` with `f`.
void paintTile(Raw& r, int col, int row, const std::function<RGBA(int, int)>& f) {
  for (int y = row * 128; y < std::min(r.h, row * 128 + 128); ++y)
    for (int x = col * 128; x < std::min(r.w, col * 128 + 128); ++x) r.set(x, y, f(x, y));
}

TEST(EncodeKeyframe, WritesHeaderMetadataAndBytes) {
  auto img = imageOf("A1", flat(300, 200, {1, 2, 3, 255}));
  auto frame = EncodeKeyframe(img);
  ASSERT_TRUE(frame.has_value());
  const std::string meta =
      R"({"artboardId":"A1","gridCols":3,"gridRows":2,"tileSize":128,"tileCount":0,"canvasWidth":300,"canvasHeight":200})";
  ASSERT_EQ(frame->size(), 4 + meta.size() + img->Bytes.size());
  EXPECT_EQ(frame->data()[0], 4);
  EXPECT_EQ(frame->data()[1], 1);
  EXPECT_EQ(be(frame->data() + 2, 2), meta.size());
  ParsedFrame f = parse(*frame);
  EXPECT_EQ(f.meta, meta);
  EXPECT_TRUE(std::equal(f.body.begin(), f.body.end(), img->Bytes.begin(), img->Bytes.end()));
}

TEST(EncodeKeyframe, Errors) {
  auto nil = EncodeKeyframe(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Text(), "encode keyframe: nil image");

  auto img = std::make_shared<ImageData>();
  img->Format = "webp";
  img->Width = 1;
  img->Height = 1;
  // The metadata around the ID takes 107 bytes here.
  std::string base_meta = KeyframeMeta{"", 1, 1, 128, 0, 1, 1}.ToJSON();
  img->ArtboardID = std::string(65535 - base_meta.size(), 'x');
  EXPECT_TRUE(EncodeKeyframe(img).has_value()) << "exactly 65535 bytes of metadata fit";
  img->ArtboardID.push_back('x');
  auto big = EncodeKeyframe(img);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "metadata too large: 65536 bytes");
}

TEST(KeyframeMeta, EscapesTheArtboardID) {
  KeyframeMeta m{"a\"b\\c\n\x01", 1, 1, 128, 0, 1, 1};
  EXPECT_EQ(m.ToJSON(),
            R"({"artboardId":"a\"b\\c\n\u0001","gridCols":1,"gridRows":1,"tileSize":128,"tileCount":0,"canvasWidth":1,"canvasHeight":1})");
}

TEST(DeltaEncoder, FirstImageNeedsKeyframeAndRepeatIsUnchanged) {
  DeltaEncoder enc;
  auto img = imageOf("A1", flat(300, 200, {9, 9, 9, 255}));
  Decision d = enc.Decide(img);
  EXPECT_TRUE(d.KeyframeNeeded);
  EXPECT_TRUE(d.Delta.empty());
  EXPECT_FALSE(d.Unchanged);
  d = enc.Decide(img);
  EXPECT_FALSE(d.KeyframeNeeded);
  EXPECT_TRUE(d.Delta.empty());
  EXPECT_TRUE(d.Unchanged);
  // The same pixels in another encoding are still no change.
  EXPECT_TRUE(enc.Decide(imageOf("A1", flat(300, 200, {9, 9, 9, 255}))).Unchanged);
}

TEST(DeltaEncoder, OneChangedEdgeTileGivesADelta) {
  DeltaEncoder enc;
  Raw before = flat(300, 200, {9, 9, 9, 255});
  ASSERT_TRUE(enc.Decide(imageOf("A1", before)).KeyframeNeeded);
  // Tile (2, 1) is the 44 x 72 corner tile.
  Raw after = before;
  paintTile(after, 2, 1, [](int x, int y) { return RGBA{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7, 255}; });
  Decision d = enc.Decide(imageOf("A1", after));
  ASSERT_FALSE(d.KeyframeNeeded);
  ASSERT_FALSE(d.Unchanged);
  ASSERT_FALSE(d.Delta.empty());

  ParsedFrame f = parse(d.Delta, 1);
  EXPECT_EQ(f.version, 4);
  EXPECT_EQ(f.kind, 2);
  EXPECT_EQ(f.meta,
            R"({"artboardId":"A1","gridCols":3,"gridRows":2,"tileSize":128,"tileCount":1,"canvasWidth":300,"canvasHeight":200})");
  ASSERT_EQ(f.tiles.size(), 1u);
  EXPECT_EQ(f.tiles[0].col, 2);
  EXPECT_EQ(f.tiles[0].row, 1);
  EXPECT_EQ(f.offsets[0], 0u);
  Raw rebuilt = applyDelta(before, f);
  EXPECT_EQ(rebuilt.px, after.px);
}

TEST(DeltaEncoder, TwoOfSixTilesIsOverThirtyPercent) {
  DeltaEncoder enc;
  Raw before = flat(300, 200, {9, 9, 9, 255});
  enc.Decide(imageOf("A1", before));
  Raw after = before;
  after.set(0, 0, {1, 1, 1, 255});
  after.set(299, 199, {1, 1, 1, 255});
  EXPECT_TRUE(enc.Decide(imageOf("A1", after)).KeyframeNeeded);
  // The keyframe decision still became the reference.
  EXPECT_TRUE(enc.Decide(imageOf("A1", after)).Unchanged);
}

TEST(DeltaEncoder, DeltaReproducesTheImage) {
  // 5 x 3 tiles; four changed (27 percent): photo-like opaque tiles go as
  // JPEG, a translucent tile and a flat tile as PNG.
  DeltaEncoder enc;
  Raw before = makeRaw(600, 300, [](int x, int y) { return RGBA{static_cast<std::uint8_t>(x / 3), 80, 90, 255}; });
  ASSERT_TRUE(enc.Decide(imageOf("A1", before)).KeyframeNeeded);
  Raw after = before;
  auto photo = [](int x, int y) {
    return RGBA{static_cast<std::uint8_t>(120 + 50 * std::sin(x * 0.1) + (noise(x, y) & 31)),
                static_cast<std::uint8_t>(120 + 50 * std::cos(y * 0.13) + (noise(x, y, 1) & 31)),
                static_cast<std::uint8_t>((x % 128 + y % 128) / 2 + (noise(x, y, 2) & 31)), 255};
  };
  paintTile(after, 0, 0, photo);
  paintTile(after, 4, 1, photo);  // 88 pixels wide
  paintTile(after, 1, 2, [](int x, int y) { return RGBA{10, 20, 30, static_cast<std::uint8_t>(x + y)}; });
  paintTile(after, 3, 2, [](int, int) { return RGBA{250, 0, 0, 255}; });
  Decision d = enc.Decide(imageOf("A1", after));
  ASSERT_FALSE(d.Delta.empty());
  ParsedFrame f = parse(d.Delta, 4);
  ASSERT_EQ(f.tiles.size(), 4u);
  std::vector<std::pair<int, int>> where;
  for (auto& t : f.tiles) where.push_back({t.col, t.row});
  EXPECT_EQ(where, (std::vector<std::pair<int, int>>{{0, 0}, {4, 1}, {1, 2}, {3, 2}}));
  EXPECT_EQ(f.offsets[0], 0u);
  EXPECT_TRUE(isJPEG(f.tiles[0].file));
  EXPECT_TRUE(isPNG(f.tiles[2].file)) << "tiles with alpha are always PNG";
  EXPECT_TRUE(isPNG(f.tiles[3].file)) << "a flat tile's PNG beats its JPEG";

  int jpeg_tiles = 0;
  Raw rebuilt = applyDelta(before, f, &jpeg_tiles);
  EXPECT_EQ(jpeg_tiles, 2);
  // JPEG error over the whole image; unchanged and PNG tiles are exact.
  EXPECT_LE(meanChannelError(rebuilt, after), 2.0);
  for (int y = 256; y < 300; ++y) {
    for (int x = 128; x < 256; ++x) ASSERT_EQ(rebuilt.at(x, y), after.at(x, y)) << x << "," << y;
    for (int x = 384; x < 512; ++x) ASSERT_EQ(rebuilt.at(x, y), after.at(x, y)) << x << "," << y;
  }
}

// Raw pixmaps are stored as JPEG when opaque; their deltas must come from
// the pixels the plug-in sent, not from a decode of that JPEG. A sharp
// pattern shows the difference: a JPEG round trip blurs it, so only tiles
// cut from the sent pixels reproduce it exactly.
TEST(DeltaEncoder, RawPixmapTilesComeFromTheSentPixels) {
  for (bool bgra : {false, true}) {
    SCOPED_TRACE(bgra ? "bgra8" : "rgba8");
    auto send = [&](const Raw& r) {
      std::vector<std::uint8_t> bytes = r.px;
      if (bgra) {
        for (std::size_t i = 0; i < bytes.size(); i += 4) std::swap(bytes[i], bytes[i + 2]);
      }
      auto sent = shared(std::move(bytes));
      auto img = EncodePixmap("A1", bgra ? "bgra8" : "rgba8", r.w, r.h, sent);
      EXPECT_TRUE(img.has_value());
      EXPECT_EQ((*img)->Format, "jpeg");
      EXPECT_EQ((*img)->Pixels.data(), sent.data()) << "the sent buffer is kept, not copied";
      return *img;
    };
    DeltaEncoder enc;
    Raw before = makeRaw(300, 200, [](int x, int y) { return RGBA{static_cast<std::uint8_t>(x / 2), 90, static_cast<std::uint8_t>(y), 255}; });
    ASSERT_TRUE(enc.Decide(send(before)).KeyframeNeeded);
    Raw after = before;
    paintTile(after, 1, 1, [](int x, int y) { return (x + y) % 2 ? RGBA{250, 30, 10, 255} : RGBA{5, 40, 200, 255}; });
    Decision d = enc.Decide(send(after));
    ASSERT_FALSE(d.Delta.empty());
    ParsedFrame f = parse(d.Delta, 1);
    ASSERT_EQ(f.tiles.size(), 1u);
    EXPECT_EQ(f.tiles[0].col, 1);
    EXPECT_EQ(f.tiles[0].row, 1);
    ASSERT_TRUE(isPNG(f.tiles[0].file));
    Raw rebuilt = applyDelta(before, f);
    for (int y = 128; y < 200; ++y) {
      for (int x = 128; x < 256; ++x) ASSERT_EQ(rebuilt.at(x, y), after.at(x, y)) << x << "," << y;
    }
  }
}

// A JPEG whose pixels changed inside one tile must decode differently only
// inside that tile, whatever the chroma subsampling does at its edges.
TEST(DeltaEncoder, JPEGEditInsideOneTileIsOneTile) {
  auto smooth = [](int x, int y) {
    return RGBA{static_cast<std::uint8_t>(100 + 80 * std::sin(x * 0.05)), static_cast<std::uint8_t>(90 + y / 3),
                static_cast<std::uint8_t>(160 + 60 * std::cos((x + y) * 0.03)), 255};
  };
  Raw before = makeRaw(512, 384, smooth);
  Raw after = before;
  paintTile(after, 2, 1, [](int x, int y) { return RGBA{static_cast<std::uint8_t>(255 - x % 128), 20, static_cast<std::uint8_t>(y), 255}; });
  DeltaEncoder enc;
  ASSERT_TRUE(enc.Decide(imageOf("A1", before, "jpeg")).KeyframeNeeded);
  Decision d = enc.Decide(imageOf("A1", after, "jpeg"));
  ASSERT_FALSE(d.Delta.empty());
  ParsedFrame f = parse(d.Delta, 1);
  EXPECT_NE(f.meta.find("\"tileCount\":1,"), std::string::npos) << f.meta;
}

TEST(DeltaEncoder, TransparentColourIsNoChangeButAlphaIs) {
  DeltaEncoder enc;
  Raw before = makeRaw(256, 256, [](int x, int) { return x < 128 ? RGBA{255, 0, 0, 0} : RGBA{1, 2, 3, 255}; });
  enc.Decide(imageOf("A1", before, "png", true));
  Raw recoloured = before;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 128; ++x) recoloured.set(x, y, {0, 255, 77, 0});
  EXPECT_TRUE(enc.Decide(imageOf("A1", recoloured, "png", true)).Unchanged);

  Raw one_alpha = recoloured;
  one_alpha.set(200, 200, {1, 2, 3, 254});
  Decision d = enc.Decide(imageOf("A1", one_alpha, "png", true));
  ASSERT_FALSE(d.Delta.empty());
  ParsedFrame f = parse(d.Delta, 1);
  ASSERT_EQ(f.tiles.size(), 1u);
  EXPECT_EQ(f.tiles[0].col, 1);
  EXPECT_EQ(f.tiles[0].row, 1);
}

TEST(DeltaEncoder, KeepsUpToEightSizesPerArtboard) {
  DeltaEncoder enc;
  auto at = [](int w) { return imageOf("A1", flat(w, 100, {5, 5, 5, 255})); };
  EXPECT_TRUE(enc.Decide(at(100)).KeyframeNeeded);
  EXPECT_TRUE(enc.Decide(at(101)).KeyframeNeeded) << "a new size needs a keyframe";
  EXPECT_TRUE(enc.Decide(at(100)).Unchanged) << "the old size kept its grid";
  for (int w = 102; w < 108; ++w) enc.Decide(at(w));  // 8 sizes now
  EXPECT_TRUE(enc.Decide(at(100)).Unchanged);
  enc.Decide(at(108));  // the ninth evicts the oldest, 100
  EXPECT_TRUE(enc.Decide(at(101)).Unchanged);
  EXPECT_TRUE(enc.Decide(at(100)).KeyframeNeeded);
}

// The PNG of `r` with a wrong zlib checksum and every chunk CRC right, so
// all rows decode (and are hashed) before the stream is found damaged.
std::vector<std::uint8_t> badChecksumPNG(const Raw& r) {
  std::vector<std::uint8_t> png = pngOf(r);
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t len = be(png.data() + at, 4);
    if (std::memcmp(png.data() + at + 4, "IEND", 4) == 0) {
      ADD_FAILURE() << "no image data";
      break;
    }
    const std::size_t next = at + 12 + len;
    if (std::memcmp(png.data() + next + 4, "IDAT", 4) != 0 && std::memcmp(png.data() + at + 4, "IDAT", 4) == 0) {
      png[at + 8 + len - 1] ^= 1;  // the Adler-32's last byte
      const auto crc = static_cast<std::uint32_t>(crc32(0, png.data() + at + 4, len + 4));
      for (int i = 0; i < 4; ++i) png[at + 8 + len + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
      break;
    }
    at = next;
  }
  return png;
}

TEST(DeltaEncoder, ResetAndUndecodableImagesForgetTheArtboard) {
  struct Case {
    const char* name;
    std::function<void(DeltaEncoder&)> forget;
  };
  auto webp = std::make_shared<ImageData>();
  webp->ArtboardID = "A1";
  webp->Format = "webp";
  webp->Bytes = shared({'R', 'I', 'F', 'F'});
  auto corrupt = std::make_shared<ImageData>(*webp);
  corrupt->Format = "png";
  // Several bands of rows, so the pool's hasher is at work when the
  // checksum fails at the end.
  const Raw noisy = makeRaw(300, 700, [](int x, int y) { return RGBA{noise(x, y), noise(y, x), 3, 255}; });
  auto badSum = std::make_shared<ImageData>(*imageOf("A1", noisy));
  badSum->Bytes = shared(badChecksumPNG(noisy));
  ASSERT_EQ(decodePNG(badSum->Bytes.span()).error().Text(), "png: image data checksum mismatch");
  Case cases[] = {
      {"reset", [](DeltaEncoder& e) { e.Reset("A1"); }},
      {"webp", [&](DeltaEncoder& e) { EXPECT_TRUE(e.Decide(webp).KeyframeNeeded); }},
      {"corrupt png", [&](DeltaEncoder& e) { EXPECT_TRUE(e.Decide(corrupt).KeyframeNeeded); }},
      {"png whose checksum fails after its last row", [&](DeltaEncoder& e) { EXPECT_TRUE(e.Decide(badSum).KeyframeNeeded); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaEncoder enc;
    auto a1 = imageOf("A1", flat(100, 100, {1, 1, 1, 255}));
    auto a1_small = imageOf("A1", flat(50, 50, {1, 1, 1, 255}));
    auto b1 = imageOf("B1", flat(100, 100, {1, 1, 1, 255}));
    enc.Decide(a1);
    enc.Decide(a1_small);
    enc.Decide(b1);
    c.forget(enc);
    EXPECT_TRUE(enc.Decide(a1).KeyframeNeeded);
    EXPECT_TRUE(enc.Decide(a1_small).KeyframeNeeded) << "every size of the artboard is forgotten";
    EXPECT_TRUE(enc.Decide(b1).Unchanged) << "other artboards are untouched";
  }
  DeltaEncoder enc;
  EXPECT_TRUE(enc.Decide(nullptr).KeyframeNeeded);
}

TEST(DeltaEncoder, ConcurrentDecisionsAreSafe) {
  DeltaEncoder enc;
  std::vector<ImagePtr> images;
  for (int i = 0; i < 4; ++i) images.push_back(imageOf("A" + std::to_string(i % 2), flat(200, 200, {static_cast<std::uint8_t>(i), 0, 0, 255})));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        enc.Decide(images[(t + i) % images.size()]);
        if (i % 7 == 0) enc.Reset("A" + std::to_string(t % 2));
      }
    });
  }
  for (auto& th : threads) th.join();
}

// One changed pixel anywhere gives exactly its own tile: at tile corners, in
// the narrow last column and the short last band, in opaque rows (hashed as
// decoded) and translucent ones (premultiplied first), from a PNG (hashed as
// it decodes) and from raw pixels (hashed in bands on the pool).
TEST(DeltaEncoder, OnePixelChangesExactlyItsTile) {
  const int w = 1100, h = 300;  // 9 x 3 tiles, the last column 76 wide, the last band 44 high
  struct Pos {
    int x, y;
  } positions[] = {{0, 0}, {127, 127}, {128, 0}, {1023, 5}, {1024, 150}, {1099, 299}, {640, 256}, {77, 255}};
  struct Source {
    const char* name;
    bool translucent;
    const char* format;  // "png" or a raw format
  } sources[] = {{"opaque png", false, "png"},   {"translucent png", true, "png"},
                 {"opaque rgba8", false, "rgba8"}, {"translucent bgra8", true, "bgra8"}};
  auto imageFrom = [](const Raw& r, const Source& src) -> ImagePtr {
    if (std::string(src.format) == "png") return imageOf("A1", r, "png", src.translucent);
    std::vector<std::uint8_t> bytes = r.px;
    if (std::string(src.format) == "bgra8") {
      for (std::size_t i = 0; i < bytes.size(); i += 4) std::swap(bytes[i], bytes[i + 2]);
    }
    auto img = EncodePixmap("A1", src.format, r.w, r.h, shared(std::move(bytes)));
    EXPECT_TRUE(img.has_value());
    return img.value_or(nullptr);
  };
  for (const Source& src : sources) {
    Raw before = makeRaw(w, h, [&](int x, int y) {
      std::uint8_t a = src.translucent ? static_cast<std::uint8_t>(128 + noise(x, y, 5) / 2) : 255;
      return RGBA{noise(x, y), noise(x, y, 1), noise(x, y, 2), a};
    });
    for (const Pos& pos : positions) {
      SCOPED_TRACE(::testing::Message() << src.name << " at " << pos.x << "," << pos.y);
      Raw after = before;
      RGBA p = after.at(pos.x, pos.y);
      // The smallest change that survives premultiplication: the lowest bit
      // of an opaque pixel, the top bit of red at alpha >= 128.
      if (src.translucent) {
        p.r ^= 0x80;
      } else {
        p.b ^= 0x01;
      }
      after.set(pos.x, pos.y, p);
      DeltaEncoder enc;
      ASSERT_TRUE(enc.Decide(imageFrom(before, src)).KeyframeNeeded);
      Decision d = enc.Decide(imageFrom(after, src));
      ASSERT_FALSE(d.Delta.empty());
      ParsedFrame f = parse(d.Delta, 1);
      ASSERT_EQ(f.tiles.size(), 1u);
      EXPECT_EQ(f.tiles[0].col, pos.x / 128);
      EXPECT_EQ(f.tiles[0].row, pos.y / 128);
    }
  }
}

// The bus decodes a PNG with an alpha channel to learn whether it is
// transparent and leaves the pixels for the encoder. They may serve only the
// very file they came from: here the pixels of the newer file wait while the
// older one is decided, as when two plug-ins send at once.
TEST(DeltaEncoder, PixelsLeftByTheBusServeOnlyTheirOwnFile) {
  Raw before = makeRaw(384, 256, [](int x, int y) { return RGBA{noise(x, y), noise(x, y, 1), 9, x < 20 ? 0 : 255}; });
  Raw after = before;
  paintTile(after, 2, 1, [](int, int) { return RGBA{1, 2, 3, 200}; });
  auto a = normalizePNG("A1", before.w, before.h, shared(pngOf(before)));
  auto b = normalizePNG("A1", after.w, after.h, shared(pngOf(after)));
  ASSERT_TRUE(a->HasAlpha && b->HasAlpha);
  DeltaEncoder enc;
  EXPECT_TRUE(enc.Decide(a).KeyframeNeeded);
  Decision d = enc.Decide(b);
  ASSERT_FALSE(d.Delta.empty());
  ParsedFrame f = parse(d.Delta, 1);
  ASSERT_EQ(f.tiles.size(), 1u);
  EXPECT_EQ(f.tiles[0].col, 2);
  EXPECT_EQ(f.tiles[0].row, 1);
  // Taken once: a second decision about the same file decodes it again.
  EXPECT_TRUE(enc.Decide(b).Unchanged);
}

// Pixels whose premultiplied high bytes are equal hash alike, whatever
// colour they carry; a pixel whose bytes differ does not.
TEST(HashTiles, EqualPremultipliedBytesAreNoChange) {
  using Px = std::array<std::uint16_t, 4>;
  struct Case {
    const char* name;
    Pixmap::Layout layout;
    Px before, after;  // 8-bit layouts use the low byte of each sample
    bool changed;
  } cases[] = {
      {"zero alpha, other colour", Pixmap::Layout::RGBA8, {255, 0, 0, 0}, {0, 255, 77, 0}, false},
      {"alpha 1, colour below one step", Pixmap::Layout::RGBA8, {0, 0, 0, 1}, {100, 60, 3, 1}, false},
      {"zero alpha, other colour, bgra", Pixmap::Layout::BGRA8, {9, 8, 7, 0}, {200, 100, 50, 0}, false},
      {"16-bit zero alpha, other colour", Pixmap::Layout::RGBA16, {0xFFFF, 1, 2, 0}, {3, 0x8000, 9, 0}, false},
      {"16-bit opaque, low bytes only", Pixmap::Layout::RGBA16, {0x1200, 0x3400, 0x5600, 0xFFFF},
       {0x12FF, 0x3401, 0x5680, 0xFFFF}, false},
      {"alpha one step up", Pixmap::Layout::RGBA8, {1, 2, 3, 254}, {1, 2, 3, 255}, true},
      {"16-bit high byte of green", Pixmap::Layout::RGBA16, {0x1200, 0x3400, 0x5600, 0xFFFF},
       {0x1200, 0x3500, 0x5600, 0xFFFF}, true},
  };
  const int w = 200, h = 140;  // 2 x 2 tiles; the pixel sits in tile (1, 1)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pixmap = [&](const Px& odd) {
      Pixmap pm;
      pm.Width = w;
      pm.Height = h;
      pm.PixelLayout = c.layout;
      pm.Pixels = AllocPixels(pm.Size());
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          Px v = x == 150 && y == 130 ? odd : Px{noise(x, y), noise(x, y, 1), noise(x, y, 2), 255};
          if (c.layout == Pixmap::Layout::RGBA16) {
            if (!(x == 150 && y == 130)) v = {static_cast<std::uint16_t>(v[0] * 0x101), static_cast<std::uint16_t>(v[1] * 0x101),
                                             static_cast<std::uint16_t>(v[2] * 0x101), 0xFFFF};
            std::memcpy(pm.Row(y) + x * 8, v.data(), 8);
          } else {
            for (int k = 0; k < 4; ++k) pm.Row(y)[x * 4 + k] = static_cast<std::uint8_t>(v[k]);
          }
        }
      }
      return pm;
    };
    auto a = hashTiles(pixmap(c.before));
    auto b = hashTiles(pixmap(c.after));
    ASSERT_EQ(a.size(), 4u);
    for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(a[t], b[t]) << "tile " << t;
    EXPECT_EQ(a[3] != b[3], c.changed);
  }
}

// The tile hash straight from its definition: XXH3-64 over the high bytes of
// the 16-bit premultiplied R, G, B, A, tile by tile, row-major.
std::vector<std::uint64_t> referenceHashes(int w, int h, const std::function<std::array<std::uint32_t, 4>(int, int)>& px16) {
  int cols = (w + 127) / 128, rows = (h + 127) / 128;
  std::vector<std::uint64_t> out;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      std::vector<std::uint8_t> bytes;
      for (int y = r * 128; y < std::min(h, r * 128 + 128); ++y) {
        for (int x = c * 128; x < std::min(w, c * 128 + 128); ++x) {
          auto p = px16(x, y);
          std::uint32_t a = p[3];
          for (int k = 0; k < 3; ++k) bytes.push_back(static_cast<std::uint8_t>((p[k] * a / 0xFFFF) >> 8));
          bytes.push_back(static_cast<std::uint8_t>(a >> 8));
        }
      }
      out.push_back(XXH3_64bits(bytes.data(), bytes.size()));
    }
  }
  return out;
}

TEST(HashTiles, MatchesTheDefinition) {
  // Widths and heights around the tile size and the 8- and 4-tile groups,
  // with opaque rows, translucent rows and a mix.
  struct Case {
    int w, h;
    bool translucent;
  };
  Case cases[] = {{1, 1, false},   {127, 129, true}, {300, 200, true},  {1024, 130, false},
                  {1030, 140, true}, {1664, 20, true}, {640, 257, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    Raw r = makeRaw(c.w, c.h, [&](int x, int y) {
      std::uint8_t a = c.translucent && y % 3 != 0 ? noise(x, y, 9) : 255;
      return RGBA{noise(x, y), noise(x, y, 1), noise(x, y, 2), a};
    });
    Pixmap pm;
    pm.Width = r.w;
    pm.Height = r.h;
    pm.Pixels = AllocPixels(r.px.size());
    std::memcpy(pm.Pixels.get(), r.px.data(), r.px.size());
    auto expect = referenceHashes(r.w, r.h, [&](int x, int y) {
      RGBA p = r.at(x, y);
      return std::array<std::uint32_t, 4>{p.r * 0x101u, p.g * 0x101u, p.b * 0x101u, p.a * 0x101u};
    });
    EXPECT_EQ(hashTiles(pm), expect);
  }
}

TEST(HashTiles, RowByRowDecodeHashesLikeTheWholeImage) {
  Raw r = makeRaw(300, 260, [](int x, int y) {
    return RGBA{noise(x, y), noise(x, y, 1), 7, static_cast<std::uint8_t>(y % 2 ? 255 : x)};
  });
  for (const char* format : {"png", "jpeg"}) {
    SCOPED_TRACE(format);
    auto img = imageOf("A1", r, format);
    std::vector<std::uint64_t> streamed;
    auto decoded = decodeImage(*img, streamed);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(streamed, hashTiles(*decoded));
    EXPECT_EQ(streamed.size(), 9u);
  }
}

TEST(HashTiles, MatchesTheDefinitionFor16BitPixels) {
  int w = 140, h = 5;
  Pixmap pm;
  pm.Width = w;
  pm.Height = h;
  pm.PixelLayout = Pixmap::Layout::RGBA16;
  pm.Pixels = AllocPixels(pm.Size());
  auto value = [](int x, int y, int c) {
    return static_cast<std::uint16_t>(noise(x, y, c) << 8 | noise(x, y, c + 4));
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint16_t s[4] = {value(x, y, 0), value(x, y, 1), value(x, y, 2), y == 0 ? std::uint16_t{0xFFFF} : value(x, y, 3)};
      std::memcpy(pm.Row(y) + x * 8, s, 8);
    }
  }
  auto expect = referenceHashes(w, h, [&](int x, int y) {
    return std::array<std::uint32_t, 4>{value(x, y, 0), value(x, y, 1), value(x, y, 2),
                                        y == 0 ? 0xFFFFu : value(x, y, 3)};
  });
  EXPECT_EQ(hashTiles(pm), expect);
}

}  // namespace
}  // namespace zv::sync
