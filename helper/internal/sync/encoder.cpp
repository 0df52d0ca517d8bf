#include "sync/encoder.h"

#include "sync/pngread.h"
#include "sync/pngwrite.h"

#include <spng.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace zv::sync {
namespace {

using base::Error;
using base::Fail;
using base::Result;

struct SpngCtx {
  explicit SpngCtx(int flags) : p(spng_ctx_new(flags)) {}
  ~SpngCtx() {
    if (p) spng_ctx_free(p);
  }
  SpngCtx(const SpngCtx&) = delete;
  SpngCtx& operator=(const SpngCtx&) = delete;
  spng_ctx* p;
};

// Ancillary chunks (text, ICC profiles) are held in memory by the decoder;
// these limits keep a file made of huge chunks from exhausting memory.
constexpr std::size_t kPNGChunkLimit = 64u << 20;
constexpr std::size_t kPNGCacheLimit = 64u << 20;

Error spngError(int code) { return Error(spng_strerror(code)); }

// A TurboJPEG handle is costly to set up relative to a 128 x 128 tile, so
// each thread keeps a decompressor for its lifetime.
struct TJHandles {
  ~TJHandles() {
    if (decompress) tjDestroy(decompress);
  }
  tjhandle decompress = nullptr;
};
thread_local TJHandles tjHandles;

tjhandle& decompressor() {
  if (!tjHandles.decompress) tjHandles.decompress = tjInitDecompress();
  return tjHandles.decompress;
}

// A handle that reported an error can be left in a state where later calls
// fail too, so it is dropped and the next call starts afresh.
Error tjError(tjhandle& h) {
  if (!h) return Error("cannot initialise turbojpeg");
  Error e(tjGetErrorStr2(h));
  tjDestroy(h);
  h = nullptr;
  return e;
}

bool alpha16Opaque(const std::uint8_t* p, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    if (p[8 * i + 6] != 0xFF || p[8 * i + 7] != 0xFF) return false;
  }
  return true;
}

// Validated dimensions for the int-based codec interfaces.
bool codecDims(std::int64_t w, std::int64_t h) { return w > 0 && h > 0 && w <= INT_MAX && h <= INT_MAX; }

ImagePtr makeImage(const std::string& artboard_id, std::int64_t w, std::int64_t h, std::string format,
                   base::SharedBytes bytes, bool has_alpha,
                   std::chrono::system_clock::time_point captured = {}) {
  auto img = std::make_shared<ImageData>();
  img->ArtboardID = artboard_id;
  img->Width = w;
  img->Height = h;
  img->Format = std::move(format);
  img->Bytes = std::move(bytes);
  img->CapturedAt = captured;
  img->HasAlpha = has_alpha;
  return img;
}

// Keeps a raw pixmap's own pixels with the image made from them, so deltas
// are cut from the exact pixels rather than from a decode of the file.
ImagePtr withPixels(ImagePtr image, base::SharedBytes pixels, bool bgra) {
  auto img = std::const_pointer_cast<ImageData>(image);  // not shared yet
  img->Pixels = std::move(pixels);
  img->PixelsBGRA = bgra;
  return image;
}

// The libjpeg error manager: errors jump back to the encoder instead of
// exiting the process; warnings are dropped.
struct JPEGError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void jpegErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<JPEGError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

extern "C" void jpegEmitMessage(j_common_ptr, int) {}

// Compressed output in one malloc'ed buffer that grows by doubling. Owned by
// the caller whatever the outcome, so an aborted encode cannot leak it.
struct JPEGDest {
  jpeg_destination_mgr pub;
  unsigned char* buf;
  std::size_t cap;
};

extern "C" void jpegDestInit(j_compress_ptr c) {
  auto* d = reinterpret_cast<JPEGDest*>(c->dest);
  d->pub.next_output_byte = d->buf;
  d->pub.free_in_buffer = d->cap;
}

extern "C" boolean jpegDestGrow(j_compress_ptr c) {
  auto* d = reinterpret_cast<JPEGDest*>(c->dest);
  std::size_t cap = d->cap * 2;
  auto* grown = static_cast<unsigned char*>(std::realloc(d->buf, cap));
  if (!grown) ERREXIT1(c, JERR_OUT_OF_MEMORY, 10);
  d->pub.next_output_byte = grown + d->cap;
  d->pub.free_in_buffer = cap - d->cap;
  d->buf = grown;
  d->cap = cap;
  return TRUE;
}

