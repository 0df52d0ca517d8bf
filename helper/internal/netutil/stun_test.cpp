/*
 * Checks the request bytes and feeds the response parser messages assembled by hand. Helpers build
 * a success header, a masked address attribute and joins of several attributes; the tests then
 * alter lengths, types and single bytes. Accepted messages must decode to one shared endpoint,
 * while rejected and malformed ones must yield no value.
 */
#include "netutil/stun.h"

#include <vector>

#include <gtest/gtest.h>

namespace zv::netutil {
namespace {

namespace ip = boost::asio::ip;

// Twelve different values, so bytes copied to the wrong place or in the wrong order show up in
// comparisons.
const StunTxID kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A Binding success header for kTx followed by `attrs` (the length field
// is written as given, so tests can make it lie).
std::vector<std::uint8_t> response(std::vector<std::uint8_t> attrs, std::uint16_t type = 0x0101,
                                   std::optional<std::uint16_t> lengthField = std::nullopt) {
  // Without lengthField the header states the real size, 12 for a lone xorMapped().
  const std::uint16_t len = lengthField.value_or(static_cast<std::uint16_t>(attrs.size()));
  std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type & 0xFF),
                                 static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len & 0xFF),
                                 0x21, 0x12, 0xA4, 0x42};
  m.insert(m.end(), kTx.begin(), kTx.end());
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

// XOR-MAPPED-ADDRESS for 198.51.100.7:40000 (0x9C40).
std::vector<std::uint8_t> xorMapped(std::uint8_t family = 0x01, std::uint16_t attrLen = 8) {
  const std::uint16_t port = 40000 ^ 0x2112;
  const std::uint32_t addr = ((198u << 24) | (51u << 16) | (100u << 8) | 7u) ^ 0x2112A442u;
  // attrLen changes only the declared length; the eight value bytes follow whatever it says.
  return {0x00, 0x20, static_cast<std::uint8_t>(attrLen >> 8), static_cast<std::uint8_t>(attrLen & 0xFF),
          0x00, family, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xFF),
          static_cast<std::uint8_t>(addr >> 24), static_cast<std::uint8_t>(addr >> 16),
          static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr)};
}

// Parts are joined as given with no padding added, so each one has to bring its own or
// deliberately lack it.
std::vector<std::uint8_t> concat(std::vector<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const ip::udp::endpoint kMapped(ip::make_address_v4("198.51.100.7"), 40000);

TEST(BuildBindingRequest, HeaderWithCookieAndTransaction) {
  auto req = BuildBindingRequest(kTx);
  std::vector<std::uint8_t> want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  want.insert(want.end(), kTx.begin(), kTx.end());
  EXPECT_EQ(std::vector<std::uint8_t>(req.begin(), req.end()), want);
}

TEST(ParseBindingResponse, FindsXorMappedAddressBehindOtherAttributes) {
  // SOFTWARE with a 5-byte value (padded to 8), MAPPED-ADDRESS (ignored), then
  // the XOR-MAPPED-ADDRESS.
  std::vector<std::uint8_t> software = {0x80, 0x22, 0x00, 0x05, 'c', 'o', 't', 'u', 'r', 0, 0, 0};
  std::vector<std::uint8_t> mapped = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x01, 0x02, 10, 0, 0, 1};
  auto got = ParseBindingResponse(response(concat({software, mapped, xorMapped()})), kTx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kMapped);
}

TEST(ParseBindingResponse, HeaderLengthIsNotTrusted) {
  // The walk follows the received bytes, whatever the header claims.
  EXPECT_EQ(ParseBindingResponse(response(xorMapped(), 0x0101, 0), kTx), kMapped);
  // The attributes really take 12 bytes, so 0 understates them and 0xFFFF overstates them.
  EXPECT_EQ(ParseBindingResponse(response(xorMapped(), 0x0101, 0xFFFF), kTx), kMapped);
}

TEST(ParseBindingResponse, RejectsWhatIsNotAnAcceptedAnswer) {
  auto good = response(xorMapped());
  auto otherTx = good;
  // The transaction ID fills bytes 8 to 19, so this spoils just its last byte.
  otherTx[19] ^= 0xFF;
  auto otherCookie = good;
  otherCookie[4] = 0x00;
  // Cutting at 22 leaves 2 bytes, too few for an attribute header, so the walk ends without a
  // result. Where a 5-byte value lacks its padding, the step of 12 lands 3 bytes into the next
  // attribute; 08 00 is then read as a type and 01 BD as length 445, which is past the end.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> msg;
  } cases[] = {
      {"empty", {}},
      {"short header", std::vector<std::uint8_t>(good.begin(), good.begin() + 19)},
      {"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 20)},
      {"error response", response(xorMapped(), 0x0111)},
      {"request", response(xorMapped(), 0x0001)},
      {"other transaction", otherTx},
      {"other cookie", otherCookie},
      {"attribute truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"attribute header cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 22)},
      {"xor-mapped too short", response(concat({xorMapped(0x01, 4)}))},
      {"xor-mapped ipv6", response(xorMapped(0x02))},
      {"only mapped-address", response({0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x01, 0x02, 10, 0, 0, 1})},
      {"length runs past end", response({0x80, 0x22, 0xFF, 0xFF, 1, 2, 3, 4})},
      {"padding runs past end", response(concat({{0x80, 0x22, 0x00, 0x05, 1, 2, 3, 4, 5}, xorMapped()}))},
      {"padding of last attribute missing", response({0x80, 0x22, 0x00, 0x01, 'x'})},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseBindingResponse(c.msg, kTx)) << c.name;
}

// 0xFFFC + 4 is computed in size_t, so it is 65536 and not a wrapped 0. The 1476 zeros parse as
// 369 empty attributes, after which the last header ends exactly at byte 1500.
TEST(ParseBindingResponse, ReplaysMalformedDatagrams) {
  // Inputs of the kind the fuzz target produces: lengths near the limits of
  // 16 bits and of the buffer, attributes ending exactly at the last byte.
  std::vector<std::vector<std::uint8_t>> inputs = {
      response({0x00, 0x20, 0xFF, 0xFC}),
      response({0x00, 0x20, 0x00, 0x08, 0x00, 0x01}),
      response(concat({std::vector<std::uint8_t>(1476, 0), {0x00, 0x20, 0x00, 0x00}})),
      response({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20}),
      response(std::vector<std::uint8_t>(1480, 0xFF)),
  };
  for (const auto& in : inputs) EXPECT_FALSE(ParseBindingResponse(in, kTx)) << in.size();
}

}  // namespace
}  // namespace zv::netutil
