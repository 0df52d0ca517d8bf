/*
 * Shrinks an image until it fits a width limit and a pixel-count limit, then encodes it again. The
 * recorded size is checked first, then the image is decoded, its real size checked, one scale
 * factor derived for both sides, and the result resampled and encoded. A step that fails or finds
 * nothing to do hands back the caller's own pointer, so comparing pointers tells whether a new
 * image was made.
 */
#include "sync/scale.h"

#include <cmath>
#include <tuple>
#include <vector>

#include "sync/delta.h"

namespace zv::sync {
namespace {

// Source coordinate of sample `m` (0, 1, 2) of destination index `j`.
int sampleAt(int j, int m, double step, int size) {
  // The footprint of `j` starts at j * step and is cut into thirds, sampled at their middles: step
  // 4 and j = 1 give 4.67, 6 and 7.33, so 4, 6 and 7. The clamp keeps the index inside the image.
  auto v = static_cast<std::int64_t>(std::floor((m + 0.5) * step / 3 + j * step));
  if (v > size - 1) v = size - 1;
  if (v < 0) v = 0;
  return static_cast<int>(v);
}

}  // namespace

bool fitsRelayBudget(std::int64_t w, std::int64_t h, std::int64_t max_width, std::int64_t max_pixels) {
  // Both limits are inclusive. The product is taken in double because it could overflow 64-bit
  // integers.
  return w <= max_width && static_cast<double>(w) * static_cast<double>(h) <= static_cast<double>(max_pixels);
}

double relayScale(std::int64_t w, std::int64_t h, std::int64_t max_width, std::int64_t max_pixels) {
  double s = w > max_width ? static_cast<double>(max_width) / static_cast<double>(w) : 1.0;
  double area = static_cast<double>(w) * static_cast<double>(h) * s * s;
  // Area grows with the square of the scale, hence the root: 2000 x 20000 against 24,000,000
  // pixels gives sqrt(0.6), about 0.775.
  if (area > static_cast<double>(max_pixels)) s *= std::sqrt(static_cast<double>(max_pixels) / area);
  return s;
}

std::pair<std::int64_t, std::int64_t> scaledSize(std::int64_t w, std::int64_t h, double s) {
  auto round = [](double v) { return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(v + 0.5))); };
  return {round(s * static_cast<double>(w)), round(s * static_cast<double>(h))};
}

Pixmap boxFilter3x3(const Pixmap& src, int dw, int dh) {
  Pixmap out;
  out.Width = dw;
  out.Height = dh;
  out.Pixels = AllocPixels(out.Size());
  double sx = static_cast<double>(src.Width) / dw;
  double sy = static_cast<double>(src.Height) / dh;
  // Column indices are the same for every row, so they are worked out once, three per destination
  // pixel.
  std::vector<int> xs(static_cast<std::size_t>(dw) * 3);
  for (int j = 0; j < dw; ++j) {
    for (int m = 0; m < 3; ++m) xs[static_cast<std::size_t>(j) * 3 + m] = sampleAt(j, m, sx, src.Width);
  }
  for (int i = 0; i < dh; ++i) {
    const std::uint8_t* rows[3];
    for (int k = 0; k < 3; ++k) rows[k] = src.Row(sampleAt(i, k, sy, src.Height));
    std::uint8_t* dst = out.Row(i);
    for (int j = 0; j < dw; ++j) {
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (int k = 0; k < 3; ++k) {
        for (int m = 0; m < 3; ++m) {
          const std::uint8_t* p = rows[k] + static_cast<std::size_t>(xs[static_cast<std::size_t>(j) * 3 + m]) * 4;
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
        }
      }
      for (int c = 0; c < 4; ++c) dst[4 * j + c] = static_cast<std::uint8_t>(sum[c] / 9);
    }
  }
  return out;
}

ImagePtr scaleDown(const ImagePtr& image, std::int64_t max_width, std::int64_t max_pixels, int jpeg_quality) {
  if (!image || max_width <= 0 || max_pixels <= 0) return image;
  if (fitsRelayBudget(image->Width, image->Height, max_width, max_pixels)) return image;
  std::int64_t nw = 0, nh = 0;
  Pixmap scaled;
  {
    // Scoped so the full-size pixels are released before encoding.
    auto decoded = decodeImage(*image);
    if (!decoded) return image;
    // The recorded size may be wrong, so the decision is repeated on the decoded pixels.
    if (fitsRelayBudget(decoded->Width, decoded->Height, max_width, max_pixels)) return image;
    double s = relayScale(decoded->Width, decoded->Height, max_width, max_pixels);
    std::tie(nw, nh) = scaledSize(decoded->Width, decoded->Height, s);
    Pixmap scratch;
    const Pixmap& rgba = asRGBA8(*decoded, scratch);
    scaled = boxFilter3x3(rgba, static_cast<int>(nw), static_cast<int>(nh));
  }

  auto result = std::make_shared<ImageData>();
  result->ArtboardID = image->ArtboardID;
  result->CapturedAt = image->CapturedAt;
  result->Width = nw;
  result->Height = nh;
  // The pixels are scanned only when HasAlpha is set. The filter truncates, so one sample of alpha
  // 254 among eight of 255 still yields 254 and counts as transparency.
  if (image->HasAlpha && hasTransparency(scaled)) {
    auto png = encodePNG(scaled.Pixels.get(), scaled.Width, scaled.Height, scaled.Stride());
    if (!png) return image;
    result->Format = "png";
    result->Bytes = base::SharedBytes(std::move(*png));
    result->HasAlpha = true;
  } else {
    auto jpeg = encodeJPEG(scaled.Pixels.get(), scaled.Width, scaled.Height, scaled.Stride(), jpeg_quality);
    if (!jpeg) return image;
    result->Format = "jpeg";
    result->Bytes = base::SharedBytes(std::move(*jpeg));
  }
  return result;
}

ImagePtr ScaleDown(const ImagePtr& image, std::int64_t max_width) {
  return scaleDown(image, max_width, kRelayMaxPixels, kRelayJPEGQuality);
}

}  // namespace zv::sync
