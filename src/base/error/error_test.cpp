/*
 * Pins down how errors chain and compare: wrapping composes the text and keeps the cause
 * reachable, lookups by code, identity and detail type walk the chain, and a Result holds either a
 * value or a formatted error.
 */
#include "base/error/error.h"

#include <gtest/gtest.h>

namespace brindell::base {
namespace {

struct StartDetail : ErrorDetail {
  explicit StartDetail(std::string c) : code(std::move(c)) {}
  std::string code;
};

TEST(ErrorTest, WrapBuildsMessageChainAndKeepsCause) {
  Error root("permission denied", "EACCES");
  Error mid = Wrap(root, "open {}: {}", "/etc/x");
  Error top = Wrap(mid, "failed to read config file: {}");
  EXPECT_EQ(top.message(), "failed to read config file: open /etc/x: permission denied");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), "open /etc/x: permission denied");
  EXPECT_TRUE(Is(top, "EACCES"));
  EXPECT_FALSE(Is(top, "ENOENT"));
  // Both wrappers carry an empty code, yet asking for the empty code must not match them.
  EXPECT_FALSE(Is(top, ""));
}

TEST(ErrorTest, IsByIdentitySurvivesCopiesButNotEqualText) {
  static const Error kNotFound("not found");
  Error copy = kNotFound;
  Error wrapped = Wrap(copy, "lookup: {}");
  EXPECT_TRUE(Is(wrapped, kNotFound));
  // The text is equal, but this Error is built afresh with its own Rep, and SameAs compares Rep
  // pointers.
  EXPECT_FALSE(Is(wrapped, Error("not found")));
  EXPECT_FALSE(Is(Error("other"), kNotFound));
}

TEST(ErrorTest, AsFindsDetailAnywhereInChain) {
  Error root = Error("boom").WithDetail(std::make_shared<StartDetail>("PROCESS_EXITED"));
  // The detail sits two causes below top, so As has to step past both wrappers, whose own detail
  // is null.
  Error top = Wrap(Wrap(root, "a: {}"), "b: {}");
  const StartDetail* d = As<StartDetail>(top);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, "PROCESS_EXITED");
  EXPECT_EQ(As<ExitStatus>(top), nullptr);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int x) -> Result<int> {
    if (x % 2) return Err("odd number {}", x);
    return x / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().message(), "odd number 3");
  EXPECT_EQ(fmt::format("{}", half(5).error()), "odd number 5");
}

}  // namespace
}  // namespace brindell::base
