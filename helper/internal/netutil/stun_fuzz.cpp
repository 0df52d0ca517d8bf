// libFuzzer target: any datagram handed to the STUN response parser, with the
// transaction ID taken from the input so the attribute walk is reached.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "netutil/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zv::netutil::StunTxID tx{};
  if (size >= 20) std::memcpy(tx.data(), data + 8, tx.size());
  (void)zv::netutil::ParseBindingResponse(std::span(data, size), tx);
  // A forged header keeps most inputs past the early checks.
  std::uint8_t forged[1500];
  const std::size_t n = size < sizeof(forged) ? size : sizeof(forged);
  std::memcpy(forged, data, n);
  if (n >= 20) {
    const std::uint8_t head[8] = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    std::memcpy(forged, head, sizeof(head));
    (void)zv::netutil::ParseBindingResponse(std::span(forged, n), tx);
  }
  return 0;
}
