/*
 * Encodes an RGBA8 image in memory as a PNG with a single IDAT chunk. Rows are handled in bands of
 * up to 32: a few sample rows pick the filter with the lowest estimated cost, the whole band is
 * filtered with it, and the result goes straight to ISA-L or, for the libdeflate levels, into a
 * full-size buffer compressed at the end. The header is written first with the IDAT length left
 * open; the length and CRC follow once the compressed size is known. Compressor state is kept per
 * thread, so concurrent calls share none of it.
 */
#include "sync/pngwrite.h"

#include <emmintrin.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "sync/pixelbuf.h"

namespace zv::sync {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// Rows per band that share one filter, and sample rows tried per band.
constexpr int kBandRows = 32;
constexpr int kSampleRows = 4;
constexpr std::size_t kBPP = 4;

// Compressors hold large tables; each thread keeps one per level it used.
struct Compressors {
  ~Compressors() {
    for (auto* c : byLevel) {
      if (c) libdeflate_free_compressor(c);
    }
  }
  // Allocates on first use. `level` indexes byLevel unchecked, so it must be 0 to 12, which
  // writePNG tests beforehand. A failed allocation returns null and leaves the slot empty, so the
  // next call tries again.
  libdeflate_compressor* get(int level) {
    if (!byLevel[level]) byLevel[level] = libdeflate_alloc_compressor(level);
    return byLevel[level];
  }
  libdeflate_compressor* byLevel[13] = {};
};
// A libdeflate compressor must not serve two threads at once, hence one set per thread, freed when
// the thread ends.
thread_local Compressors compressors;

void putBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Forward filters: out[i] = x[i] - predictor, with a = left, b = above,
// c = above-left (zero outside the image). No dependency along the row, so
// each runs 16 (Paeth 8) bytes at a time; `prev` is a row of zeros for the
// first row.
void filterSub(std::uint8_t* out, const std::uint8_t* x, std::size_t n) {
  std::size_t i = 0;
  // The first pixel has no left neighbour and stays as it is. Starting the loops at byte 4 also
  // keeps x + i - kBPP inside the row.
  for (; i < kBPP && i < n; ++i) out[i] = x[i];
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i - kBPP));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(v, a));
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(x[i] - x[i - kBPP]);
}

void filterUp(std::uint8_t* out, const std::uint8_t* x, const std::uint8_t* prev, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(v, b));
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(x[i] - prev[i]);
}

void filterAvg(std::uint8_t* out, const std::uint8_t* x, const std::uint8_t* prev, std::size_t n) {
  std::size_t i = 0;
  for (; i < kBPP && i < n; ++i) out[i] = static_cast<std::uint8_t>(x[i] - (prev[i] >> 1));
  const __m128i one = _mm_set1_epi8(1);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i - kBPP));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
    // _mm_avg_epu8 rounds up, but PNG's average rounds down, so 1 is taken off when a + b is odd.
    // For a = 3, b = 4 it gives 4, the xor's low bit is 1, and the result is 3.
    __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(v, avg));
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(x[i] - ((x[i - kBPP] + prev[i]) >> 1));
}

// With p = a + b - c, the distances |p - a|, |p - b| and |p - c| reduce to these three. Ties go to
// a, then b, then c, an order the decoder relies on. For a = 10, b = 20, c = 10 they are 10, 0 and
// 10, so b is chosen.
std::uint8_t paeth(int a, int b, int c) {
  int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

__m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

void filterPaeth(std::uint8_t* out, const std::uint8_t* x, const std::uint8_t* prev, std::size_t n) {
  std::size_t i = 0;
  // With a and c both zero the Paeth predictor always comes out as b, so the first pixel is
  // filtered like Up.
  for (; i < kBPP && i < n; ++i) out[i] = static_cast<std::uint8_t>(x[i] - prev[i]);
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    auto load8 = [&](const std::uint8_t* p) {
      return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
    };
    // Widened to 16 bits because the differences reach -255 to 255 and their sum -510 to 510.
    __m128i a = load8(x + i - kBPP), b = load8(prev + i), c = load8(prev + i - kBPP);
    __m128i dbc = _mm_sub_epi16(b, c), dac = _mm_sub_epi16(a, c);
    __m128i pa = abs16(dbc), pb = abs16(dac), pc = abs16(_mm_add_epi16(dbc, dac));
    __m128i m = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
    // More than one mask may be set on a tie. Blending b over c first and a over that last gives
    // the same tie order as paeth().
    __m128i useA = _mm_cmpeq_epi16(pa, m), useB = _mm_cmpeq_epi16(pb, m);
    __m128i pred = _mm_or_si128(_mm_and_si128(useB, b), _mm_andnot_si128(useB, c));
    pred = _mm_or_si128(_mm_and_si128(useA, a), _mm_andnot_si128(useA, pred));
    __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + i));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(v, _mm_packus_epi16(pred, pred)));
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(x[i] - paeth(x[i - kBPP], prev[i], prev[i - kBPP]));
}

