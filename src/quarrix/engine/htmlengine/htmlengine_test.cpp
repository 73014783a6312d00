/*
 * Exercises the generic engine with a made-up site: how addresses are formed, how selectors pick
 * hits out of inline HTML, and what a body over the size limit leads to. The tests start from the
 * same options and change just the part under test.
 */
#include "quarrix/engine/htmlengine/htmlengine.h"

#include <gtest/gtest.h>

#include "net/client/client.h"
#include "quarrix/engine/common/common.h"
#include "testing/http/fake_server.h"

namespace brindell::quarrix::engine::htmlengine {
namespace {

Options SiteOptions(std::string base) {
  Options o;
  o.name = "site";
  o.baseURL = std::move(base);
  // The trailing "%%" shows that an escaped percent sign comes out as a single "%".
  o.pathFormat = "/find?q=%s&n=%d&pct=100%%";
  o.pageParamOffset = 5;
  o.resultSelector = ".hit";
  o.titleSelector = "a[href]";
  o.descSelector = ".d";
  o.emptySelector = ".nothing";
  return o;
}

TEST(HtmlEngineTest, AddressFromFormatOffsetOrPageValue) {
  Engine with_offset = New(SiteOptions("https://site.test///"));
  EXPECT_EQ(with_offset.baseURL(), "https://site.test");
  EXPECT_EQ(with_offset.referer(), "https://site.test/");
  // The offset makes n 1 + 5 = 6, and the "%26" that escapes "&" passes through the format
  // untouched.
  EXPECT_EQ(with_offset.searchURL("a b&c", 1), "https://site.test/find?q=a+b%26c&n=6&pct=100%");
  Options o = SiteOptions("https://site.test");
  // The offset of 5 is still set but must not count: page 3 gives 3 * 7 = 21, not 26.
  o.pageValue = [](int page) { return page * 7; };
  EXPECT_EQ(New(o).searchURL("x", 3), "https://site.test/find?q=x&n=21&pct=100%");
  EXPECT_EQ(FillPathFormat("/%s/%s/%d/%d", "q", 2), "/q/%s/2/%d");
}

TEST(HtmlEngineTest, ParsesWithItsSelectors) {
  Engine e = New(SiteOptions("https://site.test/base/"));
  // Three blocks give two hits: the middle link has no href, so "a[href]" finds no title there.
  auto got = e.Parse(R"(<div class="hit"><a href="page">One</a><span class="d"> first </span></div>
                        <div class="hit"><a name="anchor">No address</a></div>
                        <div class="hit"><a href="https://abs.example/x">Two</a></div>)");
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  ASSERT_EQ(got->size(), 2u);
  // Links resolve against the root, which carries no trailing "/".
  EXPECT_EQ((*got)[0].URL, "https://site.test/page");
  EXPECT_EQ((*got)[0].Description, "first");
  EXPECT_EQ((*got)[1].URL, "https://abs.example/x");

  // Marker and hit stand on the same page; the marker wins. Below, the same page without the check
  // yields its hit.
  auto empty = e.Parse("<div class='nothing'></div><div class='hit'><a href='/x'>x</a></div>");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Kind, "EmptyResultSet");
  EXPECT_EQ(empty.error().Engine, "site");

  Options no_check = SiteOptions("https://site.test");
  no_check.emptySelector = "";
  auto read = New(no_check).Parse("<div class='nothing'></div><div class='hit'><a href='/x'>x</a></div>");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 1u);
}

TEST(HtmlEngineTest, OversizedPageIsARequestError) {
  testkit::FakeServer fake;
  testkit::Reply big;
  big.content_type = "text/html";
  // The padding alone fills the limit, so the markup pushes the body over it. The hit at the front
  // must not be returned as a partial result.
  big.body = "<div class='hit'><a href='/x'>x</a></div>" + std::string(common::kMaxBodyBytes, ' ');
  fake.Respond("GET", "/find", big);
  net::Client client;
  auto got = New(SiteOptions(fake.URL())).Search({}, client, {"x", 1});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Engine, "site");
  EXPECT_EQ(got.error().Kind, "RequestError");
  EXPECT_EQ(got.error().Message, common::kBodyTooLargeMessage);
}

}  // namespace
}  // namespace brindell::quarrix::engine::htmlengine
