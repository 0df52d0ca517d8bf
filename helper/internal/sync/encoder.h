// Image normalisation: turns what a plug-in sends into an ImageData that
// phones can show, and reshapes an ImageData for receivers that cannot take
// transparency or need a smaller file.
//
// Every function here is pure and thread-safe: it reads its input, never
// changes it, and returns either the very same ImagePtr or a new one. PNG,
// JPEG and WebP bytes from plug-ins are stored as received (the SharedBytes
// buffer itself, never a copy); only raw pixels are encoded.
//
// The codec wrappers at the end (decodePNG, encodeJPEG, ...) are shared with
// the delta encoder and the scaler. Decoders refuse images whose header
// declares more than kMaxDecodePixels pixels, so a hostile header can never
// make us allocate gigabytes; every caller already treats "undecodable" as a
// normal outcome.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "sync/pixelbuf.h"
#include "sync/types.h"

namespace zv::sync {

// JPEG quality for raw pixmaps and for the white matte.
inline constexpr int kPixmapJPEGQuality = 85;
// JPEG quality for compacting opaque PNGs.
inline constexpr int kCompactJPEGQuality = 90;
// Largest image any decoder here accepts (width x height), about 10000 x 10000:
// beyond any real artboard, small enough that a decode cannot exhaust memory.
inline constexpr std::int64_t kMaxDecodePixels = 100'000'000;
// The error of a decode that does not fit the memory budget for pixels in
// flight (see pixelbuf.h): another image is being worked on; a later image
// of the same artboard will do.
inline constexpr const char* kOverBudget = "image decode does not fit the memory budget now";

// Decoded pixels: non-premultiplied RGBA, rows top to bottom without padding.
// RGBA16 samples are 16-bit in host byte order; BGRA8 is RGBA8 with red and
// blue swapped (only ever borrowed from a raw pixmap). Move-only; owns its
// buffer, or borrows an ImageData's raw pixels read-only (Borrowed).
struct Pixmap {
  enum class Layout { RGBA8, RGBA16, BGRA8 };

  int Width = 0;
  int Height = 0;
  Layout PixelLayout = Layout::RGBA8;
  // Set when the source format cannot carry transparency (a JPEG, a PNG
  // without alpha channel or tRNS): every alpha is then at its maximum and
  // scans for transparency can be skipped.
  bool KnownOpaque = false;
  PixelBuffer Pixels;
  // Set instead of Pixels when the pixels are an ImageData's own.
  base::SharedBytes Borrowed;

