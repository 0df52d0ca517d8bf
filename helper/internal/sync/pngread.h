// The hot-path PNG reader: 8-bit truecolour images (with or without alpha),
// not interlaced, which is what design tools export. The whole compressed
// stream is inflated at once with libdeflate into the pixmap's own buffer
// and unfiltered row by row in place, SIMD for 3- and 4-byte pixels.
//
// What it does not read (interlaced, 16-bit, palette and grey images, and
// streams it cannot inflate in one piece) it leaves to libspng: decodePNG
// picks the reader. The chunks before the image data are always read and
// validated by libspng first, so both readers accept and refuse the same
// headers and ancillary chunks; this reader then checks what libspng leaves
// unchecked because it stops reading once the last row is out: the CRC of
// every image data chunk it inflates and the stream's Adler-32.
//
// Pure functions; safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "sync/encoder.h"

namespace zv::sync {

// What libspng read from the header and the chunks before the image data.
struct PNGHeader {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  int ColorType = 0;  // 2 truecolour, 6 truecolour with alpha
  // Truecolour key from tRNS: pixels of exactly this colour are transparent.
  bool HasKey = false;
  std::uint8_t Key[3] = {};
};

// Reads the image data of `data` (a whole PNG file whose header and leading
// chunks libspng has accepted). nullopt: this reader does not take the image
// and libspng must decode it. Otherwise the pixmap (RGBA8) or the refusal.
// `sink` sees each row once it is final, top to bottom.
std::optional<base::Result<Pixmap>> readPNGImage(std::span<const std::uint8_t> data, const PNGHeader& header,
                                                 const RowSink& sink);

// Reverses one row's filter: dst[i] = src[i] + the filter's predictor from
// the row's earlier output bytes and `prev`, the previous row's output (zeros
// for the first row). `n` bytes, `bpp` bytes a pixel (1 to 8). `dst` may be
// `src` or lie before it in the same buffer: every byte is read before any
// store reaches it. False for an unknown filter type.
bool unfilterRow(int filter, std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
                 int bpp);

// Two consecutive Paeth rows at once: row 0 (`src0` to `dst0`, below `prev`)
// and row 1 (`src1` to `dst1`, below row 0's output). `dst0` may be `src0` or
// lie before it, as for unfilterRow; `dst1` must overlap no input, nor
// `dst0`. `n` bytes a row, `bpp` 3 or 4. False, with nothing written, when
// there is no SIMD path for it: unfilter the rows one by one then.
bool unfilterPaethRows(std::uint8_t* dst0, const std::uint8_t* src0, std::uint8_t* dst1, const std::uint8_t* src1,
                       const std::uint8_t* prev, std::size_t n, int bpp);

// The same without SIMD, for any CPU (and as the reference in tests).
bool unfilterRowScalar(int filter, std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev,
                       std::size_t n, int bpp);

// True when unfilterRow uses its SIMD paths on this CPU.
bool unfilterHasSIMD();

}  // namespace zv::sync
