/*
 * Paints synthetic design images pixel by pixel into RGBA buffers and can encode them as PNG
 * through libspng. Each artboard starts from a blank Canvas, is painted from back to front because
 * later shapes cover earlier ones, and has its pixel buffer moved out as a RawImage. Glyphs and
 * photo grain come from a fixed integer hash, not a random generator, so repeated calls draw the
 * same pixels. Edited images are copies of a finished one with a single tile recoloured.
 */
#include "artboards.h"

#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zv::bench {
namespace {

// Spreads small input differences over all bits; the arithmetic wraps at 32 bits, and 0 maps to 0.
std::uint32_t mix(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352du;
  v ^= v >> 15;
  v *= 0x846ca68bu;
  v ^= v >> 16;
  return v;
}

struct Canvas {
  RawImage img;

  // Overwrites all four channels, alpha included. Pixels off the canvas are dropped, so shapes may
  // overhang its edges.
  void put(int x, int y, int r, int g, int b, int a = 255) {
    if (x < 0 || y < 0 || x >= img.w || y >= img.h) return;
    std::uint8_t* p = img.rgba.data() + (static_cast<std::size_t>(y) * img.w + x) * 4;
    p[0] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
    p[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
    p[2] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
    p[3] = static_cast<std::uint8_t>(std::clamp(a, 0, 255));
  }
  // Blends a colour over what is there with coverage 0..255 (alpha kept).
  void blend(int x, int y, int r, int g, int b, int cover) {
    if (x < 0 || y < 0 || x >= img.w || y >= img.h) return;
    std::uint8_t* p = img.rgba.data() + (static_cast<std::size_t>(y) * img.w + x) * 4;
    // Cover 255 gives exactly r. White 255 under r = 60 at cover 96 becomes (255 * 159 + 60 * 96)
    // / 255 = 181. Nothing is clamped here, so colours and cover must already lie in 0..255.
    p[0] = static_cast<std::uint8_t>((p[0] * (255 - cover) + r * cover) / 255);
    p[1] = static_cast<std::uint8_t>((p[1] * (255 - cover) + g * cover) / 255);
    p[2] = static_cast<std::uint8_t>((p[2] * (255 - cover) + b * cover) / 255);
  }
  void fill(int x0, int y0, int w, int h, int r, int g, int b, int a = 255) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) put(x, y, r, g, b, a);
  }
  // A rounded rectangle with an anti-aliased edge.
  void roundRect(int x0, int y0, int w, int h, int radius, int r, int g, int b) {
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) {
        // dx and dy measure how far the pixel centre lies beyond the nearest corner centre, and
        // are 0 between corners. With radius 22, the leftmost pixel of a middle row has dx = 21.5,
        // so d = -0.5 and the straight edge stays fully covered; only the arcs get partial cover.
        double dx = std::max({0.0, x0 + radius - (x + 0.5), (x + 0.5) - (x0 + w - radius)});
        double dy = std::max({0.0, y0 + radius - (y + 0.5), (y + 0.5) - (y0 + h - radius)});
        double d = std::sqrt(dx * dx + dy * dy) - radius;
        int cover = d <= -0.5 ? 255 : d >= 0.5 ? 0 : static_cast<int>((0.5 - d) * 255);
        if (cover > 0) blend(x, y, r, g, b, cover);
      }
    }
  }
  // A line of text-like glyphs: strokes with soft edges, word gaps.
  void text(int x0, int y0, int width, int size, int r, int g, int b, std::uint32_t seed) {
    int x = x0;
    // A glyph starts only while more than size pixels remain, and gw is always below size, so
    // strokes end within width. size must be at least 2, or the modulo by size / 2 divides by
    // zero.
    while (x < x0 + width - size) {
      // y0 is not hashed: the same seed at the same x0 repeats the same glyphs on another line.
      std::uint32_t h = mix(seed ^ static_cast<std::uint32_t>(x * 2654435761u));
      int gw = size / 2 + static_cast<int>(h % (size / 3 + 1));
      if (h % 7 == 0) {  // word gap
        x += size / 2;
        continue;
      }
      for (int s = 0; s < 3; ++s) {
        std::uint32_t k = mix(h + s);
        bool vertical = k & 1;
        int sx = x + static_cast<int>(k % gw), sy = y0 + static_cast<int>((k >> 8) % size);
        int len = size / 2 + static_cast<int>((k >> 16) % (size / 2));
        for (int i = 0; i < len; ++i) {
          for (int t = -1; t <= 1; ++t) {
            int cover = t == 0 ? 255 : 96;
            if (vertical) {
              blend(sx + t, y0 + i, r, g, b, cover);
            } else {
              blend(x + i * gw / len, sy + t, r, g, b, cover);
            }
          }
        }
      }
      x += gw + size / 6;
    }
  }
  // A photo: smooth light and colour fields with sensor-like grain.
  void photo(int x0, int y0, int w, int h) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
        // light stays within 0.2 to 1.0 and grain within -6 to 6, so channels run from about 11 to
        // 206 and put has nothing to clamp.
        double light = 0.6 + 0.4 * std::sin(u * 5.0 + v * 3.0) * std::cos(v * 4.0 - u);
        int grain = static_cast<int>(mix(static_cast<std::uint32_t>(x * 7919 + y * 104729)) % 13) - 6;
        put(x0 + x, y0 + y, static_cast<int>(200 * light * (0.7 + 0.3 * u)) + grain,
            static_cast<int>(170 * light * (0.5 + 0.5 * v)) + grain, static_cast<int>(140 * light + 60 * (1 - v)) + grain);
      }
    }
  }
};

