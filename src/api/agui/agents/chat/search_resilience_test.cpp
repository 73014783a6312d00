/*
 * Checks the limits per mode, the breaker, the merging, the run budget and the setup of the
 * Quarrix engines. The search tests put scripted providers behind real breakers, with a fake clock
 * that the tests move by hand, so minutes of open time pass at once. Context limits still run on
 * real time, which is why those tests use 50 ms limits or compare against a range. The Quarrix
 * tests search only local fake servers, and captured log lines serve as evidence of which path a
 * search took.
 */
#include "api/agui/agents/chat/search_resilience.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api/agui/agents/chat/test_util.h"
#include "config/config.h"
#include "quarrix/engine/bing/bing.h"
#include "quarrix/engine/cctv/cctv.h"
#include "quarrix/engine/chinanews/chinanews.h"
#include "quarrix/engine/shenma/shenma.h"
#include "quarrix/engine/so360/so360.h"
#include "quarrix/engine/sogou/sogou.h"
#include "quarrix/engine/toutiao/toutiao.h"
#include "quarrix/engine/wikipedia/wikipedia.h"
#include "testing/common/fake_clock.h"
#include "testing/http/fake_server.h"

namespace brindell::api::agui::agents::chat {
namespace {

using namespace std::chrono_literals;
using gorsel::SearchOptions;
using gorsel::SearchResult;

// The hits have GPT4 in their titles, so they pass the anchor filter for the queries used here,
// and their paths count up from 0, so de-duplication keeps all n.
std::vector<SearchResult> GPT4Hits(const std::string& site, int n) {
  std::vector<SearchResult> out;
  for (int i = 0; i < n; ++i) out.push_back(Hit("GPT4 " + site, "https://" + site + ".example/" + std::to_string(i)));
  return out;
}

// A resilient provider over named scripted engines, on a fake clock.
struct Engines {
  // The same clock goes into the breaker configuration below, so advancing it here ages an open
  // breaker.
  std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>();
  // Kept in the order of the backends, so providers[i] counts the calls behind backend(i).
  std::vector<std::shared_ptr<ScriptedProvider>> providers;
  std::shared_ptr<resilientGorselSearchProvider> resilient;

