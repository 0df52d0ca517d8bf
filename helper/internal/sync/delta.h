// Frames for phones: keyframes carry a whole encoded image, deltas only the
// 128 x 128 tiles that changed since the previous image of the same artboard
// at the same size.
//
// Frame layout (integers big-endian): byte 0 is 4 (the phone protocol
// version), byte 1 the kind (1 keyframe, 2 delta), bytes 2-3 the length L of
// the compact JSON metadata that follows. A keyframe's body is the image file
// itself. A delta's body is an index of 8-byte entries (column u16, row u16,
// offset u32 counted from the end of the index), in ascending tile order,
// followed by the tiles' PNG or JPEG files back to back.
//
// DeltaEncoder remembers one hash per tile of the last image it decided on,
// per artboard and size (at most kMaxGridsPerArtboard sizes per artboard).
// One encoder serves all receivers of one sender; it is safe to call from
// several threads, and decodes, hashes and encodes outside its lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "sync/encoder.h"
#include "sync/types.h"

namespace zv::sync {

inline constexpr int kTileSize = 128;
inline constexpr std::size_t kMaxGridsPerArtboard = 8;
inline constexpr std::uint8_t kFrameVersion = 4;
inline constexpr std::uint8_t kFrameKeyframe = 1;
inline constexpr std::uint8_t kFrameDelta = 2;
// More changed tiles than this share of the grid and a keyframe is cheaper.
inline constexpr double kMaxDeltaShare = 0.3;

// The JSON metadata of both frame kinds, written compact in field order.
struct KeyframeMeta {
  std::string ArtboardID;
  std::int64_t GridCols = 0;
  std::int64_t GridRows = 0;
  std::int64_t TileSize = kTileSize;
  std::int64_t TileCount = 0;
  std::int64_t CanvasWidth = 0;
  std::int64_t CanvasHeight = 0;

  std::string ToJSON() const;
};

// Exactly one answer is given: a keyframe is needed, a delta frame (non-empty
// Delta), or nothing changed.
struct Decision {
  bool KeyframeNeeded = false;
  base::SharedBytes Delta;
  bool Unchanged = false;
};

class DeltaEncoder {
 public:
  DeltaEncoder() = default;
  DeltaEncoder(const DeltaEncoder&) = delete;
  DeltaEncoder& operator=(const DeltaEncoder&) = delete;

  // Compares the image with the last one decided on for its artboard and
  // size, and remembers it as the new reference (unless it cannot be
  // decoded: then the artboard is forgotten and a keyframe is needed).
  Decision Decide(const ImagePtr& image);

  // Forgets every size of the artboard, so its next decision is a keyframe.
  void Reset(const std::string& artboard_id);

 private:
  struct tileGrid {
    int cols = 0;
    int rows = 0;
    int w = 0;
    int h = 0;
    std::vector<std::uint64_t> hashes;
  };

  // Stores `grid` under `key` and returns the grid it replaces, if any.
  std::optional<tileGrid> remember(const std::string& artboard_id, const std::string& key, tileGrid grid);

  std::mutex mu;
  std::map<std::string, tileGrid> prev;
  std::map<std::string, std::vector<std::string>> order;
};

std::unique_ptr<DeltaEncoder> NewDeltaEncoder();

// A keyframe of the image: header, metadata from the ImageData's own size,
// then its bytes unchanged. Errors: "encode keyframe: nil image",
// "metadata too large: <n> bytes".
base::Result<base::SharedBytes> EncodeKeyframe(const ImagePtr& image);

// Decodes "png" and "jpeg"; anything else fails with
// `undecodable format "<f>" for delta`.
base::Result<Pixmap> decodeImage(const ImageData& image);

// The grid key: "<artboard>@<w>x<h>".
std::string baselineKey(const std::string& artboard_id, int w, int h);

std::int64_t ceilDiv(std::int64_t a, std::int64_t b);

// One XXH3-64 hash per tile, row-major: each over the tile's pixels in
// row-major order, 4 bytes a pixel, the high bytes of the 16-bit
// alpha-premultiplied R, G, B and A. Fully transparent pixels hash alike
// whatever their colour. What counts as a change is fixed by those bytes;
// the hashes are only ever compared with each other inside this process, so
// a hash at memory speed serves. Bands of tiles are hashed on the compute pool.
std::vector<std::uint64_t> hashTiles(const Pixmap& pixmap);

// A raw pixmap's own pixels, borrowed from the image (no copy), when it has
// them and they match its size.
std::optional<Pixmap> rawPixels(const ImageData& image);

// decodeImage that also hashes the tiles: PNG and JPEG rows are hashed as
// they are decoded, by a compute pool worker in step with the decoder when
// one is free, else by the decoder itself.
// An image made from raw pixels is not decoded at all: its own pixels are
// hashed and its tiles cut from them.
base::Result<Pixmap> decodeImage(const ImageData& image, std::vector<std::uint64_t>& hashes);

// A tile's PNG, or its JPEG at quality 85 when the tile is opaque and the
// JPEG is less than half the PNG's size. `rgba` is the tile's RGBA8 rows.
base::Result<std::vector<std::uint8_t>> encodeTile(const std::uint8_t* rgba, int w, int h, std::size_t stride);

}  // namespace zv::sync
