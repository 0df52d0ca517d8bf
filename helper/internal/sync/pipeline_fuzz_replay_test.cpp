// Replays the fuzz target's seed corpus, and cheap variations of each seed
// (truncations, flipped bytes, other formats), through the fuzz entry point
// with the ordinary compiler, so every build exercises the hostile-input
// paths even where libFuzzer is not available.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& entry : std::filesystem::directory_iterator(ZV_FUZZ_SEEDS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

TEST(PipelineFuzzReplay, SeedsAndVariationsRunCleanly) {
  auto corpus = seeds();
  ASSERT_FALSE(corpus.empty()) << "no seeds in " << ZV_FUZZ_SEEDS;
  for (const auto& seed : corpus) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    for (std::size_t len : {std::size_t{0}, std::size_t{5}, std::size_t{13}, seed.size() / 2, seed.size() - 1}) {
      if (len <= seed.size()) LLVMFuzzerTestOneInput(seed.data(), len);
    }
    for (std::size_t at = 5; at < seed.size(); at += 7) {
      auto v = seed;
      v[at] ^= 0x5A;
      LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    for (std::uint8_t format = 0; format < 6; ++format) {
      auto v = seed;
      v[0] = format;
      LLVMFuzzerTestOneInput(v.data(), v.size());
    }
  }
}

}  // namespace
