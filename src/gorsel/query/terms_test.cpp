/*
 * Pins the token rules, the derived entity terms, the intent tests and the primary entity filter
 * with small literal inputs. Some expectations record matches that may surprise, such as
 * abbreviations shared by two different names, and they depend on the word lists and length bounds
 * of the code under test.
 */
#include "gorsel/query/terms.h"

#include <gtest/gtest.h>

#include "base/text/text.h"

namespace brindell::gorsel {
namespace {

using Strings = std::vector<std::string>;

TEST(GorselTermsTest, AsciiTokensSplitAtEverythingElse) {
  // Hyphen, slash and underscore split, as does the Chinese text, while the dot, "#" and "+" stay
  // in their tokens.
  EXPECT_EQ(asciiQueryTokens("WinML是什么? node.js/C#-c++ a_b"),
            (Strings{"WinML", "node.js", "C#", "c++", "a", "b"}));
  EXPECT_TRUE(asciiQueryTokens("微软 机器学习 —— ！").empty());
}

// The refusals show separate rules: "2024" has no letter, "python" has no capital, digit or mark,
// and "c++", "A+" and "v1" are under 3 bytes once trimmed.
TEST(GorselTermsTest, EntityAnchors) {
  struct Case {
    const char* token;
    bool want;
  };
  const Case cases[] = {
      {"GPT4", true},  {"WinML", true},  {"DirectML", true}, {"node.js", true}, {"c++", false},
      {"C++", false},  {"python", false}, {"2024", false},   {"A+", false},     {"Docs", false},
      {".NET", true},  {"OpenAI", true},  {"Official", false},  // a stop word in any letter case
      {"v1", false},  // too short
  };
  for (const auto& c : cases) EXPECT_EQ(isLikelyEntityAnchor(c.token), c.want) << c.token;
}

TEST(GorselTermsTest, AnchorTermsWithAliases) {
  // "winml" in the second query adds nothing, as "WinML" already took that form, and "docs" is a
  // stop word.
  EXPECT_EQ(queryAnchorTerms({"WinML docs", "what is winml and GPT4", "GPT4 vs DirectML"}),
            (Strings{"winml", "windows ml", "windowsml", "windows machine learning", "gpt4", "directml"}));
  // The full stop stays on the token as split, so no alias is added.
  EXPECT_EQ(queryAnchorTerms({"tell me about WinML."}), (Strings{"winml."}));
  EXPECT_TRUE(queryAnchorTerms({"机器学习 2024"}).empty());
}

TEST(GorselTermsTest, LatinEntityTerms) {
  struct Case {
    const char* token;
    Strings want;
  };
  // "2024" counts as a term here although it is no anchor, since three bytes are enough. "++x"
  // trims to one byte and gives none.
  const Case cases[] = {
      {"WinML", {"winml", "wml", "ml"}},
      {"OpenAI", {"openai", "oai", "ai"}},
      {"AI", {"ai"}},
      {"Ok", {}},
      {"the", {}},
      {"API", {}},  // a technical source word
      {"2024", {"2024"}},
      {"++x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(latinEntityTerms(c.token), c.want) << c.token;
  EXPECT_TRUE(latinEntityTermSet("微软机器学习").empty());
  EXPECT_TRUE(sharesLatinEntityTerm("WinML 是什么", "Windows ML api"));  // both give "ml"
  // The first text has no Latin term, so nothing can be shared.
  EXPECT_FALSE(sharesLatinEntityTerm("是什么", "WinML"));
}

TEST(GorselTermsTest, SourceAndTechnicalIntent) {
  struct Case {
    const char* text;
    bool operator_or_domain;
    bool source;
    bool technical;
  };
  // A domain also counts as source intent, so no row has the first flag without the second.
  // "node.js" counts as a domain; "1.2", "e.g" and "3.5" end in single characters.
  const Case cases[] = {
      {"site:learn.microsoft.com winml", true, true, false},
      {"node.js streams", true, true, false},
      {"WinML API reference", false, true, false},
      {"onnx runtime benchmark", false, false, true},
      {"version 1.2 e.g 3.5", false, false, false},
      {"(example.org)", true, true, false},
      {"微软 文档", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasSearchOperatorOrDomainConstraint(c.text), c.operator_or_domain) << c.text;
    EXPECT_EQ(hasSourceQueryIntent(c.text), c.source) << c.text;
    EXPECT_EQ(hasTechnicalInfoIntent(c.text), c.technical) << c.text;
  }
  EXPECT_TRUE(looksLikeDomainToken("asp.net"));
  // The last label has 13 letters, one above the bound.
  EXPECT_FALSE(looksLikeDomainToken("example.thirteenchars"));
}

TEST(GorselTermsTest, EnglishQueryForAChineseRequest) {
  const Strings winml = {"WinML"};
  EXPECT_TRUE(allowsEnglishSourceQueryForEntities(winml, "WinML 是什么", "WinML API reference"));
  // The candidate names the entity but asks for no source or technical information.
  EXPECT_FALSE(allowsEnglishSourceQueryForEntities(winml, "WinML 是什么", "WinML news"));
  EXPECT_FALSE(allowsEnglishSourceQueryForEntities(winml, "", "  "));
  EXPECT_FALSE(allowsEnglishSourceQueryForEntities(winml, "", "WinML 文档 docs"));
  EXPECT_FALSE(allowsEnglishSourceQueryForEntities(winml, "", "Vulkan docs"));  // another entity
  // DirectML's abbreviation "ml" is one of WinML's terms too.
  EXPECT_TRUE(allowsEnglishSourceQueryForEntities(winml, "", "DirectML docs"));
  // Without entities the context must share a Latin term with the candidate.
  EXPECT_TRUE(allowsEnglishSourceQueryForEntities({"微软"}, "DirectML 教程", "DirectML github"));
  EXPECT_FALSE(allowsEnglishSourceQueryForEntities({}, "教程", "DirectML github"));
}

TEST(GorselTermsTest, RelevanceTerms) {
  // "latest" and "官方" are stop words, "2", "a" and "x" are single characters, and the second
  // "winml" is a repeat.
  EXPECT_EQ(queryRelevanceTerms({"Latest WinML-2 官方 机器学习", "a winml x"}),
            (Strings{"winml", "机器学习"}));
  Strings many;
  for (char c = 'a'; c <= 'n'; ++c) many.push_back(std::string(2, c));  // 14 distinct terms
  // The input has two more terms than the cap, so the first twelve must come back in order.
  Strings first12(many.begin(), many.begin() + 12);
  EXPECT_EQ(queryRelevanceTerms({base::Join(many, " ")}), first12);
}

TEST(GorselTermsTest, EventTermsInListOrder) {
  // The list's order wins over the order of the queries, and "wind" is found inside "windows".
  EXPECT_EQ(queryEventTerms({"windows update delay", "暴雨 大风"}), (Strings{"大风", "暴雨", "wind", "delay"}));
  EXPECT_TRUE(queryEventTerms({"quiet day"}).empty());
  EXPECT_EQ(countTermMatches("storm storm wind", {"storm", "wind", "hail"}), 2);
  // An empty term is contained in any text.
  EXPECT_TRUE(containsAnyTerm("anything", {""}));
}

TEST(GorselTermsTest, NormalizeSearchEntities) {
  // "winml" repeats "WinML" in another letter case, and the first spelling is kept.
  EXPECT_EQ(normalizeSearchEntities({" WinML, ", "winml", "微软", "docs", "(ONNX)", ""}),
            (Strings{"WinML", "ONNX"}));
  Strings nine = {"a1", "b1", "c1", "d1", "e1", "f1", "g1", "h1", "i1"};
  EXPECT_EQ(normalizeSearchEntities(nine), Strings(nine.begin(), nine.begin() + 8));
}

TEST(GorselTermsTest, PrimaryEntityFilter) {
  SearchPlan plan{.Entities = {"微软", " WinML ", "DirectML"}};
  EXPECT_EQ(searchPlanPrimaryEntities(&plan), (Strings{"WinML"}));
  EXPECT_TRUE(searchPlanPrimaryEntities(nullptr).empty());
  EXPECT_EQ(searchEntityNeedles({"WinML"}), (Strings{"winml", "windows ml", "windowsml", "windows machine learning"}));

  const std::vector<SearchResult> results = {
      {.Title = "Windows ML overview", .URL = "https://a"},
      {.Title = "DirectML", .URL = "https://b"},
      {.Title = "x", .URL = "https://c/winml"},
  };
  // The second result falls out: "directml" holds none of the full needles, and this filter does
  // not use abbreviations such as "ml". The third is kept through its URL alone.
  auto kept = enforcePrimaryEntityResults(searchPlanPrimaryEntities(&plan), results);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].URL, "https://a");
  EXPECT_EQ(kept[1].URL, "https://c/winml");
  // Neither entry survives normalisation, so there are no needles and the filter lets all three
  // through; "Vulkan" below does give a needle, which no result holds.
  EXPECT_EQ(enforcePrimaryEntityResults({"微软", "docs"}, results).size(), 3u);
  EXPECT_TRUE(enforcePrimaryEntityResults({"Vulkan"}, results).empty());
  EXPECT_TRUE(matchesPrimaryEntity({}, results[1]));
  EXPECT_FALSE(matchesPrimaryEntity({"WinML"}, results[1]));
}

}  // namespace
}  // namespace brindell::gorsel
