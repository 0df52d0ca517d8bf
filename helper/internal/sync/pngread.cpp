#include "sync/pngread.h"

#include <emmintrin.h>
#include <libdeflate.h>
#include <tmmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/bigendian.h"

namespace zv::sync {
namespace {

using base::Error;
using base::Fail;
using base::Result;

constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;

bool isIDAT(const std::uint8_t* type) { return std::memcmp(type, "IDAT", 4) == 0; }

// A libdeflate decompressor is small but not free to set up; each thread
// keeps one for its lifetime.
struct Inflater {
  ~Inflater() {
    if (d) libdeflate_free_decompressor(d);
  }
  libdeflate_decompressor* get() {
    if (!d) d = libdeflate_alloc_decompressor();
    return d;
  }
  libdeflate_decompressor* d = nullptr;
};
thread_local Inflater inflater;

// ---- Unfiltering -------------------------------------------------------

std::uint8_t paethPredictor(int a, int b, int c) {
  int pa = std::abs(b - c);
  int pb = std::abs(a - c);
  int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

// Pixels of 3 or 4 bytes in the low lanes of a vector, moved `Width` bytes at
// a time. Three-byte pixels may be moved four bytes at a time except where
// that would reach past the row (its last pixel) or into input not read yet:
// a four-byte store at pixel i writes the first byte of pixel i + 1, which
// is still unread input only when the row is unfiltered exactly in place.
template <int Width>
inline __m128i loadPixel(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, Width);
  return _mm_cvtsi32_si128(static_cast<int>(v));
}

template <int Width>
inline void storePixel(std::uint8_t* p, __m128i v) {
  std::uint32_t x = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  std::memcpy(p, &x, Width);
}

// Up has no dependency along the row: 16 bytes at a time, each block loaded
// before it is stored, so dst may trail src. SSE2 is part of x86-64.
void unfilterUp(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_add_epi8(x, b));
  }
  for (; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] + prev[i]);
}

// Sub, Average and Paeth depend on the pixel to the left, so they run one
// pixel at a time with all channels of the pixel in one vector. Each kernel
// is a step over one pixel, carrying the left (and above-left) pixel.
struct subStep {
  __m128i a = _mm_setzero_si128();
  template <int Width>
  __attribute__((target("ssse3"))) void operator()(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t*) {
    a = _mm_add_epi8(loadPixel<Width>(src), a);
    storePixel<Width>(dst, a);
  }
};

struct avgStep {
  __m128i a = _mm_setzero_si128();
  template <int Width>
  __attribute__((target("ssse3"))) void operator()(std::uint8_t* dst, const std::uint8_t* src,
                                                   const std::uint8_t* prev) {
    const __m128i one = _mm_set1_epi8(1);
    __m128i b = loadPixel<Width>(prev);
    // pavgb rounds up; the filter's mean rounds down.
    __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(loadPixel<Width>(src), avg);
    storePixel<Width>(dst, a);
  }
};

// One Paeth step in 16-bit lanes: a left, b above, c above-left. With
// p = a + b - c the distances are |p - a| = |b - c|, |p - b| = |a - c| and
// their sum's absolute value for |p - c|. The left pixel stays in 16-bit
// lanes from one step to the next, and the choice is made with comparisons
// that do not wait on each other: that chain, from one pixel's output to the
// next one's, bounds the speed of the whole row.
struct paethLanes {
  __m128i a = _mm_setzero_si128();
  __m128i c = _mm_setzero_si128();
  // The output bytes for filtered bytes `x8` (8-bit lanes) below `b` (16-bit).
  __attribute__((target("ssse3"))) __m128i operator()(__m128i x8, __m128i b) {
    __m128i x = _mm_unpacklo_epi8(x8, _mm_setzero_si128());
    __m128i dbc = _mm_sub_epi16(b, c);
    __m128i dac = _mm_sub_epi16(a, c);
    __m128i pa = _mm_abs_epi16(dbc);
    __m128i pb = _mm_abs_epi16(dac);
    __m128i pc = _mm_abs_epi16(_mm_add_epi16(dbc, dac));
    // a when pa <= pb and pa <= pc; else b when pb <= pc; else c.
    __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    __m128i useC = _mm_cmpgt_epi16(pb, pc);
    __m128i bc = _mm_or_si128(_mm_and_si128(useC, c), _mm_andnot_si128(useC, b));
    __m128i pred = _mm_or_si128(_mm_and_si128(notA, bc), _mm_andnot_si128(notA, a));
    a = _mm_and_si128(_mm_add_epi16(x, pred), _mm_set1_epi16(0xFF));
    c = b;
    return _mm_packus_epi16(a, a);
  }
};

