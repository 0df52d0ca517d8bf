/*
 * Checks the query encoder against hand-written bytes, and the parser against answers that
 * FakeDNS::Answer makes from a query and a config. Several cases take a good answer and change or
 * cut a few bytes, so that a single check in the parser decides the outcome.
 */
#include "netutil/dnsmsg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netutil/testing/testservers.h"

namespace zv::netutil {
namespace {

namespace ip = boost::asio::ip;
using ::testing::ElementsAre;
using testing::FakeDNS;

TEST(BuildAQuery, EncodesLabelsAndQuestion) {
  // The trailing dot must vanish while the capital E is kept: case is folded only when answers are
  // compared.
  auto q = BuildAQuery(0xBEEF, "stun.Example.test.");
  ASSERT_TRUE(q);
  std::vector<std::uint8_t> want = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                    4, 's', 't', 'u', 'n', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e',
                                    4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  EXPECT_EQ(*q, want);
}

TEST(BuildAQuery, RejectsNamesThatCannotBeEncoded) {
  const std::string longLabel(64, 'a');
  std::string longName;
  // 64 times "abc." is 256 characters, 255 without the last dot. Every label is valid, so only the
  // 253 limit can refuse it, just as the 64-character label is one over its own limit.
  for (int i = 0; i < 64; ++i) longName += "abc.";
  for (const std::string& name : {std::string(), std::string("."), std::string("a..b"), std::string(".a"),
                                  longLabel + ".test", longName}) {
    EXPECT_FALSE(BuildAQuery(1, name)) << name;
  }
}

TEST(ParseAResponse, ReadsARecordsOfTheMatchingAnswer) {
  auto q = *BuildAQuery(7, "stun.example.test");
  FakeDNS::Config cfg{.answers = {{"stun.example.test", {"198.51.100.10", "198.51.100.11"}}}};
  auto ans = ParseAResponse(FakeDNS::Answer(q, cfg, true), q);
  ASSERT_TRUE(ans);
  EXPECT_FALSE(ans->truncated);
  EXPECT_EQ(ans->rcode, 0);
  EXPECT_THAT(ans->addrs, ElementsAre(ip::make_address_v4("198.51.100.10"), ip::make_address_v4("198.51.100.11")));
}

TEST(ParseAResponse, SkipsOtherRecordsAndStopsAtTheEnd) {
  auto q = *BuildAQuery(7, "www.example.test");
  auto msg = FakeDNS::Answer(q, FakeDNS::Config{.answers = {{"www.example.test", {}}}}, true);
  // Byte 7 is the low half of the answer count.
  msg[7] = 3;  // a CNAME with an uncompressed target, an A record, then a record cut short
  // 0xC00C points to offset 12, the question's name. The data length of 6 covers 3 'c' 'd' 'n' and
  // the pointer 0xC010 to offset 16, just past "www"; the parser steps over all of it unread.
  msg.insert(msg.end(), {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'c', 'd', 'n', 0xC0, 0x10});
  msg.insert(msg.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, 5});
  // Declares 4 data bytes but carries one, so the walk must stop without losing the address before
  // it.
  msg.insert(msg.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203});
  auto ans = ParseAResponse(msg, q);
  ASSERT_TRUE(ans);
  EXPECT_THAT(ans->addrs, ElementsAre(ip::make_address_v4("203.0.113.5")));
}

TEST(ParseAResponse, RejectsAnswersToAnotherQuery) {
  auto q = *BuildAQuery(7, "stun.example.test");
  FakeDNS::Config cfg{.answers = {{"stun.example.test", {"198.51.100.10"}}, {"other.example.test", {"10.0.0.1"}}}};
  auto good = FakeDNS::Answer(q, cfg, true);
  auto otherID = good;
  otherID[1] = 8;
  auto notResponse = good;
  // Clears the response bit and leaves the other flags alone.
  notResponse[2] &= 0x7F;
  // Uses the same ID 7, so only the question comparison can reject it.
  auto otherName = FakeDNS::Answer(*BuildAQuery(7, "other.example.test"), cfg, true);
  // The cuts fall one byte short of the 12-byte header, and inside the question, which ends at
  // byte 35.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> msg;
  } cases[] = {
      {"empty", {}},
      {"header cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 11)},
      {"question cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 20)},
      {"other id", otherID},
      {"query not response", notResponse},
      {"other question", otherName},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseAResponse(c.msg, q)) << c.name;
}

TEST(ParseAResponse, ReportsTruncationAndErrors) {
  auto q = *BuildAQuery(9, "stun.example.test");
  FakeDNS::Config cfg{.answers = {{"stun.example.test", {"198.51.100.10"}}}, .truncateUDP = true};
  auto truncated = ParseAResponse(FakeDNS::Answer(q, cfg, true), q);
  ASSERT_TRUE(truncated);
  EXPECT_TRUE(truncated->truncated);
  // A name absent from the config yields rcode 3. The parser still returns an answer, which lets
  // the caller report the code.
  auto nx = ParseAResponse(FakeDNS::Answer(*BuildAQuery(9, "nope.test"), cfg, true), *BuildAQuery(9, "nope.test"));
  ASSERT_TRUE(nx);
  EXPECT_EQ(nx->rcode, 3);
  EXPECT_TRUE(nx->addrs.empty());
}

}  // namespace
}  // namespace zv::netutil
