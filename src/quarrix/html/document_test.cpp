#include "quarrix/html/document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sync/context.h"
#include "quarrix/html/selector.h"

namespace brindell::quarrix::html {
namespace {

constexpr std::size_t kPageCapBytes = 8u << 20;

// unit written over and over to size bytes (whole units only).
std::string RepeatedTo(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() + unit.size() <= size) out += unit;
  return out;
}

std::string Numbered(std::string_view before, std::string_view after, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += before;
    out += std::to_string(i);
    out += after;
  }
  return out;
}

const std::string kTooDeep = "html: the page nests deeper than 1024 elements";

// Each page would have nested tens of thousands of elements (the builder
// nests them however the end tags read), made the parser's cost grow with
// the square of the depth and the walks overflow the stack.
TEST(DocumentGuardTest, DeepPagesAreRefusedWhateverTheirMarkup) {
  struct Case {
    const char* name;
    std::string page;
  };
  const Case cases[] = {
      {"end tags that close nothing, 700 KB", RepeatedTo("<q></b>", 700'000)},
      {"end tags that close nothing, at the cap", RepeatedTo("<q></b>", kPageCapBytes)},
      {"a slash on non-void start tags, 120 KB", RepeatedTo("<div/>", 120'000)},
      {"a slash on non-void start tags, at the cap", RepeatedTo("<div/>", kPageCapBytes)},
      {"unmatched end tags between, 450 KB", RepeatedTo("<div></x>", 450'000)},
      {"unmatched end tags between, at the cap", RepeatedTo("<div></x>", kPageCapBytes)},
      {"nested divs, 900 KB", RepeatedTo("<div>", 900'000)},
      {"nested divs, at the cap", RepeatedTo("<div>", kPageCapBytes)},
      {"an end tag stopped by a block inside", RepeatedTo("<q><div></q>", 120'000)},
      {"an end tag outside its scope", RepeatedTo("<div><object></div>", 120'000)},
      {"formatting end tags across blocks", RepeatedTo("<b><div></b>", 120'000)},
      {"formatting elements reopened", Numbered("<div><b id=", ">x</div>", 20'000)},
      {"nested lists", RepeatedTo("<ul><li>", 120'000)},
      {"nested lists just past the bound", RepeatedTo("<ul><li>", 8 * 520)},
      {"list items inside sections", RepeatedTo("<li><section>", 120'000)},
      {"options inside blocks", RepeatedTo("<option><div>", 120'000)},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.page);
    ASSERT_FALSE(doc.has_value()) << c.name;
    EXPECT_EQ(doc.error().message(), kTooDeep) << c.name;
  }
}

// The estimate models the tree builder loosely in places; the depth that
// counts is the built tree's.
TEST(DocumentGuardTest, ATreeDeeperThanItsEstimateIsStillRefused) {
  const std::string page = RepeatedTo("<rt><div>", 9 * 600);
  ASSERT_LE(EstimatedNesting(page), kMaxNesting);
  auto doc = Parse(page);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(), kTooDeep);
}

// Refused before the parse when the nodes the estimate counts would not
// fit, else when the tree reaches the cap.
TEST(DocumentGuardTest, APageWhoseTreeOutgrowsTheCapIsRefused) {
  // Text after an end tag makes nodes the estimate does not count: this
  // page's counted nodes alone fit, its tree does not.
  const std::string after_ends = RepeatedTo("<i></i>some more words ", kPageCapBytes);
  const MarkupEstimate counted = EstimateMarkup(after_ends);
  ASSERT_LT((counted.elements + counted.texts) * 128 + after_ends.size(), kMaxParseBytes);
  for (const std::string& page : {RepeatedTo("<i></i>", kPageCapBytes), RepeatedTo("x<!---->", kPageCapBytes),
                                  RepeatedTo("<i a=1 b=2 c=3 d=4></i>", kPageCapBytes),
                                  RepeatedTo("<p>some more words ", kPageCapBytes), after_ends}) {
    auto doc = Parse(page);
    ASSERT_FALSE(doc.has_value()) << page.substr(0, 40);
    EXPECT_EQ(doc.error().message(), "html: the page needs more than 64 MiB to parse") << page.substr(0, 40);
  }
  // Start tags the builder drops are not counted, nor repeated attributes.
  EXPECT_EQ(EstimateMarkup("<select>" + RepeatedTo("<i></i>", 1000) + "</select><td><tr><p>").elements, 2u);
  struct AttributeCase {
    const char* tag;
    std::size_t want;
  };
  const AttributeCase attribute_cases[] = {
      {"<a href=x/>", 1},           {"<a href='>' b>", 2},      {"<a b c=\"1\" d=2 e>", 4},
      {"<a b B b=1 c/d>", 3},       {"<a/b/c>", 2},             {"<a b = 'x'c>", 2},
      {"<a a b c d e f g h i j A>", 10},
  };
  for (const auto& c : attribute_cases) EXPECT_EQ(EstimateMarkup(c.tag).attributes, c.want) << c.tag;
  // Text counts as a node where it follows a counted start tag, outside
  // tables, and holds more than white space and NUL.
  struct TextCase {
    std::string page;
    std::size_t want;
  };
  const TextCase text_cases[] = {
      {"<p>a<br>b<i>c</i>d", 3},
      {"<p> \n\t</p><p>" + std::string(1, '\0') + "</p>", 0},
      {"<script>x</script><title>t</title><textarea>y</textarea>", 0},
      {"a<table><input type=hidden>b<div>c</div></table><p>d", 1},
      {"<select><option>a</select><frameset><frame>b", 0},
  };
  for (const auto& c : text_cases) EXPECT_EQ(EstimateMarkup(c.page).texts, c.want) << c.page;
}

TEST(DocumentGuardTest, AnEndedContextStopsTheParse) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto doc = Parse(ctx, RepeatedTo("<p>a line of text ", 200'000));
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(), "html: the parse was stopped: context canceled");
}

// Wide pages written the sloppy ways real pages are: none is deep, all parse.
TEST(DocumentGuardTest, WideSloppyPagesParseWhole) {
  struct Case {
    const char* name;
    std::string page;
    const char* selector;
    std::size_t want;
  };
  const Case cases[] = {
      {"unclosed paragraphs and list items", RepeatedTo("<li><p>item<br><img src=x>", 500'000), "li", 500'000 / 26},
      {"bold closed by its paragraph", RepeatedTo("<p><b>x</p>", 220'000), "p", 20'000},
      {"an inline drawing", "<svg>" + RepeatedTo("<path d='M0 0'/>", 340'000) + "</svg>", "path", 340'000 / 16},
      {"markup inside a script", "<script>" + RepeatedTo("'<div>'+", 400'000) + "</script><p>x", "p", 1},
      {"markup inside a comment", "<!--" + RepeatedTo("<div>", 500'000) + "--><p>x", "p", 1},
      {"a nest just inside the bound", RepeatedTo("<div>", 5 * 1000), "div", 1000},
      {"text up to the cap", RepeatedTo("plain words ", kPageCapBytes), "body", 1},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.page);
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error().message();
    auto sel = Selector::Compile(c.selector);
    ASSERT_TRUE(sel);
    EXPECT_EQ((*doc)->Root().Select(*sel).size(), c.want) << c.name;
  }
}

TEST(DocumentGuardTest, TextAndSelectWalkTheDeepestAllowedTree) {
  std::string page = RepeatedTo("<div>", 5 * 1000) + "<a href=x>deep</a>";
  auto doc = Parse(page);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  auto sel = Selector::Compile("div a[href]");
  ASSERT_TRUE(sel);
  Node link = (*doc)->Root().First(*sel);
  ASSERT_TRUE(link);
  EXPECT_EQ(link.Text(), "deep");
  EXPECT_EQ((*doc)->Root().Text(), "deep");
}

}  // namespace
}  // namespace brindell::quarrix::html
