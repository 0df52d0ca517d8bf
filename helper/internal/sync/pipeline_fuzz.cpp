// Fuzz entry point over everything that reads bytes from plug-ins: pixmap
// normalisation, the delta encoder's decoders and tile encoder, keyframes,
// the white matte, compaction and downscaling.
//
// Input: byte 0 picks the format, bytes 1-2 and 3-4 are the reported width
// and height (big-endian), the rest is the pixmap's data.
//
// PNG data is also decoded by both readers, ours and libspng, which must
// agree: the same pixels when both decode it, and a refusal by both
// otherwise, except that ours alone refuses a damaged CRC or checksum that
// libspng never reads. Any other disagreement stops the run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sync/delta.h"
#include "sync/encoder.h"
#include "sync/scale.h"

namespace {

void comparePNGReaders(const std::vector<std::uint8_t>& png) {
  using namespace zv::sync;
  auto ours = decodePNGWith(png, RowSink{}, true);
  auto ref = decodePNGWith(png, RowSink{}, false);
  if (ours && ref) {
    if (ours->Width != ref->Width || ours->Height != ref->Height || ours->PixelLayout != ref->PixelLayout ||
        std::memcmp(ours->Pixels.get(), ref->Pixels.get(), ref->Size()) != 0) {
      __builtin_trap();
    }
  } else if (ours) {
    __builtin_trap();
  } else if (ref) {
    const std::string& why = ours.error().Text();
    if (why.find("crc") == std::string::npos && why.find("checksum") == std::string::npos) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::sync;
  if (size < 5) return 0;
  static const char* const kFormats[] = {"png", "jpeg", "webp", "rgba8", "bgra8", "tiff"};
  const char* format = kFormats[data[0] % (sizeof(kFormats) / sizeof(kFormats[0]))];
  std::int64_t w = data[1] << 8 | data[2];
  std::int64_t h = data[3] << 8 | data[4];
  std::vector<std::uint8_t> payload(data + 5, data + size);
  if (std::string_view(format) == "png") comparePNGReaders(payload);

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
