/*
 * Runs the aggregator against scripted engines and pins what its callers may rely on: merging,
 * ranking, filtering, page numbers, error lists and cache reuse. Each scripted engine hands back
 * one fixed outcome and records the calls it gets, so a test sees both the answer and whether an
 * engine was asked. The small builders set up hits, engines and an aggregator; the tests then
 * search and check the Response or its JSON. Scores are checked by calling ScoreResult directly,
 * since a Response does not carry them.
 */
#include "quarrix/search/aggregator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "net/client/client.h"
#include "quarrix/cache/memory.h"
#include "quarrix/search/score.h"

namespace brindell::quarrix::search {
namespace {

// An engine that answers from a script, counting its calls.
class ScriptedEngine : public Engine {
 public:
  ScriptedEngine(std::string name, EngineOutcome out) : name_(std::move(name)), out_(std::move(out)) {}
  std::string Name() const override { return name_; }
  EngineOutcome Search(const base::Context&, net::Client&, const Query& q) const override {
    ++calls;
    // Keeps the page the engine was given, which shows whether the aggregator normalised it before
    // the call.
    last_page = q.Page;
    return out_;
  }
  // Mutable because Search is const, and atomic because engines are asked at the same time and a
  // counter may be written off the test's own thread.
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> last_page{0};

