// One search across engines that read fixture sites on loopback.
#include <gtest/gtest.h>

#include "base/file.h"
#include "net/client/client.h"
#include "quarrix/cache/memory.h"
#include "quarrix/engine/bing/bing.h"
#include "quarrix/engine/common/common.h"
#include "quarrix/engine/duckduckgo/duckduckgo.h"
#include "quarrix/engine/so360/so360.h"
#include "quarrix/search/aggregator.h"
#include "quarrix/search/score.h"
#include "testing/http/fake_server.h"

namespace brindell::quarrix::search {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A file that cannot
// be read fails the test by name, and the reply then carries an empty body.
testkit::Reply FixtureSitePage(const std::string& name) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  testkit::Reply r;
  r.body = text.value_or("");
  r.content_type = "text/html; charset=utf-8";
  return r;
}

// Three loopback sites, of which only bing and duckduckgo get a page here. Each test scripts so360
// itself, as that is the engine meant to fail. The sites must outlive the searches made through
// Make, since the engines hold their addresses.
struct FixtureSites {
  testkit::FakeServer bing_site, ddg_site, so360_site;
  FixtureSites() {
    bing_site.Respond("GET", "/search", FixtureSitePage("bing.html"));
    ddg_site.Respond("GET", "/html/", FixtureSitePage("duckduckgo.html"));
  }
  std::shared_ptr<Aggregator> Make(std::shared_ptr<Cache> cache) {
    // so360 comes first on purpose of the checks below: the answer must list engines by name, not
    // in this order.
    std::vector<std::shared_ptr<const Engine>> engines = {
        std::make_shared<engine::so360::Engine>(so360_site.URL()),
        std::make_shared<engine::bing::Engine>(bing_site.URL()),
        std::make_shared<engine::htmlengine::Engine>(engine::duckduckgo::New(ddg_site.URL())),
    };
    return NewAggregatorWithClient(std::make_shared<net::Client>(), std::move(cache), std::move(engines), {});
  }
};

TEST(FixtureSitesTest, MergedScoredAnswerWithARateLimitedEngine) {
  FixtureSites sites;
  testkit::Reply limited;
  limited.status = 429;
  limited.body = "too many requests";
  sites.so360_site.Respond("GET", "/s", limited);
  auto agg = sites.Make(cache::NewMemory(std::chrono::minutes(5)));

  Response r = agg->Search({}, {"onnx runtime", 1});
  ASSERT_EQ(r.Results.size(), 3u);
  const Result& started = r.Results[0];
  EXPECT_EQ(started.URL, "https://onnxruntime.ai/docs/get-started");
  EXPECT_EQ(started.Engine, (std::vector<std::string>{"bing", "duckduckgo"}));
  EXPECT_EQ(started.Description, "Install ONNX Runtime and run a first model.");
  // Two engines, both terms in title, snippet and host, and an official documentation host.
  EXPECT_EQ(ScoreResult(started, r.Query), 10 + 40 + 16 + 6 + 90);
  const Result& repo = r.Results[1];
  EXPECT_EQ(repo.URL, "https://github.com/microsoft/onnxruntime");  // unwrapped from the bing link
  EXPECT_EQ(repo.Engine, (std::vector<std::string>{"bing", "duckduckgo"}));
  // Both terms are in the title only (2 x 20), two engines add 10, and github.com is a trusted
  // host that itself contains the word "github", which brings the 90.
  EXPECT_EQ(ScoreResult(repo, r.Query), 10 + 40 + 90);
  EXPECT_EQ(r.Results[2].URL, "https://baike.baidu.com/item/onnx");
  // The sum is -75, yet the hit is still in the answer: a low-value mark moves a hit down and does
  // not remove it.
  EXPECT_EQ(ScoreResult(r.Results[2], r.Query), 5 + 20 - 100);

  EXPECT_EQ(r.Engines, (std::vector<std::string>{"bing", "duckduckgo", "so360"}));
  ASSERT_EQ(r.EngineErrorsInfo.size(), 1u);
  EXPECT_EQ(r.EngineErrorsInfo[0].Engine, "so360");
  EXPECT_EQ(r.EngineErrorsInfo[0].Kind, "RequestError");
  EXPECT_EQ(r.EngineErrorsInfo[0].Message, "429 Too Many Requests");
  EXPECT_FALSE(r.Cached);
  // Three results are below the ten that signal a next page.
  EXPECT_TRUE(r.HasNextPage == false);

  // The same search again is answered from the cache: no site is asked.
  Response again = agg->Search({}, {"onnx runtime", 1});
  EXPECT_TRUE(again.Cached);
  EXPECT_EQ(again.Results.size(), 3u);
  EXPECT_EQ(again.Results[0].URL, started.URL);
  EXPECT_EQ(again.EngineErrorsInfo.size(), 1u);
  // Each count is 1 after two searches. That holds for so360 as well, so a cached answer with an
  // error in it does not lead to a retry.
  EXPECT_EQ(sites.bing_site.CountPath("/search"), 1u);
  EXPECT_EQ(sites.ddg_site.CountPath("/html/"), 1u);
  EXPECT_EQ(sites.so360_site.CountPath("/s"), 1u);
}

TEST(FixtureSitesTest, AnOversizedPageFailsOnlyItsEngine) {
  FixtureSites sites;
  testkit::Reply huge;
  huge.content_type = "text/html";
  // One byte above the limit, the smallest body that must be refused.
  huge.body = std::string(engine::common::kMaxBodyBytes + 1, 'x');
  sites.so360_site.Respond("GET", "/s", huge);
  Response r = sites.Make(nullptr)->Search({}, {"onnx runtime", 1});
  // The same three results as with a rate-limited so360: the other two engines supply them all.
  EXPECT_EQ(r.Results.size(), 3u);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0].Engine, "so360");
  EXPECT_EQ(r.Errors[0].Kind, "RequestError");
  EXPECT_EQ(r.Errors[0].Message, engine::common::kBodyTooLargeMessage);
}

}  // namespace
}  // namespace brindell::quarrix::search