  explicit Engines(std::vector<std::pair<std::string, std::shared_ptr<ScriptedProvider>>> engines,
                   std::chrono::milliseconds backend_timeout = 0ms) {
    std::vector<std::shared_ptr<gorselSearchBackend>> backends;
    for (auto& [name, p] : engines) {
      providers.push_back(p);
      backends.push_back(std::make_shared<gorselSearchBackend>(name, p));
    }
    // The threshold and the open time stay at the struct's defaults, 2 failures and 120 s, and the
    // tests below count on both.
    resilient = std::make_shared<resilientGorselSearchProvider>(
        std::move(backends), gorselSearchCircuitConfig{.BackendTimeout = backend_timeout, .Now = clock});
  }
  const gorselSearchBackend& backend(int i) const { return *resilient->backends()[i]; }
  // Passes a context without a limit, so only backend_timeout can end a hanging engine here.
  base::Result<std::vector<SearchResult>> Search(const std::string& q, int limit = 0) {
    return resilient->Search({}, q, SearchOptions{.Page = 1, .Limit = limit, .Source = "web"});
  }
};

TEST(SearchBudgetTest, LimitsPerMode) {
  struct Case {
    std::chrono::milliseconds per_query, backend;
  } cases[] = {{6s, 3s}, {15s, 7500ms}, {45s, 12s}, {4s, 3s}, {0ms, 5s}, {60s, 12s}};
  for (const auto& c : cases) EXPECT_EQ(gorselSearchBackendTimeout(c.per_query), c.backend) << c.per_query.count();

  EXPECT_EQ(gorselSearchBudgetForMode("speed").perQueryTimeout, 6s);
  EXPECT_EQ(gorselSearchBudgetForMode("speed").totalTimeout, 20s);
  EXPECT_EQ(gorselSearchBudgetForMode("quality").totalTimeout, 1800s);
  EXPECT_EQ(gorselSearchBudgetForMode("balanced").perQueryTimeout, 15s);
  // An unknown mode gets the balanced budget.
  EXPECT_EQ(gorselSearchBudgetForMode("anything").totalTimeout, 180s);
}

TEST(ResilientSearchTest, BreakerOpensAfterTwoFailuresAndHalfOpensAfter120s) {
  LogCapture logs;
  // The script reads this by reference, so the test can mend the engine later without rebuilding
  // it and losing its breaker's state.
  bool first_works = false;
  auto flaky = std::make_shared<ScriptedProvider>(
      [&](const base::Context&, const std::string&) -> base::Result<std::vector<SearchResult>> {
        if (first_works) return GPT4Hits("first", 10);
        return base::Err("503 Service Unavailable");
      });
  // The second engine's ten hits fill the default limit, so the searches succeed whatever the
  // first one does.
  Engines e({{"bing", flaky}, {"so360", ScriptedProvider::Answering(GPT4Hits("second", 10))}});

  // Two failures, in any searches, open the first engine's circuit.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(e.Search("GPT4 price"));
  EXPECT_EQ(e.backend(0).state(), "open");
  // The first failure only counts; the second reaches the threshold and writes the single line.
  EXPECT_EQ(logs.Matching("circuit_opened").size(), 1u);
  EXPECT_EQ(logs.Matching("circuit_opened")[0], "WARN [GORSEL_SEARCH] circuit_opened backend=bing failures=2");
  EXPECT_EQ(e.backend(1).state(), "closed");  // its first success closed a fresh breaker

  // While open it is skipped, not asked.
  e.clock->Advance(119s);
  // One second short of the open time, so the call count must stay at 2.
  ASSERT_TRUE(e.Search("GPT4 price"));
  EXPECT_EQ(flaky->calls, 2);
  EXPECT_EQ(logs.Matching("backend_skip").back(),
            "DEBUG [GORSEL_SEARCH] backend_skip reason=circuit_open backend=bing query=\"GPT4 price\"");

  // After 120 s one search tries it again; a failure then re-opens it at once.
  e.clock->Advance(1s);
  // Exactly 120 s have passed since the opening, and the breaker already lets the search through
  // at that boundary.
  ASSERT_TRUE(e.Search("GPT4 price"));
  EXPECT_EQ(flaky->calls, 3);
  // The failed try also restarted the open time at 120 s, which is why the search right after it
  // is skipped and the count stays at 3.
  EXPECT_EQ(e.backend(0).state(), "open");
  ASSERT_TRUE(e.Search("GPT4 price"));
  EXPECT_EQ(flaky->calls, 3);

  // The next half-open try succeeds and closes it.
  e.clock->Advance(120s);
  // Counted from the re-opening, another 120 s have passed, so this try meets a half-open breaker
  // again.
  first_works = true;
  auto got = e.Search("GPT4 price");
  ASSERT_TRUE(got);
  EXPECT_EQ(flaky->calls, 4);
  EXPECT_EQ(e.backend(0).state(), "closed");
  // The backend is part of the pattern because so360's first success wrote a circuit_closed line
  // as well.
  EXPECT_EQ(logs.Matching("circuit_closed backend=bing").size(), 1u);
  // The first engine fills the limit by itself now, so its hits lead the answer.
  EXPECT_EQ(got->front().URL, "https://first.example/0");
}

TEST(ResilientSearchTest, StopsOnceItHoldsTheLimit) {
  LogCapture logs;
  auto one = ScriptedProvider::Answering(GPT4Hits("a", 2));
  // One duplicate of the first engine (case and fragment aside) and two new.
  auto two = ScriptedProvider::Answering(
      {Hit("GPT4 a", "https://A.example/1#top"), Hit("GPT4 b", "https://b.example/1"), Hit("GPT4 c", "https://c.example/1")});
  // More hits than the default limit, so the later search with limit 0 has something to cut.
  auto three = ScriptedProvider::Answering(GPT4Hits("z", 20));
  Engines e({{"bing", one}, {"so360", two}, {"sogou", three}});

  auto got = e.Search("GPT4", 3);
  ASSERT_TRUE(got);
  // Two hits from the first engine and three from the second, less one duplicate, make four, cut
  // to the limit of 3.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[2].URL, "https://b.example/1");
  EXPECT_EQ(three->calls, 0);
  EXPECT_EQ(two->last_options.Limit, 3);  // the caller's options reach the engine
  EXPECT_EQ(logs.Matching("backend_search_start backend=bing")[0],
            "INFO [GORSEL_SEARCH] backend_search_start backend=bing query=\"GPT4\" limit=3 timeout=0s");
  EXPECT_EQ(logs.Matching("backend_search_end backend=bing")[0],
            "INFO [GORSEL_SEARCH] backend_search_end backend=bing query=\"GPT4\" duration=0s results=2 "
            "top_results=1:GPT4 a <https://a.example/0> query=\"\" | 2:GPT4 a <https://a.example/1> query=\"\"");

  // Limit 0 means 10: the third engine is asked and the answer cut to 10.
  got = e.Search("GPT4", 0);
  ASSERT_TRUE(got);
  // The first two engines hold four hits together, still below 10, so the third adds its twenty
  // and the 24 are cut.
  EXPECT_EQ(got->size(), 10u);
  EXPECT_EQ(three->calls, 1);
}

TEST(ResilientSearchTest, IrrelevantAnswersLeaveTheBreakerAlone) {
  LogCapture logs;
  auto off_topic = ScriptedProvider::Answering({Hit("Cooking tips", "https://food.example/1")});
  // Both engines share one script, so both answer off topic.
  Engines e({{"bing", off_topic}, {"so360", off_topic}});
  for (int i = 0; i < 3; ++i) {
    auto got = e.Search("GPT4 price");
    // Off-topic answers are neither failures nor skips, so the search succeeds with an empty list.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
  }
  // Still the empty state of a fresh breaker: neither a success nor a failure was recorded in
  // three searches.
  EXPECT_EQ(e.backend(0).state(), "");
  // Three searches times two engines.
  EXPECT_EQ(logs.Matching("backend_search_irrelevant").size(), 6u);
  EXPECT_TRUE(base::HasSuffix(logs.Matching("backend_search_irrelevant")[0], " raw_results=1"));
  // A query without anchors keeps whatever an engine brings.
  EXPECT_EQ(e.Search("cooking tips")->size(), 1u);
}

TEST(ResilientSearchTest, ErrorsWhenNothingCameBack) {
  LogCapture logs;
  {
    // One engine fails with an error and the other with an empty answer, to show that both kinds
    // count and are listed in engine order.
    Engines e({{"bing", ScriptedProvider::Failing("boom")}, {"so360", ScriptedProvider::Answering({})}});
    auto got = e.Search("GPT4");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "all Gorsel search backends failed: bing: boom; so360: empty results");
    // Both are open now: nothing is asked any more.
    got = e.Search("GPT4");
    ASSERT_FALSE(got);
    // The search before this one was the second failure of each engine and opened both breakers,
    // so this third one asks nobody.
    got = e.Search("GPT4");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "all Gorsel search backends are circuit-open");
    // Two engines asked in two searches; the third search added no calls.
    EXPECT_EQ(e.providers[0]->calls + e.providers[1]->calls, 4);
  }
  {
    Engines partly({{"bing", ScriptedProvider::Failing("boom")}, {"so360", ScriptedProvider::Answering(GPT4Hits("s", 1))}});
    auto got = partly.Search("GPT4");
    ASSERT_TRUE(got);  // the failure is only logged and counted
    EXPECT_EQ(got->size(), 1u);
  }
  resilientGorselSearchProvider none({}, {});
  EXPECT_EQ(none.Search({}, "GPT4", {}).error().message(), "gorsel search provider has no backends");
}

