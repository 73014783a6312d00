/*
 * Checks the Toutiao engine against a fake server, saved fixture pages and pages built in the
 * code. One test goes through Search to look at the requests sent; the others hand text straight
 * to Parse, which needs no network. Together they fix the address, the order and content of the
 * hits, the error kinds and messages, and the handling of very large pages.
 */
#include "quarrix/engine/toutiao/toutiao.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "net/client/client.h"
#include "testing/http/fake_server.h"

namespace brindell::quarrix::engine::toutiao {
namespace {

// Reads a file from the test data directory. EXPECT is used because gtest's ASSERT macros cannot
// stand in a function that returns a value, so a missing file marks the test failed and yields "".
std::string ToutiaoFixture(const std::string& name) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

TEST(ToutiaoTest, EveryPageAsksForTheFirst) {
  testkit::FakeServer fake;
  testkit::Reply page;
  page.body = ToutiaoFixture("results.html");
  page.content_type = "text/html; charset=utf-8";
  fake.Respond("GET", "/search", page);
  net::Client client;
  // The root is given with a trailing "/" on purpose: the Referer checked below must still end in
  // a single one.
  Engine e(fake.URL() + "/");
  ASSERT_TRUE(e.Search({}, client, {"大模型", 1}).has_value());
  ASSERT_TRUE(e.Search({}, client, {"大模型", 3}).has_value());
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Pages 1 and 3 must produce the same target, since the page number has no place in the address.
  EXPECT_EQ(reqs[0].target, reqs[1].target);
  EXPECT_EQ(reqs[0].Query("keyword"), "大模型");
  EXPECT_EQ(reqs[0].header.Get("Referer"), fake.URL("/"));
  EXPECT_EQ(New().searchURL("ai", 2), "https://so.toutiao.com/search?keyword=ai");
}

TEST(ToutiaoTest, ReadsEveryMergeArticleArray) {
  auto got = Engine().Parse(ToutiaoFixture("results.html"));
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].Title, "大模型推理优化");
  EXPECT_EQ((*got)[0].URL, "https://www.toutiao.com/article/101/");
  // The brackets belong to the hit's text; taking them for the array's own would cut the array in
  // the wrong place.
  EXPECT_EQ((*got)[0].Description, "科技日报: 推理框架对比 [上]");
  EXPECT_EQ((*got)[0].Engine, std::vector<std::string>{"toutiao"});
  // A blank source gives way to the media name.
  EXPECT_EQ((*got)[1].Description, "媒体名: 摘要二");
  // The third array's first article repeats the first address and is
  // dropped; the undecodable second array is passed over.
  EXPECT_EQ((*got)[2].Title, "无摘要");
  EXPECT_EQ((*got)[2].Description, "");
  // A relative address is passed on as it stands, not joined to the site root.
  EXPECT_EQ((*got)[3].URL, "/article/105/");
}

TEST(ToutiaoTest, PageChecks) {
  struct Case {
    std::string body;
    std::string kind;
    std::string message;
  };
  // The second case holds a complete, readable hit beside the captcha script and still expects
  // RequestError, so the captcha check must win over any hits. The last one has a marker but no
  // closing bracket and counts as having no results.
  const Case cases[] = {
      {"<div>请完成安全验证</div>", "RequestError", "captcha or security verification page"},
      {R"(<script src="/captcha.js"></script>"merge_article":[{"title":"t","article_url":"https://x.test/"}])",
       "RequestError", "captcha or security verification page"},
      {"<p>no data</p>", "UnexpectedError", "selector matched zero results"},
      {R"("merge_article":[{"title":"t","article_url":"https://x.test/")", "UnexpectedError",
       "selector matched zero results"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = Engine().Parse(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Engine, "toutiao");
    EXPECT_EQ(got.error().Kind, c.kind);
    EXPECT_EQ(got.error().Message, c.message);
  }
}

// Only whole copies of unit are added, so the result may fall short of size: a 17-byte unit and 8
// MiB give 493,447 copies, or 8,388,599 bytes. The unit must not be empty, or the loop would not
// end.
std::string ToutiaoRepeatedTo(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() + unit.size() <= size) out += unit;
  return out;
}

// Arrays that never close once made the scan restart after every marker
// (40,000 markers took 12 s; the page cap, half an hour).
TEST(ToutiaoTest, UnclosedArraysAreScannedOnce) {
  constexpr std::string_view kUnclosed = R"("merge_article":[)";
  const std::string good = R"("merge_article":[{"title":"kept","article_url":"https://a.test/1"}])";
  struct Case {
    const char* name;
    std::string page;
    std::size_t want;
  };
  // The third page puts a complete array first: the unclosed markers after it must not cost the
  // hit already found.
  const Case cases[] = {
      {"40,000 markers", ToutiaoRepeatedTo(kUnclosed, 40'000 * kUnclosed.size()), 0},
      {"markers up to the cap", ToutiaoRepeatedTo(kUnclosed, 8u << 20), 0},
      {"a closed array before them", good + ToutiaoRepeatedTo(kUnclosed, 8u << 20), 1},
  };
  for (const auto& c : cases) {
    auto got = Engine().Parse(c.page);
    // A want of 0 means that Parse fails with an error, not that it returns an empty list.
    if (c.want == 0) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message, "selector matched zero results") << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message;
    ASSERT_EQ(got->size(), c.want) << c.name;
    EXPECT_EQ((*got)[0].Title, "kept");
  }
}

}  // namespace
}  // namespace brindell::quarrix::engine::toutiao
