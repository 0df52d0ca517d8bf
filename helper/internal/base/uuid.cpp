/*
 * Builds the text from two 64-bit draws of a per-thread generator, so concurrent callers need no
 * lock.
 */
#include "base/uuid.h"

#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace zv::base {

std::string NewUUID() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  std::uint8_t b[16];
  for (int i = 0; i < 16; i += 8) {
    std::uint64_t r = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  // Version 4 goes in the high nibble, the variant in the top two bits: 0xab becomes 0x4b here,
  // and 0xff becomes 0xbf below.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace zv::base
