#include "sync/delta.h"

#include "sync/computepool.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
// For XXH3_state_t on the stack and in vectors rather than from XXH3_createState.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace zv::sync {
namespace {

using base::Error;
using base::Fail;
using base::Result;

constexpr std::size_t kTileRowBytes = kTileSize * 4;

// The running hashes of one band's tiles. A tile's rows lie kTileRowBytes
// apart from its neighbours', so each tile keeps a streaming XXH3 state fed
// one row segment at a time; its digest is XXH3-64 of the tile's bytes in
// row-major order. One thread hashes a band from its first row to its last.
class bandHasher {
 public:
  explicit bandHasher(int cols) : states(static_cast<std::size_t>(cols)) {
    for (auto& st : states) XXH3_64bits_reset(&st);
  }

  // Adds one row (w pixels, already in the hashed byte form).
  void row(const std::uint8_t* bytes, int w) {
    std::size_t left = static_cast<std::size_t>(w) * 4;
    for (auto& st : states) {
      std::size_t n = std::min(left, kTileRowBytes);
      XXH3_64bits_update(&st, bytes, n);
      bytes += n;
      left -= n;
    }
  }

  void digest(std::uint64_t* out) const {
    for (const auto& st : states) *out++ = XXH3_64bits_digest(&st);
  }

 private:
  std::vector<XXH3_state_t> states;
};

// Premultiplied 16-bit colour, high byte: c16 * a16 / 0xFFFF with both
// widened from 8 bits (x * 0x101) simplifies to c * a * 257 / 255.
inline std::uint8_t premul8(std::uint32_t c, std::uint32_t a) {
  return static_cast<std::uint8_t>((c * a * 257 / 255) >> 8);
}

void premultiplyRow8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t a = src[4 * i + 3];
    dst[4 * i + 0] = premul8(src[4 * i + 0], a);
    dst[4 * i + 1] = premul8(src[4 * i + 1], a);
    dst[4 * i + 2] = premul8(src[4 * i + 2], a);
    dst[4 * i + 3] = static_cast<std::uint8_t>(a);
  }
}

void premultiplyRowBGRA8(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t a = src[4 * i + 3];
    dst[4 * i + 0] = premul8(src[4 * i + 2], a);
    dst[4 * i + 1] = premul8(src[4 * i + 1], a);
    dst[4 * i + 2] = premul8(src[4 * i + 0], a);
    dst[4 * i + 3] = static_cast<std::uint8_t>(a);
  }
}

void premultiplyRow16(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t s[4];
    std::memcpy(s, src + 8 * i, 8);
    std::uint32_t a = s[3];
    for (int c = 0; c < 3; ++c) dst[4 * i + c] = static_cast<std::uint8_t>((std::uint32_t{s[c]} * a / 0xFFFF) >> 8);
    dst[4 * i + 3] = static_cast<std::uint8_t>(a >> 8);
  }
}

void putU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

void putU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 24);
  out[at + 1] = static_cast<std::uint8_t>(v >> 16);
  out[at + 2] = static_cast<std::uint8_t>(v >> 8);
  out[at + 3] = static_cast<std::uint8_t>(v);
}

void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20) {
          out += fmt::format("\\u{:04x}", ch);
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  out.push_back('"');
}

// Header and metadata of a frame of `kind`, with room for `body` more bytes.
Result<std::vector<std::uint8_t>> frameHead(std::uint8_t kind, const std::string& meta, std::size_t body,
                                           const char* too_large) {
  if (meta.size() > 0xFFFF) return Fail(base::Errorf("{}: {} bytes", too_large, meta.size()));
  std::vector<std::uint8_t> out;
  out.reserve(4 + meta.size() + body);
  out.resize(4);
  out[0] = kFrameVersion;
  out[1] = kind;
  putU16(out, 2, static_cast<std::uint32_t>(meta.size()));
  out.insert(out.end(), meta.begin(), meta.end());
  return out;
}

struct Tile {
  int col;
  int row;
  std::vector<std::uint8_t> file;
};