  std::size_t BytesPerPixel() const { return PixelLayout == Layout::RGBA16 ? 8 : 4; }
  std::size_t Stride() const { return static_cast<std::size_t>(Width) * BytesPerPixel(); }
  std::size_t Size() const { return Stride() * static_cast<std::size_t>(Height); }
  const std::uint8_t* Data() const { return Pixels ? Pixels.get() : Borrowed.data(); }
  const std::uint8_t* Row(int y) const { return Data() + Stride() * static_cast<std::size_t>(y); }
  std::uint8_t* Row(int y) { return Pixels.get() + Stride() * static_cast<std::size_t>(y); }
};

// Turns a received pixmap into an ImageData. Formats: "png", "jpeg", "webp"
// (stored as sent, sizes from the file header where it reads), "rgba8" and
// "bgra8" (raw non-premultiplied pixels, encoded to JPEG when opaque and to
// PNG otherwise). The caller passes the time of receipt as `captured_at`
// (the result is immutable). Errors: "unsupported pixmap format: <f>",
// "rgba size mismatch: ...", "png encode: ...", "jpeg encode: ...".
base::Result<ImagePtr> EncodePixmap(const std::string& artboard_id, std::string_view format, std::int64_t width,
                                    std::int64_t height, base::SharedBytes data,
                                    std::chrono::system_clock::time_point captured_at = {});

// For receivers that do not take transparency: a PNG with HasAlpha becomes a
// JPEG of the image composited over white; anything else (and any failure)
// returns the input itself.
ImagePtr FlattenOntoWhite(const ImagePtr& image);

// For the relay: an opaque PNG becomes a JPEG at quality 90 when that is at
// most 0.8 times the PNG's size; otherwise (and on any failure) the input.
ImagePtr CompactOpaquePNG(const ImagePtr& image);

// Reads a PNG's header and tells whether it has transparency, without ever
// failing: an unreadable PNG keeps the reported size and HasAlpha false.
ImagePtr normalizePNG(const std::string& artboard_id, std::int64_t width, std::int64_t height,
                      base::SharedBytes data);

// The pixels normalizePNG decoded to look for transparency, for whoever
// decodes the same file next (the delta encoder, moments later on the way to
// the phones): one slot, so at most one decoded image waits at a time and a
// newer file's pixels replace older ones. nullopt unless `file` is the very
// buffer those pixels came from; a successful take empties the slot.
std::optional<Pixmap> takeDecodedPNG(const base::SharedBytes& file);

// Lets waiting pixels go once nobody took them for `idle`, with the spare
// decode buffers (see TrimSparePixelBuffers).
void DropDecodedPNG(std::chrono::nanoseconds idle);

// Encodes raw non-premultiplied pixels (width x height x 4 bytes exactly).
// `bgra` tells that the bytes are in B, G, R, A order. The result keeps the
// pixels themselves as its Pixels.
base::Result<ImagePtr> encodeRawRGBA(const std::string& artboard_id, base::SharedBytes pixels, std::int64_t width,
                                     std::int64_t height, bool bgra = false);

// True as soon as one pixel is not fully opaque.
bool hasTransparency(const Pixmap& pixmap);

// True when every one of `pixels` 4-byte RGBA pixels has alpha 255.
bool alphaOpaque8(const std::uint8_t* rgba, std::size_t pixels);

// Codec wrappers. Decoders return RGBA8 (RGBA16 for 16-bit PNGs) and fail on
// any corrupt, truncated or oversized input. Encoders take RGBA8 rows with
// the given stride in bytes (BGRA8 for encodeJPEG when `bgra` is set).
base::Result<Pixmap> decodePNG(std::span<const std::uint8_t> data);

// Called with each row of a pixmap as soon as it is decoded, in order, so a
// consumer can use the row while it is still in cache. The pixmap's size,
// layout and KnownOpaque are set before the first call. When a decode fails
// after handing out rows, the sink is called once more with y = -1 before
// the pixels are released, so a consumer on another thread can stop.
using RowSink = std::function<void(const Pixmap& pixmap, int y)>;

// decodePNG that hands every row to `sink` (rows of interlaced PNGs once the
// whole image is decoded).
base::Result<Pixmap> decodePNG(std::span<const std::uint8_t> data, const RowSink& sink);

// decodePNG with the choice of reader: `fast` false decodes everything with
// libspng (the reference that tests and benchmarks compare against).
base::Result<Pixmap> decodePNGWith(std::span<const std::uint8_t> data, const RowSink& sink, bool fast);
base::Result<Pixmap> decodeJPEG(std::span<const std::uint8_t> data);
// decodeJPEG that hands every row to `sink` as soon as it is decoded.
base::Result<Pixmap> decodeJPEG(std::span<const std::uint8_t> data, const RowSink& sink);
base::Result<std::vector<std::uint8_t>> encodePNG(const std::uint8_t* rgba, int width, int height,
                                                  std::size_t stride);
base::Result<std::vector<std::uint8_t>> encodeJPEG(const std::uint8_t* rgba, int width, int height,
                                                   std::size_t stride, int quality, bool bgra = false);

// Copies `n` BGRA8 pixels to RGBA8 (either order to the other).
void swapRedBlue(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);

// Converts `n` RGBA16 pixels to non-premultiplied RGBA8 through premultiplied
// 16-bit values, so fully transparent pixels lose their colour.
void rgba16ToRGBA8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);

// The pixmap as 8-bit non-premultiplied RGBA: the pixmap itself when it is
// RGBA8, else a converted copy stored in `scratch`.
const Pixmap& asRGBA8(const Pixmap& pixmap, Pixmap& scratch);

}  // namespace zv::sync