extern "C" void jpegDestTerm(j_compress_ptr) {}

// Warnings (a truncated scan, a corrupt segment) are errors when decoding,
// as TJFLAG_STOPONWARNING makes them for TurboJPEG.
extern "C" void jpegWarningIsError(j_common_ptr c, int level) {
  if (level >= 0) return;
  auto* e = reinterpret_cast<JPEGError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

void callRowSink(const RowSink* sink, const Pixmap* pm, int y) { (*sink)(*pm, y); }

// Decodes into `pm` (already sized from the header, pixels allocated) a
// stripe of rows at a time through libjpeg's scanline interface, with the
// settings tjDecompress2 uses for TJPF_RGBA, TJFLAG_FASTUPSAMPLE and
// TJFLAG_STOPONWARNING, and hands each finished row to `sink`. Only plain
// C objects live in this function: libjpeg reports errors by longjmp.
bool readJPEGRows(const std::uint8_t* data, unsigned long size, Pixmap* pm, const RowSink* sink, char* message) {
  jpeg_decompress_struct cinfo;
  JPEGError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegErrorExit;
  err.pub.emit_message = jpegWarningIsError;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_RGBA;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&cinfo);
  if (static_cast<int>(cinfo.output_width) != pm->Width || static_cast<int>(cinfo.output_height) != pm->Height) {
    jpeg_destroy_decompress(&cinfo);
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", "jpeg: size differs from the header");
    return false;
  }
  JSAMPROW rows[16];
  while (cinfo.output_scanline < cinfo.output_height) {
    int first = static_cast<int>(cinfo.output_scanline);
    int n = static_cast<int>(std::min<JDIMENSION>(16, cinfo.output_height - cinfo.output_scanline));
    for (int i = 0; i < n; ++i) rows[i] = pm->Row(first + i);
    int got = static_cast<int>(jpeg_read_scanlines(&cinfo, rows, static_cast<JDIMENSION>(n)));
    for (int i = 0; i < got; ++i) callRowSink(sink, pm, first + i);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

enum class JPEGOutcome { Done, Failed, Translucent };

// JPEG compression fed 16 rows at a time (one 4:2:0 MCU row), so that the
// alpha of each stripe can be checked just before the encoder reads it,
// while it is still in cache; a separate pass over a 4K frame would cost
// about a tenth of the encode. Settings match TurboJPEG's defaults (4:2:0,
// fast DCT below quality 96). Only plain C objects live in this function:
// libjpeg reports errors by longjmp.
//
// The output goes to `dest`, whose buffer the caller allocated and frees.
JPEGOutcome compressJPEG(const std::uint8_t* rgba, int width, int height, std::size_t stride, int quality, bool bgra,
                         bool stop_if_translucent, JPEGDest* dest, char* message) {
  jpeg_compress_struct cinfo;
  JPEGError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegErrorExit;
  err.pub.emit_message = jpegEmitMessage;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
    return JPEGOutcome::Failed;
  }
  jpeg_create_compress(&cinfo);
  dest->pub.init_destination = jpegDestInit;
  dest->pub.empty_output_buffer = jpegDestGrow;
  dest->pub.term_destination = jpegDestTerm;
  cinfo.dest = &dest->pub;
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  cinfo.in_color_space = bgra ? JCS_EXT_BGRA : JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPROW rows[16];
  while (cinfo.next_scanline < cinfo.image_height) {
    int n = static_cast<int>(std::min<JDIMENSION>(16, cinfo.image_height - cinfo.next_scanline));
    for (int i = 0; i < n; ++i) {
      rows[i] = const_cast<JSAMPROW>(rgba + stride * (cinfo.next_scanline + static_cast<JDIMENSION>(i)));
      if (stop_if_translucent && !alphaOpaque8(rows[i], static_cast<std::size_t>(width))) {
        jpeg_destroy_compress(&cinfo);
        return JPEGOutcome::Translucent;
      }
    }
    jpeg_write_scanlines(&cinfo, rows, static_cast<JDIMENSION>(n));
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return JPEGOutcome::Done;
}

// encodeJPEG's body; nullopt when `stop_if_translucent` found a pixel with
// alpha below 255.
std::optional<Result<std::vector<std::uint8_t>>> encodeJPEGRows(const std::uint8_t* rgba, int width, int height,
                                                                std::size_t stride, int quality, bool bgra,
                                                                bool stop_if_translucent) {
  if (width <= 0 || height <= 0) return Fail(Error("empty image"));
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return Fail(Error("image too large for JPEG"));
  // Sized for a typical design frame (about a byte per 4 pixels at most at
  // these qualities) so the encoder rarely has to grow and copy its output;
  // untouched pages of the allocation cost nothing.
  JPEGDest dest{};
  dest.cap = std::max<std::size_t>(64 * 1024, static_cast<std::size_t>(width) * static_cast<std::size_t>(height) / 4);
  dest.buf = static_cast<unsigned char*>(std::malloc(dest.cap));
  if (!dest.buf) return Fail(Error("out of memory"));
  char message[JMSG_LENGTH_MAX] = {};
  JPEGOutcome outcome = compressJPEG(rgba, width, height, stride, quality, bgra, stop_if_translucent, &dest, message);
  std::optional<Result<std::vector<std::uint8_t>>> result;
  switch (outcome) {
    case JPEGOutcome::Translucent:
      break;
    case JPEGOutcome::Failed:
      result = Fail(Error(message));
      break;
    case JPEGOutcome::Done:
      result = std::vector<std::uint8_t>(dest.buf, dest.buf + (dest.cap - dest.pub.free_in_buffer));
      break;
  }
  std::free(dest.buf);
  return result;
}
}  // namespace

bool alphaOpaque8(const std::uint8_t* p, std::size_t pixels) {
  // ANDing whole pixels, four accumulators of four pixels each, keeps the
  // loop branch-free and vectorised; the alpha byte of the AND is the AND of
  // the alpha bytes. Checked once per chunk so a transparent pixel early in
  // a large image ends the scan early.
  static_assert(std::endian::native == std::endian::little);
  using u32x4 = std::uint32_t __attribute__((vector_size(16)));
  constexpr std::size_t kChunk = 4096;
  std::size_t i = 0;
  while (i + 16 <= pixels) {
    std::size_t end = std::min(pixels, i + kChunk) & ~std::size_t{15};
    u32x4 a0 = ~u32x4{}, a1 = a0, a2 = a0, a3 = a0;
    for (; i < end; i += 16) {
      u32x4 v0, v1, v2, v3;
      std::memcpy(&v0, p + 4 * i, 16);
      std::memcpy(&v1, p + 4 * i + 16, 16);
      std::memcpy(&v2, p + 4 * i + 32, 16);
      std::memcpy(&v3, p + 4 * i + 48, 16);
      a0 &= v0;
      a1 &= v1;
      a2 &= v2;
      a3 &= v3;
    }
    u32x4 a = a0 & a1 & a2 & a3;
    if (((a[0] & a[1] & a[2] & a[3]) >> 24) != 0xFF) return false;
  }
  for (; i < pixels; ++i) {
    if (p[4 * i + 3] != 0xFF) return false;
  }
  return true;
}

bool hasTransparency(const Pixmap& pm) {
  if (pm.KnownOpaque || !pm.Data()) return false;
  std::size_t n = static_cast<std::size_t>(pm.Width) * static_cast<std::size_t>(pm.Height);
  if (pm.PixelLayout == Pixmap::Layout::RGBA16) return !alpha16Opaque(pm.Data(), n);
  return !alphaOpaque8(pm.Data(), n);
}

Result<Pixmap> decodePNG(std::span<const std::uint8_t> data) { return decodePNG(data, RowSink{}); }

Result<Pixmap> decodePNG(std::span<const std::uint8_t> data, const RowSink& sink) {
  return decodePNGWith(data, sink, true);
}

Result<Pixmap> decodePNGWith(std::span<const std::uint8_t> data, const RowSink& sink, bool fast) {
  SpngCtx ctx(0);
  if (!ctx.p) return Fail(Error("png: out of memory"));
  spng_set_chunk_limits(ctx.p, kPNGChunkLimit, kPNGCacheLimit);
  if (int rc = spng_set_png_buffer(ctx.p, data.data(), data.size())) return Fail(spngError(rc));
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.p, &ihdr)) return Fail(spngError(rc));
  std::int64_t pixels = std::int64_t{ihdr.width} * std::int64_t{ihdr.height};
  if (pixels > kMaxDecodePixels) return Fail(base::Errorf("png: {}x{} exceeds the decode limit", ihdr.width, ihdr.height));

  if (fast && ihdr.bit_depth == 8 && ihdr.interlace_method == SPNG_INTERLACE_NONE &&
      (ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR || ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA)) {
    // libspng reads and checks every chunk before the image data (and
    // finds a tRNS key among them); our reader takes it from there.
    spng_trns trns{};
    int rc = spng_get_trns(ctx.p, &trns);
    if (rc != 0 && rc != SPNG_ECHUNKAVAIL) return Fail(spngError(rc));
    PNGHeader header;
    header.Width = ihdr.width;
    header.Height = ihdr.height;
    header.ColorType = ihdr.color_type;
    if (rc == 0 && ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR) {
      header.HasKey = true;
      header.Key[0] = static_cast<std::uint8_t>(trns.red);
      header.Key[1] = static_cast<std::uint8_t>(trns.green);
      header.Key[2] = static_cast<std::uint8_t>(trns.blue);
    }
    if (auto pm = readPNGImage(data, header, sink)) return std::move(*pm);
  }

  Pixmap pm;
  pm.Width = static_cast<int>(ihdr.width);
  pm.Height = static_cast<int>(ihdr.height);
  pm.PixelLayout = ihdr.bit_depth == 16 ? Pixmap::Layout::RGBA16 : Pixmap::Layout::RGBA8;
  int fmt = ihdr.bit_depth == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  std::size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.p, fmt, &size)) return Fail(spngError(rc));
  if (size != pm.Size()) return Fail(Error("png: unexpected decoded size"));
  pm.Pixels = TryAllocPixels(size);
  if (!pm.Pixels) return Fail(Error(kOverBudget));

  bool progressive = sink && ihdr.interlace_method == SPNG_INTERLACE_NONE;
  int flags = SPNG_DECODE_TRNS | (progressive ? SPNG_DECODE_PROGRESSIVE : 0);
  if (int rc = spng_decode_image(ctx.p, progressive ? nullptr : pm.Pixels.get(), progressive ? 0 : size, fmt, flags)) {
    return Fail(spngError(rc));
  }
  // The chunks before the image data have been read by now.
  bool alpha_channel = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                       ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_trns trns{};
  pm.KnownOpaque = !alpha_channel && spng_get_trns(ctx.p, &trns) == SPNG_ECHUNKAVAIL;

  if (progressive) {
    int rc = 0;
    for (int y = 0; y < pm.Height; ++y) {
      rc = spng_decode_row(ctx.p, pm.Row(y), pm.Stride());
      if (rc != 0 && rc != SPNG_EOI) {
        if (y > 0) sink(pm, -1);
        return Fail(spngError(rc));
      }
      sink(pm, y);
      if (rc == SPNG_EOI && y + 1 < pm.Height) {
        sink(pm, -1);
        return Fail(Error("png: image data ended early"));
      }
    }
  } else if (sink) {
    for (int y = 0; y < pm.Height; ++y) sink(pm, y);
  }
  return pm;
}

