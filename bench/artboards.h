// Benchmark inputs made in code: artboards that look like design work (flat
// fills, text-like edges, a photo region), so codec and hash costs are
// realistic without shipping or downloading sample files.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zv::bench {

struct RawImage {
  int w = 0;
  int h = 0;
  std::vector<std::uint8_t> rgba;  // non-premultiplied, rows packed
};

// 3840 x 2160, fully opaque: a dashboard with cards, text and a photo.
RawImage DesktopArtboard();

// 1170 x 2532 with transparency: rounded screen corners, a translucent
// sheet and shadows over app content.
RawImage PhoneArtboard();

// 1920 x 1080, fully opaque: a smaller dashboard of the same kind.
RawImage HDArtboard();

// The image as PNG written by libspng (what a plug-in's PNG library would
// send): RGB when `rgb` (the alpha bytes dropped), else RGBA; every row
// filter 0 when `no_filter`, else libspng's adaptive per-row choice.
std::vector<std::uint8_t> ReferencePNG(const RawImage& img, bool rgb, bool no_filter);

// `img` with the pixels of one 128 x 128 tile (column `col`, row `row`) changed.
RawImage WithChangedTile(const RawImage& img, int col, int row);

// Calls `fn` with the desktop artboard and then with `n` - 1 edits of it,
// each changing one more tile (one image in memory at a time).
void ForEachDesktopEdit(int n, const std::function<void(const RawImage&)>& fn);

}  // namespace zv::bench