struct paethStep {
  paethLanes lanes;
  template <int Width>
  __attribute__((target("ssse3"))) void operator()(std::uint8_t* dst, const std::uint8_t* src,
                                                   const std::uint8_t* prev) {
    __m128i b = _mm_unpacklo_epi8(loadPixel<Width>(prev), _mm_setzero_si128());
    storePixel<Width>(dst, lanes(loadPixel<Width>(src), b));
  }
};

// Two Paeth rows at once. The next row's pixel k - 1 needs only this row's
// pixels k - 1 and k - 2, so the two rows run one pixel apart in the two
// halves of one vector: two chains from output to next input go side by
// side, where one row alone leaves the core waiting on each step.
// Low half: row 0 at pixel k; high half: row 1 at pixel k - 1, whose pixel
// above is row 0's output at k - 1 (the low half of the previous output).
// The output holds row 0's pixel in bytes 0-3 and row 1's in bytes 4-7.

// Row 0 of the pair and its pixel k, as 8-bit lanes 0-3 (x) and, for b, as
// 16-bit lanes 0-3 beside row 1's pixel above (row 0's output at k - 1).
template <int Width>
inline __m128i pairAbove(const std::uint8_t* prev, const paethLanes& st) {
  return _mm_unpacklo_epi64(_mm_unpacklo_epi8(loadPixel<Width>(prev), _mm_setzero_si128()), st.a);
}

// Row 0's pixel k and row 1's pixel k - 1, moved W0 and W1 bytes at a time.
template <int BPP, int W0, int W1>
__attribute__((target("ssse3"), always_inline)) inline void pairBoth(paethLanes& st, std::uint8_t* dst0,
                                                                     const std::uint8_t* src0, std::uint8_t* dst1,
                                                                     const std::uint8_t* src1,
                                                                     const std::uint8_t* prev, std::size_t k) {
  __m128i x = _mm_unpacklo_epi32(loadPixel<W0>(src0 + k * BPP), loadPixel<W1>(src1 + (k - 1) * BPP));
  __m128i out = st(x, pairAbove<W0>(prev + k * BPP, st));
  storePixel<W0>(dst0 + k * BPP, out);
  storePixel<W1>(dst1 + (k - 1) * BPP, _mm_srli_si128(out, 4));
}

template <int BPP>
__attribute__((target("ssse3"))) void unfilterPaethPair(std::uint8_t* dst0, const std::uint8_t* src0,
                                                        std::uint8_t* dst1, const std::uint8_t* src1,
                                                        const std::uint8_t* prev, std::size_t n) {
  // Three-byte pixels move four bytes at a time where no move reaches past a
  // row or into unread input (see loadPixel); dst1 never overlaps an input.
  constexpr int kWide = BPP == 3 ? 4 : BPP;
  const bool wide0 = BPP == 4 || dst0 != src0;
  const std::size_t px = n / BPP;
  paethLanes st;
  // Row 0's first pixel alone; row 1 starts with nothing to its left.
  storePixel<BPP>(dst0, st(loadPixel<BPP>(src0), pairAbove<BPP>(prev, st)));
  st.a = _mm_move_epi64(st.a);
  st.c = _mm_move_epi64(st.c);
  std::size_t k = 1;
  if (wide0) {
    for (; k + 1 < px; ++k) pairBoth<BPP, kWide, kWide>(st, dst0, src0, dst1, src1, prev, k);
  }
  for (; k < px; ++k) pairBoth<BPP, BPP, kWide>(st, dst0, src0, dst1, src1, prev, k);
  // Row 1's last pixel alone.
  __m128i x = _mm_unpacklo_epi32(_mm_setzero_si128(), loadPixel<BPP>(src1 + (px - 1) * BPP));
  __m128i out = st(x, _mm_unpacklo_epi64(_mm_setzero_si128(), st.a));
  storePixel<BPP>(dst1 + (px - 1) * BPP, _mm_srli_si128(out, 4));
}

