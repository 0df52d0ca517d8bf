/*
 * Pins down how JSON text is parsed, decoded into typed fields and written back. Parsing cases
 * inspect the resulting tree directly, while decoding cases feed parsed nodes to a typed reader
 * and check both its verdict and the target variable. Writing cases compare exact text, and the
 * escaping table also feeds its output back to the parser.
 */
#include "base/jsondoc.h"

#include <gtest/gtest.h>

namespace zv::base {
namespace {

TEST(ParseJSON, KeepsRepeatedKeysInOrderAndNumberLiterals) {
  auto doc = ParseJSON(R"( {"a":1,"A":2,"a":1.5e3, "n":[-0, 12345678901234567890]} )");
  ASSERT_TRUE(doc) << doc.error().Text();
  ASSERT_EQ(doc->members.size(), 4u);
  EXPECT_EQ(doc->members[0].first, "a");
  EXPECT_EQ(doc->members[1].first, "A");
  EXPECT_EQ(doc->members[2].second.text, "1.5e3");
  EXPECT_EQ(CompactJSON(doc->members[3].second), "[-0,12345678901234567890]");
}

TEST(ParseJSON, RefusesWhatIsNotOneJSONText) {
  for (std::string_view text : {"", "   ", "{", "{\"a\":1", "{} {}", "{}x", "[1,]", "{\"a\":1,}", "// c\n{}", "nul"}) {
    EXPECT_FALSE(ParseJSON(text)) << text;
  }
  // Brackets balance, so depth is the only ground for refusal: 65 is the first count past the
  // 64-level limit.
  std::string deep(65, '[');
  deep += std::string(65, ']');
  EXPECT_FALSE(ParseJSON(deep));
}

TEST(ParseJSON, JoinsEscapedStrings) {
  // The raw literal leaves the backslashes for the parser to decode. The second string is a
  // surrogate pair, which must join into the single code point U+1F600, four bytes in UTF-8.
  auto doc = ParseJSON(R"(["\u0031\u00e9\n", "\ud83d\ude00"])");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->items[0].text, "1\xC3\xA9\n");
  EXPECT_EQ(doc->items[1].text, "\xF0\x9F\x98\x80");
}

TEST(DecodeInt64, AcceptsOnlyIntegerLiteralsInRange) {
  struct Case {
    std::string_view json;
    bool ok;
    std::int64_t want;
  };
  // The failing number 9223372036854775808 is INT64_MAX plus one, while INT64_MIN itself must
  // still fit.
  const Case cases[] = {
      {"42", true, 42},
      {"-9223372036854775808", true, INT64_MIN},
      {"null", true, 7},  // left alone
      {"9223372036854775808", false, 0},
      {"1.0", false, 0},
      {"1e2", false, 0},
      {"\"1\"", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    auto doc = ParseJSON(c.json);
    ASSERT_TRUE(doc) << c.json;
    // Seven is a marker: the null case expects it back, which proves the target wasn't written.
    std::int64_t v = 7;
    auto r = DecodeInt64(*doc, v);
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.json;
    }
  }
}

TEST(DecodeStringList, NullMakesAbsentAndElementsMustBeStrings) {
  // Starts filled, so that null is seen to clear it; the same variable then shows "[]" giving a
  // present but empty list.
  std::optional<std::vector<std::string>> list = std::vector<std::string>{"x"};
  ASSERT_TRUE(DecodeStringList(*ParseJSON("null"), list));
  EXPECT_FALSE(list.has_value());
  ASSERT_TRUE(DecodeStringList(*ParseJSON("[]"), list));
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  ASSERT_TRUE(DecodeStringList(*ParseJSON(R"(["a",null])"), list));
  EXPECT_EQ(*list, (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(DecodeStringList(*ParseJSON("[1]"), list));
  EXPECT_FALSE(DecodeStringList(*ParseJSON("\"a\""), list));
}

TEST(PrettyJSON, WritesTwoSpaceLayoutWithoutTrailingNewline) {
  PrettyJSON w;
  // The explicit int64 type picks the overload: a plain 1 converts equally well to int64 and bool,
  // so the call would be ambiguous.
  w.BeginObject().Field("a", std::int64_t{1}).Key("l").BeginArray().String("x").String("y").EndArray();
  w.Key("e").BeginArray().EndArray().Key("o").BeginObject().EndObject();
  w.Key("n").BeginObject().Field("b", false).Key("z").Null().EndObject().EndObject();
  EXPECT_EQ(w.Text(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"l\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"e\": [],\n"
            "  \"o\": {},\n"
            "  \"n\": {\n"
            "    \"b\": false,\n"
            "    \"z\": null\n"
            "  }\n"
            "}");
}

TEST(AppendQuotedJSON, EscapesSoThatTheTextParsesBack) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The literal "a\xFF" "b" is split because b is a hex digit and would otherwise join the escape.
  // Each of the three bytes of the encoded surrogate yields its own U+FFFD.
  const Case cases[] = {
      {"plain <&>", "\"plain <&>\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuotedJSON(out, c.in);
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(ParseJSON(out)) << out;
  }
}

}  // namespace
}  // namespace zv::base
