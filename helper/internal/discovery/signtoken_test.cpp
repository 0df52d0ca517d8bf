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
  // Without the variable, whatever secret the build has.
  EXPECT_EQ(SignalingJWT("u-1").empty(), signalingSecret().empty());
  setenv("ZV_SIGNALING_SECRET", kSecret, 1);
  EXPECT_EQ(SignalingJWT("u-1").rfind("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.", 0), 0u);
  unsetenv("ZV_SIGNALING_SECRET");
}

// A helper started by launchd, systemd or the launcher has no environment of
// ours: the build's secret signs, and the variable only overrides it.
TEST(SignalingJWT, SecretFromTheBuildUnlessTheEnvironmentSetsOne) {
  struct Case {
    const char* name;
    const char* env;
    std::string builtHex;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"build only", nullptr, "61622263", "ab\"c"},
      {"variable overrides", "dev", "61622263", "dev"},
      {"empty variable leaves the build's", "", "6162", "ab"},
      {"neither", nullptr, "", ""},
      {"variable only", "dev", "", "dev"},
      {"broken hex is no secret", nullptr, "6x62", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(signalingSecretFrom(c.env, c.builtHex), c.want) << c.name;
}

}  // namespace
}  // namespace zv::discovery
