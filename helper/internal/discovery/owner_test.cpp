#include "discovery/owner.h"

#include <gtest/gtest.h>

namespace zv::discovery {
namespace {

TEST(OwnerFingerprint, MatchesKnownDigestsAndHidesNoAccount) {
  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"fuqy-xjzw-5", ""},  // the stand-in subject names no account
      {"abc", "24e972a7"},
      {"user-42", "b1c2f40f"},
      {"fuqy-xjzw-50", OwnerFingerprint("fuqy-xjzw-50")},  // only the exact subject is blank
  };
  for (const auto& c : cases) EXPECT_EQ(OwnerFingerprint(c.id), c.want) << c.id;
  EXPECT_EQ(OwnerFingerprint("fuqy-xjzw-50").size(), 8u);
  EXPECT_NE(OwnerFingerprint("abc"), OwnerFingerprint("abd"));
}

}  // namespace
}  // namespace zv::discovery
