/*
 * Checks the JSON helpers through their public functions: the number accessors, both parsers with
 * their depth and element caps, the encoder and NumberValue. NestedJSON and ArrayOf build texts
 * that land exactly on a cap or just past it, so an off-by-one in the reader's counting shows. The
 * threaded test shares the process-wide turns for large parses; a turn that is not given back
 * there shows as a hang, not as a failed expectation.
 */
#include "base/text/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace brindell::base {
namespace {

TEST(JsonTest, NumberAccessorsAcceptIntegerAndFloat) {
  auto doc = ParseJSON(R"({"a": 1, "b": 1.0, "c": 2.9, "d": -2.9, "e": "1", "f": 18446744073709551615})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(GetNumber(*doc, "a"), 1.0);
  EXPECT_EQ(GetNumber(*doc, "b"), 1.0);
  EXPECT_EQ(GetInt(*doc, "a"), 1);
  EXPECT_EQ(GetInt(*doc, "b"), 1);
  EXPECT_EQ(GetInt(*doc, "c"), 2);
  EXPECT_EQ(GetInt(*doc, "d"), -2);
  EXPECT_EQ(GetInt(*doc, "e"), std::nullopt);
  // 18446744073709551615 is read as an unsigned integer above INT64_MAX, so IntOf clamps it
  // instead of letting the cast wrap to -1.
  EXPECT_EQ(GetInt(*doc, "f"), INT64_MAX);
  EXPECT_EQ(GetNumber(*doc, "missing"), std::nullopt);
  EXPECT_EQ(GetNumber(Json::array(), "a"), std::nullopt);
}

TEST(JsonTest, ParseErrorsAreValues) {
  auto bad = ParseJSON("{\"a\": ");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid JSON"), std::string::npos);
}

// levels nested containers, alternating objects {"a":…} and arrays […], around inner.
std::string NestedJSON(int levels, const std::string& inner = "1") {
  // Closers are gathered in opening order and then reversed, so the innermost container closes
  // first: 3 levels give {"a":[{"a":1}]}.
  std::string open;
  std::string close;
  for (int i = 0; i < levels; ++i) {
    open += i % 2 == 0 ? "{\"a\":" : "[";
    close += i % 2 == 0 ? "}" : "]";
  }
  std::reverse(close.begin(), close.end());
  return open + inner + close;
}

TEST(JsonTest, NestingIsCappedBeforeTheValueIsBuilt) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"at the cap", NestedJSON(kMaxJSONDepth), true},
      {"one over the cap", NestedJSON(kMaxJSONDepth + 1), false},
      {"two siblings at the cap", "[" + NestedJSON(kMaxJSONDepth - 1) + "," + NestedJSON(kMaxJSONDepth - 1) + "]", true},
      {"over the cap after a shallow sibling", "[1,{\"b\":" + NestedJSON(kMaxJSONDepth) + "}]", false},
      {"brackets inside a text do not nest", "[\"" + std::string(100000, '[') + "\"]", true},
      {"100,000 deep", NestedJSON(100000), false},
      {"100,000 deep and cut short", NestedJSON(100000).substr(0, 300000), false},
  };
  // The sibling case is 1 + 255 levels twice over and passes only if the reader lowers its depth
  // at each closing bracket. The cut text keeps exactly the openers (50,000 of 5 characters and
  // 50,000 of 1), and is still refused for depth, since the reader stops long before the text
  // ends.
  for (const Case& c : cases) {
    auto plain = ParseJSON(c.text);
    auto ordered = ParseOrderedJSON(c.text);
    EXPECT_EQ(bool(plain), c.ok) << c.name;
    EXPECT_EQ(bool(ordered), c.ok) << c.name;
    if (!plain) {
      EXPECT_EQ(plain.error().message().rfind("invalid JSON: ", 0), 0u) << c.name;
    }
  }
  auto over = ParseJSON(NestedJSON(100000));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid JSON: nesting deeper than 256 levels");
  // The value at the cap is whole, down to its innermost member.
  auto at_cap = ParseJSON(NestedJSON(kMaxJSONDepth, "\"deep\""));
  ASSERT_TRUE(at_cap);
  const Json* v = &*at_cap;
  // Even levels are objects and odd ones arrays, as NestedJSON lays them out; at() throws if a
  // level is missing or of the other kind.
  for (int i = 0; i < kMaxJSONDepth; ++i) v = i % 2 == 0 ? &v->at("a") : &v->at(0);
  EXPECT_EQ(*v, "deep");
}