Result<Pixmap> decodeJPEG(std::span<const std::uint8_t> data) { return decodeJPEG(data, RowSink{}); }

Result<Pixmap> decodeJPEG(std::span<const std::uint8_t> data, const RowSink& sink) {
  tjhandle& h = decompressor();
  if (!h) return Fail(tjError(h));
  if (data.size() > ULONG_MAX) return Fail(Error("jpeg: input too large"));
  int w = 0, hgt = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h, data.data(), data.size(), &w, &hgt, &subsamp, &colorspace) != 0) {
    return Fail(tjError(h));
  }
  if (w <= 0 || hgt <= 0) return Fail(Error("jpeg: empty image"));
  if (std::int64_t{w} * hgt > kMaxDecodePixels) return Fail(base::Errorf("jpeg: {}x{} exceeds the decode limit", w, hgt));
  Pixmap pm;
  pm.Width = w;
  pm.Height = hgt;
  pm.KnownOpaque = true;
  pm.Pixels = TryAllocPixels(pm.Size());
  if (!pm.Pixels) return Fail(Error(kOverBudget));
  if (sink) {
    char message[JMSG_LENGTH_MAX];
    if (!readJPEGRows(data.data(), static_cast<unsigned long>(data.size()), &pm, &sink, message)) {
      sink(pm, -1);
      return Fail(Error(message));
    }
    return pm;
  }
  // Warnings (a truncated scan, a corrupt segment) fail too: a half-grey
  // decode is not the image the sender meant. Chroma is upsampled by
  // replication, not the default smoothing across block edges, so a change
  // inside one 128-pixel tile never shows up in its neighbours and a small
  // edit stays a one-tile delta.
  if (tjDecompress2(h, data.data(), data.size(), pm.Pixels.get(), w, 0, hgt, TJPF_RGBA,
                    TJFLAG_STOPONWARNING | TJFLAG_FASTUPSAMPLE) != 0) {
    return Fail(tjError(h));
  }
  return pm;
}