void filterRow(int type, std::uint8_t* out, const std::uint8_t* x, const std::uint8_t* prev, std::size_t n) {
  switch (type) {
    case 0: std::memcpy(out, x, n); break;
    case 1: filterSub(out, x, n); break;
    case 2: filterUp(out, x, prev, n); break;
    case 3: filterAvg(out, x, prev, n); break;
    default: filterPaeth(out, x, prev, n); break;
  }
}

// The usual estimate of how well a filtered row compresses: the sum of its
// bytes read as signed distances from zero (smaller is better).
std::uint64_t cost(const std::uint8_t* f, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + i));
    // |signed byte| = min(v, -v) as unsigned bytes.
    __m128i mag = _mm_min_epu8(v, _mm_sub_epi8(zero, v));
    // Each 64-bit half gathers the sum of its own eight bytes, so the two halves are added after
    // the loop.
    acc = _mm_add_epi64(acc, _mm_sad_epu8(mag, zero));
  }
  std::uint64_t sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)) +
                      static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
  // Same measure as the vector loop: 3 costs 3, 255 costs 1 and 128 costs 128.
  for (; i < n; ++i) sum += static_cast<std::uint64_t>(std::min<int>(f[i], 256 - f[i]));
  return sum;
}

// Output that grows by doubling without zero-filling, since every byte is
// written before it is read.
struct OutBuf {
  std::unique_ptr<std::uint8_t[]> p;
  std::size_t cap = 0;
  // Grows to the larger of `need` and twice the capacity: from 100, a need of 120 gives 200 and a
  // need of 500 gives 500. Growing moves the block, so pointers taken from `p` earlier must be
  // fetched again.
  bool reserve(std::size_t need) {
    if (need <= cap) return true;
    std::size_t grown = std::max(need, cap * 2);
    auto q = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    if (cap) std::memcpy(q.get(), p.get(), cap);
    p = std::move(q);
    cap = grown;
    return true;
  }
};

// ISA-L keeps its level 1 tables in a caller-owned buffer; each thread
// keeps one.
thread_local std::vector<std::uint8_t> isalLevelBuf;

}  // namespace

