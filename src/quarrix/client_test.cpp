/*
 * Drives clients made by New against loopback servers that play the search sites, so a search runs
 * from engine names through fetch, parse and merge to the Response. The servers' request logs show
 * what a Response cannot: which user agent was sent, whether the proxy was used and whether the
 * cache spared a fetch. The last test goes through Handler and checks how its layers act together.
 */
#include "quarrix/quarrix.h"

#include <gtest/gtest.h>

#include <set>

#include "base/file.h"
#include "base/text/text.h"
#include "testing/http/fake_server.h"
#include "testing/http/recorder.h"

namespace brindell::quarrix {
namespace {

// A missing fixture fails the test by name but does not stop it: the reply then has an empty body.
testkit::Reply QuarrixFixture(const std::string& name, std::string content_type = "text/html; charset=utf-8") {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  testkit::Reply r;
  r.body = text.value_or("");
  r.content_type = std::move(content_type);
  return r;
}

// One loopback server standing in for several sites, each on its own path.
struct FixtureWeb {
  testkit::FakeServer fake;
  FixtureWeb() {
    // The engines share one root, so the path alone decides which fixture an engine gets.
    fake.Respond("GET", "/search", QuarrixFixture("bing.html"));
    fake.Respond("GET", "/Instance/search", QuarrixFixture("searx.html"));
    fake.Respond("GET", "/w/api.php", QuarrixFixture("wikipedia.json", "application/json"));
    fake.Respond("GET", "/search.do", QuarrixFixture("chinanews.html"));
  }
  engine::Sites Sites() const {
    engine::Sites s;
    // Covers every known engine name, so whichever engines a test builds fetch from the fake
    // server.
    for (const std::string& name : AllEngines()) s.roots[name] = fake.URL();
    return s;
  }
};

// A result may name several engines; the set keeps one of each, whatever the order of results.
std::set<std::string> EnginesOfResults(const Response& r) {
  std::set<std::string> out;
  for (const auto& res : r.Results) out.insert(res.Engine.begin(), res.Engine.end());
  return out;
}

TEST(QuarrixClientTest, EnginesChosenByName) {
  FixtureWeb web;
  // Names are matched without regard to case or outer spaces, and "cns" and "WIKIPEDIA-ZH" are
  // aliases of chinanews and zhwikipedia. The text after "SearX:" is that engine's base address.
  auto engines = BuildEngines({" Bing ", "WIKIPEDIA-ZH", "cns", "SearX: " + web.fake.URL("/Instance/") + " "}, web.Sites());
  ASSERT_TRUE(engines.has_value()) << engines.error().message();
  Options o;
  o.Engines = std::move(*engines);
  auto client = New(std::move(o));
  ASSERT_TRUE(client.has_value()) << client.error().message();

  // Page 0 is asked for on purpose: it must be treated as page 1.
  Response first = client->Search({}, {"onnx runtime", 0});
  EXPECT_EQ(first.Page, 1);
  // The names come back sorted, not in the order they were given to BuildEngines.
  EXPECT_EQ(first.Engines, (std::vector<std::string>{"bing", "chinanews", "searx", "zhwikipedia"}));
  // The streamed operands are evaluated only when the expectation fails, so Errors[0] is not read
  // from an empty list.
  EXPECT_TRUE(first.Errors.empty()) << first.Errors[0].Engine << ": " << first.Errors[0].Message;
  EXPECT_EQ(EnginesOfResults(first), (std::set<std::string>{"bing", "chinanews", "searx", "zhwikipedia"}));
  EXPECT_FALSE(first.Cached);
  // The searx base kept its letter case: the fixture answers only there.
  EXPECT_EQ(web.fake.CountPath("/Instance/search"), 1u);

  // The first search asked for page 0 and this one asks for page 1. A cached answer and an
  // unchanged request count show that both lead to the same entry.
  const std::size_t fetched = web.fake.RequestCount();
  Response again = client->Search({}, {"onnx runtime", 1});
  EXPECT_TRUE(again.Cached);
  EXPECT_EQ(again.Results.size(), first.Results.size());
  EXPECT_EQ(web.fake.RequestCount(), fetched);
}

TEST(QuarrixClientTest, UnknownEngineNameFails) {
  // One unknown name fails the whole list, even beside the valid "bing".
  auto engines = BuildEngines({"bing", "altavista"});
  ASSERT_FALSE(engines.has_value());
  EXPECT_EQ(engines.error().message(), "unknown engine \"altavista\"");
}

TEST(QuarrixClientTest, DefaultsAskEveryEngine) {
  EXPECT_EQ(DefaultEngines().size(), 14u);
  EXPECT_EQ(ChineseDefaultEngines(), (std::vector<std::string>{"bing", "so360", "sogou", "shenma", "toutiao", "cctv",
                                                               "chinanews", "zhwikipedia"}));
  testkit::FakeServer nowhere;  // every path is "not found"
  Options o;
  // Options.Engines stays empty, so New builds the default engines itself and takes their roots
  // from Sites.
  for (const std::string& name : AllEngines()) o.Sites.roots[name] = nowhere.URL();
  auto client = New(std::move(o));
  ASSERT_TRUE(client.has_value());
  Response r = client->Search({}, {"x", 1});
  std::vector<std::string> sorted = AllEngines();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(r.Engines, sorted);
  // Engines that fail do not fail the search: the Response still arrives, with one error for each
  // of the 14.
  EXPECT_EQ(r.Errors.size(), 14u);
  EXPECT_EQ(r.Errors.front().Engine, "bing");
}

TEST(QuarrixClientTest, UserAgentPolicies) {
  struct Case {
    std::string policy;
    std::string sent;
  };
  const Case cases[] = {
      {"", std::string(kDesktopUserAgent)},
      {"desktop", std::string(kDesktopUserAgent)},
      {"mobile", std::string(kMobileUserAgent)},
      {"Mobile", "Mobile"},
      {" mobile", " mobile"},
      {"research-bot/1.0", "research-bot/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("policy \"" + c.policy + "\"");
    // A fresh server and client per case: the single request counted below belongs to this policy,
    // and no cached answer can replace it.
    FixtureWeb web;
    Options o;
    o.Engines = *BuildEngines({"bing"}, web.Sites());
    o.UserAgentPolicy = c.policy;
    auto client = New(std::move(o));
    ASSERT_TRUE(client.has_value());
    client->Search({}, {"onnx", 1});
    ASSERT_EQ(web.fake.RequestCount(), 1u);
    // Outer spaces of a header value do not survive the trip, so " mobile" arrives as "mobile".
    // That is still the literal text, not the built-in mobile user agent, because the policy match
    // saw the space.
    EXPECT_EQ(web.fake.Requests()[0].header.Get("User-Agent"), base::TrimSpace(c.sent));
  }
}

TEST(QuarrixClientTest, ExplicitProxy) {
  Options bad;
  // The port is not a number, so New must fail before any search is made.
  bad.ProxyURL = "http://proxy.local:port";
  EXPECT_FALSE(New(std::move(bad)).has_value());

  testkit::FakeServer proxy;
  proxy.Respond("GET", "/search", QuarrixFixture("bing.html"));
  engine::Sites sites;
  // The .invalid domain is reserved and does not resolve, so results can only have come through
  // the proxy.
  sites.roots["bing"] = "http://bing.quarrix-test.invalid";
  Options o;
  o.Engines = *BuildEngines({"bing"}, sites);
  o.ProxyURL = proxy.URL();
  auto client = New(std::move(o));
  ASSERT_TRUE(client.has_value());
  Response r = client->Search({}, {"onnx runtime", 1});
  EXPECT_TRUE(r.Errors.empty()) << r.Errors[0].Message;
  ASSERT_EQ(proxy.RequestCount(), 1u);
  // A proxy receives the full address as request target, not just the path. rfind with position 0
  // tests for a prefix.
  EXPECT_EQ(proxy.Requests()[0].target.rfind("http://bing.quarrix-test.invalid/search?", 0), 0u)
      << proxy.Requests()[0].target;
}

TEST(QuarrixClientTest, FrontEndWithItsLayers) {
  FixtureWeb web;
  Options o;
  o.Engines = *BuildEngines({"bing"}, web.Sites());
  o.UserAgentPolicy = "mobile";
  o.RateLimit.Enabled = true;
  o.RateLimit.RequestsPerMinute = 2;
  o.CORS = true;
  o.Compression = true;
  o.CacheHeaders = true;
  auto client = New(std::move(o));
  ASSERT_TRUE(client.has_value());
  net::Handler h = client->Handler();

  // Each call gets its own recorder and offers gzip, so a missing Content-Encoding is the layers'
  // choice and not the client's.
  auto serve = [&h](std::string_view method, std::string_view target, std::string_view peer) {
    testkit::ResponseRecorder rec;
    net::Request req = testkit::NewRequest(method, target);
    req.remote_ip = std::string(peer);
    req.header.Set("Accept-Encoding", "gzip");
    h(rec, req);
    return rec;
  };
  auto first = serve("GET", "/api/search?q=onnx", "10.1.1.1");
  EXPECT_EQ(first.StatusCode(), 200);
  EXPECT_EQ(first.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(first.headers.Get("Cache-Control"), "no-store");
  // The handler applies the client's policy too, not only Client::Search.
  EXPECT_EQ(web.fake.Requests().back().header.Get("User-Agent"), kMobileUserAgent);
  EXPECT_EQ(serve("GET", "/healthz", "10.1.1.1").StatusCode(), 200);
  auto limited = serve("GET", "/healthz", "10.1.1.1");
  EXPECT_EQ(limited.StatusCode(), 429);
  EXPECT_EQ(serve("GET", "/healthz", "10.1.1.2").StatusCode(), 200);

  // CORS answers before the rate limit would refuse, with no body to encode.
  auto pre = serve("OPTIONS", "/api/search", "10.1.1.1");
  EXPECT_EQ(pre.StatusCode(), 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_FALSE(pre.headers.Has("Content-Encoding"));
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), "*");
}

}  // namespace
}  // namespace brindell::quarrix
