// libFuzzer target: any datagram handed to the DNS answer parser as the
// answer to a fixed query whose ID and question the input may echo.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "netutil/dnsmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> query = *zv::netutil::BuildAQuery(0x1234, "stun.example.test");
  (void)zv::netutil::ParseAResponse(std::span(data, size), query);
  // The same bytes behind our own header and question reach the answer walk.
  std::vector<std::uint8_t> msg(query);
  msg[2] |= 0x80;
  msg.insert(msg.end(), data, data + size);
  if (size >= 2) {
    msg[6] = data[0];
    msg[7] = data[1];
  }
  (void)zv::netutil::ParseAResponse(msg, query);
  return 0;
}