TEST(ResilientSearchTest, OnlyTheEnginesOwnTimeoutsCount) {
  LogCapture logs;
  // The engine's own limit runs out: a failure of that engine.
  Engines slow({{"bing", ScriptedProvider::Hanging()}, {"so360", ScriptedProvider::Answering(GPT4Hits("s", 1))}}, 50ms);
  // The hanging engine is cut off after 50 ms and the next one still answers, so each search
  // succeeds while the failures add up to the threshold.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(slow.Search("GPT4"));
  EXPECT_EQ(slow.backend(0).state(), "open");

  // The caller's limit runs out: no engine is blamed, and none after it is asked.
  Engines healthy({{"bing", ScriptedProvider::Hanging()}, {"so360", ScriptedProvider::Answering(GPT4Hits("s", 1))}});
  // One round more than the threshold, so a failure wrongly charged to the engine would show as an
  // open breaker.
  for (int i = 0; i < 3; ++i) {
    // Made anew in each round, since an expired context would end the next search at once. These
    // engines have no limit of their own, so only this one can run out.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 50ms);
    auto got = healthy.resilient->Search(ctx, "GPT4", {});
    ASSERT_FALSE(got);
    // The engine is still named in the error, although its breaker is not charged.
    EXPECT_EQ(got.error().message(), "all Gorsel search backends failed: bing: context deadline exceeded");
  }
  EXPECT_EQ(healthy.backend(0).state(), "");
  // The loop stops at the first engine once the caller's context is done.
  EXPECT_EQ(healthy.providers[1]->calls, 0);
}

