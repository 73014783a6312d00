/*
 * Checks which tools a Researcher declares for a request and what tool calls by name return. The
 * first test compares tool names over a table of requests, then pins parts of the declarations,
 * schemas included. The second makes its calls one after another against a single FakeSearch and
 * compares the recorded queries as one list, so adding or moving a search call before that check
 * changes the expected value. It ends by running a declared tool through its own handler.
 */
#include "gorsel/research/research_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/tool/tool.h"
#include "gorsel/research/researcher.h"
#include "gorsel/research/test_util.h"

namespace brindell::gorsel {
namespace {

using Strings = std::vector<std::string>;
using testutil::FakeSearch;

// Finds nothing in any upload. The declaration test needs it only to be set, as no tool is called
// there.
class NoUploads : public EmbeddingProvider {
 public:
  base::Result<std::vector<SearchResult>> SearchUploads(const base::Context&, const std::string&, const Strings&,
                                                        int) override {
    return std::vector<SearchResult>{};
  }
};

// The map iterates in key order, so the list comes out sorted and can be compared directly with a
// case's want. Each tool must also declare the name it is stored under.
Strings Names(const std::map<std::string, std::shared_ptr<const agent::model::Tool>>& tools) {
  Strings out;
  for (const auto& [name, tool] : tools) {
    EXPECT_EQ(tool->Declaration().name, name);
    out.push_back(name);
  }
  return out;
}

TEST(GorselResearchToolsTest, DeclaredPerRequest) {
  struct Case {
    const char* name;
    ResearchRequest request;
    bool uploads_provider;
    Strings want;  // in name order
  };
  // The third and fourth cases show that naming the academic or discussions source is not enough
  // without its classification flag; the fourth also lacks "web" and so gets no web_search.
  // SkipSearch drops web_search and academic_search but leaves uploads_search, which in turn is
  // missing when there are file IDs and no provider. An underscore sorts before lower-case
  // letters, so the preamble comes first.
  const Case cases[] = {
      {"speed, web only", {.Mode = "speed", .Sources = {"web"}}, false, {"done", "scrape_url", "web_search"}},
      {"balanced adds the preamble",
       {.Mode = "balanced", .Sources = {"web"}},
       false,
       {"__reasoning_preamble", "done", "scrape_url", "web_search"}},
      {"academic source without the flag",
       {.Mode = "speed", .Sources = {"web", "academic", "discussions"}},
       false,
       {"done", "scrape_url", "web_search"}},
      {"flags and sources",
       {.Classification = {.AcademicSearch = true, .DiscussionSearch = true},
        .Mode = "speed",
        .Sources = {"academic", "discussions"}},
       false,
       {"academic_search", "done", "scrape_url", "social_search"}},
      {"skip search keeps uploads",
       {.Classification = {.SkipSearch = true, .AcademicSearch = true},
        .Mode = "speed",
        .Sources = {"web", "academic"},
        .FileIDs = {"f"}},
       true,
       {"done", "scrape_url", "uploads_search"}},
      {"files without an embedding provider",
       {.Mode = "speed", .Sources = {"web"}, .FileIDs = {"f"}},
       false,
       {"done", "scrape_url", "web_search"}},
  };
  for (const auto& c : cases) {
    Researcher r;
    if (c.uploads_provider) r.EmbeddingProvider = std::make_shared<NoUploads>();
    EXPECT_EQ(Names(r.availableResearchTools(c.request)), c.want) << c.name;
  }

  // Balanced mode, because the speed cases above declare no preamble whose schema could be
  // checked.
  auto tools = Researcher{}.availableResearchTools({.Mode = "balanced", .Sources = {"web"}});
  EXPECT_EQ(tools["web_search"]->Declaration().input_schema,
            base::Json::parse(R"({"type":"object","properties":{"queries":{"type":"array","description":)"
                              R"("Search queries, maximum 3. Use targeted SEO-friendly keywords, not full )"
                              R"(natural-language sentences.","items":{"type":"string"}}},"required":["queries"]})"));
  EXPECT_EQ(tools["__reasoning_preamble"]->Declaration().input_schema,
            base::Json::parse(R"({"type":"object","properties":{"plan":{"type":"string","description":)"
                              R"("Concise natural-language plan."}},"required":["plan"]})"));
  EXPECT_EQ(tools["done"]->Declaration().input_schema,
            base::Json::parse(R"({"type":"object","properties":{},"additionalProperties":true})"));
  EXPECT_EQ(tools["scrape_url"]->Declaration().input_schema.at("properties").at("urls").at("description"),
            "URLs to scrape, maximum 3.");
  EXPECT_EQ(tools["done"]->Declaration().description,
            "Call only when research is complete and enough information has been gathered.");
}

