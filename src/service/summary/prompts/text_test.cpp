// The shared text steps: style and length fallbacks, cutting the JSON object
// out of a model's reply, the citation pass, and the quoting of answers.
#include "service/summary/prompts/text.h"

#include <gtest/gtest.h>

#include <string>

namespace brindell::service::summary {
namespace {

TEST(SummaryText, StyleAndLengthKeepOnlyTheirExactValues) {
  for (std::string_view s : {"general", "study", "slides", "mindmap", "business", "technical"}) {
    EXPECT_EQ(normalizeStyle(s), s);
  }
  // Each of these differs from a known value by case or a blank, or is simply unknown; none is
  // corrected to its near match.
  for (std::string_view s : {"", "Study", " study", "STUDY", "poster"}) EXPECT_EQ(normalizeStyle(s), "general") << s;
  for (std::string_view l : {"brief", "standard", "detailed"}) EXPECT_EQ(normalizeLength(l), l);
  for (std::string_view l : {"", "long", "Brief", "brief "}) EXPECT_EQ(normalizeLength(l), "standard") << l;
}

TEST(SummaryText, ExtractJSONObject) {
  struct Case {
    std::string reply;
    std::string want;
  };
  // The cases cover fenced, unfenced and broken replies. A reply with text before its fence is not
  // unfenced, yet the brace scan still finds the object. Braces and escaped quotes inside strings
  // must not end it early, and a doubled backslash must not hide the closing quote. An object that
  // never closes is returned up to the end of the text.
  const Case cases[] = {
      {"", ""},
      {"  \n ", ""},
      {R"({"a":1})", R"({"a":1})"},
      {"```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"```\n{\"a\": 1}\n```\n", "{\"a\": 1}"},
      {"Here you go:\n```json\n{\"a\": {\"b\": 2}}\n```", "{\"a\": {\"b\": 2}}"},
      {"Sure! {\"a\": \"}\"} hope it helps {\"b\":2}", "{\"a\": \"}\"}"},
      {R"({"a": "say \"}\" now", "b": 1} tail)", R"({"a": "say \"}\" now", "b": 1})"},
      {R"({"a": "back\\"} x)", R"({"a": "back\\"})"},
      {"  no object here  ", "no object here"},
      {"prefix {\"a\": {\"b\": 1}", "{\"a\": {\"b\": 1}"},
      {"```json {\"a\":1}```", "{\"a\":1}"},  // one line: the fence stays, the object is still found
      {"```\n```", ""},
      {"before { \"k\": [ {\"x\": 1} ] } after", "{ \"k\": [ {\"x\": 1} ] }"},
  };
  for (const Case& c : cases) EXPECT_EQ(extractJSONObject(c.reply), c.want) << c.reply;
}

TEST(SummaryText, PostprocessNumbersCitationsAndFillsAnchors) {
  SummaryResponse r;
  // The first citation arrives numbered 7 to show that a number from the model is overwritten,
  // while the anchor "mine" must survive.
  r.Detailed = {{.Heading = "A", .Citations = {{.Index = 7, .Page = 2, .Snippet = "x"}, {.Snippet = "y"}}},
                {.Heading = "B", .Citations = {{.Anchor = "mine", .Snippet = "z"}}},
                {.Heading = "C", .Anchor = "given"}};
  // The middle item keeps its anchor but still counts, so the third becomes "outline-3" and not
  // "outline-2".
  r.Outline = {{.Title = "one"}, {.Title = "two", .Anchor = "keep"}, {.Title = "three"}};
  r.Keywords = {{.Term = "k", .Anchor = "sec-9"}};
  postprocess(r);

  EXPECT_EQ(r.Detailed[0].Anchor, "sec-1");
  EXPECT_EQ(r.Detailed[1].Anchor, "sec-2");
  EXPECT_EQ(r.Detailed[2].Anchor, "given");
  ASSERT_EQ(r.Citations.size(), 3u);
  const int want_index[] = {1, 2, 3};
  const std::string want_anchor[] = {"sec-1", "sec-1", "mine"};
  // Pointers into the sections let the loop compare each flat copy with its original. The third
  // one belongs to the second section, so the numbering must run on to 3 there instead of starting
  // again.
  const Citation* own[] = {&r.Detailed[0].Citations[0], &r.Detailed[0].Citations[1], &r.Detailed[1].Citations[0]};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.Citations[i].Index, want_index[i]);
    EXPECT_EQ(r.Citations[i].Anchor, want_anchor[i]);
    EXPECT_EQ(own[i]->Index, want_index[i]) << "the section's own citation carries the same number";
    EXPECT_EQ(own[i]->Anchor, want_anchor[i]);
  }
  EXPECT_EQ(r.Citations[0].Page, 2);
  EXPECT_EQ(r.Citations[2].Snippet, "z");
  EXPECT_EQ(r.Outline[0].Anchor, "outline-1");
  EXPECT_EQ(r.Outline[1].Anchor, "keep");
  EXPECT_EQ(r.Outline[2].Anchor, "outline-3");
  EXPECT_EQ(r.Keywords[0].Anchor, "sec-9") << "keyword anchors stay as the model gave them";
}

// The flat list is rebuilt from the sections alone, so whatever it held before is dropped.
TEST(SummaryText, PostprocessWithoutCitationsLeavesNoList) {
  SummaryResponse r;
  r.Citations = {{.Index = 1}};  // a stale list from the model is replaced
  r.Detailed = {{.Heading = "A"}};
  postprocess(r);
  EXPECT_TRUE(r.Citations.empty());
  EXPECT_EQ(r.Detailed[0].Anchor, "sec-1");
}

TEST(SummaryText, TruncateQuotesAtMostTheLimit) {
  // Exactly 400 bytes is still within the limit and gets no dots. At 401 the result is 403 bytes
  // long, as the dots come on top of the limit.
  EXPECT_EQ(truncate(std::string(400, 'a')), std::string(400, 'a'));
  EXPECT_EQ(truncate(std::string(401, 'a')), std::string(400, 'a') + "...");
  // Three-byte characters: 133 of them fill 399 bytes; the 134th would cross the limit.
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "文";
  // 200 characters make 600 bytes, and the cut falls back from 400 to 399.
  EXPECT_EQ(truncate(chinese), chinese.substr(0, 399) + "...");
}

}  // namespace
}  // namespace brindell::service::summary