TEST(TimedSearchTest, PerQueryLimitAndRunBudget) {
  LogCapture logs;
  auto clock = std::make_shared<testkit::FakeClock>();
  // Collects the limit each inner search was really given, read from its context's deadline.
  std::vector<std::chrono::milliseconds> limits;
  auto inner = std::make_shared<ScriptedProvider>(
      [&](const base::Context& ctx, const std::string&) -> base::Result<std::vector<SearchResult>> {
        // The deadline lies on the context's own clock, which keeps running. A little time is gone
        // before it is read, so the checks below use ranges instead of exact values.
        limits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.Deadline() -
                                                                               base::Context::Clock::now()));
        return GPT4Hits("t", 4);
      });
  timedGorselSearchProvider timed(inner, 6s, 20s, clock);

  auto got = timed.Search({}, "GPT4", {.Limit = 5, .Source = "web"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 4u);  // passed on unchanged
  // 16 s of the 20 s are gone, which leaves 4 s, less than the per-query limit.
  clock->Advance(16s);
  ASSERT_TRUE(timed.Search({}, "GPT4", {.Limit = 5, .Source = "web"}));
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_GT(limits[0], 5s);
  EXPECT_LE(limits[0], 6s);
  EXPECT_GT(limits[1], 3s);  // what was left of the budget, not 6 s
  EXPECT_LE(limits[1], 4s);
  // Exact here, unlike the ranges above, because the logged limit is worked out on the fake clock.
  EXPECT_EQ(logs.Matching("provider_search_start")[1],
            "INFO [GORSEL_SEARCH] provider_search_start query=\"GPT4\" source=web limit=5 timeout=4s");
  // Four results came back, but the summary lists only the first three.
  EXPECT_EQ(logs.Matching("provider_search_end")[0],
            "INFO [GORSEL_SEARCH] provider_search_end query=\"GPT4\" source=web duration=0s results=4 top_results="
            "1:GPT4 t <https://t.example/0> query=\"\" | 2:GPT4 t <https://t.example/1> query=\"\" | "
            "3:GPT4 t <https://t.example/2> query=\"\"");

  // Used up: later searches of the run fail at once.
  clock->Advance(4s);
  // The clock stands exactly at the deadline, and nothing left already counts as used up.
  got = timed.Search({}, "GPT4", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kDeadlineExceededCode));
  // The inner provider was not asked a third time.
  EXPECT_EQ(inner->calls, 2);
  EXPECT_EQ(logs.Matching("provider_deadline_exhausted").back(),
            "WARN [GORSEL_SEARCH] provider_deadline_exhausted query=\"GPT4\"");

  // Its budget starts with its own first search, so it has the full 20 s although the shared clock
  // already stands at 20 s.
  timedGorselSearchProvider failing(ScriptedProvider::Failing("all Gorsel search backends failed: bing: x"), 6s, 20s,
                                    clock);
  EXPECT_EQ(failing.Search({}, "GPT4", {.Source = "web"}).error().message(), "all Gorsel search backends failed: bing: x");
  EXPECT_EQ(logs.Matching("provider_search_failed").back(),
            "WARN [GORSEL_SEARCH] provider_search_failed query=\"GPT4\" source=web duration=0s "
            "error=all Gorsel search backends failed: bing: x");

  // Without an inner provider the search must fail with an error rather than crash.
  timedGorselSearchProvider nil(nullptr, 6s, 20s);
  EXPECT_EQ(nil.Search({}, "GPT4", {}).error().message(), "gorsel search provider is nil");
}

