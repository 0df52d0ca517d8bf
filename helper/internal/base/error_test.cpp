/*
 * Checks that text, system code and identity survive wrapping, and that a Result carries either a
 * value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace zv::base {
namespace {

TEST(Error, Wrap_KeepsContextAndCause) {
  Error root = Error::FromErrno(ECONNREFUSED);
  Error wrapped = Wrapf(Wrapf(root, "dial tcp {}", "127.0.0.1:1"), "listener {} stopped accepting (self-dial)", "lan");
  EXPECT_EQ(wrapped.Text(),
            "listener lan stopped accepting (self-dial): dial tcp 127.0.0.1:1: " + std::error_code(ECONNREFUSED, std::system_category()).message());
  // Neither Wrapf adds a code, so this one comes from the root, two links down.
  EXPECT_EQ(wrapped.Code().value(), ECONNREFUSED);
  ASSERT_TRUE(wrapped.Cause());
  // Cause drops only the outer layer; rfind with position 0 tests the start of the text.
  EXPECT_EQ(wrapped.Cause()->Text().rfind("dial tcp", 0), 0u);
}

TEST(Error, Is_MatchesSentinelByIdentityNotText) {
  const Error sentinel = Error::Sentinel("another helper instance is already running");
  const Error same_text("another helper instance is already running");
  EXPECT_TRUE(sentinel.Is(sentinel));
  EXPECT_TRUE(Error::Wrap("start", sentinel).Is(sentinel));
  // Equal text in a separate node does not match, not even when wrapped.
  EXPECT_FALSE(same_text.Is(sentinel));
  EXPECT_FALSE(Error::Wrap("start", same_text).Is(sentinel));
}

TEST(Error, Annotate_PutsDetailAfterSentinel) {
  const Error sentinel = Error::Sentinel("could not reach server");
  const Error e = Error::Annotate(sentinel, "read body: connection reset");
  EXPECT_EQ(e.Text(), "could not reach server: read body: connection reset");
  EXPECT_TRUE(e.Is(sentinel));
  EXPECT_TRUE(Error::Wrap("login", e).Is(sentinel));
}

TEST(Error, Result_CarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    if (n % 2) return Fail(Errorf("odd number {}", n));
    return n / 2;
  };
  EXPECT_EQ(*half(8), 4);
  ASSERT_FALSE(half(3));
  // 3 is odd and fails with its own text, while 8 above halves to 4.
  EXPECT_EQ(half(3).error().Text(), "odd number 3");
  EXPECT_EQ(fmt::format("{}", half(5).error()), "odd number 5");
}

}  // namespace
}  // namespace zv::base