template <int BPP, typename Step>
__attribute__((target("ssse3"))) void unfilterPixels(std::uint8_t* dst, const std::uint8_t* src,
                                                     const std::uint8_t* prev, std::size_t n) {
  Step step;
  std::size_t i = 0;
  if constexpr (BPP == 3) {
    if (dst != src) {
      for (; i + BPP < n; i += BPP) step.template operator()<4>(dst + i, src + i, prev + i);
    }
  }
  for (; i + BPP <= n; i += BPP) step.template operator()<BPP>(dst + i, src + i, prev + i);
}

template <int BPP>
bool unfilterSIMD(int filter, std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n) {
  switch (filter) {
    case 1: unfilterPixels<BPP, subStep>(dst, src, prev, n); return true;
    case 3: unfilterPixels<BPP, avgStep>(dst, src, prev, n); return true;
    case 4: unfilterPixels<BPP, paethStep>(dst, src, prev, n); return true;
  }
  return false;
}

bool cpuHasSSSE3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

// One 3-byte pixel to a 4-byte one with alpha 255; reads before it writes,
// so `dst` may overlap `src` from below.
inline void widenPixel(std::uint8_t* dst, const std::uint8_t* src) {
  const std::uint8_t r = src[0], g = src[1], b = src[2];
  dst[0] = r;
  dst[1] = g;
  dst[2] = b;
  dst[3] = 0xFF;
}

// 3-byte pixels to 4-byte ones with alpha 255. `src` must have 4 readable
// bytes past the last pixel (the scratch row is allocated with slack).
// `dst` may also lie in the same buffer as `src`, starting at least `w`
// bytes before it: every store then lands on bytes already read.
__attribute__((target("ssse3"))) void expandRGBSIMD(std::uint8_t* dst, const std::uint8_t* src, std::size_t w) {
  const __m128i shuffle = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  std::size_t x = 0;
  for (; x + 4 <= w; x += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), _mm_or_si128(_mm_shuffle_epi8(v, shuffle), alpha));
  }
  for (; x < w; ++x) widenPixel(dst + 4 * x, src + 3 * x);
}

void expandRGB(std::uint8_t* dst, const std::uint8_t* src, std::size_t w) {
  if (cpuHasSSSE3()) return expandRGBSIMD(dst, src, w);
  for (std::size_t x = 0; x < w; ++x) widenPixel(dst + 4 * x, src + 3 * x);
}

// ---- The compressed stream ---------------------------------------------

// One image data chunk: where its data lies in the file, and whether its CRC
// is there at all.
struct Piece {
  std::size_t chunk;  // offset of the chunk's length field
  std::size_t data;
  std::uint32_t len;
  bool hasCRC;
};

bool crcMatches(std::span<const std::uint8_t> file, const Piece& p) {
  std::uint32_t crc = libdeflate_crc32(0, file.data() + p.chunk + 4, std::size_t{p.len} + 4);
  return crc == base::LoadBE32(file.data() + p.data + p.len);
}

// A row with an unknown filter type ends the decode; a sink that has seen
// rows hears of it before the pixels go.
Result<Pixmap> badFilter(const Pixmap& pm, const RowSink& sink, std::size_t y) {
  if (sink && y > 0) sink(pm, -1);
  return Fail(Error("png: bad filter type"));
}

}  // namespace

bool unfilterHasSIMD() { return cpuHasSSSE3(); }

