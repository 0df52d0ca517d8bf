/*
 * Builds a STUN Binding request and reads the public IPv4 endpoint out of the matching reply. The
 * parser accepts a message only if type, cookie and transaction ID fit the request, then walks the
 * attributes until an address turns up or the bytes run out. Nothing is kept between the two
 * calls, so the caller must hold on to the transaction ID.
 */
#include "netutil/stun.h"

#include <algorithm>

#include "base/bigendian.h"

namespace zv::netutil {

namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
constexpr std::uint8_t kFamilyIPv4 = 0x01;

}  // namespace

std::array<std::uint8_t, kStunHeaderSize> BuildBindingRequest(const StunTxID& tx) {
  std::array<std::uint8_t, kStunHeaderSize> out{};
  out[0] = kBindingRequest >> 8;
  out[1] = kBindingRequest & 0xFF;
  // Message length stays 0: no attributes.
  out[4] = kStunMagicCookie >> 24;
  out[5] = (kStunMagicCookie >> 16) & 0xFF;
  out[6] = (kStunMagicCookie >> 8) & 0xFF;
  out[7] = kStunMagicCookie & 0xFF;
  std::copy(tx.begin(), tx.end(), out.begin() + 8);
  return out;
}

std::optional<boost::asio::ip::udp::endpoint> ParseBindingResponse(std::span<const std::uint8_t> msg,
                                                                   const StunTxID& tx) {
  if (msg.size() < kStunHeaderSize) return std::nullopt;
  if (base::LoadBE16(msg.data()) != kBindingSuccess) return std::nullopt;
  if (base::LoadBE32(msg.data() + 4) != kStunMagicCookie) return std::nullopt;
  if (!std::equal(tx.begin(), tx.end(), msg.begin() + 8)) return std::nullopt;

  // The header's length field is not trusted: the walk is bounded by the
  // datagram actually received.
  std::size_t off = kStunHeaderSize;
  // off never passes msg.size(), so the unsigned subtraction can't wrap.
  while (msg.size() - off >= 4) {
    const std::uint16_t type = base::LoadBE16(msg.data() + off);
    const std::size_t len = base::LoadBE16(msg.data() + off + 2);
    if (msg.size() - off < len + 4) return std::nullopt;
    const std::uint8_t* value = msg.data() + off + 4;
    if (type == kAttrXorMappedAddress && len >= 8 && value[1] == kFamilyIPv4) {
      // XOR with the cookie's upper half undoes the masking: 0xBD52 ^ 0x2112 = 0x9C40, port 40000.
      const auto port = static_cast<std::uint16_t>(base::LoadBE16(value + 2) ^ (kStunMagicCookie >> 16));
      const std::uint32_t addr = base::LoadBE32(value + 4) ^ kStunMagicCookie;
      return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(addr), port);
    }
    // len excludes the padding to 4 bytes: len 5 gives a step of 4 + 8 = 12.
    const std::size_t step = 4 + ((len + 3) & ~std::size_t{3});
    if (step > msg.size() - off) return std::nullopt;
    off += step;
  }
  return std::nullopt;
}

}  // namespace zv::netutil