// The changed tiles as a delta frame. Tiles are encoded straight from the
// decoded rows (RGBA8) or through a tile-sized buffer (RGBA16, BGRA8), so
// only the changed tiles ever get buffers of their own.
Result<base::SharedBytes> encodeDelta(const std::string& artboard_id, const Pixmap& pm, int cols, int rows,
                                      const std::vector<std::size_t>& changed) {
  // The index stores columns and rows in 16 bits; a taller or wider grid
  // cannot be described as a delta.
  for (std::size_t index : changed) {
    if (index % static_cast<std::size_t>(cols) > 0xFFFF || index / static_cast<std::size_t>(cols) > 0xFFFF) {
      return Fail(Error("delta tile position out of range"));
    }
  }
  // Tiles are independent: several changed ones are encoded on the compute
  // pool side by side.
  std::vector<Tile> tiles(changed.size());
  std::vector<std::optional<Error>> errors(changed.size());
  parallelFor(ComputePool::Shared(), changed.size(), [&](std::size_t k) {
    std::size_t index = changed[k];
    int col = static_cast<int>(index % static_cast<std::size_t>(cols));
    int row = static_cast<int>(index / static_cast<std::size_t>(cols));
    int x0 = col * kTileSize, y0 = row * kTileSize;
    int tw = std::min(pm.Width, x0 + kTileSize) - x0;
    int th = std::min(pm.Height, y0 + kTileSize) - y0;
    std::vector<std::uint8_t> scratch;
    const std::uint8_t* src;
    std::size_t stride;
    if (pm.PixelLayout == Pixmap::Layout::RGBA8) {
      src = pm.Row(y0) + static_cast<std::size_t>(x0) * 4;
      stride = pm.Stride();
    } else {
      stride = static_cast<std::size_t>(tw) * 4;
      scratch.resize(stride * static_cast<std::size_t>(th));
      for (int y = 0; y < th; ++y) {
        const std::uint8_t* from = pm.Row(y0 + y) + static_cast<std::size_t>(x0) * pm.BytesPerPixel();
        if (pm.PixelLayout == Pixmap::Layout::BGRA8) {
          swapRedBlue(from, scratch.data() + stride * y, static_cast<std::size_t>(tw));
        } else {
          rgba16ToRGBA8(from, scratch.data() + stride * y, static_cast<std::size_t>(tw));
        }
      }
      src = scratch.data();
    }
    auto file = encodeTile(src, tw, th, stride);
    if (!file) {
      errors[k] = file.error();
      return;
    }
    tiles[k] = {col, row, std::move(*file)};
  });
  std::size_t total = 0;
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    if (errors[k]) return Fail(*errors[k]);
    total += tiles[k].file.size();
  }
  if (total > 0xFFFFFFFFu) return Fail(Error("delta tiles too large"));

  KeyframeMeta meta{artboard_id, cols, rows, kTileSize, static_cast<std::int64_t>(tiles.size()), pm.Width, pm.Height};
  std::size_t index_len = tiles.size() * 8;
  auto out = frameHead(kFrameDelta, meta.ToJSON(), index_len + total, "delta metadata too large");
  if (!out) return Fail(out.error());
  std::size_t at = out->size();
  out->resize(at + index_len);
  std::uint32_t offset = 0;
  for (const Tile& t : tiles) {
    putU16(*out, at, static_cast<std::uint32_t>(t.col));
    putU16(*out, at + 2, static_cast<std::uint32_t>(t.row));
    putU32(*out, at + 4, offset);
    offset += static_cast<std::uint32_t>(t.file.size());
    at += 8;
  }
  for (const Tile& t : tiles) out->insert(out->end(), t.file.begin(), t.file.end());
  return base::SharedBytes(std::move(*out));
}

}  // namespace

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
  if (a <= 0) return 0;
  return a / b + (a % b != 0 ? 1 : 0);
}

std::string baselineKey(const std::string& artboard_id, int w, int h) {
  return fmt::format("{}@{}x{}", artboard_id, w, h);
}

std::string KeyframeMeta::ToJSON() const {
  std::string out;
  out.reserve(ArtboardID.size() + 128);
  out += "{\"artboardId\":";
  appendJSONString(out, ArtboardID);
  out += fmt::format(
      ",\"gridCols\":{},\"gridRows\":{},\"tileSize\":{},\"tileCount\":{},\"canvasWidth\":{},\"canvasHeight\":{}}}",
      GridCols, GridRows, TileSize, TileCount, CanvasWidth, CanvasHeight);
  return out;
}

