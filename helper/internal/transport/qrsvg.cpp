/*
 * Encodes a text with libqrencode and writes the module matrix as one SVG path, with coordinates
 * counted in modules so the drawing scales freely. A text that cannot be encoded gives an error
 * instead of a document.
 */
#include "transport/qrsvg.h"

#include <memory>

#include <fmt/format.h>
#include <qrencode.h>

namespace zv::transport {

namespace {
constexpr int kQuietZone = 4;
}  // namespace

base::Result<std::string> QRCodeSVG(std::string_view text) {
  const std::string input(text);  // libqrencode wants a NUL-terminated string
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return base::Fail(base::Errorf("qr encode: {} bytes do not fit a QR code", input.size()));

  const int w = code->width;
  const int side = w + 2 * kQuietZone;
  std::string svg = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {0} {0}" shape-rendering="crispEdges">)"
      R"(<rect width="{0}" height="{0}" fill="#fff"/><path fill="#000" d=")",
      side);
  // One subpath per horizontal run of dark modules keeps the document small.
  for (int y = 0; y < w; ++y) {
    // Modules lie row by row, one byte each; only the lowest bit says dark.
    const unsigned char* row = code->data + static_cast<std::ptrdiff_t>(y) * w;
    for (int x = 0; x < w;) {
      if (!(row[x] & 1)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < w && (row[x + run] & 1)) ++run;
      // A run of 7 at the matrix origin becomes M4 4h7v1h-7z: right, down, back, close.
      fmt::format_to(std::back_inserter(svg), "M{} {}h{}v1h-{}z", x + kQuietZone, y + kQuietZone, run, run);
      x += run;
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

}  // namespace zv::transport
