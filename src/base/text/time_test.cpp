#include "base/text/time.h"

#include <gtest/gtest.h>

namespace brindell::base {
namespace {

TEST(TimeTest, ZeroTimeText) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(TimeTest, FormatsFractionsAndOffsets) {
  Time t = Time::FromUnix(1709296245, 123000000, 0);
  EXPECT_EQ(t.FormatRFC3339Nano(), "2024-03-01T12:30:45.123Z");
  EXPECT_EQ(t.FormatRFC3339(), "2024-03-01T12:30:45Z");
  Time east = Time::FromUnix(1709296245, 1, 8 * 3600);
  EXPECT_EQ(east.FormatRFC3339Nano(), "2024-03-01T20:30:45.000000001+08:00");
  Time west = Time::FromUnix(1709296245, 0, -(5 * 3600 + 30 * 60));
  EXPECT_EQ(west.FormatRFC3339Nano(), "2024-03-01T07:00:45-05:30");
  Time before_epoch = Time::FromUnixNano(-1);
  EXPECT_EQ(before_epoch.FormatRFC3339Nano(), "1969-12-31T23:59:59.999999999Z");
}

TEST(TimeTest, ParsesAndRoundTrips) {
  for (const char* text : {"2024-02-29T23:59:59.999999999+08:00", "1999-12-31T00:00:00Z", "2030-06-15T01:02:03.5-07:00"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->FormatRFC3339Nano(), text);
  }
  auto a = ParseRFC3339("2024-03-01T20:30:45+08:00");
  auto b = ParseRFC3339("2024-03-01t12:30:45z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->Unix(), 1709296245);
}

TEST(TimeTest, RejectsMalformedTexts) {
  for (const char* bad : {"", "2024-03-01", "2024-03-01 12:30:45Z", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2024-03-01T12:30:45", "2024-03-01T12:30:45.Z", "2024-03-01T12:30:45.1234567890Z",
                          "2024-03-01T12:30:45+0800", "2024-03-01T12:30:45Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(TimeTest, ArithmeticAndSystemClock) {
  Time t = Time::FromUnix(100, 900000000);
  Time u = t.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(u.Unix(), 101);
  EXPECT_EQ(u.Nanosecond(), 100000000);
  EXPECT_EQ(u.Sub(t), std::chrono::milliseconds(200));
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Time::FromSystem(now).ToSystem(), now);
}

}  // namespace
}  // namespace brindell::base
