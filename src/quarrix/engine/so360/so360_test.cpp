/*
 * Covers address building, a full search against a fake server and the pages that must be refused.
 * The refused pages go straight to Parse, partly from stored files and partly from inline markup,
 * and the checks look at the error's kind or message to see which test in Parse caught them.
 */
#include "quarrix/engine/so360/so360.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "net/client/client.h"
#include "testing/http/fake_server.h"

namespace brindell::quarrix::engine::so360 {
namespace {

std::string So360Fixture(const std::string& name) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

TEST(So360Test, AddressesForPagesOneToThree) {
  Engine e("https://so.test");
  for (int page : {1, 2, 3}) {
    // The text is percent-encoded as UTF-8 bytes, three for each of these characters, and the
    // space becomes "+".
    EXPECT_EQ(e.searchURL("北京 天气", page),
              "https://so.test/s?q=%E5%8C%97%E4%BA%AC+%E5%A4%A9%E6%B0%94&pn=" + std::to_string(page));
  }
  EXPECT_EQ(New().searchURL("x", 1), "https://www.so.com/s?q=x&pn=1");
}

TEST(So360Test, ReadsTheResultsPageWithLinksResolvedAgainstTheRoot) {
  testkit::FakeServer fake;
  testkit::Reply page;
  page.body = So360Fixture("results.html");
  page.content_type = "text/html; charset=utf-8";
  fake.Respond("GET", "/s", page);
  net::Client client;
  auto got = Engine(fake.URL()).Search({}, client, {"北京 天气", 1});
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Title, "北京天气预报");
  // The site's own redirect link is made absolute but not unwrapped: the target inside "u" stays
  // encoded.
  EXPECT_EQ((*got)[0].URL, fake.URL("/link?m=abc&u=https%3A%2F%2Fweather.example%2Fbeijing"));
  EXPECT_EQ((*got)[0].Description, "今日 晴， 气温 3 到 12 度。");
  // An absolute link passes through unchanged, fragment included.
  EXPECT_EQ((*got)[1].URL, "https://news.example/item/1#comments");
  EXPECT_EQ((*got)[1].Description, "北京 本地 新闻");
  auto req = fake.Requests().back();
  EXPECT_EQ(req.Query("q"), "北京 天气");
  EXPECT_EQ(req.Query("pn"), "1");
  EXPECT_EQ(req.header.Get("Referer"), fake.URL("/"));
}

TEST(So360Test, PageChecks) {
  Engine e;
  // The kind matters here: a verification page must not be reported as an empty result set.
  auto captcha = e.Parse(So360Fixture("captcha.html"));
  ASSERT_FALSE(captcha.has_value());
  EXPECT_EQ(captcha.error().Engine, "so360");
  EXPECT_EQ(captcha.error().Kind, "RequestError");
  EXPECT_EQ(captcha.error().Message, "captcha or security verification page");

  auto empty = e.Parse(So360Fixture("empty.html"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Kind, "EmptyResultSet");
  // The other no-result marker, placed beside a well-formed result block, to pin that the marker
  // is tested before blocks are read.
  auto other_marker =
      e.Parse("<div class='res-none'>没有结果</div><li class='res-list'><h3><a href='/x'>x</a></h3></li>");
  ASSERT_FALSE(other_marker.has_value());
  EXPECT_EQ(other_marker.error().Kind, "EmptyResultSet");

  auto changed = e.Parse("<html><body><p>layout changed</p></body></html>");
  ASSERT_FALSE(changed.has_value());
  // With neither marker nor blocks, the page is an error and not an empty list of hits.
  EXPECT_EQ(changed.error().Message, "selector matched zero results");
}

}  // namespace
}  // namespace brindell::quarrix::engine::so360