Canvas blank(int w, int h, int r, int g, int b, int a) {
  Canvas c{{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)}};
  c.fill(0, 0, w, h, r, g, b, a);
  return c;
}

}  // namespace

RawImage DesktopArtboard() {
  Canvas c = blank(3840, 2160, 245, 246, 248, 255);
  c.fill(0, 0, 3840, 140, 30, 34, 53);  // top bar
  c.text(60, 50, 900, 40, 240, 240, 245, 1);
  c.fill(0, 140, 520, 2020, 255, 255, 255);  // side bar
  for (int i = 0; i < 14; ++i) c.text(60, 220 + i * 120, 380, 30, 60, 64, 80, 100 + i);
  // Cards with headings and paragraphs.
  for (int row = 0; row < 2; ++row) {
    for (int col = 0; col < 3; ++col) {
      int x = 600 + col * 1060, y = 200 + row * 520;
      // The grey shape is 2 pixels larger on each side and must come first; the white card then
      // leaves it showing as a border.
      c.roundRect(x - 2, y - 2, 1004, 464, 24, 224, 227, 232);
      c.roundRect(x, y, 1000, 460, 22, 255, 255, 255);
      c.text(x + 40, y + 40, 600, 44, 20, 24, 40, 10 + row * 3 + col);
      for (int l = 0; l < 8; ++l) c.text(x + 40, y + 130 + l * 38, 920, 24, 90, 94, 110, 50 + l * 9 + col);
    }
  }
  c.photo(600, 1280, 1600, 820);
  c.roundRect(2300, 1280, 1480, 820, 22, 255, 255, 255);
  for (int l = 0; l < 18; ++l) c.text(2340, 1320 + l * 42, 1400, 26, 70, 74, 90, 300 + l);
  // img is a member, so a plain return would copy its 33 MB.
  return std::move(c.img);
}

RawImage HDArtboard() {
  Canvas c = blank(1920, 1080, 245, 246, 248, 255);
  c.fill(0, 0, 1920, 72, 30, 34, 53);
  c.text(30, 24, 500, 24, 240, 240, 245, 2);
  c.fill(0, 72, 260, 1008, 255, 255, 255);
  for (int i = 0; i < 14; ++i) c.text(30, 110 + i * 60, 190, 18, 60, 64, 80, 200 + i);
  for (int col = 0; col < 3; ++col) {
    int x = 300 + col * 530, y = 100;
    c.roundRect(x - 1, y - 1, 502, 232, 12, 224, 227, 232);
    c.roundRect(x, y, 500, 230, 11, 255, 255, 255);
    c.text(x + 20, y + 20, 300, 24, 20, 24, 40, 20 + col);
    for (int l = 0; l < 7; ++l) c.text(x + 20, y + 70 + l * 20, 460, 14, 90, 94, 110, 60 + l * 9 + col);
  }
  c.photo(300, 380, 800, 660);
  c.roundRect(1140, 380, 740, 660, 12, 255, 255, 255);
  for (int l = 0; l < 24; ++l) c.text(1160, 400 + l * 26, 700, 16, 70, 74, 90, 400 + l);
  return std::move(c.img);
}