TEST(QuarrixBackendsTest, EightEnginesEachWithItsOwnClient) {
  LogCapture logs;
  testkit::FakeServer site;  // answers 404 to every engine
  quarrix::engine::Sites sites;
  // Points the engines at the fake server, so the search below stays local.
  for (std::string_view name : kGorselSearchEngines) sites.roots[std::string(name)] = site.URL();

  auto provider = buildResilientQuarrixProvider(6s, sites);
  ASSERT_TRUE(provider);
  ASSERT_EQ(provider->backends().size(), 8u);
  // Half of the 6 s per query.
  EXPECT_EQ(provider->config().BackendTimeout, 3s);
  EXPECT_EQ(provider->config().FailureThreshold, 2);
  EXPECT_EQ(provider->config().OpenDuration, 120s);
  EXPECT_EQ(logs.Matching("provider_init").back(),
            "INFO [GORSEL_SEARCH] provider_init backends=bing,so360,sogou,shenma,toutiao,cctv,chinanews,zhwikipedia "
            "backend_timeout=3s");

  auto got = provider->Search({}, "GPT4", {});
  // With every engine failing, the error has to carry one entry for each of the eight.
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "all Gorsel search backends failed: bing: "));
  for (std::string_view name : kGorselSearchEngines) {
    EXPECT_TRUE(base::Contains(got.error().message(), std::string(name) + ": ")) << name;
  }
  // A lower bound, so the test does not depend on how many requests one engine sends.
  EXPECT_GE(site.RequestCount(), 8u);

  // One shared provider per mode for the whole process (built, never searched here).
  auto speed = resilientQuarrixProvider(6s);
  ASSERT_TRUE(speed);
  // Compares pointers: the same limit and sites must give the very same provider, since that is
  // what lets runs share breakers.
  EXPECT_EQ(resilientQuarrixProvider(6s), speed);
  EXPECT_NE(resilientQuarrixProvider(15s), speed);
  EXPECT_TRUE(boundedGorselSearchProvider("speed"));
}

// The settings' defaults are the engines' own sites, so a file without the
// web search section asks the same sites as before; a run over other sites
// asks those, through providers of their own.
TEST(QuarrixBackendsTest, TheSettingsDefaultsAreTheEnginesOwnSitesAndOtherSitesGetTheirOwnProviders) {
  namespace engine = quarrix::engine;
  const std::map<std::string, std::string> own = {
      {"bing", std::string(engine::bing::kDefaultRoot)},
      {"so360", std::string(engine::so360::kDefaultRoot)},
      {"sogou", std::string(engine::sogou::kDefaultRoot)},
      {"shenma", std::string(engine::shenma::kDefaultRoot)},
      {"toutiao", std::string(engine::toutiao::kDefaultRoot)},
      {"cctv", std::string(engine::cctv::kDefaultRoot)},
      {"chinanews", std::string(engine::chinanews::kDefaultRoot)},
      {"zhwikipedia", std::string(engine::wikipedia::kDefaultRoot)}};
  // Compares whole maps, so a missing, extra or changed engine in the settings fails the test.
  EXPECT_EQ(config::DefaultWebSearchConfig().EngineRoots(), own);
  // Ties the list written out above to the engines really asked, in case one is added to the
  // search alone.
  for (std::string_view name : kGorselSearchEngines) EXPECT_TRUE(own.contains(std::string(name))) << name;

  LogCapture logs;
  testkit::FakeServer first, second;  // both answer 404 to every engine
  engine::Sites at_first, at_second;
  for (std::string_view name : kGorselSearchEngines) {
    at_first.roots[std::string(name)] = first.URL();
    at_second.roots[std::string(name)] = second.URL();
  }
  auto shared = resilientQuarrixProvider(6s, at_first);
  ASSERT_TRUE(shared);
  EXPECT_EQ(resilientQuarrixProvider(6s, at_first), shared);
  // The limit is the same and only the sites differ, so this shows that the roots are part of the
  // cache key.
  EXPECT_NE(resilientQuarrixProvider(6s, at_second), shared);
  EXPECT_NE(resilientQuarrixProvider(6s), shared);

  // Speed mode also has 6 s per query, so this run reuses the provider that the comparison above
  // put in the cache for the second server.
  auto run = boundedGorselSearchProvider("speed", at_second);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->Search({}, "GPT4", {}));
  EXPECT_GE(second.RequestCount(), 8u);
  // The provider over the first server was only built, and the run must not have reached it.
  EXPECT_EQ(first.RequestCount(), 0u);
}

}  // namespace
}  // namespace brindell::api::agui::agents::chat
