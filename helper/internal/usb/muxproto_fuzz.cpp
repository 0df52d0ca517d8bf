// libFuzzer target: any bytes as a usbmuxd reply (header, then payload), read
// as the client reads them.
//
// An input that starts with 0xFF is a repeated piece instead: two bytes of
// count (little-endian, times 8), the piece up to a NUL byte, then a tail.
// That reaches replies nested many thousand levels deep within the frame cap,
// which a fuzzer could never type out within its input length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "usb/muxproto.h"

namespace {

std::string expand(const std::uint8_t* data, std::size_t size) {
  const std::size_t count = (std::size_t(data[1]) | std::size_t(data[2]) << 8) * 8;
  const auto* piece = data + 3;
  const auto* end = data + size;
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(piece, 0, end - piece));
  const std::string_view p(reinterpret_cast<const char*>(piece), (nul ? nul : end) - piece);
  const std::string_view tail =
      nul ? std::string_view(reinterpret_cast<const char*>(nul + 1), end - nul - 1) : std::string_view();
  const std::size_t cap = zv::usb::kMaxFrameLength - zv::usb::kHeaderSize;
  std::string out;
  for (std::size_t i = 0; i < count && !p.empty() && out.size() + p.size() <= cap; ++i) out += p;
  if (out.size() + tail.size() <= cap) out += tail;
  return out;
}

void decode(std::string_view payload) {
  auto d = zv::usb::DecodeDict(payload);
  if (d) {
    (void)zv::usb::parseDeviceList(*d).Diag.String();
    (void)zv::usb::connectResult(*d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 3 && data[0] == 0xFF) {
    decode(expand(data, size));
    return 0;
  }
  if (size >= zv::usb::kHeaderSize) {
    auto n = zv::usb::PayloadLength(zv::usb::DecodeHeader(std::span<const std::uint8_t, zv::usb::kHeaderSize>(data, zv::usb::kHeaderSize)));
    (void)n;
  }
  // The payload alone, as a reply to either request.
  decode(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
