/*
 * Runs the engine over a stored page served by a fake server, then over small inline pages that
 * must fail. The first test follows a query through the request, the script decoding and the
 * choice among fallback fields. The second calls Parse directly and tells the two error kinds
 * apart.
 */
#include "quarrix/engine/shenma/shenma.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "net/client/client.h"
#include "testing/http/fake_server.h"

namespace brindell::quarrix::engine::shenma {
namespace {

std::string ShenmaFixture(const std::string& name) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

TEST(ShenmaTest, ReadsTheResultScripts) {
  testkit::FakeServer fake;
  testkit::Reply page;
  page.body = ShenmaFixture("results.html");
  page.content_type = "text/html; charset=utf-8";
  fake.Respond("GET", "/s", page);
  net::Client client;
  // The query holds a space and non-ASCII text, so the check on "q" below also proves that
  // encoding and decoding agree.
  auto got = Engine(fake.URL()).Search({}, client, {"量子 计算", 2});
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Title, "量子计算 入门");
  EXPECT_EQ((*got)[0].URL, "https://quantum.example/intro");
  // Descriptions are compared as plain, collapsed text, the form firstText returns.
  EXPECT_EQ((*got)[0].Description, "量子比特 简介");
  EXPECT_EQ((*got)[0].Engine, std::vector<std::string>{"shenma"});
  // No "url": the title link's destination stands in.
  EXPECT_EQ((*got)[1].Title, "目的地回退");
  EXPECT_EQ((*got)[1].URL, "https://dest.example/page");
  EXPECT_EQ((*got)[1].Description, "摘要 来自 summary");
  // A repeat of the first address, a tags-only title and a script of the
  // wrong shape are passed over; the last candidate with a web scheme wins.
  EXPECT_EQ((*got)[2].Title, "新闻入口");
  // Plain http is accepted as well as https.
  EXPECT_EQ((*got)[2].URL, "http://ru.example/a");

  auto req = fake.Requests().back();
  EXPECT_EQ(req.Query("q"), "量子 计算");
  EXPECT_EQ(req.Query("page"), "2");
  EXPECT_EQ(req.header.Get("Referer"), fake.URL("/"));
  // The page number is passed on unchanged, and New() without a root uses the default site.
  EXPECT_EQ(New().searchURL("ai", 3), "https://m.sm.cn/s?q=ai&page=3");
}

TEST(ShenmaTest, PageChecks) {
  struct Case {
    std::string body;
    std::string kind;
    std::string message;
  };
  // The second row pairs the marker with a script that would give a valid hit, which pins that the
  // marker wins. The last row has a title but no http(s) address, so its only hit is dropped and
  // the page counts as having none.
  const Case cases[] = {
      {R"(<div class="no-result">没有找到</div>)", "EmptyResultSet", ""},
      {R"(<div class="empty"></div><script type="application/json" id="s-data-1">{"data":{"initialData":{"title":"t","url":"https://x.test/"}}}</script>)",
       "EmptyResultSet", ""},
      {"<p>changed layout</p>", "UnexpectedError", "selector matched zero results"},
      {R"(<script type="application/json" id="s-data-1">{"data":{"initialData":{"title":"t","url":"javascript:x"}}}</script>)",
       "UnexpectedError", "selector matched zero results"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Parse needs no client, so these rows run without a server.
    auto got = Engine().Parse(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Engine, "shenma");
    EXPECT_EQ(got.error().Kind, c.kind);
    EXPECT_EQ(got.error().Message, c.message);
  }
}

}  // namespace
}  // namespace brindell::quarrix::engine::shenma