Result<std::vector<std::uint8_t>> writePNG(const std::uint8_t* rgba, int width, int height, std::size_t stride,
                                           int level) {
  if (width <= 0 || height <= 0) return Fail(Error("empty image"));
  if ((level < 0 || level > 12) && level != kPNGLevelISAL) return Fail(Error("bad compression level"));
  const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  const std::size_t row_bytes = w * kBPP;
  // Keeps w * h within SIZE_MAX / 8, so raw_len, at most 5 * w * h, cannot overflow. h is known to
  // be positive here, so the division is valid.
  if (w > (SIZE_MAX / 8) / h || row_bytes > 0x7FFFFFFF) return Fail(Error("image too large"));
  const std::size_t raw_len = h * (row_bytes + 1);

  constexpr std::size_t kHead = 8 + 25 + 8;  // signature, IHDR, IDAT header
  constexpr std::size_t kTail = 4 + 12;      // IDAT CRC, IEND
  OutBuf out;
  // The minimum of 4096 leaves room for the fixed header fields and a first stretch of output even
  // for a tiny image.
  out.reserve(kHead + std::max<std::size_t>(raw_len / 4, 4096) + kTail);
  std::uint8_t* p = out.p.get();
  const std::uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  std::memcpy(p, sig, 8);
  putBE32(p + 8, 13);
  std::memcpy(p + 12, "IHDR", 4);
  putBE32(p + 16, static_cast<std::uint32_t>(w));
  putBE32(p + 20, static_cast<std::uint32_t>(h));
  p[24] = 8;  // bit depth
  p[25] = 6;  // truecolour with alpha
  p[26] = p[27] = p[28] = 0;
  // A chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes.
  putBE32(p + 29, libdeflate_crc32(0, p + 12, 17));
  std::memcpy(p + 37, "IDAT", 4);

  std::vector<std::uint8_t> zeros(row_bytes, 0), trial(row_bytes);
  std::vector<std::uint8_t> band_buf(std::min<std::size_t>(h, kBandRows) * (row_bytes + 1));
  // Filters one band of rows into band_buf, with the filter whose sample
  // rows cost least; returns the filtered length.
  auto filterBand = [&](std::size_t band, std::size_t end) {
    int best = 0;
    std::uint64_t best_cost = UINT64_MAX;
    // A full band of 32 steps by 8 and samples rows 0, 8, 16 and 24. Short bands can sample a few
    // more than four: 7 rows step by 1 and all are tried.
    std::size_t step = std::max<std::size_t>(1, (end - band) / kSampleRows);
    for (int type = 0; type <= 4; ++type) {
      std::uint64_t c = 0;
      for (std::size_t y = band; y < end; y += step) {
        // Filters predict from the raw row above, so a band's first row looks back into the
        // previous band; only the image's first row uses the zeros.
        const std::uint8_t* prev = y ? rgba + stride * (y - 1) : zeros.data();
        filterRow(type, trial.data(), rgba + stride * y, prev, row_bytes);
        c += cost(trial.data(), row_bytes);
      }
      // Strictly less, so a tie keeps the lower filter type.
      if (c < best_cost) {
        best_cost = c;
        best = type;
      }
    }
    for (std::size_t y = band; y < end; ++y) {
      std::uint8_t* f = band_buf.data() + (y - band) * (row_bytes + 1);
      f[0] = static_cast<std::uint8_t>(best);
      const std::uint8_t* prev = y ? rgba + stride * (y - 1) : zeros.data();
      filterRow(best, f + 1, rgba + stride * y, prev, row_bytes);
    }
    return (end - band) * (row_bytes + 1);
  };

  std::size_t z = 0;  // compressed bytes, from p + kHead
  if (level == kPNGLevelISAL) {
    // Stateful ISA-L deflate fed band by band: the filtered image never
    // exists whole, and each band is compressed while it is in cache.
    if (isalLevelBuf.size() < ISAL_DEF_LVL1_DEFAULT) isalLevelBuf.resize(ISAL_DEF_LVL1_DEFAULT);
    isal_zstream zs;
    isal_deflate_init(&zs);
    zs.level = 1;
    zs.level_buf = isalLevelBuf.data();
    zs.level_buf_size = static_cast<std::uint32_t>(isalLevelBuf.size());
    // Makes ISA-L add the zlib header and the Adler-32 trailer that PNG requires around the
    // deflate data.
    zs.gzip_flag = IGZIP_ZLIB;
    zs.flush = NO_FLUSH;
    for (std::size_t band = 0; band < h; band += kBandRows) {
      std::size_t end = std::min(h, band + kBandRows);
      std::size_t len = filterBand(band, end);
      zs.next_in = band_buf.data();
      zs.avail_in = static_cast<std::uint32_t>(len);
      // Set only with the last band: for 100 rows the bands start at 0, 32, 64 and 96, and the
      // last ends at 100.
      zs.end_of_stream = end == h ? 1 : 0;
      for (;;) {
        // May move the buffer, which is why next_out is worked out afresh on each pass. z never
        // exceeds the space between header and tail, so the subtraction cannot wrap.
        if (out.cap - kHead - kTail - z < 4096) out.reserve(out.cap * 2);
        std::size_t room = std::min<std::size_t>(out.cap - kHead - kTail - z, UINT32_MAX);
        zs.next_out = out.p.get() + kHead + z;
        zs.avail_out = static_cast<std::uint32_t>(room);
        if (isal_deflate(&zs) != COMP_OK) return Fail(Error("compression failed"));
        z += room - zs.avail_out;
        // Earlier bands must be fully consumed, because the next filterBand overwrites band_buf.
        // For the last one that is not enough: output and the trailer may still be pending, so the
        // loop runs until ISA-L reports the end state.
        bool done = zs.end_of_stream ? zs.internal_state.state == ZSTATE_END : zs.avail_in == 0;
        if (done) break;
      }
    }
  } else {
    // libdeflate compresses whole buffers only.
    auto filtered = AllocPixels(raw_len);
    for (std::size_t band = 0; band < h; band += kBandRows) {
      std::size_t end = std::min(h, band + kBandRows);
      std::size_t len = filterBand(band, end);
      std::memcpy(filtered.get() + band * (row_bytes + 1), band_buf.data(), len);
    }
    libdeflate_compressor* comp = compressors.get(level);
    if (!comp) return Fail(Error("out of memory"));
    // Reserving the worst-case size means the single compress call below cannot run out of room;
    // the header already written is carried over.
    out.reserve(kHead + libdeflate_zlib_compress_bound(comp, raw_len) + kTail);
    z = libdeflate_zlib_compress(comp, filtered.get(), raw_len, out.p.get() + kHead, out.cap - kHead - kTail);
    if (z == 0) return Fail(Error("compression failed"));
  }
  // PNG limits a chunk's length to 2^31 - 1, and the whole stream sits in one chunk.
  if (z > 0x7FFFFFFF) return Fail(Error("image too large"));
  // The buffer may have moved since the header was written, so the old pointer cannot be used.
  p = out.p.get();
  putBE32(p + 33, static_cast<std::uint32_t>(z));
  std::uint8_t* tail = p + kHead + z;
  // Starts at the chunk type at offset 37, hence z + 4 bytes.
  putBE32(tail, libdeflate_crc32(0, p + 37, z + 4));
  putBE32(tail + 4, 0);
  std::memcpy(tail + 8, "IEND", 4);
  putBE32(tail + 12, libdeflate_crc32(0, tail + 8, 4));
  return std::vector<std::uint8_t>(p, p + kHead + z + kTail);
}

}  // namespace zv::sync