 private:
  std::string name_;
  EngineOutcome out_;
};

Result Hit(std::string title, std::string url, std::string desc = "") {
  return Result{std::move(title), std::move(url), std::move(desc), {}};
}

// Returns the concrete type rather than Engine so that a test can still read calls and last_page
// after handing the engine over.
std::shared_ptr<ScriptedEngine> Answering(std::string name, std::vector<Result> results) {
  return std::make_shared<ScriptedEngine>(std::move(name), EngineOutcome(std::move(results)));
}

// The name goes in twice, as the engine's own name and as the error's Engine field, so both lists
// of a Response show the same text.
std::shared_ptr<ScriptedEngine> Failing(std::string name, std::string_view kind, std::string message) {
  return std::make_shared<ScriptedEngine>(name,
                                          EngineOutcome(tl::unexpect, EngineError{name, std::string(kind), message}));
}

// With the default null cache every Search reaches the engines; a test about reuse has to pass a
// cache of its own.
std::shared_ptr<Aggregator> MakeAggregator(std::vector<std::shared_ptr<const Engine>> engines,
                                           std::shared_ptr<Cache> cache = nullptr, FilterOptions filters = {}) {
  return NewAggregatorWithClient(std::make_shared<net::Client>(), std::move(cache), std::move(engines),
                                 std::move(filters));
}

std::vector<std::string> URLs(const Response& r) {
  std::vector<std::string> out;
  for (const auto& x : r.Results) out.push_back(x.URL);
  return out;
}

TEST(AggregatorTest, MergesByCanonicalURLAcrossEngines) {
  auto a = Answering("zeta", {Hit("Page", "https://EXAMPLE.com/page/#top", ""), Hit("Other", "https://other.example")});
  auto b = Answering("alpha", {Hit("Page again", "https://example.com/page", "from alpha")});
  auto agg = MakeAggregator({a, b});
  // Neither query word occurs in a title, description or host, so engine count alone decides the
  // rank: 10 for the merged hit against 5 for the other.
  Response r = agg->Search({}, {"nothing matches", 1});
  ASSERT_EQ(r.Results.size(), 2u);
  const Result& merged = r.Results[0];
  EXPECT_EQ(merged.URL, "https://example.com/page");
  EXPECT_EQ(merged.Engine, (std::vector<std::string>{"alpha", "zeta"}));
  // The score starts at 5 per engine: two engines beat one.
  EXPECT_EQ(ScoreResult(merged, "nothing matches"), 10);
  // An empty stored description is filled from the later hit.
  EXPECT_EQ(merged.Description, "from alpha");
  // Which engine's hit arrives first is not fixed, so either title is right. Nothing here may
  // depend on the order in which the engines were passed.
  EXPECT_TRUE(merged.Title == "Page" || merged.Title == "Page again");
  EXPECT_EQ(r.Engines, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_TRUE(r.Errors.empty());
}

TEST(AggregatorTest, FirstArrivalKeepsTitleAndUnwrappedLinksMerge) {
  // One engine: the order of arrival is the order of its list.
  auto e =
      Answering("bing", {Hit("Direct", "https://site.example/doc"),
                         Hit("Wrapped", "https://r.example/jump?url=https%3A%2F%2Fsite.example%2Fdoc"),
                         Hit("Via target", "https://r.example/?u=local&target=https%3A%2F%2Fsite.example%2Fdoc%2F"),
                         Hit("Dropped", "   ")});
  Response r = MakeAggregator({e})->Search({}, {"x", 1});
  ASSERT_EQ(r.Results.size(), 1u);
  EXPECT_EQ(r.Results[0].Title, "Direct");
  EXPECT_EQ(r.Results[0].Engine, std::vector<std::string>{"bing"});
}

TEST(AggregatorTest, PageBelowOneIsPageOne) {
  for (int page : {0, -3}) {
    auto e = Answering("bing", {Hit("A", "https://a.example")});
    auto cache = cache::NewMemory(std::chrono::minutes(5));
    auto agg = MakeAggregator({e}, cache);
    Response r = agg->Search({}, {"q", page});
    EXPECT_EQ(r.Page, 1);
    EXPECT_EQ(e->last_page, 1);
    // The entry lies under the key for page 1, so a search for page 0 or -3 shares its cached
    // answer with page 1.
    EXPECT_TRUE(cache->Get(CacheKey({"q", 1}, std::chrono::system_clock::now(), {"bing"})).has_value());
  }
}

// Checks both sides of the limit: 9 results give no next page, 10 give one. Each hit has its own
// path, since equal URLs would merge and lower the count; equal titles do not matter.
TEST(AggregatorTest, HasNextPageFromTenResults) {
  for (int n : {9, 10}) {
    std::vector<Result> hits;
    for (int i = 0; i < n; ++i) hits.push_back(Hit("T", "https://h.example/" + std::to_string(i)));
    Response r = MakeAggregator({Answering("bing", hits)})->Search({}, {"q", 1});
    EXPECT_EQ(r.Results.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(r.HasNextPage, n >= 10);
  }
}

TEST(AggregatorTest, ScoresTermsAndTechnicalSources) {
  // Plain scoring: 5 per engine, 20 title, 8 description, 3 host, once per field.
  Result plain{"Rust rust guide", "https://rust.example/a", "learn rust", {"bing"}};
  // "rust" stands twice in the title yet adds 20 once, because a term is tested for presence and
  // not counted.
  EXPECT_EQ(ScoreResult(plain, "Rust"), 5 + 20 + 8 + 3);
  EXPECT_EQ(ScoreResult(plain, "rust book"), 5 + 20 + 8 + 3);

  Result official{"ONNX Runtime documentation", "https://onnxruntime.ai/docs/", "", {"bing"}};
  // The title alone marks this hit as low value, through "microsoft 365"; its host is on no list.
  Result suite{"Microsoft 365 apps", "https://www.example.com/", "", {"bing"}};
  Result neutral{"Some page", "https://www.example.com/x", "", {"bing"}};
  const std::string technical = "onnx docs";
  // "onnx" is in the title and the host; "docs" is in neither ("documentation" does not hold it).
  EXPECT_EQ(ScoreResult(official, technical), 5 + 20 + 3 + 90);
  // A score may fall below zero: 5 - 100 is -95, with no floor.
  EXPECT_EQ(ScoreResult(suite, technical), 5 - 100);
  EXPECT_EQ(ScoreResult(neutral, technical), 5);
  // Without a technical term neither rule applies.
  EXPECT_FALSE(IsTechnicalQuery("天气 北京"));
  EXPECT_EQ(ScoreResult(suite, "weather"), 5);
  EXPECT_EQ(ScoreResult(official, "weather"), 5);
  // A title that says it is a reference is trusted on any host.
  EXPECT_TRUE(IsTrustedTechnicalResult({"Win32 API reference", "https://x.example", "", {}}));
  EXPECT_TRUE(IsLowValueTechnicalResult({"Baike", "https://baike.baidu.com/item/x", "", {}}));
}

// "query hit" leads with 5 + 20 = 25 while the other two tie at 5. The tie shows why titles are
// lower-cased first: by plain byte order "Beta" would come before "alpha".
TEST(AggregatorTest, OrdersByScoreThenLowerCasedTitle) {
  auto e = Answering("bing", {Hit("Beta", "https://b.example"), Hit("alpha", "https://a.example"),
                              Hit("query hit", "https://q.example")});
  Response r = MakeAggregator({e})->Search({}, {"query", 1});
  ASSERT_EQ(r.Results.size(), 3u);
  EXPECT_EQ(r.Results[0].Title, "query hit");
  EXPECT_EQ(r.Results[1].Title, "alpha");
  EXPECT_EQ(r.Results[2].Title, "Beta");
}

TEST(AggregatorTest, FiltersAllowAndBlock) {
  std::vector<Result> hits = {Hit("Docs", "https://docs.example/a", "guide"), Hit("Shop", "https://shop.example/b"),
                              Hit("Blog", "https://blog.example/c", "SPONSORED post")};
  struct Case {
    FilterOptions filters;
    std::vector<std::string> want;
  };
  // In order: no lists keep everything; an allow list holding only a blank entry matches nothing
  // and so rejects everything; allow entries are trimmed and lower-cased; a block entry matches
  // the description in any letter case; an empty block entry is ignored while "SHOP" still removes
  // a hit that the allow list let in.
  const Case cases[] = {
      {{}, {"https://blog.example/c", "https://docs.example/a", "https://shop.example/b"}},
      {{{"  "}, {}}, {}},
      {{{" DOCS.example", "shop"}, {}}, {"https://docs.example/a", "https://shop.example/b"}},
      {{{}, {"Sponsored"}}, {"https://docs.example/a", "https://shop.example/b"}},
      {{{"example"}, {"", "SHOP"}}, {"https://blog.example/c", "https://docs.example/a"}},
  };
  for (const auto& c : cases) {
    Response r = MakeAggregator({Answering("bing", hits)}, nullptr, c.filters)->Search({}, {"none", 1});
    auto got = URLs(r);
    // Sorting keeps the check about which hits survive, not about how they rank.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

TEST(AggregatorTest, NoEnginesGivesAnEmptyAnswer) {
  Response r = MakeAggregator({})->Search({}, {"q", 1});
  EXPECT_TRUE(r.Results.empty());
  EXPECT_TRUE(r.Engines.empty());
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_FALSE(r.HasNextPage);
  auto j = ToJSON(r);
  // Empty lists differ in JSON: results stays an array, while engineErrorsInfo becomes null.
  EXPECT_TRUE(j["results"].is_array());
  EXPECT_TRUE(j["engineErrorsInfo"].is_null());
}

// The failures are passed as sogou, then brave, and must come back by name. Engines lists those
// that failed as well as the one that answered.
TEST(AggregatorTest, FailedEnginesAreListedSortedAndOthersStillAnswer) {
  auto ok = Answering("bing", {Hit("A", "https://a.example")});
  auto empty = Failing("sogou", kEmptyResultSet, "");
  auto limited = Failing("brave", kRequestError, "429 Too Many Requests");
  Response r = MakeAggregator({ok, empty, limited})->Search({}, {"q", 1});
  ASSERT_EQ(r.Results.size(), 1u);
  ASSERT_EQ(r.Errors.size(), 2u);
  EXPECT_EQ(r.Errors[0].Engine, "brave");
  EXPECT_EQ(r.Errors[1].Engine, "sogou");
  EXPECT_EQ(r.Engines, (std::vector<std::string>{"bing", "brave", "sogou"}));
  auto j = ToJSON(r);
  // Compares the whole text, so the order of the keys is part of the contract, as is leaving out
  // the empty message of sogou. The duration differs from run to run and is therefore taken from
  // the answer itself.
  EXPECT_EQ(j.dump(),
            R"({"query":"q","page":1,"hasNextPage":false,"engines":["bing","brave","sogou"],)"
            R"("results":[{"title":"A","url":"https://a.example","description":"","engine":["bing"]}],)"
            R"("engineErrorsInfo":[{"engine":"brave","kind":"RequestError","message":"429 Too Many Requests"},)"
            R"({"engine":"sogou","kind":"EmptyResultSet"}],"cached":false,"duration":")" +
                r.Duration + R"("})");
}

TEST(AggregatorTest, SecondSearchComesFromTheCache) {
  auto e = Answering("bing", {Hit("A", "https://a.example")});
  auto failing = Failing("so360", kRequestError, "down");
  auto cache = cache::NewMemory(std::chrono::minutes(5));
  auto agg = MakeAggregator({e, failing}, cache);
  Response first = agg->Search({}, {"q", 1});
  Response second = agg->Search({}, {"q", 1});
  EXPECT_FALSE(first.Cached);
  EXPECT_TRUE(second.Cached);
  EXPECT_EQ(e->calls, 1);
  EXPECT_EQ(failing->calls, 1);  // answers with errors are cached too
  EXPECT_EQ(URLs(second), URLs(first));
  EXPECT_EQ(second.Errors.size(), 1u);
  // A differently spelled query is a different key.
  agg->Search({}, {"Q", 1});
  agg->Search({}, {"q ", 1});
  // One call for "q", none for its repeat, then one each for "Q" and "q ": the query text enters
  // the key without trimming or lower-casing.
  EXPECT_EQ(e->calls, 3);
}

// Two seconds after 23:59:59 it is 00:00:01 of the next day, so the date part of the key moves
// from 16 to 17 and the earlier entry is no longer found.
TEST(AggregatorTest, CacheKeyChangesAtLocalMidnight) {
  std::tm day{};
  day.tm_year = 2026 - 1900;
  // tm_mon counts from zero, so 11 is December.
  day.tm_mon = 11;
  day.tm_mday = 16;
  day.tm_hour = 23;
  day.tm_min = 59;
  day.tm_sec = 59;
  // A negative value lets mktime work out whether daylight saving time applies.
  day.tm_isdst = -1;
  auto before = std::chrono::system_clock::from_time_t(std::mktime(&day));
  auto after = before + std::chrono::seconds(2);
  EXPECT_EQ(CacheKey({"q", 2}, before, {"bing", "so360"}), "q|2026-12-16|bing,so360|2");
  EXPECT_EQ(CacheKey({"q", 2}, after, {"bing", "so360"}), "q|2026-12-17|bing,so360|2");
}

}  // namespace
}  // namespace brindell::quarrix::search