bool unfilterRowScalar(int filter, std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev,
                       std::size_t n, int bpp) {
  std::size_t k = static_cast<std::size_t>(bpp);
  switch (filter) {
    case 0:
      if (dst != src) std::memmove(dst, src, n);
      return true;
    case 1:
      for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] + (i >= k ? dst[i - k] : 0));
      return true;
    case 2:
      for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] + prev[i]);
      return true;
    case 3:
      for (std::size_t i = 0; i < n; ++i) {
        int a = i >= k ? dst[i - k] : 0;
        dst[i] = static_cast<std::uint8_t>(src[i] + ((a + prev[i]) >> 1));
      }
      return true;
    case 4:
      for (std::size_t i = 0; i < n; ++i) {
        int a = i >= k ? dst[i - k] : 0;
        int c = i >= k ? prev[i - k] : 0;
        dst[i] = static_cast<std::uint8_t>(src[i] + paethPredictor(a, prev[i], c));
      }
      return true;
  }
  return false;
}

bool unfilterPaethRows(std::uint8_t* dst0, const std::uint8_t* src0, std::uint8_t* dst1, const std::uint8_t* src1,
                       const std::uint8_t* prev, std::size_t n, int bpp) {
  if (!cpuHasSSSE3() || n == 0 || n % static_cast<std::size_t>(bpp) != 0 || (bpp != 3 && bpp != 4)) return false;
  if (bpp == 4) {
    unfilterPaethPair<4>(dst0, src0, dst1, src1, prev, n);
  } else {
    unfilterPaethPair<3>(dst0, src0, dst1, src1, prev, n);
  }
  return true;
}

bool unfilterRow(int filter, std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* prev, std::size_t n,
                 int bpp) {
  if (filter == 0) {
    if (dst != src) std::memmove(dst, src, n);
    return true;
  }
  if (filter == 2) {
    unfilterUp(dst, src, prev, n);
    return true;
  }
  if (cpuHasSSSE3() && n % static_cast<std::size_t>(bpp) == 0) {
    if (bpp == 4) return unfilterSIMD<4>(filter, dst, src, prev, n);
    if (bpp == 3) return unfilterSIMD<3>(filter, dst, src, prev, n);
  }
  return unfilterRowScalar(filter, dst, src, prev, n, bpp);
}