std::vector<std::uint8_t> ReferencePNG(const RawImage& img, bool rgb, bool no_filter) {
  std::vector<std::uint8_t> samples;
  if (rgb) {
    samples.reserve(img.rgba.size() / 4 * 3);
    // Skips each alpha byte, leaving the 3 bytes per pixel that the truecolour header below
    // declares.
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) samples.insert(samples.end(), &img.rgba[i], &img.rgba[i] + 3);
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  if (no_filter) spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(img.w);
  ihdr.height = static_cast<std::uint32_t>(img.h);
  ihdr.bit_depth = 8;
  ihdr.color_type = rgb ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  const std::vector<std::uint8_t>& src = rgb ? samples : img.rgba;
  int rc = spng_encode_image(ctx, src.data(), src.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t len = 0;
  int err = 0;
  // The caller owns this buffer: it outlives the context and is released with free, not delete.
  auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  spng_ctx_free(ctx);
  if (rc != 0 || !buf) {
    std::fprintf(stderr, "cannot make the reference PNG: %s\n", spng_strerror(rc ? rc : err));
    std::exit(1);
  }
  std::vector<std::uint8_t> out(buf, buf + len);
  std::free(buf);
  return out;
}

RawImage PhoneArtboard() {
  Canvas c = blank(1170, 2532, 0, 0, 0, 0);
  // The screen: rounded corners outside are fully transparent.
  Canvas screen = blank(1170, 2532, 250, 250, 252, 255);
  screen.photo(0, 0, 1170, 900);
  screen.text(60, 960, 1000, 64, 20, 20, 30, 7);
  for (int l = 0; l < 20; ++l) screen.text(60, 1080 + l * 52, 1050, 34, 80, 80, 95, 70 + l);
  // Copies every screen pixel with the corner mask as its alpha, using put because blend would
  // keep the alpha of 0. At (0, 0) dx and dy are 149.5, so d is about 61 and the pixel is
  // transparent, though its colour stays in the buffer.
  for (int y = 0; y < 2532; ++y) {
    for (int x = 0; x < 1170; ++x) {
      double dx = std::max({0.0, 150 - (x + 0.5), (x + 0.5) - 1020});
      double dy = std::max({0.0, 150 - (y + 0.5), (y + 0.5) - 2382});
      double d = std::sqrt(dx * dx + dy * dy) - 150;
      int a = d <= -0.5 ? 255 : d >= 0.5 ? 0 : static_cast<int>((0.5 - d) * 255);
      const std::uint8_t* p = screen.img.rgba.data() + (static_cast<std::size_t>(y) * 1170 + x) * 4;
      c.put(x, y, p[0], p[1], p[2], a);
    }
  }
  // A translucent bottom sheet with a soft shadow above it.
  for (int y = 1900; y < 2532; ++y) {
    for (int x = 0; x < 1170; ++x) {
      std::uint8_t* p = c.img.rgba.data() + (static_cast<std::size_t>(y) * 1170 + x) * 4;
      if (p[3] == 0) continue;
      int shadow = y < 1940 ? (y - 1900) * 4 : 0;
      // Only alpha is lowered: the limit climbs from 60 at row 1900 to 216 at row 1939, then holds
      // at 210. The minimum keeps the lower alpha of the rounded bottom corners.
      p[3] = static_cast<std::uint8_t>(std::min<int>(p[3], y < 1940 ? 60 + shadow : 210));
    }
  }
  return std::move(c.img);
}

RawImage WithChangedTile(const RawImage& img, int col, int row) {
  RawImage out = img;
  // Tiles at the right and bottom edges are cut to the image. col and row must not be negative.
  for (int y = row * 128; y < std::min(img.h, row * 128 + 128); ++y) {
    for (int x = col * 128; x < std::min(img.w, col * 128 + 128); ++x) {
      std::uint8_t* p = out.rgba.data() + (static_cast<std::size_t>(y) * img.w + x) * 4;
      // 255 - p[0] never equals p[0], so every pixel of the tile differs even where blue stays the
      // same, as 200 does.
      p[0] = static_cast<std::uint8_t>(255 - p[0]);  // a selection highlight
      p[2] = static_cast<std::uint8_t>(p[2] / 2 + 100);
    }
  }
  return out;
}

void ForEachDesktopEdit(int n, const std::function<void(const RawImage&)>& fn) {
  RawImage raw = DesktopArtboard();
  // Runs even when n is 0. The reference is to raw, which the next edit replaces, so fn must copy
  // what it keeps.
  fn(raw);
  for (int i = 1; i < n; ++i) {
    // Edits accumulate, as each starts from the last. i = 5 changes column 5, row 15; the shorter
    // row 16 is never picked.
    raw = WithChangedTile(raw, (i * 7) % 30, (i * 3) % 16);
    fn(raw);
  }
}

}  // namespace zv::bench
