/*
 * Checks the text, tab and JSON helpers by calling them directly with fixed inputs, without a
 * driver or a server. Most of the cases sit in tables whose loops stream the input into the
 * failure message, so a failing row can be recognised. The tests share one constant, the warning
 * text, and don't depend on each other's order.
 */
#include "service/work/browser/result.h"

#include "base/text/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace brindell::service::work::browser {
namespace {

using base::Json;

// A std::string copy, because a string_view cannot be joined to a literal with +.
const std::string kWarning(kUntrustedWarning);

TEST(ResultTest, WrapAndTruncate) {
  EXPECT_EQ(wrapUntrustedText("  \n ", 0), kWarning);
  EXPECT_EQ(wrapUntrustedText(" abcdefgh ", 5), kWarning + "\n\nabcde...");
  // A text exactly as long as the limit is not cut and gets no dots.
  EXPECT_EQ(wrapUntrustedText("abcdefgh", 8), kWarning + "\n\nabcdefgh");
  EXPECT_EQ(wrapUntrustedText("abcdefgh", 0), kWarning + "\n\nabcdefgh");
  EXPECT_EQ(truncateString("héllo wörld", 4), "héll...");
  EXPECT_EQ(truncateString("héllo", -1), "héllo");
  // The literal is split because a hex escape takes every hex digit after it: unsplit, b and c
  // would become part of the escape.
  EXPECT_EQ(truncateString("a\xff" "bc", 2), "a\xEF\xBF\xBD...");  // the kept invalid byte becomes U+FFFD
  EXPECT_EQ(truncateString("a\xff", 2), "a\xff");                  // not cut: unchanged
}

TEST(ResultTest, ExtractText) {
  // The image item has no text and the last one is blank, so both drop out. The padded type " text
  // " still counts, which leaves "a" and "second".
  Json items = Json::array({{{"type", "text"}, {"text", "  a  "}},
                            {{"type", "image"}, {"data", "xx"}},
                            {{"type", " text "}, {"text", "second"}},
                            {{"type", "text"}, {"text", "   "}}});
  struct Case {
    Json value;
    std::string want;
  };
  // The last row shows that a number in place of the text voids the list. A plain string gives ""
  // both inside "content" and on its own.
  for (const auto& c : std::vector<Case>{
           {items, "a\n\nsecond"},
           {Json{{"content", items}}, "a\n\nsecond"},
           {Json{{"content", "plain"}}, ""},
           {Json{{"text", "no content"}}, ""},
           {Json("plain string"), ""},
           {Json(), ""},
           {Json::array({{{"type", "text"}, {"text", 5}}}), ""},
       }) {
    EXPECT_EQ(extractText(c.value), c.want) << c.value.dump();
  }
  EXPECT_EQ(unwrapContent(Json{{"content", Json::array({1})}}), Json::array({1}));
  EXPECT_EQ(unwrapContent(Json{{"other", 1}}), (Json{{"other", 1}}));
}

TEST(ResultTest, TabLines) {
  struct Case {
    std::string line;
    bool tab;
    std::string id;
    bool active = false;
    std::string title;
    std::string url;
  };
  // The refused rows fail for different reasons: "[" is not a digit, "Tab" has the wrong case,
  // "tab3" lacks the space, and the 20-digit number does not fit in 64 bits.
  for (const auto& c : std::vector<Case>{
           {"> 2. Docs - http://b.test/x", true, "tab-2", true, "Docs", "http://b.test/x"},
           {"tab 3: Notes", true, "tab-3", false, "Notes", ""},
           {"* 4) https://c.test/", true, "tab-4", true, "", "https://c.test/"},
           {"  5  ", true, "tab-5", false, "", ""},
           {"6-Title | https://d.test/", true, "tab-6", false, "Title", "https://d.test/"},
           {"[1] Home", false},
           {"Tab 1: Home", false},
           {"tab3: Home", false},
           {"99999999999999999999 huge", false},
           {"", false},
       }) {
    auto t = parseTabLine(c.line);
    ASSERT_EQ(t.has_value(), c.tab) << c.line;
    // Refused rows have no record to read, so the loop must move on before t is dereferenced.
    if (!t) continue;
    EXPECT_EQ(t->TargetID, c.id) << c.line;
    EXPECT_EQ(t->Active, c.active) << c.line;
    EXPECT_EQ(t->Title, c.title) << c.line;
    EXPECT_EQ(t->URL, c.url) << c.line;
    EXPECT_EQ(t->Raw, std::string(base::TrimSpace(c.line)));
  }
  // The heading, the empty line and the piece after the last newline give no tab. That leaves two
  // records, so position 1 holds the tab numbered 2.
  auto tabs = parseTabs("Open tabs:\n1. A - https://a.test/\n\n> 2. B\n");
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[1].Index, 2);
  EXPECT_TRUE(parseTabs("none here").empty());
}

TEST(ResultTest, SplitTitleURLAndTargetIDs) {
  EXPECT_EQ(splitTitleURL("Two words - more - http://x.test/"), (std::pair<std::string, std::string>{
                                                                     "Two words - more - http://x.test/", ""}));
  EXPECT_EQ(splitTitleURL("Title | https://x.test/"), (std::pair<std::string, std::string>{"Title", "https://x.test/"}));
  EXPECT_EQ(splitTitleURL("https://x.test/"), (std::pair<std::string, std::string>{"", "https://x.test/"}));
  struct Case {
    std::string id;
    std::int64_t want;  // -1: the error below
    std::string error;
  };
  // For rows with an error text the -1 is never compared; "-2" shows that a negative number itself
  // is accepted.
  for (const auto& c : std::vector<Case>{{"tab-7", 7, ""},
                                         {" 7 ", 7, ""},
                                         {"-2", -2, ""},
                                         {"", -1, "targetId is empty"},
                                         {"  ", -1, "targetId is empty"},
                                         {"tab-", -1, R"(invalid targetId "tab-")"},
                                         {" word ", -1, R"(invalid targetId " word ")"},
                                         {"tab-1.5", -1, R"(invalid targetId "tab-1.5")"}}) {
    auto r = parseTargetID(c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.id;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ResultTest, JSONLeavesOutEmptyFields) {
  EXPECT_EQ(toJSON(Result{}), (Json{{"action", ""}}));
  // Index 0 and the empty Content array must still show up in the JSON, while the unset strings,
  // flags and lists must not.
  Result r{.Action = "tabs",
           .Profile = "p",
           .ToolCount = 2,
           .Tabs = {{.TargetID = "tab-0", .Index = 0}},
           .Content = Json::array()};
  EXPECT_EQ(toJSON(r), (Json{{"action", "tabs"},
                             {"profile", "p"},
                             {"toolCount", 2},
                             {"tabs", Json::array({{{"targetId", "tab-0"}, {"index", 0}}})},
                             {"content", Json::array()}}));
  // Pins the size of the action list, so adding or removing an action means changing this number
  // too.
  EXPECT_EQ(supportedActions().size(), 28u);
}

}  // namespace
}  // namespace brindell::service::work::browser