Result<std::vector<std::uint8_t>> encodePNG(const std::uint8_t* rgba, int width, int height, std::size_t stride) {
  return writePNG(rgba, width, height, stride, kPNGLevel);
}

Result<std::vector<std::uint8_t>> encodeJPEG(const std::uint8_t* rgba, int width, int height, std::size_t stride,
                                             int quality, bool bgra) {
  return *encodeJPEGRows(rgba, width, height, stride, quality, bgra, false);
}

void rgba16ToRGBA8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t s[4];
    std::memcpy(s, src + 8 * i, 8);
    std::uint32_t a = s[3];
    for (int c = 0; c < 3; ++c) {
      std::uint32_t v = std::uint32_t{s[c]} * a / 0xFFFF;
      if (a == 0xFFFF) {
        dst[4 * i + c] = static_cast<std::uint8_t>(v >> 8);
      } else if (a == 0) {
        dst[4 * i + c] = 0;
      } else {
        dst[4 * i + c] = static_cast<std::uint8_t>((v * 0xFFFF / a) >> 8);
      }
    }
    dst[4 * i + 3] = static_cast<std::uint8_t>(a >> 8);
  }
}

void swapRedBlue(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    dst[4 * i + 0] = src[4 * i + 2];
    dst[4 * i + 1] = src[4 * i + 1];
    dst[4 * i + 2] = src[4 * i + 0];
    dst[4 * i + 3] = src[4 * i + 3];
  }
}

