#include "discovery/signtoken.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace zv::discovery {
namespace {

constexpr const char* kSecret = "0123456789abcdef01234567";

// Expected tokens computed with Python's hmac and base64 modules.
TEST(SignalingJWT, KnownTokens) {
  EXPECT_EQ(signalingJWTAt("u-1", kSecret, 1700000000),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1LTEiLCJpYXQiOjE3MDAwMDAwMDAsImV4cCI6MTcwMDA4NjQwMH0."
            "ipXcykjyyQUaBaSBoQdsGMFsuLF9PjQcaP6KLsSPrYw");
  // Nobody signed in: the anonymous subject.
  const std::string anon =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJmdXF5LXhqenctNSIsImlhdCI6MTcwMDAwMDAwMCwiZXhwIjoxNzAwMDg2NDAwfQ."
      "Qe6l5pAPW8NHSJHQahk3EHP5PvvPd_IUqNMjCGs3X3c";
  EXPECT_EQ(signalingJWTAt("", kSecret, 1700000000), anon);
  EXPECT_EQ(signalingJWTAt("fuqy-xjzw-5", kSecret, 1700000000), anon);
}

TEST(SignalingJWT, NoSecretNoToken) {
  EXPECT_EQ(signalingJWTAt("u-1", "", 1700000000), "");
  unsetenv("ZV_SIGNALING_SECRET");
  EXPECT_EQ(SignalingJWT("u-1"), "");
  setenv("ZV_SIGNALING_SECRET", kSecret, 1);
  EXPECT_EQ(SignalingJWT("u-1").rfind("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.", 0), 0u);
  unsetenv("ZV_SIGNALING_SECRET");
}

}  // namespace
}  // namespace zv::discovery