namespace {

// What hashing needs of a pixmap. The pixel buffer stays where it is while
// a decoder moves the Pixmap that owns it, so band hashers keep a view.
struct pixView {
  const std::uint8_t* data = nullptr;
  int w = 0;
  int h = 0;
  std::size_t stride = 0;
  Pixmap::Layout layout = Pixmap::Layout::RGBA8;
  bool opaque = false;
  int cols = 0;
  int bands = 0;
};

pixView viewOf(const Pixmap& pm) {
  return {pm.Data(),   pm.Width,       pm.Height, pm.Stride(), pm.PixelLayout, pm.KnownOpaque,
          static_cast<int>(ceilDiv(pm.Width, kTileSize)), static_cast<int>(ceilDiv(pm.Height, kTileSize))};
}

// Hashes row y into the running hashes of its band's tiles.
void hashViewRow(const pixView& v, int y, bandHasher& band, std::vector<std::uint8_t>& scratch) {
  std::size_t w = static_cast<std::size_t>(v.w);
  bool fast = v.layout == Pixmap::Layout::RGBA8;
  const std::uint8_t* src = v.data + v.stride * static_cast<std::size_t>(y);
  const std::uint8_t* row = src;
  // Opaque 8-bit pixels are their own premultiplied form: hash them as they
  // are. Other rows are converted once into a scratch row.
  if (!fast || (!v.opaque && !alphaOpaque8(src, w))) {
    scratch.resize(w * 4);
    if (fast) {
      premultiplyRow8(src, scratch.data(), w);
    } else if (v.layout == Pixmap::Layout::BGRA8) {
      premultiplyRowBGRA8(src, scratch.data(), w);
    } else {
      premultiplyRow16(src, scratch.data(), w);
    }
    row = scratch.data();
  }
  band.row(row, v.w);
}

std::uint64_t* bandHashes(const pixView& v, int band, std::uint64_t* hashes) {
  return hashes + static_cast<std::size_t>(band) * static_cast<std::size_t>(v.cols);
}

void hashBand(const pixView& v, int band, std::uint64_t* hashes) {
  std::vector<std::uint8_t> scratch;
  bandHasher h(v.cols);
  int end = std::min(v.h, (band + 1) * kTileSize);
  for (int y = band * kTileSize; y < end; ++y) hashViewRow(v, y, h, scratch);
  h.digest(bandHashes(v, band, hashes));
}

// Hashing that follows a row-by-row decode. Bands of 128 rows are claimed
// in order by whoever is free: a pool worker waits for each band's rows and
// hashes it while the decoder goes on (two cores in step); without a free
// worker the decoder hashes each row itself right after producing it,
// while the row is in cache. Shared with the worker, which may start late.
struct pipelinedHash {
  pixView v;
  std::vector<std::uint64_t> hashes;
  std::atomic<int> next{0};       // next unclaimed band
  std::atomic<int> rowsReady{0};  // rows the decoder has finished
  std::atomic<int> active{0};     // workers hashing
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool aborted = false;

  // Posted before the decode starts, so the worker is awake when the first
  // band is done (a PNG is inflated whole before its first row comes out).
  void worker() {
    {
      std::unique_lock lock(mu);
      if (closed) return;
      active.fetch_add(1);
      cv.wait(lock, [&] { return aborted || closed || v.data != nullptr; });
      if (aborted || closed) {
        active.fetch_sub(1);
        lock.unlock();
        cv.notify_all();
        return;
      }
    }
    for (int b; (b = next.fetch_add(1)) < v.bands;) {
      int end = std::min(v.h, (b + 1) * kTileSize);
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return aborted || rowsReady.load() >= end; });
      if (aborted) break;
      lock.unlock();
      hashBand(v, b, hashes.data());
    }
    {
      std::lock_guard lock(mu);
      active.fetch_sub(1);
    }
    cv.notify_all();
  }

  // Ends the hashing: the rest of the bands are hashed here when the decode
  // succeeded; then waits for the worker, if it started.
  void finish(bool ok) {
    if (ok) {
      for (int b; (b = next.fetch_add(1)) < v.bands;) hashBand(v, b, hashes.data());
    }
    std::unique_lock lock(mu);
    closed = true;
    aborted = !ok;
    cv.notify_all();
    cv.wait(lock, [&] { return active.load() == 0; });
  }
};

}  // namespace