const Pixmap& asRGBA8(const Pixmap& pm, Pixmap& scratch) {
  if (pm.PixelLayout == Pixmap::Layout::RGBA8) return pm;
  scratch.Width = pm.Width;
  scratch.Height = pm.Height;
  scratch.PixelLayout = Pixmap::Layout::RGBA8;
  scratch.KnownOpaque = pm.KnownOpaque;
  scratch.Pixels = AllocPixels(scratch.Size());
  std::size_t n = static_cast<std::size_t>(pm.Width) * static_cast<std::size_t>(pm.Height);
  if (pm.PixelLayout == Pixmap::Layout::BGRA8) {
    swapRedBlue(pm.Data(), scratch.Pixels.get(), n);
  } else {
    rgba16ToRGBA8(pm.Data(), scratch.Pixels.get(), n);
  }
  return scratch;
}

namespace {

struct decodedSlot {
  std::mutex mu;
  // Holding the file keeps its buffer, and so the address that identifies
  // it, from being reused by another file while the pixels wait.
  base::SharedBytes file;
  std::optional<Pixmap> pixels;
  std::chrono::steady_clock::time_point kept;
};

decodedSlot& lastDecoded() {
  // Never destroyed: pool threads may still use it during static destruction.
  static auto* slot = new decodedSlot;
  return *slot;
}

void keepDecodedPNG(const base::SharedBytes& file, Pixmap pixels) {
  auto& s = lastDecoded();
  std::optional<Pixmap> dropped;
  std::lock_guard lock(s.mu);
  dropped = std::move(s.pixels);
  s.file = file;
  s.pixels = std::move(pixels);
  s.kept = std::chrono::steady_clock::now();
}

}  // namespace

std::optional<Pixmap> takeDecodedPNG(const base::SharedBytes& file) {
  auto& s = lastDecoded();
  std::optional<Pixmap> out;
  base::SharedBytes held;
  {
    std::lock_guard lock(s.mu);
    if (!s.pixels || file.empty() || s.file.data() != file.data() || s.file.size() != file.size()) return out;
    out = std::move(s.pixels);
    s.pixels.reset();
    held = std::move(s.file);
    s.file = base::SharedBytes();
  }
  return out;
}

void DropDecodedPNG(std::chrono::nanoseconds idle) {
  auto& s = lastDecoded();
  std::optional<Pixmap> dropped;
  base::SharedBytes file;
  std::lock_guard lock(s.mu);
  if (!s.pixels || std::chrono::steady_clock::now() - s.kept < idle) return;
  dropped = std::move(s.pixels);
  s.pixels.reset();
  file = std::move(s.file);
  s.file = base::SharedBytes();
}

