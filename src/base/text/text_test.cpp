#include "base/text/text.h"

#include <gtest/gtest.h>

namespace brindell::base {
namespace {

using namespace std::chrono_literals;

TEST(TextTest, QuoteMatchesTheDoubleQuotedForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"\a\b\f\v\r", R"("\a\b\f\v\r")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C", "\"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},            // emoji stays
      {"\xC2\x85", R"("\u0085")"},                                // C1 control
      {"\xC2\xA0", R"("\u00a0")"},                                // no-break space
      {"\xE2\x80\x8B", R"("\u200b")"},                            // zero-width space
      {"\xEE\x80\x80", R"("\ue000")"},                            // private use
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},                    // supplementary private use
      {"\xff", R"("\xff")"},                                      // invalid byte
      {"a\xE4\xB8", R"("a\xe4\xb8")"},                            // cut character
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                      // encoded surrogate
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                       // a real U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TextTest, DurationTexts) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},           {1100ns, "1.1\xC2\xB5s"}, {2200us, "2.2ms"},
      {1ms, "1ms"},         {500ms, "500ms"},       {1500ms, "1.5s"},         {90s, "1m30s"},
      {3600s, "1h0m0s"},    {4000500ms, "1h6m40.5s"}, {-1500ms, "-1.5s"},     {100h, "100h0m0s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    if (c.d.count() == INT64_MIN) continue;
    std::chrono::nanoseconds back;
    ASSERT_TRUE(ParseDuration(c.want, &back)) << c.want;
    EXPECT_EQ(back, c.d) << c.want;
  }
  std::chrono::nanoseconds d;
  EXPECT_TRUE(ParseDuration("2h45m", &d));
  EXPECT_EQ(d, 2h + 45min);
  for (const char* bad : {"", "s", "5", "1.2.3s", "10x", "-"}) EXPECT_FALSE(ParseDuration(bad, &d)) << bad;
}

TEST(TextTest, Utf8RepairAndValidation) {
  EXPECT_TRUE(IsValidUTF8("plain \xE4\xB8\x96"));
  EXPECT_FALSE(IsValidUTF8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(IsValidUTF8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b\xE4\xB8"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(RuneCount("a\xE4\xB8\x96\xff"), 3u);
}

TEST(TextTest, CuttingNeverSplitsACharacter) {
  std::string s = "ab\xE4\xB8\x96\xE7\x95\x8C";  // "ab世界"
  EXPECT_EQ(TruncateBytes(s, 100), s);
  EXPECT_EQ(TruncateBytes(s, 4), "ab");
  EXPECT_EQ(TruncateBytes(s, 5), "ab\xE4\xB8\x96");
  EXPECT_EQ(TruncateBytes(s, 0), "");
  EXPECT_EQ(TruncateRunes(s, 3), "ab\xE4\xB8\x96");
  EXPECT_EQ(TruncateRunes(s, 10), s);
}

TEST(TextTest, TrimAndFieldsUseUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\n x y \r\v\f"), "x y");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80\xC2\xA0value\xE2\x80\x83"), "value");  // ideographic, nbsp, em space
  EXPECT_EQ(TrimSpace("\xE2\x80\x8Bzw"), "\xE2\x80\x8Bzw");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("a\xff"), "a\xff");
  auto f = base::Fields("  a b\xE3\x80\x80" "c  ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2], "c");
}

TEST(TextTest, FloatTexts) {
  struct Case {
    double f;
    std::string v, json;
  } cases[] = {
      {0, "0", "0"},
      {2048, "2048", "2048"},
      {0.5, "0.5", "0.5"},
      {-1.25, "-1.25", "-1.25"},
      {123456, "123456", "123456"},
      {1234567, "1.234567e+06", "1234567"},
      {1e21, "1e+21", "1e+21"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {1e-7, "1e-07", "1e-7"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.f), c.v);
    EXPECT_EQ(FormatFloatJSON(c.f), c.json);
  }
}

TEST(TextTest, SplitJoinReplace) {
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(ReplaceAll("aXbXc", "X", "--"), "a--b--c");
  EXPECT_TRUE(EqualFoldASCII("Windows", "wINDOWS"));
}

TEST(TextTest, UnicodeCaseFolding) {
  EXPECT_TRUE(EqualFold("\u212Aelvin", "KELVIN"));      // Kelvin sign
  EXPECT_TRUE(EqualFold("\u017Fun", "SUN"));            // long s
  EXPECT_TRUE(EqualFold("\u00C9COLE", "\u00E9cole"));   // Latin-1
  EXPECT_TRUE(EqualFold("\u041C\u0418\u0420", "\u043C\u0438\u0440"));  // Cyrillic
  EXPECT_FALSE(EqualFold("\u0130", "i"));               // dotted capital I folds only to itself
  EXPECT_FALSE(EqualFold("amd", "amd64"));
  EXPECT_EQ(ToLower("\u00C9T\u00C9 \u0391"), "\u00E9t\u00E9 \u03B1");
}

}  // namespace
}  // namespace brindell::base
