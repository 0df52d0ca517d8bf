/*
 * Checks the token's form, file and failure text, then which texts match it.
 */
#include "lifecycle/token.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "base/files.h"
#include "lifecycle/testing/test_util.h"

namespace zv::lifecycle {
namespace {

TEST(Token, NewToken_WritesSixtyFourLowerHexDigits) {
  TempHome home;
  const std::string dir = *EnsureDataDir();
  auto token = NewToken(dir);
  ASSERT_TRUE(token);
  const std::string text = *base::ReadFile(Join(dir, "helper.token"));
  EXPECT_EQ(text, token->Text());
  ASSERT_EQ(text.size(), 64u);
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
  struct stat st {};
  stat(Join(dir, "helper.token").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This call replaces the file, so the first token had to be read into text before it.
  EXPECT_NE(NewToken(dir)->Text(), text);  // a fresh token at every start

  auto r = NewToken(Join(dir, "missing"));
  ASSERT_FALSE(r);
  // rfind from position 0 can match only at the start, so the system's reason after the prefix is
  // left open.
  EXPECT_EQ(r.error().Text().rfind("write tmp token: ", 0), 0u);
}

TEST(Token, Matches_OnlyTheExactText) {
  const std::string text = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  Token token(text);
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::string in;
    bool want;
  } cases[] = {{text, true}, {"", false}, {text.substr(0, 63), false}, {upper, false}, {text + "0", false},
               {std::string(63, '0') + "f", false}};
  // The last case has the right length and shares its first and last characters with the token, so
  // only the middle tells them apart; the upper-case one differs by a single bit in each letter.
  for (const auto& c : cases) EXPECT_EQ(token.Matches(c.in), c.want) << c.in;
  EXPECT_FALSE(Token().Matches(""));
}

}  // namespace
}  // namespace zv::lifecycle
