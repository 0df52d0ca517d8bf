/*
 * Checks the sign-in helpers by calling them directly, with no server: escaping, form decoding,
 * the slots of the sign-in page, and nonces with their comparison. The tests share no state and
 * can run in any order.
 */
#include "pluginbus/login.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::pluginbus {
namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

TEST(LoginPieces, HTMLEscapeCoversTextAndAttributes) {
  // The closing "&amp;" shows that existing entities are escaped again, not recognised.
  EXPECT_EQ(htmlEscape(R"(a&b<c>"d"'e'&amp;)"), "a&amp;b&lt;c&gt;&quot;d&quot;&#39;e&#39;&amp;amp;");
  EXPECT_EQ(htmlEscape("plain — ✓"), "plain — ✓");
}

TEST(LoginPieces, ParseFormDecodesAndSkipsBrokenPairs) {
  // The broken pairs are "%zz", which has no hex digits, and "%4", which ends too early; "ok"
  // between them must survive. "%E2%9C%93" is the three-byte UTF-8 form of the check mark.
  struct Case {
    const char* body;
    Form want;
  } cases[] = {
      {"a=1&b=x+y%21", {{"a", "1"}, {"b", "x y!"}}},
      {"a=1&&b&=c", {{"a", "1"}, {"b", ""}, {"", "c"}}},
      {"bad=%zz&ok=1&cut=%4", {{"ok", "1"}}},
      {"n=%E2%9C%93&n=2", {{"n", "✓"}, {"n", "2"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseForm(c.body), c.want) << c.body;
  EXPECT_EQ(formValue(parseForm("n=1&n=2"), "n"), "1");
  EXPECT_EQ(formValue(parseForm("n=1"), "m"), std::nullopt);
}

TEST(LoginPieces, PagesCarryTheirSlots) {
  const std::string page = loginPage("abc", "", "https://site.example");
  EXPECT_THAT(page, ::testing::HasSubstr(R"(<input type="hidden" name="nonce" value="abc">)"));
  EXPECT_THAT(page, ::testing::HasSubstr(R"(href="https://site.example/auth-signup")"));
  EXPECT_THAT(page, ::testing::HasSubstr(R"(href="https://site.example/auth-re-password")"));
  // The page head does not go through fmt::format, so braces doubled there would reach the browser
  // as they stand.
  EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("{{")));
  EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("class=\"err\"")));
  EXPECT_THAT(loginPage("", "x", ""), ::testing::HasSubstr("<div class=\"err\">x</div>"));
  EXPECT_THAT(loginSuccessPage(), ::testing::HasSubstr("You can close this tab and return to your design tool."));
}

TEST(LoginPieces, NoncesAreFreshHex) {
  std::set<std::string> seen;
  // With 128 random bits each, a repeat among 64 nonces is practically impossible.
  for (int i = 0; i < 64; ++i) {
    auto n = newLoginNonce();
    EXPECT_THAT(n, ::testing::MatchesRegex("[0-9a-f]{32}"));
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
}

}  // namespace
}  // namespace zv::pluginbus