TEST(GorselResearchToolsTest, ExecuteByName) {
  auto search = std::make_shared<FakeSearch>();
  // The answer carries no Source, so the "discussions" expected below has to be filled in during
  // the call.
  search->answers["rust"] = {{.Title = "Rust", .URL = "https://rust.example"}};
  search->errors["broken"] = "engine down";
  // With no model set nothing can reword the queries, and with no page reader a page read can only
  // fail.
  Researcher r{.SearchProvider = search};
  // Only "web" is requested, yet social_search and academic_search run below: a call by name is
  // not held to the request's sources.
  const ResearchRequest request{.Query = "rust", .Mode = "speed", .Sources = {"web"}, .Now = testutil::FixedNow()};

  // The done action succeeds even though its argument text is not JSON.
  auto [done, done_err] = r.executeResearchTool({}, "done", "not json", request);
  EXPECT_EQ(done.Type, "done");
  EXPECT_TRUE(done.Done);
  EXPECT_FALSE(done_err.has_value());

  auto [plan, plan_err] = r.executeResearchTool({}, "__reasoning_preamble", R"({"plan":"look up rust"})", request);
  EXPECT_EQ(plan.Type, "reasoning");
  EXPECT_EQ(plan.Reasoning, "look up rust");
  EXPECT_FALSE(plan_err.has_value());

  auto [found, found_err] = r.executeResearchTool({}, "social_search", R"({"queries":["rust"]})", request);
  EXPECT_EQ(found.Type, "search_results");
  ASSERT_EQ(found.Results.size(), 1u);
  EXPECT_EQ(found.Results[0].Source, "discussions");
  EXPECT_FALSE(found_err.has_value());

  // A failed search shows up twice, in the result's Error and as the returned error, while the
  // type stays "search_results".
  auto [failed, failed_err] = r.executeResearchTool({}, "web_search", R"({"queries":["broken"]})", request);
  EXPECT_EQ(failed.Type, "search_results");
  EXPECT_EQ(failed.Error, "engine down");
  ASSERT_TRUE(failed_err.has_value());
  EXPECT_EQ(failed_err->message(), "engine down");

  // Arguments that are not JSON mean no queries: the seed query is searched.
  r.executeResearchTool({}, "web_search", "{oops", request);
  // A string in place of the array still leads to one search for "rust".
  r.executeResearchTool({}, "academic_search", R"({"queries":"rust"})", request);
  // The done and preamble calls search nothing, so the four entries are the social, failing web,
  // seeded web and academic calls; index 3 is the academic one.
  EXPECT_EQ(search->Queries(), (Strings{"rust", "broken", "rust", "rust"}));
  EXPECT_EQ(search->Calls()[3].options.Source, "academic");

  auto [page, page_err] = r.executeResearchTool({}, "scrape_url", R"({"urls":["https://a.example"]})", request);
  EXPECT_EQ(page.Type, "search_results");
  EXPECT_FALSE(page.Error.empty());  // no page reader
  // Unlike the failed search above, a failed page read is told only in the result.
  EXPECT_FALSE(page_err.has_value());

  // Names match by exact case, so "Done" is not the done action.
  auto [unknown, unknown_err] = r.executeResearchTool({}, "Done", "{}", request);
  EXPECT_EQ(unknown.Type, "error");
  EXPECT_EQ(unknown.Error, "gorsel: unknown research action Done");
  ASSERT_TRUE(unknown_err.has_value());
  EXPECT_EQ(unknown_err->message(), "gorsel: unknown research action Done");

  // A declared tool's handler runs the same execution.
  auto tools = r.availableResearchTools(request);
  // The cast gives null for a tool that is not callable, and the assertion then ends the test
  // before Call is reached.
  auto* web = dynamic_cast<const agent::tool::CallableTool*>(tools["web_search"].get());
  ASSERT_NE(web, nullptr);
  auto out = const_cast<agent::tool::CallableTool*>(web)->Call({}, base::Json{{"queries", {"rust"}}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->at("type"), "search_results");
  EXPECT_EQ(out->at("results").size(), 1u);
}

}  // namespace
}  // namespace brindell::gorsel
