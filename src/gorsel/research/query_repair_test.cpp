/*
 * Pins down query repair by running the researcher against a scripted model that returns fixed
 * replies and records its requests. The recorded requests show both what the prompt contained and
 * that no call was made where repair should be skipped. The remaining tests call the free
 * functions directly, with a fixed clock behind any text that names a relative date. Expected
 * lists are compared in full, so order, spelling and the dropping of repeats all count.
 */
#include "gorsel/research/query_repair.h"

#include <gtest/gtest.h>

#include "gorsel/research/researcher.h"
#include "gorsel/research/test_util.h"
#include "testing/agent/scripted_model.h"

namespace brindell::gorsel {
namespace {

using Strings = std::vector<std::string>;

// The fixed time keeps resolved dates the same on every run. Tests add the standalone question or
// the plan afterwards where they need one.
ResearchRequest RepairAsk(std::string query) {
  return {.Query = std::move(query), .Mode = "balanced", .Sources = {"web"}, .Now = testutil::FixedNow()};
}

TEST(GorselQueryRepairTest, DecodesTheAnswerInProse) {
  auto model = std::make_shared<testkit::ScriptedModel>();
  // One reply covers every step of the clean-up: prose around the object, blanks to trim, an empty
  // entry, a sentence, and a fourth good query. The first three good ones fill the limit, so "rust
  // traits" is never reached.
  model->ThenText(
      "Sure, here are better queries: {\"queries\":[\" rust ownership \",\"\",\"can you please explain in "
      "detail how the rust borrow checker works\",\"rust borrowing\",\"rust lifetimes\",\"rust traits\"]} Hope it "
      "helps!");
  Researcher r{.ResearchModel = model};
  ResearchRequest request = RepairAsk("what are the ownership rules of rust today");
  request.Classification.StandaloneFollowUp = "rust ownership rules";
  const Strings asked = {"what are the ownership rules of rust today", "rust"};
  EXPECT_EQ(r.repairSearchQueries({}, "web", asked, request),
            (Strings{"rust ownership", "rust borrowing", "rust lifetimes"}));

  auto requests = model->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  ASSERT_EQ(req.messages.size(), 2u);
  EXPECT_EQ(req.messages[0].role, "system");
  EXPECT_TRUE(req.messages[0].content.starts_with("You are Gorsel's search query repairer."));
  EXPECT_EQ(req.messages[1].role, "user");
  // Only the listed queries have "today" resolved to the date; the user query line keeps the
  // original wording.
  EXPECT_EQ(req.messages[1].content,
            "Current date: 2026-01-05\nMode: balanced\nSource: web\n"
            "User query: what are the ownership rules of rust today\nStandalone question: rust ownership rules\n"
            "Queries to repair:\n1. what are the ownership rules of rust 2026-01-05\n2. rust\n");
  EXPECT_EQ(req.generation_config.max_tokens, 220);
  EXPECT_EQ(req.generation_config.temperature, 0.0);
  EXPECT_FALSE(req.generation_config.stream);
  EXPECT_TRUE(req.tools.empty());
  EXPECT_TRUE(req.extra_fields.is_null());
}

TEST(GorselQueryRepairTest, UnusableAnswersKeepTheQueries) {
  const ResearchRequest request = RepairAsk("rust ownership");
  // "Rust" and "rust" tell the two fallbacks apart: the raw return keeps both, while the language
  // step keeps only the first spelling.
  const Strings asked = {"please explain rust ownership", "Rust", "rust"};
  struct Case {
    const char* name;
    std::string reply;  // empty: the call fails
    Strings want;
  };
  const Case cases[] = {
      {"call fails", "", asked},
      {"no JSON", "I would search for rust.", asked},
      {"wrong shape", R"({"queries":"rust"})", asked},
      // Decoded but nothing usable: the queries as asked, made unique.
      {"only sentences",
       R"({"queries":["please explain to me how rust ownership works in great detail"]})",
       {"please explain rust ownership", "Rust"}},
  };
  // Each case gets its own model, so no scripted reply or recorded request carries over to the
  // next.
  for (const auto& c : cases) {
    auto model = std::make_shared<testkit::ScriptedModel>();
    if (c.reply.empty()) {
      model->ThenError("overloaded");
    } else {
      model->ThenText(c.reply);
    }
    Researcher r{.ResearchModel = model};
    EXPECT_EQ(r.repairSearchQueries({}, "web", asked, request), c.want) << c.name;
  }

  // Not repaired: no model, good keyword queries, uploads, or an allowed
  // English technical search among them.
  auto model = std::make_shared<testkit::ScriptedModel>();
  // Nothing is scripted for this model; the empty request list at the end shows that none of the
  // calls below reached it.
  Researcher r{.ResearchModel = model};
  EXPECT_EQ(Researcher{}.repairSearchQueries({}, "web", asked, request),
            (Strings{"please explain rust ownership", "Rust"}));
  EXPECT_EQ(r.repairSearchQueries({}, "web", {"rust ownership", "rust"}, request), (Strings{"rust ownership", "rust"}));
  EXPECT_EQ(r.repairSearchQueries({}, "uploads", asked, request), (Strings{"please explain rust ownership", "Rust"}));
  ResearchRequest winml = RepairAsk("WinML 官方文档 介绍一下");
  winml.SearchPlan = SearchPlan{.Entities = {"WinML"}};
  // Both queries survive the language step for different reasons: the first names the plan's
  // entity and asks for documentation, the second contains Chinese.
  EXPECT_EQ(r.repairSearchQueries({}, "web", {"WinML official documentation", "帮我 介绍一下 WinML"}, winml),
            (Strings{"WinML official documentation", "帮我 介绍一下 WinML"}));
  EXPECT_TRUE(model->Requests().empty());
}

TEST(GorselQueryRepairTest, LanguagePreservation) {
  ResearchRequest zh = RepairAsk("上海 大风 影响");
  // An English hardware query sharing nothing with the plan is dropped.
  EXPECT_EQ(preserveSearchQueryLanguage({"RTX 5090 benchmark", "上海 大风", " 上海 大风 "}, zh),
            (Strings{"上海 大风"}));
  // With nothing compatible left, the user's text takes over. It is already short, so it comes
  // back alone, without suffixes.
  EXPECT_EQ(preserveSearchQueryLanguage({"RTX 5090 benchmark"}, zh), (Strings{"上海 大风 影响"}));
  EXPECT_TRUE(queryLanguageCompatible("shanghai wind site:.cn", zh));
  EXPECT_TRUE(queryLanguageCompatible("Xinhua Shanghai wind", zh));
  EXPECT_TRUE(queryLanguageCompatible("Shanghai 风", zh));
  EXPECT_FALSE(queryLanguageCompatible("Shanghai wind", zh));

  // The text holds Chinese characters, so only its wish for English material can turn the
  // preference off.
  ResearchRequest english = RepairAsk("上海 大风 英文 资料");
  EXPECT_FALSE(prefersChineseSearch(english));
  // No language filter applies here, yet the blank entry and the repeat in other case still go.
  EXPECT_EQ(preserveSearchQueryLanguage({"Shanghai wind", "shanghai WIND", " "}, english), (Strings{"Shanghai wind"}));

  // The user's own words are English; the standalone question alone makes this a Chinese search.
  ResearchRequest follow_up = RepairAsk("what happened there");
  follow_up.Classification.StandaloneFollowUp = "上海发生了什么";
  EXPECT_TRUE(prefersChineseSearch(follow_up));
  EXPECT_FALSE(prefersChineseSearch(RepairAsk("what happened in Shanghai")));

  // Sentence-like user text falls back to its compact keyword form, dates resolved.
  ResearchRequest verbose = RepairAsk("请帮我搜索一下，今天上海出现了哪些大风灾害，有什么影响？");
  // The first field contains 搜索 and 一下 but equals neither, so it stays. The comma and question
  // mark become blanks or vanish, and each suffix adds one query.
  EXPECT_EQ(chineseSearchFallbackQueries(verbose),
            (Strings{"请帮我搜索一下 2026年1月5日上海出现了哪些大风灾害 有什么影响",
                     "请帮我搜索一下 2026年1月5日上海出现了哪些大风灾害 有什么影响 官方通报",
                     "请帮我搜索一下 2026年1月5日上海出现了哪些大风灾害 有什么影响 事故 伤亡",
                     "请帮我搜索一下 2026年1月5日上海出现了哪些大风灾害 有什么影响 影响 损失"}));
  EXPECT_TRUE(chineseSearchFallbackQueries(RepairAsk("  ")).empty());
}

TEST(GorselQueryRepairTest, KeywordFieldsAndCompactFallback) {
  // The doubled mark yields an empty field, four fields are stop words, and the second 上海 is a
  // repeat, which leaves three.
  EXPECT_EQ(chineseKeywordFields("上海、大风！！一下 信息;Shanghai\t上海，相关？ 看看"),
            (Strings{"上海", "大风", "Shanghai"}));
  EXPECT_TRUE(chineseKeywordFields(" ，。 一下 ").empty());
  // Once the comma is replaced by a blank, the text holds two of the three suffixes, so only the
  // accident suffix adds a query.
  EXPECT_EQ(compactChineseQueryFallback("上海 官方通报，影响 损失"),
            (Strings{"上海 官方通报 影响 损失", "上海 官方通报 影响 损失 事故 伤亡"}));
  // The sole field is a stop word, so the input comes back untouched, punctuation included.
  EXPECT_EQ(compactChineseQueryFallback("。一下"), (Strings{"。一下"}));

  EXPECT_TRUE(needsQueryRepair({"rust", "please explain rust"}));
  // Ten single letters carry no task wording; length alone marks the query as verbose.
  EXPECT_TRUE(needsQueryRepair({"rust", "a b c d e f g h i j"}));
  EXPECT_FALSE(needsQueryRepair({"rust", "rust ownership"}));
  // Three are retained before repeats are dropped.
  EXPECT_EQ(sanitizeRepairedQueries({" a ", "", "how does rust work", "A", "b", "c"}), (Strings{"a", "b"}));
  EXPECT_EQ(sanitizeRepairedQueries({"a", "b", "c", "d"}), (Strings{"a", "b", "c"}));
}

}  // namespace
}  // namespace brindell::gorsel
