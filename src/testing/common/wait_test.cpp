#include "testing/common/wait.h"

#include "testing/common/scoped_env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brindell::testkit {
namespace {

using namespace std::chrono_literals;

TEST(LoadScaleTest, TheLoadOverTheProcessorsIsClampedAndAnOverrideThatIsANumberWins) {
  struct Case {
    double load;
    int processors;
    const char* override_text;
    double want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {0, 4, nullptr, 1},       // a quiet machine keeps the base figures
      {2, 4, nullptr, 1},       // half loaded is still quiet
      {10, 4, nullptr, 2.5},    // the figures grow with the load
      {60, 2, nullptr, 8},      // and stop growing at eight times
      {3, 0, nullptr, 3},       // no processor count reads as one
      {nan, 4, nullptr, 1},     // an unreadable load leaves the figures
      {60, 2, "3", 3},          // a slow machine's own factor, whatever the load
      {0, 4, "0.5", 0.5},       // a quick one's, too
      {0, 4, "1e9", 100},       // bounded, so a typo does not wait for days
      {10, 4, "", 2.5},         // set but empty: the load decides
      {10, 4, "fast", 2.5},     // not a number: the load decides
      {10, 4, "2x", 2.5},       // trailing text is not a number
      {10, 4, "0", 2.5},        // no time at all is not a factor
      {10, 4, "-3", 2.5},
      {10, 4, "inf", 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "load " << c.load << " over " << c.processors << ", override "
                                    << (c.override_text ? c.override_text : "(unset)"));
    EXPECT_DOUBLE_EQ(ScaleFor(c.load, c.processors, c.override_text), c.want);
  }
}

TEST(LoadScaleTest, TheEnvironmentsFactorScalesEveryKindsDeadline) {
  ScopedEnv scale("BRINDELL_TEST_TIMEOUT_SCALE", "2.5");
  EXPECT_DOUBLE_EQ(LoadScale(), 2.5);
  for (Slow kind : {Slow::kProgramStart, Slow::kModelStart, Slow::kEngineAnswer, Slow::kBrowserRun}) {
    EXPECT_EQ(Deadline(kind), BaseDeadline(kind) * 5 / 2);
  }
  EXPECT_EQ(Scaled(1001ms), 2503ms);  // rounded up, never shorter
}

TEST(WaitForTest, HoldsAtOnceWhenTheStateComesAndOtherwiseSaysWhatItWaitedForAndTheLog) {
  // A thousandth of the figures: the time-out comes within a tenth of a second.
  ScopedEnv scale("BRINDELL_TEST_TIMEOUT_SCALE", "0.001");
  int polls = 0;
  EXPECT_TRUE(WaitFor("the third poll", Slow::kModelStart, [&] { return ++polls == 3; }, nullptr, 1ms));
  EXPECT_EQ(polls, 3);

  auto late = WaitFor("the model running", Slow::kModelStart, [] { return false; },
                      [] { return std::string("llama-server: loading model\nllama-server: out of memory"); }, 1ms);
  ASSERT_FALSE(late);
  const std::string why = late.error().message();
  EXPECT_NE(why.find("waited 0.1 s (120 s times the load factor 0.001) for the model running"), std::string::npos)
      << why;
  EXPECT_NE(why.find("last log lines:\nllama-server: loading model\nllama-server: out of memory"), std::string::npos)
      << why;

  auto bare = WaitFor("a file", Slow::kProgramStart, [] { return false; }, nullptr, 1ms);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message().find("log lines"), std::string::npos) << bare.error().message();
}

}  // namespace
}  // namespace brindell::testkit
