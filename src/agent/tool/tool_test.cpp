/*
 * Tests the path from a typed argument record to a tool call: the schema derived from the record,
 * the strict decoding of JSON into it, and the wrapping of tools into a named set. The Fields
 * overloads stand in the namespace of their records, where argument-dependent lookup from the
 * templates finds them. The records mix a vector, optionals, a nested record and an omit-empty
 * field to reach different branches of the schema builder.
 */
#include "agent/tool/function_tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::agent::tool {

struct Where {
  std::string city;
  std::optional<std::string> country;
};
template <class V>
void Fields(V& v, Where& w) {
  v("city", w.city);
  v("country", w.country);
}

struct SearchArgs {
  std::vector<std::string> queries;
  std::int64_t limit = 0;
  std::optional<double> min_score;
  bool exact = false;
  std::string note;
  Where where;
};
template <class V>
void Fields(V& v, SearchArgs& a) {
  v("queries", a.queries);
  v("limit", a.limit);
  v("min_score", a.min_score);
  v("exact", a.exact);
  // The flag alone keeps note out of the required list; by its type, a plain string, it would be
  // in it.
  v("note", a.note, base::kOmitEmpty);
  v("where", a.where);
}

namespace {

using base::Json;

TEST(FunctionToolTest, SchemaHasOnePropertyPerFieldAndRequiresTheNonOptionalOnes) {
  auto t = NewFunctionTool<SearchArgs>(
      "search", "Searches.", [](const base::Context&, const SearchArgs&) -> base::Result<Json> { return Json(); },
      {.descriptions = {{"queries", "Search queries, maximum 3."}}});
  ToolDeclaration d = t->Declaration();
  EXPECT_EQ(d.name, "search");
  EXPECT_EQ(d.description, "Searches.");
  Json want = Json::parse(R"({
    "type": "object",
    "properties": {
      "queries": {"type": "array", "items": {"type": "string"}, "description": "Search queries, maximum 3."},
      "limit": {"type": "integer"},
      "min_score": {"type": "number"},
      "exact": {"type": "boolean"},
      "note": {"type": "string"},
      "where": {"type": "object", "properties": {"city": {"type": "string"}, "country": {"type": "string"}},
                "required": ["city"]}
    },
    "required": ["queries", "limit", "exact", "where"]
  })");
  // The inner required list names city but not country: the rule for optional fields holds in
  // nested records too.
  EXPECT_EQ(d.input_schema, want) << d.input_schema.dump(2);
}

TEST(FunctionToolTest, CallDecodesTheArgumentsAndRefusesWrongTypes) {
  auto t = NewFunctionTool<SearchArgs>("search", "", [](const base::Context&, const SearchArgs& a) -> base::Result<Json> {
    return Json{{"n", a.queries.size()}, {"limit", a.limit}, {"city", a.where.city}};
  });
  // min_score, exact and note are left out; the call still succeeds and those fields keep the
  // defaults of the record.
  auto ok = t->Call(base::Context(), Json::parse(R"({"queries":["a","b"],"limit":2,"where":{"city":"Oslo"}})"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (Json{{"n", 2}, {"limit", 2}, {"city", "Oslo"}}));
  // A string where limit needs an integer fails the decode, so the body does not run.
  EXPECT_FALSE(t->Call(base::Context(), Json::parse(R"({"limit":"two"})")));
}

TEST(ToolSetTest, ToolsOfASetAnswerItsNameAndKeepTheirCapabilities) {
  auto plain = NewFunctionTool<Where>("where", "", [](const base::Context&, const Where& w) -> base::Result<Json> {
    return Json(w.city);
  });
  auto closing = NewFunctionTool<Where>(
      "draw", "", [](const base::Context&, const Where&) -> base::Result<Json> { return Json("done"); },
      {.skip_summarization = true});
  EXPECT_EQ(ToolSetNameOf(*plain), "");
  EXPECT_FALSE(SkipsSummarization(*plain));
  EXPECT_TRUE(SkipsSummarization(*closing));

  auto set = NewStaticToolSet("httpfetch", {plain, closing});
  EXPECT_EQ(set->Name(), "httpfetch");
  auto tools = set->Tools(base::Context());
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(ToolSetNameOf(*tools[0]), "httpfetch");
  EXPECT_EQ(tools[0]->Declaration().name, "where");
  // The wrapper does cast to SummarizationSkipper, so this false has to come from the inner tool.
  EXPECT_FALSE(SkipsSummarization(*tools[0]));
  EXPECT_TRUE(SkipsSummarization(*tools[1]));
  auto* callable = dynamic_cast<CallableTool*>(tools[0].get());
  ASSERT_NE(callable, nullptr);
  EXPECT_EQ(*callable->Call(base::Context(), Json{{"city", "Rome"}}), Json("Rome"));
  EXPECT_TRUE(set->Close());
}

}  // namespace
}  // namespace brindell::agent::tool
