// The preview's value types: artboards as plug-ins describe them and the
// immutable images that flow from plug-ins to phones.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace zv::sync {

// One artboard as a plug-in describes it. DocID, DocName and BaseName are
// never interpreted: they are stored and forwarded ("docId", "docName",
// "baseName", omitted from JSON when empty).
struct Artboard {
  std::string ID;
  std::string Name;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::string DocID;
  std::string DocName;
  std::string BaseName;

  bool operator==(const Artboard&) const = default;
};

// One captured image of one artboard. Immutable once built and shared by
// reference (ImagePtr) between State, listeners and encoders; transformations
// build a new one. Bytes are the encoded file ("png", "jpeg" or "webp").
struct ImageData {
  std::string ArtboardID;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::string Format;
  base::SharedBytes Bytes;
  std::chrono::system_clock::time_point CapturedAt;
  bool HasAlpha = false;
  // For images made from raw pixels ("rgba8", "bgra8"): the pixels as the
  // plug-in sent them (non-premultiplied, Width x Height x 4 bytes, in B, G,
  // R, A order when PixelsBGRA), shared without a copy. Tile deltas are cut
  // from them instead of decoding Bytes. Empty for every other image.
  base::SharedBytes Pixels;
  bool PixelsBGRA = false;
};

using ImagePtr = std::shared_ptr<const ImageData>;

}  // namespace zv::sync