ImagePtr normalizePNG(const std::string& artboard_id, std::int64_t width, std::int64_t height,
                      base::SharedBytes data) {
  SpngCtx ctx(0);
  spng_ihdr ihdr{};
  if (!ctx.p || spng_set_png_buffer(ctx.p, data.data(), data.size()) != 0 || spng_get_ihdr(ctx.p, &ihdr) != 0) {
    return makeImage(artboard_id, width, height, "png", std::move(data), false);
  }
  spng_set_chunk_limits(ctx.p, kPNGChunkLimit, kPNGCacheLimit);
  bool alpha_channel = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                       ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  bool has_alpha = false;
  spng_trns trns{};
  // Without an alpha channel only a tRNS chunk can make a pixel transparent;
  // when there is none the image is opaque and the costly decode is skipped.
  // A grey image with a tRNS key colour does have transparent pixels, so it
  // is decoded like the others.
  if (alpha_channel || spng_get_trns(ctx.p, &trns) != SPNG_ECHUNKAVAIL) {
    auto pm = decodePNG(data.span());
    has_alpha = pm && hasTransparency(*pm);
    // Whoever shows the image decodes it next; this decode can be theirs.
    if (pm) keepDecodedPNG(data, std::move(*pm));
  }
  return makeImage(artboard_id, ihdr.width, ihdr.height, "png", std::move(data), has_alpha);
}

Result<ImagePtr> encodeRawRGBA(const std::string& artboard_id, base::SharedBytes kept, std::int64_t width,
                               std::int64_t height, bool bgra) {
  std::span<const std::uint8_t> pixels = kept.span();
  // Checked in 128 bits so that huge or negative sizes can never wrap around
  // into a length that happens to match.
  __int128 want = static_cast<__int128>(width) * height * 4;
  if (width < 0 || height < 0 || want != static_cast<__int128>(pixels.size())) {
    long long shown = want > LLONG_MAX ? LLONG_MAX : want < LLONG_MIN ? LLONG_MIN : static_cast<long long>(want);
    return Fail(base::Errorf("rgba size mismatch: have {}, want {} (w={} h={})", pixels.size(), shown, width, height));
  }
  bool dims_ok = codecDims(width, height);
  int w = dims_ok ? static_cast<int>(width) : 0;
  int h = dims_ok ? static_cast<int>(height) : 0;
  std::size_t stride = static_cast<std::size_t>(w) * 4;
  // Opaque pixels become a JPEG; the encoder checks alpha stripe by stripe
  // as it goes and gives up at the first translucent pixel. BGRA goes to it
  // as it is: it reads either order, so no swapped copy is needed.
  auto jpeg = encodeJPEGRows(pixels.data(), w, h, stride, kPixmapJPEGQuality, bgra, true);
  if (jpeg) {
    if (!*jpeg) return Fail(base::Wrapf(jpeg->error(), "jpeg encode"));
    return withPixels(makeImage(artboard_id, width, height, "jpeg", base::SharedBytes(std::move(**jpeg)), false),
                      std::move(kept), bgra);
  }
  std::vector<std::uint8_t> swapped;
  const std::uint8_t* src = pixels.data();
  if (bgra) {
    swapped.assign(pixels.begin(), pixels.end());
    for (std::size_t i = 0; i + 4 <= swapped.size(); i += 4) std::swap(swapped[i], swapped[i + 2]);
    src = swapped.data();
  }
  auto png = encodePNG(src, w, h, stride);
  if (!png) return Fail(base::Wrapf(png.error(), "png encode"));
  return withPixels(makeImage(artboard_id, width, height, "png", base::SharedBytes(std::move(*png)), true),
                    std::move(kept), bgra);
}

