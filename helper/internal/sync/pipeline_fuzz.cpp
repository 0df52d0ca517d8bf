// Fuzz entry point over everything that reads bytes from plug-ins: pixmap
// normalisation, the delta encoder's decoders and tile encoder, keyframes,
// the white matte, compaction and downscaling.
//
// Input: byte 0 picks the format, bytes 1-2 and 3-4 are the reported width
// and height (big-endian), the rest is the pixmap's data.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sync/delta.h"
#include "sync/encoder.h"
#include "sync/scale.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::sync;
  if (size < 5) return 0;
  static const char* const kFormats[] = {"png", "jpeg", "webp", "rgba8", "bgra8", "tiff"};
  const char* format = kFormats[data[0] % (sizeof(kFormats) / sizeof(kFormats[0]))];
  std::int64_t w = data[1] << 8 | data[2];
  std::int64_t h = data[3] << 8 | data[4];
  std::vector<std::uint8_t> payload(data + 5, data + size);

  auto image = EncodePixmap("F", format, w, h, zv::base::SharedBytes(std::vector<std::uint8_t>(payload)));
  if (!image) return 0;

  DeltaEncoder enc;
  enc.Decide(*image);
  enc.Decide(*image);
  // A second image of the same size with one pixel changed takes the delta
  // path for raw pixmaps.
  if (payload.size() >= 4 && std::string_view(format).ends_with("a8")) {
    payload[0] ^= 0x80;
    auto changed = EncodePixmap("F", format, w, h, zv::base::SharedBytes(std::move(payload)));
    if (changed) enc.Decide(*changed);
  }
  (void)EncodeKeyframe(*image);
  (void)FlattenOntoWhite(*image);
  (void)CompactOpaquePNG(*image);
  (void)scaleDown(*image, 16, 128, 90);
  return 0;
}
