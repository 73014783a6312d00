#include "quarrix/engine/chinanews/chinanews.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "net/client/client.h"
#include "testing/http/fake_server.h"

namespace brindell::quarrix::engine::chinanews {
namespace {

std::string ChinanewsFixture(const std::string& name) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

TEST(ChinanewsTest, Addresses) {
  Engine e("https://cns.test/");
  EXPECT_EQ(e.searchURL("人工 智能", 1), "https://cns.test/search.do?q=%E4%BA%BA%E5%B7%A5+%E6%99%BA%E8%83%BD&page=1");
  EXPECT_EQ(e.searchURL("ai", 3), "https://cns.test/search.do?q=ai&page=3");
  EXPECT_EQ(New().searchURL("ai", 1), "https://sou.chinanews.com.cn/search.do?q=ai&page=1");
}

// The array's strings hold "]" characters; the cut must end at the real end
// of the array, so that all five documents decode.
TEST(ChinanewsTest, ReadsTheEmbeddedArray) {
  testkit::FakeServer fake;
  testkit::Reply page;
  page.body = ChinanewsFixture("results.html");
  page.content_type = "text/html; charset=utf-8";
  fake.Respond("GET", "/search.do", page);
  net::Client client;
  auto got = Engine(fake.URL()).Search({}, client, {"人工智能", 2});
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Title, "人工智能大会开幕 [直播]");
  EXPECT_EQ((*got)[0].URL, "https://www.chinanews.com.cn/gn/2026/12-01/1.shtml");
  EXPECT_EQ((*got)[0].Description, "2026-12-01 09:30 大会在 上海 开幕 [图]");
  EXPECT_EQ((*got)[0].Engine, std::vector<std::string>{"chinanews"});
  // A title list keeps its texts; a blank publication time gives way to the creation time.
  EXPECT_EQ((*got)[1].Title, "人工智能 治理");
  EXPECT_EQ((*got)[1].Description, "2026-12-02 10:00 专家谈治理 ]]");
  // No snippet, no date.
  EXPECT_EQ((*got)[2].Description, "");

  auto req = fake.Requests().back();
  EXPECT_EQ(req.Query("q"), "人工智能");
  EXPECT_EQ(req.Query("page"), "2");
  EXPECT_EQ(req.header.Get("Referer"), fake.URL("/"));
}

TEST(ChinanewsTest, PageChecks) {
  struct Case {
    std::string body;
    std::string kind;
    std::string message;
  };
  const Case cases[] = {
      {"<script>var docs = [];</script>", "UnexpectedError", "docArr not found"},
      {"<script>var docArr = [{\"title\": \"x\"</script>", "UnexpectedError", "docArr not found"},
      {R"(<script>var docArr = [{"title": "x", "url": 5}];</script>)", "UnexpectedError",
       R"(docArr[0]: field "url": want text, got number)"},
      {R"(<script>var docArr = [{"title": "", "url": "https://x.test/"}];</script>)", "EmptyResultSet", ""},
      {"<script>var docArr = [];</script>", "EmptyResultSet", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = Engine().Parse(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Engine, "chinanews");
    EXPECT_EQ(got.error().Kind, c.kind);
    EXPECT_EQ(got.error().Message, c.message);
  }
  auto broken = Engine().Parse("<script>var docArr = [{\"title\": x}];</script>");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Kind, "UnexpectedError");
  EXPECT_FALSE(broken.error().Message.empty());
}

}  // namespace
}  // namespace brindell::quarrix::engine::chinanews