namespace {

Result<ImagePtr> encodePixmap(const std::string& artboard_id, std::string_view format, std::int64_t width,
                              std::int64_t height, base::SharedBytes data) {
  if (format == "png") return normalizePNG(artboard_id, width, height, std::move(data));
  if (format == "jpeg") {
    tjhandle& h = decompressor();
    int w = 0, hgt = 0, subsamp = 0, colorspace = 0;
    if (h && data.size() <= ULONG_MAX) {
      if (tjDecompressHeader3(h, data.data(), data.size(), &w, &hgt, &subsamp, &colorspace) != 0) {
        tjError(h);
      } else if (w > 0 && hgt > 0) {
        width = w;
        height = hgt;
      }
    }
    return makeImage(artboard_id, width, height, "jpeg", std::move(data), false);
  }
  if (format == "webp") return makeImage(artboard_id, width, height, "webp", std::move(data), false);
  if (format == "rgba8") return encodeRawRGBA(artboard_id, std::move(data), width, height, false);
  if (format == "bgra8") return encodeRawRGBA(artboard_id, std::move(data), width, height, true);
  return Fail(base::Errorf("unsupported pixmap format: {}", format));
}

}  // namespace

Result<ImagePtr> EncodePixmap(const std::string& artboard_id, std::string_view format, std::int64_t width,
                              std::int64_t height, base::SharedBytes data,
                              std::chrono::system_clock::time_point captured_at) {
  auto image = encodePixmap(artboard_id, format, width, height, std::move(data));
  if (!image) return image;
  if (captured_at != std::chrono::system_clock::time_point{}) {
    // Still the only holder: set the time before anyone else can see it.
    std::const_pointer_cast<ImageData>(*image)->CapturedAt = captured_at;
  }
  return image;
}

ImagePtr FlattenOntoWhite(const ImagePtr& image) {
  if (!image || !image->HasAlpha) return image;
  base::Result<Pixmap> decoded = Fail(Error("not decoded"));
  if (auto kept = takeDecodedPNG(image->Bytes)) {
    decoded = std::move(*kept);
  } else {
    decoded = decodePNG(image->Bytes.span());
  }
  if (!decoded) return image;
  Pixmap& pm = *decoded;
  // Composited in place into an RGBA8 canvas: each output pixel depends only
  // on the same input pixel. White under premultiplied source-over is
  // 0xFFFF - alpha + premultiplied colour, in 16 bits.
  Pixmap canvas;
  std::uint8_t* out;
  if (pm.PixelLayout == Pixmap::Layout::RGBA8) {
    out = pm.Pixels.get();
  } else {
    canvas.Width = pm.Width;
    canvas.Height = pm.Height;
    canvas.Pixels = AllocPixels(canvas.Size());
    out = canvas.Pixels.get();
  }
  std::size_t n = static_cast<std::size_t>(pm.Width) * static_cast<std::size_t>(pm.Height);
  const std::uint8_t* src = pm.Pixels.get();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t c16[3], a16;
    if (pm.PixelLayout == Pixmap::Layout::RGBA8) {
      a16 = std::uint32_t{src[4 * i + 3]} * 0x101;
      for (int c = 0; c < 3; ++c) c16[c] = std::uint32_t{src[4 * i + c]} * a16 / 0xFF;
    } else {
      std::uint16_t s[4];
      std::memcpy(s, src + 8 * i, 8);
      a16 = s[3];
      for (int c = 0; c < 3; ++c) c16[c] = std::uint32_t{s[c]} * a16 / 0xFFFF;
    }
    for (int c = 0; c < 3; ++c) out[4 * i + c] = static_cast<std::uint8_t>((0xFFFF - a16 + c16[c]) >> 8);
    out[4 * i + 3] = 0xFF;
  }
  auto jpeg = encodeJPEG(out, pm.Width, pm.Height, static_cast<std::size_t>(pm.Width) * 4, kPixmapJPEGQuality);
  if (!jpeg) return image;
  return makeImage(image->ArtboardID, pm.Width, pm.Height, "jpeg", base::SharedBytes(std::move(*jpeg)), false,
                   image->CapturedAt);
}

ImagePtr CompactOpaquePNG(const ImagePtr& image) {
  if (!image || image->Format != "png" || image->HasAlpha) return image;
  auto decoded = decodePNG(image->Bytes.span());
  if (!decoded || hasTransparency(*decoded)) return image;
  Pixmap scratch;
  const Pixmap& rgba = asRGBA8(*decoded, scratch);
  auto jpeg = encodeJPEG(rgba.Pixels.get(), rgba.Width, rgba.Height, rgba.Stride(), kCompactJPEGQuality);
  if (!jpeg || static_cast<double>(jpeg->size()) > 0.8 * static_cast<double>(image->Bytes.size())) return image;
  return makeImage(image->ArtboardID, rgba.Width, rgba.Height, "jpeg", base::SharedBytes(std::move(*jpeg)), false,
                   image->CapturedAt);
}

}  // namespace zv::sync
