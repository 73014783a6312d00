/*
 * Checks the addresses, one search over a stored page, the link filter by itself and the pages
 * that give no hits. The link filter is called directly, which lets its edge cases be listed
 * without building a page for each. The search test covers both filters working together with link
 * resolution.
 */
#include "quarrix/engine/sogou/sogou.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "net/client/client.h"
#include "testing/http/fake_server.h"

namespace brindell::quarrix::engine::sogou {
namespace {

std::string SogouFixture(const std::string& name) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

TEST(SogouTest, AddressesForPagesOneToThree) {
  // The root comes without a slash here, and the path still starts with exactly one.
  Engine e("https://sogou.test");
  for (int page : {1, 2, 3}) {
    EXPECT_EQ(e.searchURL("directml docs", page),
              "https://sogou.test/web?query=directml+docs&page=" + std::to_string(page));
  }
  EXPECT_EQ(New().searchURL("x", 1), "https://www.sogou.com/web?query=x&page=1");
}

TEST(SogouTest, ReadsHitsAndSkipsHintsAndCards) {
  testkit::FakeServer fake;
  testkit::Reply page;
  page.body = SogouFixture("results.html");
  page.content_type = "text/html; charset=utf-8";
  fake.Respond("GET", "/web", page);
  net::Client client;
  auto got = Engine(fake.URL()).Search({}, client, {"directml", 3});
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  // An exact count, so a hint or card that slipped past the filters would fail here.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Title, "DirectML 概述");
  // The redirect link is relative in origin and is expected on the fake server, not at its final
  // target.
  EXPECT_EQ((*got)[0].URL, fake.URL("/link?url=DSOYnZeCC_rR"));
  EXPECT_EQ((*got)[0].Description, "DirectML 是一个 高性能的机器学习库。");
  EXPECT_EQ((*got)[1].Title, "DirectML 文档");
  EXPECT_EQ((*got)[1].URL, "https://learn.microsoft.com/windows/ai/directml/dml");
  EXPECT_EQ((*got)[1].Description, "Microsoft Learn 上的 DirectML 文档。");
  auto req = fake.Requests().back();
  EXPECT_EQ(req.Query("query"), "directml");
  EXPECT_EQ(req.Query("page"), "3");
  EXPECT_EQ(req.header.Get("Referer"), fake.URL("/"));
}

TEST(SogouTest, LinkSkips) {
  struct Case {
    const char* link;
    bool skip;
  };
  // Blank links are skipped, and so is " ?query=x", because trimming comes before the "?" test.
  // The upper-case S_FROM=HINT row shows that case is ignored. The last row has a "?" that is not
  // leading, so it stays.
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {" ?query=x", true},
      {"/web?query=x&S_FROM=HINT", true},
      {"https://a.example/pc_wendaka", true},
      {"/link?url=abc", false},
      {"https://a.example/?q=1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(skipResultLink(c.link), c.skip) << c.link;
}

TEST(SogouTest, NoResultMarker) {
  Engine e;
  // The second body puts a complete result block next to the marker; the marker must still decide
  // the outcome.
  for (const std::string& body :
       {SogouFixture("empty.html"),
        std::string("<div class='no-result'></div><div class='rb'><h3><a href='/x'>x</a></h3></div>")}) {
    auto got = e.Parse(body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Engine, "sogou");
    EXPECT_EQ(got.error().Kind, "EmptyResultSet");
  }
  // A page of skipped blocks only has no usable result.
  auto hints = e.Parse("<div class='vrwrap hintbox'><h3><a href='/x'>hint</a></h3></div>");
  // The block matches the result selector, but its "hintbox" class removes it. That leaves zero
  // hits, which is reported differently from a no-result marker.
  ASSERT_FALSE(hints.has_value());
  EXPECT_EQ(hints.error().Message, "selector matched zero results");
}

}  // namespace
}  // namespace brindell::quarrix::engine::sogou
