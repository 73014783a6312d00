#include "runtime/speech/params.h"

#include <gtest/gtest.h>

namespace brindell::runtime::speech {
namespace {

using base::Json;

TEST(SpeechParams, StringParam) {
  Json params = {{"two", 2},       {"two_float", 2.0},   {"half", 0.5},        {"million", 1e6},
                 {"big", 1234567.0}, {"tiny", 1e-05},    {"plain", 123456},    {"small", 0.0001},
                 {"flag", true},   {"lang", " zh "},     {"none", nullptr},    {"negative", -7},
                 {"list", {1, "a"}}};
  struct Case {
    std::string key, want;
  } cases[] = {
      {"two", "2"},          {"two_float", "2"},    {"half", "0.5"},   {"million", "1e+06"},
      {"big", "1.234567e+06"}, {"tiny", "1e-05"},   {"plain", "123456"}, {"small", "0.0001"},
      {"flag", "true"},      {"lang", "zh"},        {"none", ""},      {"absent", ""},
      {"negative", "-7"},    {"list", "[1,\"a\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(stringParam(params, c.key), c.want) << c.key;
  EXPECT_EQ(stringParam(Json(), "two"), "");
  EXPECT_EQ(stringParam(Json::array({1}), "two"), "");
}

TEST(SpeechParams, IntParam) {
  Json params = {{"spaced", " 16000 "}, {"k", "16k"},        {"exp", "1e3"},       {"signed", "-12"},
                 {"plus", "+5"},        {"float", 24000.0},  {"frac", 22050.7},    {"neg_frac", -3.9},
                 {"int", 123},          {"flag", true},      {"none", nullptr},    {"list", {1}},
                 {"huge_text", "99999999999999999999"},      {"huge_float", 1e30}, {"empty", ""}};
  struct Case {
    std::string key;
    std::int64_t want;
  } cases[] = {
      {"spaced", 16000}, {"k", -1},     {"exp", -1},       {"signed", -12},    {"plus", 5},
      {"float", 24000},  {"frac", 22050}, {"neg_frac", -3}, {"int", 123},       {"flag", -1},
      {"none", -1},      {"list", -1},  {"huge_text", -1}, {"huge_float", -1}, {"empty", -1},
      {"absent", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(intParam(params, c.key, -1), c.want) << c.key;
}

TEST(SpeechParams, StringMapParam) {
  Json params = {{"opts", {{"num-threads", 2}, {"x", ""}, {"y", nullptr}, {" z ", " v "}, {"  ", "w"}}},
                 {"list", {1, 2}},
                 {"none", nullptr}};
  auto opts = stringMapParam(params, "opts");
  ASSERT_TRUE(opts.has_value());
  EXPECT_EQ(*opts, (std::map<std::string, std::string>{{"num-threads", "2"}, {"z", "v"}}));
  auto list = stringMapParam(params, "list");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(stringMapParam(params, "absent").has_value());
  EXPECT_FALSE(stringMapParam(params, "none").has_value());
  EXPECT_EQ(params["opts"].size(), 5u);  // the table itself is left as it was
}

TEST(SpeechParams, FirstNonEmpty) {
  EXPECT_EQ(firstNonEmpty({"", "  ", " zh ", "en"}), "zh");
  EXPECT_EQ(firstNonEmpty({}), "");
  EXPECT_EQ(firstNonEmpty({"\t", "\xe3\x80\x80"}), "");  // U+3000 is white space too
}

}  // namespace
}  // namespace brindell::runtime::speech
