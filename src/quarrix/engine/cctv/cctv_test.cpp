/*
 * Checks the CCTV engine's addresses, its rule for click links, the pairing of headings with
 * snippets, and its behaviour on very large pages. The stored page is served over loopback for the
 * full Search, while the large pages are built in memory and given straight to Parse.
 */
#include "quarrix/engine/cctv/cctv.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "net/client/client.h"
#include "testing/http/fake_server.h"

namespace brindell::quarrix::engine::cctv {
namespace {

std::string CctvFixture(const std::string& name) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + name);
  // A missing fixture is reported by name and read as an empty page.
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

TEST(CctvTest, AddressesForPagesOneToThree) {
  Engine e("https://cctv.test");
  for (int page : {1, 2, 3}) {
    // The query is escaped as UTF-8 bytes with the space as "+", and the page number is sent
    // unchanged, page 1 included.
    EXPECT_EQ(e.searchURL("冬季 新闻", page),
              "https://cctv.test/search.php?qtext=%E5%86%AC%E5%AD%A3+%E6%96%B0%E9%97%BB&type=web&page=" +
                  std::to_string(page));
  }
  EXPECT_EQ(New().searchURL("x", 2), "https://search.cctv.com/search.php?qtext=x&type=web&page=2");
}

TEST(CctvTest, TargetRule) {
  struct Case {
    const char* link;
    const char* want;
  };
  // In order: a target escaped once, one escaped twice, a target that is not http(s), an empty
  // target and a plain relative link. The last three fall back to the link resolved against the
  // root.
  const Case cases[] = {
      {"/click.php?targetpage=https%3A%2F%2Fnews.cctv.com%2Fa.shtml&point=1", "https://news.cctv.com/a.shtml"},
      {"https://other.test/c?targetpage=http%253A%252F%252Ftv.cctv.com%252Fb", "http://tv.cctv.com/b"},
      {"/click.php?targetpage=%2Flocal", "https://cctv.test/click.php?targetpage=%2Flocal"},
      {"/click.php?targetpage=", "https://cctv.test/click.php?targetpage="},
      {"video/x.shtml", "https://cctv.test/video/x.shtml"},
  };
  for (const auto& c : cases) EXPECT_EQ(cctvTargetURL("https://cctv.test", c.link), c.want) << c.link;
}

TEST(CctvTest, ReadsHeadingsAndTheSnippetsBesideThem) {
  testkit::FakeServer fake;
  testkit::Reply page;
  page.body = CctvFixture("results.html");
  page.content_type = "text/html; charset=utf-8";
  fake.Respond("GET", "/search.php", page);
  net::Client client;
  auto got = Engine(fake.URL()).Search({}, client, {"冬季 新闻", 2});
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  // The hit without any snippet counts as well; it is the third, with an empty description.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Title, "冬季 新闻");
  EXPECT_EQ((*got)[0].URL, "https://news.cctv.com/2026/12/16/ARTI1.shtml");
  EXPECT_EQ((*got)[0].Description, "第一条 摘要");
  // The parent's first snippet is blank: the next sibling snippet is taken.
  EXPECT_EQ((*got)[1].URL, fake.URL("/video/abc.shtml"));
  EXPECT_EQ((*got)[1].Description, "兄弟 摘要");
  // Its target is a local path, so the click link itself is kept.
  EXPECT_EQ((*got)[2].URL, fake.URL("/click.php?targetpage=%2Flocal%2Fpage"));
  EXPECT_EQ((*got)[2].Description, "");
  auto req = fake.Requests().back();
  EXPECT_EQ(req.Query("qtext"), "冬季 新闻");
  EXPECT_EQ(req.Query("type"), "web");
  EXPECT_EQ(req.Query("page"), "2");
  EXPECT_EQ(req.header.Get("Referer"), fake.URL("/"));
}

TEST(CctvTest, NoResultMarker) {
  auto got = Engine().Parse(CctvFixture("empty.html"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Engine, "cctv");
  EXPECT_EQ(got.error().Kind, "EmptyResultSet");
  EXPECT_EQ(got.error().Message, "");
}

// Repeats unit as often as it fits whole into size bytes, so markup is not cut in the middle. unit
// must hold at least one byte, or the loop would not end.
std::string CctvRepeatedTo(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() + unit.size() <= size) out += unit;
  return out;
}

// Headings that share one parent once cost a search of the parent's whole
// subtree and a copy of every later sibling each (20,000 took 99 s).
TEST(CctvTest, ManyHeadingsUnderOneParentAreReadInOnePass) {
  // One block is 35 bytes, so 20,000 of them make a page of 700,000 bytes.
  constexpr std::string_view kBlock = "<h3 class=tit><a href=/a>t</a></h3>";
  struct Case {
    const char* name;
    std::string page;
    std::size_t want_results;
    const char* want_description;
  };
  // The two pages take the two ways to a snippet. In the first, the parent's first snippet has
  // text and serves every heading. In the second it is blank, so each heading needs the next
  // sibling snippet, which lies behind all the headings.
  const Case cases[] = {
      {"20,000 headings and a snippet", "<div>" + CctvRepeatedTo(kBlock, 20'000 * kBlock.size()) +
                                            "<p class=bre>shared</p></div>", 20'000, "shared"},
      {"20,000 headings and a blank snippet", "<div><p class=bre> </p>" +
                                                  CctvRepeatedTo(kBlock, 20'000 * kBlock.size()) +
                                                  "<p class=bre>after</p></div>", 20'000, "after"},
  };
  for (const auto& c : cases) {
    auto got = Engine("https://cctv.test").Parse(c.page);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message;
    ASSERT_EQ(got->size(), c.want_results) << c.name;
    // First and last heading are compared because they lie farthest apart: the shared snippet must
    // reach both.
    EXPECT_EQ(got->front().Description, c.want_description) << c.name;
    EXPECT_EQ(got->back().Description, c.want_description) << c.name;
  }
  // At the page cap the tree needs more memory than a parse may take.
  auto capped = Engine("https://cctv.test").Parse("<div>" + CctvRepeatedTo(kBlock, 8u << 20));
  // 8 MiB hold 239,674 whole blocks. The parse must end in an error, not in a shortened list of
  // hits.
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().Kind, "UnexpectedError");
  EXPECT_EQ(capped.error().Message, "html: the page needs more than 64 MiB to parse");
}

}  // namespace
}  // namespace brindell::quarrix::engine::cctv
