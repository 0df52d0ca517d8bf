// Test support: small images built in code, so no test depends on sample
// files. Not part of the helper.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync/encoder.h"

namespace zv::sync::testing {

struct RGBA {
  // Alpha defaults to 255, so a colour given by three values is opaque.
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const RGBA&) const = default;
};

// Raw RGBA8 pixels, rows packed.
struct Raw {
  int w = 0;
  int h = 0;
  // Must hold w * h * 4 bytes; at and set index into it without a bounds check.
  std::vector<std::uint8_t> px;

  RGBA at(int x, int y) const {
    // Each pixel takes 4 bytes: with w = 3, pixel (2, 1) starts at (1 * 3 + 2) * 4 = 20.
    const std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
  void set(int x, int y, RGBA c) {
    std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
  }
};

// Calls f once per pixel, row by row from the top left.
inline Raw makeRaw(int w, int h, const std::function<RGBA(int, int)>& f) {
  Raw r{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) r.set(x, y, f(x, y));
  return r;
}

// Deterministic noise that neither PNG nor JPEG compresses well.
inline std::uint8_t noise(int x, int y, int salt = 0) {
  // Unsigned arithmetic wraps on overflow, so the same x, y and salt give the same byte on every
  // platform.
  std::uint32_t v = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u ^
                    static_cast<std::uint32_t>(salt) * 83492791u;
  // The shifts bring high bits down, because only the lowest byte is returned.
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return static_cast<std::uint8_t>(v);
}

inline std::vector<std::uint8_t> pngOf(const Raw& r) {
  auto png = encodePNG(r.px.data(), r.w, r.h, static_cast<std::size_t>(r.w) * 4);
  // EXPECT records the failure but does not stop, so the caller then gets an empty vector.
  EXPECT_TRUE(png.has_value());
  return png.value_or(std::vector<std::uint8_t>{});
}

inline std::vector<std::uint8_t> jpegOf(const Raw& r, int quality = 90) {
  auto jpeg = encodeJPEG(r.px.data(), r.w, r.h, static_cast<std::size_t>(r.w) * 4, quality);
  EXPECT_TRUE(jpeg.has_value());
  return jpeg.value_or(std::vector<std::uint8_t>{});
}

inline base::SharedBytes shared(std::vector<std::uint8_t> v) { return base::SharedBytes(std::move(v)); }

inline ImagePtr imageOf(const std::string& artboard, const Raw& r, const std::string& format = "png",
                        bool has_alpha = false) {
  auto img = std::make_shared<ImageData>();
  img->ArtboardID = artboard;
  img->Width = r.w;
  img->Height = r.h;
  img->Format = format;
  // Any format other than "png" is encoded as JPEG with the default quality of 90.
  img->Bytes = shared(format == "png" ? pngOf(r) : jpegOf(r));
  // Taken from the caller, not worked out from the pixels.
  img->HasAlpha = has_alpha;
  return img;
}

// Decoded pixels as RGBA8 (converting 16-bit ones).
inline Raw rawOf(const Pixmap& pm) {
  // Must stay in scope until the copy below is made, since p8 may refer to it.
  Pixmap scratch;
  const Pixmap& p8 = asRGBA8(pm, scratch);
  Raw r{p8.Width, p8.Height, std::vector<std::uint8_t>(p8.Pixels.get(), p8.Pixels.get() + p8.Size())};
  return r;
}

}  // namespace zv::sync::testing