// count values in one array: "[{},{},…]" of empty objects (the dearest
// value per byte) or "[0,0,…]".
std::string ArrayOf(std::size_t count, const std::string& item) {
  std::string out = "[";
  out.reserve(count * (item.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out + "]";
}

// The reader holds at most a million values.
constexpr std::size_t kValueCap = 1'000'000;

TEST(JsonTest, ElementsAreCappedAsWellAsDepth) {
  // The array itself is one value.
  auto whole = ParseJSON(ArrayOf(kValueCap - 1, "7"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), kValueCap - 1);
  EXPECT_EQ(whole->back(), 7);
  // A million items plus the array around them make 1,000,001 values, one too many. The
  // ten-million text ends with the same message because reading stops at the first value past the
  // cap.
  for (const std::string& over : {ArrayOf(kValueCap, "{}"), ArrayOf(10 * kValueCap, "[]")}) {
    auto refused = ParseJSON(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid JSON: more than 1000000 values");
  }
  EXPECT_FALSE(ParseOrderedJSON(ArrayOf(kValueCap, "0")));
}

TEST(JsonTest, LargeParsesGiveTheirTurnBackOnEveryPath) {
  // More large parses than there are turns, from several threads, each
  // succeeding or failing one way: a turn kept by any path would leave the
  // last ones waiting for ever.
  const std::string large = ArrayOf(100'000, "1");
  const std::string over_cap = ArrayOf(kValueCap, "0");
  // Only the closing bracket is missing, so the parse passes 50,000 values and holds a turn before
  // the syntax error throws.
  const std::string cut_short = large.substr(0, large.size() - 1);
  std::vector<std::thread> threads;
  std::atomic<int> as_expected{0};
  constexpr int kThreads = 6;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string& text = i % 3 == 0 ? large : i % 3 == 1 ? over_cap : cut_short;
      if (bool(ParseJSON(text)) == (i % 3 == 0)) ++as_expected;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(as_expected.load(), kThreads);
  // Both parsers draw on the same two turns, so if successful ordered parses kept theirs, the
  // third in this row would block.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ParseOrderedJSON(large));
}

TEST(JsonTest, EncoderWritesTheExactBytes) {
  Json v = {{"zeta", 1}, {"alpha", "<a href=\"x\">&</a>"}, {"whole", 2048.0}, {"half", 0.5},
            {"big", 1e21}, {"tiny", 1e-7}, {"list", {1, nullptr, true}}, {"empty", Json::object()},
            {"sep", "\xE2\x80\xA8"}, {"ctl", "a\x01\n\t"}};
  EXPECT_EQ(EncodeJSON(v),
            R"({"alpha":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","big":1e+21,"ctl":"a\u0001\n\t",)"
            R"("empty":{},"half":0.5,"list":[1,null,true],"sep":"\u2028","tiny":1e-7,"whole":2048,"zeta":1})");
  EXPECT_EQ(EncodeJSON(Json("<>"), EncodeOptions{.escape_html = false}), R"("<>")");
}

TEST(JsonTest, InvalidUtf8NeverThrowsAndBecomesReplacement) {
  Json v = std::string("ok\xff\xfe");
  EXPECT_EQ(EncodeJSON(v), R"("ok\ufffd\ufffd")");
}

TEST(JsonTest, IndentedFormAndRecordOrder) {
  OrderedJson rec;
  rec["name"] = "m";
  rec["id"] = 7;
  rec["tags"] = OrderedJson::array();
  rec["opts"] = {{"b", 1}};
  // An empty array stays [] with no line break inside, and "name" stays ahead of "id", which a
  // sorted Json would swap.
  EXPECT_EQ(EncodeJSONIndent(rec), "{\n  \"name\": \"m\",\n  \"id\": 7,\n  \"tags\": [],\n  \"opts\": {\n    \"b\": 1\n  }\n}");
  EXPECT_EQ(EncodeJSONIndent(Json::array({1, 2})), "[\n  1,\n  2\n]");
}

TEST(JsonTest, NumberValueDropsWholeFractions) {
  // dump() is nlohmann's own writer and prints a float as 2048.0, so "2048" shows that an integer
  // was stored.
  EXPECT_EQ(NumberValue(2048.0).dump(), "2048");
  EXPECT_EQ(NumberValue(0.25).dump(), "0.25");
}

}  // namespace
}  // namespace brindell::base
