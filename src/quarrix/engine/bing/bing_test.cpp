/*
 * Checks the Bing engine in three ways: the addresses it builds, a full Search against a loopback
 * server with a stored page, and Parse alone on pages without hits. Failures are compared by
 * engine, kind and message, since callers see those fields.
 */
#include "quarrix/engine/bing/bing.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "net/client/client.h"
#include "testing/http/fake_server.h"

namespace brindell::quarrix::engine::bing {
namespace {

// A missing file is reported by name, and the test goes on with an empty page.
std::string BingFixture(const std::string& name) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

testkit::Reply BingPage(const std::string& name) {
  testkit::Reply r;
  r.body = BingFixture(name);
  r.content_type = "text/html; charset=utf-8";
  return r;
}

TEST(BingTest, AddressesForPagesOneToThree) {
  // The trailing slash must be dropped, or the addresses below would hold "//search".
  Engine e("https://bing.test/");
  EXPECT_EQ(e.searchURL("onnx runtime", 1), "https://bing.test/search?q=onnx+runtime&mkt=zh-CN&setlang=zh-CN");
  EXPECT_EQ(e.searchURL("onnx runtime", 2), "https://bing.test/search?q=onnx+runtime&mkt=zh-CN&setlang=zh-CN&first=11");
  EXPECT_EQ(e.searchURL("onnx runtime", 3), "https://bing.test/search?q=onnx+runtime&mkt=zh-CN&setlang=zh-CN&first=21");
  // Without an argument the engine uses the public site as its root.
  EXPECT_EQ(New().searchURL("x", 1), "https://www.bing.com/search?q=x&mkt=zh-CN&setlang=zh-CN");
}

TEST(BingTest, ReadsTheResultsPage) {
  testkit::FakeServer fake;
  fake.Respond("GET", "/search", BingPage("results.html"));
  net::Client client;
  Engine e(fake.URL());
  // Asks for page 2 so that the request must carry first=11, checked below.
  auto got = e.Search({}, client, {"onnx runtime", 2});
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Title, "ONNX Runtime documentation");
  EXPECT_EQ((*got)[0].URL, "https://onnxruntime.ai/docs/");
  EXPECT_EQ((*got)[0].Description, "Official docs for the ONNX Runtime inference engine.");
  EXPECT_EQ((*got)[0].Engine, std::vector<std::string>{"bing"});
  EXPECT_EQ((*got)[1].URL, "https://github.com/microsoft/onnxruntime");
  // A hit without a snippet is kept, with an empty description.
  EXPECT_EQ((*got)[1].Description, "");

  auto req = fake.Requests().back();
  EXPECT_EQ(req.Query("q"), "onnx runtime");
  EXPECT_EQ(req.Query("first"), "11");
  EXPECT_EQ(req.header.Get("Referer"), fake.URL("/"));
}

TEST(BingTest, PageChecks) {
  Engine e;
  // The page says it has no results, which is its own kind of error with no message.
  auto empty = e.Parse(BingFixture("empty.html"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Engine, "bing");
  EXPECT_EQ(empty.error().Kind, "EmptyResultSet");
  EXPECT_EQ(empty.error().Message, "");

  // Here neither the no-result marker nor a result block is present, as when a consent page is
  // served. That must not pass for an empty result set.
  auto changed = e.Parse("<html><body><div class='consent'>Accept cookies</div></body></html>");
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().Kind, "UnexpectedError");
  EXPECT_EQ(changed.error().Message, "selector matched zero results");
}

TEST(BingTest, StatusFailuresAreNamedAfterTheEngine) {
  testkit::FakeServer fake;
  testkit::Reply limited;
  // The status line becomes the message, and the engine's name is added to an error that arose in
  // the fetch, before Parse.
  limited.status = 429;
  fake.Respond("GET", "/search", limited);
  net::Client client;
  auto got = Engine(fake.URL()).Search({}, client, {"x", 1});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Engine, "bing");
  EXPECT_EQ(got.error().Kind, "RequestError");
  EXPECT_EQ(got.error().Message, "429 Too Many Requests");
}

}  // namespace
}  // namespace brindell::quarrix::engine::bing