std::vector<std::uint64_t> hashTiles(const Pixmap& pm) {
  pixView v = viewOf(pm);
  std::vector<std::uint64_t> hashes(static_cast<std::size_t>(v.cols) * static_cast<std::size_t>(v.bands));
  if (hashes.empty()) return hashes;
  parallelFor(ComputePool::Shared(), static_cast<std::size_t>(v.bands),
              [&](std::size_t b) { hashBand(v, static_cast<int>(b), hashes.data()); });
  return hashes;
}

Result<std::vector<std::uint8_t>> encodeTile(const std::uint8_t* rgba, int w, int h, std::size_t stride) {
  auto png = encodePNG(rgba, w, h, stride);
  bool alpha = false;
  for (int y = 0; y < h && !alpha; ++y) alpha = !alphaOpaque8(rgba + stride * y, static_cast<std::size_t>(w));
  if (alpha) return png;
  auto jpeg = encodeJPEG(rgba, w, h, stride, kPixmapJPEGQuality);
  if (png && jpeg) return 2 * jpeg->size() < png->size() ? std::move(jpeg) : std::move(png);
  if (png) return png;
  return jpeg;
}

std::optional<Pixmap> rawPixels(const ImageData& image) {
  if (image.Pixels.empty() || image.Width <= 0 || image.Height <= 0 || image.Width > INT_MAX ||
      image.Height > INT_MAX ||
      static_cast<__int128>(image.Width) * image.Height * 4 != static_cast<__int128>(image.Pixels.size())) {
    return std::nullopt;
  }
  Pixmap pm;
  pm.Width = static_cast<int>(image.Width);
  pm.Height = static_cast<int>(image.Height);
  pm.PixelLayout = image.PixelsBGRA ? Pixmap::Layout::BGRA8 : Pixmap::Layout::RGBA8;
  // Raw images are made into PNGs exactly when some pixel is translucent.
  pm.KnownOpaque = !image.HasAlpha;
  pm.Borrowed = image.Pixels;
  return pm;
}

Result<Pixmap> decodeImage(const ImageData& image) {
  if (image.Format == "png") return decodePNG(image.Bytes.span());
  if (image.Format == "jpeg") return decodeJPEG(image.Bytes.span());
  return Fail(base::Errorf("undecodable format \"{}\" for delta", image.Format));
}

Result<Pixmap> decodeImage(const ImageData& image, std::vector<std::uint64_t>& hashes) {
  if (auto pm = rawPixels(image)) {
    hashes = hashTiles(*pm);
    return std::move(*pm);
  }
  if (image.Format != "png" && image.Format != "jpeg") return decodeImage(image);
  std::optional<Pixmap> kept;
  if (image.Format == "png") kept = takeDecodedPNG(image.Bytes);
  auto st = std::make_shared<pipelinedHash>();
  ComputePool::Shared().Post([st] { st->worker(); });
  std::vector<std::uint8_t> scratch;
  int inline_band = -1;
  std::optional<bandHasher> inline_hasher;
  RowSink sink = [&](const Pixmap& p, int y) {
    if (y < 0) {
      // The decode failed and its pixels are about to go: stop the worker.
      st->finish(false);
      return;
    }
    if (y == 0) {
      {
        std::lock_guard lock(st->mu);
        st->v = viewOf(p);
        st->hashes.assign(static_cast<std::size_t>(st->v.cols) * static_cast<std::size_t>(st->v.bands), 0);
      }
      st->cv.notify_all();
    }
    if (y % kTileSize == 0) {
      int band = y / kTileSize;
      inline_band = st->active.load() == 0 && st->next.compare_exchange_strong(band, band + 1) ? y / kTileSize : -1;
      if (inline_band >= 0) inline_hasher.emplace(st->v.cols);
    }
    if (inline_band >= 0) hashViewRow(st->v, y, *inline_hasher, scratch);
    if ((y + 1) % kTileSize == 0 || y + 1 == p.Height) {
      if (inline_band >= 0) inline_hasher->digest(bandHashes(st->v, inline_band, st->hashes.data()));
      {
        std::lock_guard lock(st->mu);
        st->rowsReady.store(y + 1);
      }
      st->cv.notify_all();
    }
  };
  Result<Pixmap> pm = Fail(Error("not decoded"));
  if (kept) {
    // Pixels decoded earlier go row by row through the same hashing, shared
    // with the pool's worker as a decode's rows would be.
    for (int y = 0; y < kept->Height; ++y) sink(*kept, y);
    pm = std::move(*kept);
  } else {
    pm = image.Format == "png" ? decodePNG(image.Bytes.span(), sink) : decodeJPEG(image.Bytes.span(), sink);
  }
  bool hashed = st->v.data != nullptr;
  st->finish(pm.has_value() && hashed);
  if (pm) hashes = hashed ? std::move(st->hashes) : hashTiles(*pm);
  return pm;
}

