/*
 * Checks selectors through the document that applies them, and the parser's behaviour along with
 * it. Most selector cases compile a text, select from a shared fixture page and compare short
 * labels of the hits, so both the set and its order count. The document cases parse small inline
 * pages instead, covering text, attributes, neighbours, broken markup and the nesting limit.
 */
#include "quarrix/html/selector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "quarrix/html/document.h"

namespace brindell::quarrix::html {
namespace {

std::shared_ptr<Document> LoadSelectorFixture() {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/selectors.html");
  EXPECT_TRUE(text.has_value());
  // EXPECT records a missing fixture without stopping, so empty text stands in for the page and
  // parsing still runs.
  auto doc = Parse(text.value_or(""));
  EXPECT_TRUE(doc.has_value());
  return *doc;
}

// What identifies a matched element in the fixture: its id, else its first
// class, else its tag.
std::string Label(const Node& n) {
  if (auto id = n.Attr("id")) return "#" + *id;
  // For the class "result web" the label is ".result"; with no blank, find gives npos and substr
  // keeps the whole value.
  if (auto cls = n.Attr("class")) return "." + cls->substr(0, cls->find(' '));
  return n.Tag();
}

std::vector<std::string> Labels(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(Label(n));
  return out;
}

TEST(SelectorTest, MatchesTheSupportedFormsInDocumentOrder) {
  auto doc = LoadSelectorFixture();
  struct Case {
    const char* selector;
    std::vector<std::string> want;
  };
  // An empty list pins a near miss: 'we' finds nothing where 'web' does, so "=" compares the whole
  // value. A bare "a" or "div" in a list means the hit had neither id nor class.
  const Case cases[] = {
      {"li.b_algo", {"#r1"}},
      {"li.res-list, .result", {".res-list", ".result"}},
      {".result, li.res-list", {".res-list", ".result"}},  // document order, not list order
      {"h2 a", {"a"}},
      {"#results li h2 a", {"a"}},
      {"#other a", {}},
      {".b_caption p", {"p"}},
      {"li.b_algo.first", {"#r1"}},
      {"li.b_algo.missing", {}},
      {"[data-type='web']", {"div"}},
      {"[data-testid=\"webResult\"]", {"div"}},
      {"[data-type=web]", {"div"}},
      {"[data-type='we']", {}},
      {"a.heading-serpresult", {".heading-serpresult"}},
      {"h3 a[href]", {"a", "a"}},
      {"article.result h3 a[href]", {}},
      {"[id^='sogou_vr_'][id*='_title_']", {"#sogou_vr_123_title_4"}},
      {"[id^='vr_']", {}},
      {"[id*='']", {}},
      {"h3.tit", {".tit"}},
      {"p.bre", {".bre"}},
      {"span:empty", {".empty-one", ".empty-two"}},
      {"#other:empty", {"#other"}},
      {"#results:empty", {}},
      {"DIV#other", {"#other"}},
  };
  for (const auto& c : cases) {
    auto sel = Selector::Compile(c.selector);
    // ASSERT rather than EXPECT, since the selector is dereferenced on the next line.
    ASSERT_TRUE(sel.has_value()) << c.selector << ": " << sel.error().message();
    EXPECT_EQ(Labels(doc->Root().Select(*sel)), c.want) << c.selector;
  }
}

TEST(SelectorTest, RefusesWhatItDoesNotSupport) {
  // These reach different refusals. In "a > b" the ">" is an unsupported character, "a:not(.b)"
  // stops at the pseudo-class name, "[href='x]" lacks its closing quote, and "[href" ends where a
  // "]" or an operator is needed.
  for (const char* text : {"", "a > b", "a + b", "a ~ b", "a:first-child", "[href$='x']", "[href~=x]", "a,", ",a",
                           "[href", "[href='x]", "a:not(.b)", ".", "#", "*", "*.tit"}) {
    EXPECT_FALSE(Selector::Compile(text).has_value()) << text;
  }
}

TEST(SelectorTest, SelectLooksBelowTheNodeButMatchesAncestorsAboveIt) {
  auto doc = LoadSelectorFixture();
  auto block_sel = Selector::Compile("li.b_algo");
  auto inner = Selector::Compile("#results a");
  auto self = Selector::Compile("li");
  ASSERT_TRUE(block_sel && inner && self);
  Node block = doc->Root().First(*block_sel);
  ASSERT_TRUE(block);
  // The ancestor #results is outside the block and still counts.
  EXPECT_EQ(Labels(block.Select(*inner)), std::vector<std::string>{"a"});
  // The block itself is not its own descendant.
  EXPECT_FALSE(block.First(*self));
}

TEST(DocumentTest, TextAttributesAndNeighbours) {
  // The markup mixes unquoted values, an upper-case attribute name, an entity and a comment
  // between siblings, each touched by a check below.
  auto doc = Parse("<div><h3 class=tit><a HREF=''>A &amp; B</a></h3><!-- c --><p class=bre>x</p><p>y</p></div>");
  ASSERT_TRUE(doc.has_value());
  auto h3 = Selector::Compile("h3");
  ASSERT_TRUE(h3);
  Node heading = (*doc)->Root().First(*h3);
  ASSERT_TRUE(heading);
  EXPECT_EQ(heading.Text(), "A & B");
  Node link = heading.Children().at(0);
  EXPECT_EQ(link.Attr("href"), std::optional<std::string>(""));  // present but empty
  EXPECT_EQ(link.Attr("title"), std::nullopt);
  auto sibs = heading.NextSiblings();
  // Two, not three: the comment after the heading is not counted as a neighbour.
  ASSERT_EQ(sibs.size(), 2u);
  EXPECT_EQ(sibs[0].Text(), "x");
  EXPECT_EQ(heading.Parent().Tag(), "div");
}

TEST(DocumentTest, BrokenMarkupStillParses) {
  // The h3, a and b elements are never closed, the byte 0xff is not valid UTF-8, and the last li
  // has no end tag; both items must still be found.
  auto doc = Parse("<li class=result><h3><a href=/x>open <b>tags\xff</li><li class=result>");
  ASSERT_TRUE(doc.has_value());
  auto sel = Selector::Compile(".result");
  ASSERT_TRUE(sel);
  EXPECT_EQ((*doc)->Root().Select(*sel).size(), 2u);
}

}  // namespace
}  // namespace brindell::quarrix::html

namespace brindell::quarrix::html {
namespace {

// A page nested past the limit is refused before the parser sees it; a wide
// page of elements whose end tags may be left out is not mistaken for one.
TEST(DocumentTest, APageNestedTooDeeplyIsRefusedAndASloppyWidePageIsNot) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  auto refused = Parse(deep);
  ASSERT_FALSE(refused.has_value());
  // The exact message is compared, so a change of the limit or the wording has to be made here
  // too.
  EXPECT_EQ(refused.error().message(), "html: the page nests deeper than 1024 elements");

  std::string wide = "<ul>";
  // Each round opens four tags and closes none. Counting them all as nested would give 1 + 4 * 256
  // = 1025 after 256 rounds, already past the limit, although the real tree stays shallow.
  for (int i = 0; i < 5000; ++i) wide += "<li><p>item<br><img src=x>";
  wide += "</ul><div/>";
  auto parsed = Parse(wide);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ((*parsed)->Root().Select(Selector::Compile("li").value()).size(), 5000u);
}

}  // namespace
}  // namespace brindell::quarrix::html
