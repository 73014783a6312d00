/*
 * Pins the JSON that the search records turn into, together with the handling of broken UTF-8 and
 * the query list taken from a plan. Records convert implicitly to base::OrderedJson and go through
 * Encoded, so key order, omitted keys and keys written even when empty are compared as exact text.
 * The expected strings act as the wire format: renaming or reordering a key fails here.
 */
#include "gorsel/records/types.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brindell::gorsel {
namespace {

std::string Encoded(const base::OrderedJson& j) { return base::EncodeJSON(j, {.escape_html = false}); }

TEST(GorselRecordsTest, JSONForms) {
  struct Case {
    const char* name;
    // Holds the converted record, so the table can list records of different types side by side.
    base::OrderedJson json;
    const char* want;
  };
  Classification no_search;
  WidgetResult no_kind;
  ModelInfo model{.Name = "qwen", .ModelID = "qwen3", .APIKey = "sk-secret", .SupportsImageInput = true};
  // With nothing but a key set the object must come out empty, which shows that the key leaves no
  // trace, not even an empty field.
  ModelInfo only_key{.APIKey = "sk-secret"};
  SearchPlan plan{.Topic = "winml",
                  .Queries = {{.Query = ""}, {.Query = "winml docs", .Source = "web", .Priority = 2}}};
  SearchResult plain{.Title = "t", .URL = "u"};
  SearchResult found{.Title = "t", .URL = "u", .Content = "c", .Source = "web", .Stage = "deep_read", .Query = "q"};
  Classification full{.ShouldSearch = true,
                      .StandaloneFollowUp = "what is winml",
                      .SearchPlan = SearchPlan{.Strategy = "focused"},
                      .Sources = {"web"},
                      .AcademicSearch = true,
                      .NeedCalc = true};
  // Metadata is an empty object rather than null, and it must still be left out of the output.
  SearchEvent event{.Type = "tool_call",
                    .QueryIndex = 1,
                    .ToolCall = ToolCallEvent{.Name = "web_search", .Args = {{"queries", {"a"}}}},
                    .Metadata = base::Json::object()};
  // The tool result has an ID but no Name, and the expected text still carries "name":"".
  SearchEvent results{.Type = "tool_result",
                      .ToolResult = ToolResultEvent{.ID = "c1", .Results = {plain}},
                      .SourceBlock = SourceBlock{.Widgets = {{.Kind = "calculation"}}}};
  const Case cases[] = {
      {"false should_search alone", no_search, R"({"should_search":false})"},
      {"empty kind still written", no_kind, R"({"kind":""})"},
      {"api key never written", model, R"({"name":"qwen","model_id":"qwen3","supports_image_input":true})"},
      {"model with only a key", only_key, "{}"},
      {"empty plan keys left out, query always", plan,
       R"({"topic":"winml","queries":[{"query":""},{"query":"winml docs","source":"web","priority":2}]})"},
      {"result core keys always", plain, R"({"title":"t","url":"u","content":""})"},
      {"result with every key", found,
       R"({"title":"t","url":"u","content":"c","source":"web","stage":"deep_read","query":"q"})"},
      {"classification keys in order", full,
       R"({"should_search":true,"standaloneFollowUp":"what is winml","search_plan":{"strategy":"focused"},)"
       R"("sources":["web"],"academicSearch":true,"need_calc":true})"},
      {"event with tool call, empty metadata left out", event,
       R"({"type":"tool_call","query_index":1,"tool_call":{"name":"web_search","args":{"queries":["a"]}}})"},
      {"event with results and a source block", results,
       R"({"type":"tool_result","tool_result":{"id":"c1","name":"","results":[{"title":"t","url":"u","content":""}]},)"
       R"("source_block":{"widgets":[{"kind":"calculation"}]}})"},
      {"empty scraped document", ScrapedDocument{}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encoded(c.json), c.want) << c.name;
}

TEST(GorselRecordsTest, InvalidUTF8IsReplacedWhenEncoded) {
  // A snippet cut by a site in the middle of a character must not make the
  // event unserialisable.
  SearchResult r{.Title = "caf\xC3", .URL = "u", .Content = "\xE4\xB8"};
  base::OrderedJson j = r;
  // Replacement goes by byte here: one for the lone C3, two for E4 B8. The raw literal holds a
  // written-out escape, so the encoder must emit ASCII.
  EXPECT_EQ(Encoded(j), R"({"title":"caf\ufffd","url":"u","content":"\ufffd\ufffd"})");
}

TEST(GorselRecordsTest, SearchPlanQueries) {
  // Covers trimming, a blank query that is dropped, and order; a null plan gives an empty list.
  SearchPlan plan{.Queries = {{.Query = "  first  "}, {.Query = " "}, {.Query = "third"}}};
  EXPECT_EQ(searchPlanQueries(&plan), (std::vector<std::string>{"first", "third"}));
  EXPECT_TRUE(searchPlanQueries(nullptr).empty());
}

}  // namespace
}  // namespace brindell::gorsel