std::unique_ptr<DeltaEncoder> NewDeltaEncoder() { return std::make_unique<DeltaEncoder>(); }

std::optional<DeltaEncoder::tileGrid> DeltaEncoder::remember(const std::string& artboard_id, const std::string& key,
                                                             tileGrid grid) {
  std::lock_guard lock(mu);
  auto it = prev.find(key);
  if (it != prev.end()) {
    std::optional<tileGrid> old = std::move(it->second);
    it->second = std::move(grid);
    return old;
  }
  auto& keys = order[artboard_id];
  keys.push_back(key);
  if (keys.size() > kMaxGridsPerArtboard) {
    prev.erase(keys.front());
    keys.erase(keys.begin());
  }
  prev.emplace(key, std::move(grid));
  return std::nullopt;
}

void DeltaEncoder::Reset(const std::string& artboard_id) {
  std::lock_guard lock(mu);
  auto it = order.find(artboard_id);
  if (it == order.end()) return;
  for (const auto& key : it->second) prev.erase(key);
  order.erase(it);
}

Decision DeltaEncoder::Decide(const ImagePtr& image) {
  Decision keyframe;
  keyframe.KeyframeNeeded = true;
  if (!image) return keyframe;
  std::vector<std::uint64_t> hashes;
  auto decoded = decodeImage(*image, hashes);
  if (!decoded || decoded->Width <= 0 || decoded->Height <= 0) {
    Reset(image->ArtboardID);
    return keyframe;
  }
  const Pixmap& pm = *decoded;
  tileGrid grid;
  grid.cols = static_cast<int>(ceilDiv(pm.Width, kTileSize));
  grid.rows = static_cast<int>(ceilDiv(pm.Height, kTileSize));
  grid.w = pm.Width;
  grid.h = pm.Height;
  grid.hashes = hashes;
  int cols = grid.cols, rows = grid.rows;

  auto previous = remember(image->ArtboardID, baselineKey(image->ArtboardID, pm.Width, pm.Height), std::move(grid));
  if (!previous || previous->cols != cols || previous->rows != rows || previous->w != pm.Width ||
      previous->h != pm.Height || previous->hashes.size() != hashes.size()) {
    return keyframe;
  }
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (hashes[i] != previous->hashes[i]) changed.push_back(i);
  }
  if (changed.empty()) {
    Decision unchanged;
    unchanged.Unchanged = true;
    return unchanged;
  }
  if (static_cast<double>(changed.size()) / static_cast<double>(hashes.size()) > kMaxDeltaShare) return keyframe;
  auto delta = encodeDelta(image->ArtboardID, pm, cols, rows, changed);
  if (!delta) return keyframe;
  Decision answer;
  answer.Delta = std::move(*delta);
  return answer;
}

Result<base::SharedBytes> EncodeKeyframe(const ImagePtr& image) {
  if (!image) return Fail(Error("encode keyframe: nil image"));
  KeyframeMeta meta{image->ArtboardID,  ceilDiv(image->Width, kTileSize), ceilDiv(image->Height, kTileSize),
                    kTileSize,          0,
                    image->Width,       image->Height};
  auto out = frameHead(kFrameKeyframe, meta.ToJSON(), image->Bytes.size(), "metadata too large");
  if (!out) return Fail(out.error());
  out->insert(out->end(), image->Bytes.begin(), image->Bytes.end());
  return base::SharedBytes(std::move(*out));
}

}  // namespace zv::sync