std::optional<Result<Pixmap>> readPNGImage(std::span<const std::uint8_t> file, const PNGHeader& hdr,
                                           const RowSink& sink) {
  if ((hdr.ColorType != 2 && hdr.ColorType != 6) || hdr.Width == 0 || hdr.Height == 0) return std::nullopt;
  const std::size_t size = file.size();
  const std::uint8_t* bytes = file.data();

  // The first image data chunk. libspng has walked and checked everything
  // before it, so this only finds the offset.
  std::size_t at = 8;
  for (;;) {
    if (at > size || size - at < 8) return Fail(Error("png: no image data"));
    std::uint32_t len = base::LoadBE32(bytes + at);
    if (isIDAT(bytes + at + 4)) break;
    if (len > kMaxChunkLength || size - at - 8 < std::size_t{len} + 4) return Fail(Error("png: no image data"));
    at += 12 + std::size_t{len};
  }

  // The run of image data chunks. It ends at the first other chunk, at a
  // chunk whose data the file does not hold, or at a length no PNG may have;
  // the stream must be complete within the run.
  std::vector<Piece> pieces;
  std::size_t total_in = 0;
  while (size - at >= 8 && isIDAT(bytes + at + 4)) {
    std::uint32_t len = base::LoadBE32(bytes + at);
    if (len > kMaxChunkLength || size - at - 8 < len) break;
    bool has_crc = size - at - 8 - len >= 4;
    pieces.push_back({at, at + 8, len, has_crc});
    total_in += len;
    if (!has_crc) break;
    at += 12 + std::size_t{len};
  }

  // One contiguous stream: the chunk itself when there is one, else a copy
  // (compressed, so a fraction of the image's size).
  std::vector<std::uint8_t> joined;
  const std::uint8_t* in = nullptr;
  std::size_t in_len = total_in;
  if (pieces.size() == 1) {
    in = bytes + pieces[0].data;
  } else if (!pieces.empty()) {
    joined.resize(total_in);
    std::size_t o = 0;
    for (const Piece& p : pieces) {
      std::memcpy(joined.data() + o, bytes + p.data, p.len);
      o += p.len;
    }
    in = joined.data();
  }
  if (in_len < 2) return Fail(Error("png: image data truncated"));
  // zlib header: deflate, a window of at most 32 KB, no preset dictionary.
  // A smaller declared window limits how far back the stream may reach,
  // which libdeflate does not enforce; such (small) images go to libspng.
  std::uint8_t cmf = in[0], flg = in[1];
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (std::uint32_t{cmf} << 8 | flg) % 31 != 0 || (flg & 0x20) != 0) {
    return Fail(Error("png: bad zlib header"));
  }
  if ((cmf >> 4) < 7) return std::nullopt;

  const std::size_t w = hdr.Width, h = hdr.Height;
  const std::size_t bpp = hdr.ColorType == 6 ? 4 : 3;
  const std::size_t row_bytes = w * bpp;
  const std::size_t filtered = h * (row_bytes + 1);
  // Inflated into the tail of the pixmap's buffer; rows are unfiltered
  // towards the front, each row's output ending before the next row's input
  // begins, so the image never needs a second buffer.
  const std::size_t out_size = h * w * 4;
  const std::size_t buf_size = std::max(out_size, filtered);
  const std::size_t base = buf_size - filtered;

  Pixmap pm;
  pm.Width = static_cast<int>(w);
  pm.Height = static_cast<int>(h);
  pm.PixelLayout = Pixmap::Layout::RGBA8;
  pm.KnownOpaque = hdr.ColorType == 2 && !hdr.HasKey;
  pm.Pixels = TryAllocPixels(buf_size);
  if (!pm.Pixels) return Fail(Error(kOverBudget));
  std::uint8_t* buf = pm.Pixels.get();

  libdeflate_decompressor* d = inflater.get();
  if (!d) return Fail(Error("png: out of memory"));
  std::size_t used = 0;
  auto inflated = libdeflate_deflate_decompress_ex(d, in + 2, in_len - 2, buf + base, filtered, &used, nullptr);
  if (inflated == LIBDEFLATE_INSUFFICIENT_SPACE) {
    // More data than the rows need: libspng reads what it needs and
    // ignores the rest, so it decides.
    return std::nullopt;
  }
  if (inflated != LIBDEFLATE_SUCCESS) {
    // A damaged chunk is the likelier cause, and the one worth naming.
    for (const Piece& p : pieces) {
      if (p.hasCRC && !crcMatches(file, p)) return Fail(Error("png: image data chunk crc mismatch"));
    }
    return Fail(Error(inflated == LIBDEFLATE_SHORT_OUTPUT ? "png: image data ended early" : "png: corrupt image data"));
  }
  std::size_t end = 2 + used + 4;
  if (end > in_len) return Fail(Error("png: image data checksum missing"));
  const std::uint32_t want_adler = base::LoadBE32(in + 2 + used);
  // Every chunk that held part of the stream must be intact.
  std::size_t o = 0;
  for (const Piece& p : pieces) {
    if (o >= end) break;
    if (!p.hasCRC) return Fail(Error("png: image data chunk crc missing"));
    if (!crcMatches(file, p)) return Fail(Error("png: image data chunk crc mismatch"));
    o += p.len;
  }

  // The Adler-32 is summed row by row while each row is in cache anyway,
  // instead of in a pass of its own over the whole inflated image; a
  // mismatch found after the last row is reported like a bad filter.
  std::uint32_t adler = 1;
  auto checked = [&]() -> Result<Pixmap> {
    if (adler == want_adler) return std::move(pm);
    if (sink) sink(pm, -1);
    return Fail(Error("png: image data checksum mismatch"));
  };
  // Two Paeth rows in a row are unfiltered together (unfilterPaethRows). The
  // pair's second row goes to a scratch row first: in place, its output
  // would reach the end of the first row's input before that is read.
  auto paethPair = [&](const std::uint8_t* src, std::size_t y) {
    return src[0] == 4 && y + 1 < h && src[row_bytes + 1] == 4;
  };
  std::vector<std::uint8_t> zeros(row_bytes, 0);
  if (bpp == 4) {
    std::vector<std::uint8_t> second(row_bytes);
    for (std::size_t y = 0; y < h; ++y) {
      const std::uint8_t* src = buf + base + y * (row_bytes + 1);
      adler = libdeflate_adler32(adler, src, row_bytes + 1);
      std::uint8_t* dst = buf + y * row_bytes;
      const std::uint8_t* prev = y ? dst - row_bytes : zeros.data();
      const std::uint8_t* next = src + row_bytes + 1;
      if (paethPair(src, y) && unfilterPaethRows(dst, src + 1, second.data(), next + 1, prev, row_bytes, 4)) {
        adler = libdeflate_adler32(adler, next, row_bytes + 1);
        std::memcpy(dst + row_bytes, second.data(), row_bytes);
        ++y;
        if (sink) {
          sink(pm, static_cast<int>(y - 1));
          sink(pm, static_cast<int>(y));
        }
        continue;
      }
      if (!unfilterRow(src[0], dst, src + 1, prev, row_bytes, 4)) return badFilter(pm, sink, y);
      if (sink) sink(pm, static_cast<int>(y));
    }
    return checked();
  }
  // Three-byte rows are unfiltered into a scratch row and widened into place.
  // An unfiltered row (type 0) is widened straight from the inflated bytes
  // when the next row does not look up at it: row y's input starts
  // (h - y)(w - 1) + 1 >= w bytes after its output, so every store lands on
  // input already read, and the next row's input is untouched. The last
  // row goes through the scratch row, because widening reads 4 bytes past
  // its input.
  const std::size_t scratch_bytes = row_bytes + 16;
  std::vector<std::uint8_t> rows(3 * scratch_bytes, 0);
  std::uint8_t* prev = rows.data();  // the previous row, unfiltered
  std::uint8_t* cur = prev + scratch_bytes;
  std::uint8_t* spare = cur + scratch_bytes;
  // Widens the unfiltered row y into place; it becomes the previous row.
  auto finish = [&](std::size_t y, std::uint8_t*& row) {
    std::uint8_t* out = buf + y * w * 4;
    expandRGB(out, row, w);
    if (hdr.HasKey) {
      for (std::size_t x = 0; x < w; ++x) {
        if (std::memcmp(row + 3 * x, hdr.Key, 3) == 0) out[4 * x + 3] = 0;
      }
    }
    std::swap(row, prev);
    if (sink) sink(pm, static_cast<int>(y));
  };
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* src = buf + base + y * (row_bytes + 1);
    adler = libdeflate_adler32(adler, src, row_bytes + 1);
    const std::uint8_t next_filter = y + 1 < h ? src[row_bytes + 1] : 0xFF;
    if (src[0] == 0 && !hdr.HasKey && (next_filter == 0 || next_filter == 1)) {
      expandRGB(buf + y * w * 4, src + 1, w);
      if (sink) sink(pm, static_cast<int>(y));
      continue;
    }
    const std::uint8_t* next = src + row_bytes + 1;
    if (paethPair(src, y) && unfilterPaethRows(cur, src + 1, spare, next + 1, prev, row_bytes, 3)) {
      adler = libdeflate_adler32(adler, next, row_bytes + 1);
      finish(y, cur);
      finish(++y, spare);
      continue;
    }
    if (!unfilterRow(src[0], cur, src + 1, prev, row_bytes, 3)) return badFilter(pm, sink, y);
    finish(y, cur);
  }
  return checked();
}

}  // namespace zv::sync
