// libFuzzer target: any bytes as a usbmuxd reply (header, then payload), read
// as the client reads them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "usb/muxproto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= zv::usb::kHeaderSize) {
    auto n = zv::usb::PayloadLength(zv::usb::DecodeHeader(std::span<const std::uint8_t, zv::usb::kHeaderSize>(data, zv::usb::kHeaderSize)));
    (void)n;
  }
  // The payload alone, as a reply to either request.
  auto d = zv::usb::DecodeDict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (d) {
    (void)zv::usb::parseDeviceList(*d).Diag.String();
    (void)zv::usb::connectResult(*d);
  }
  return 0;
}
