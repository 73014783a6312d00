/*
 * Checks the Yahoo settings through the shared HTML engine: the addresses built for several pages,
 * the hits read from a saved results page served by a fake server, and the error for a page that
 * says it found nothing. The selectors are exercised only through the fixtures, so a changed
 * selector shows up as a missing or different hit.
 */
#include "quarrix/engine/yahoo/yahoo.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "net/client.h"
#include "testing/fake_server.h"

namespace brindell::quarrix::engine::yahoo {
namespace {

// Returns "" after recording the failure when the file cannot be read.
std::string YahooFixture(const std::string& file) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + file);
  EXPECT_TRUE(text.has_value()) << file;
  return text.value_or("");
}

TEST(YahooTest, AddressesForPagesOneToThree) {
  // The root is given with a trailing "/", yet the addresses below must hold a single slash before
  // "search".
  auto e = New("https://site.test/");
  EXPECT_EQ(e.searchURL("onnx runtime", 1), "https://site.test/search?p=onnx+runtime&b=1");
  EXPECT_EQ(e.searchURL("onnx runtime", 2), "https://site.test/search?p=onnx+runtime&b=11");
  EXPECT_EQ(e.searchURL("onnx runtime", 3), "https://site.test/search?p=onnx+runtime&b=21");
  EXPECT_EQ(e.Name(), "yahoo");
  EXPECT_EQ(e.referer(), "https://site.test/");
  // The stored root has no trailing slash; referer() above is expected to end in one.
  EXPECT_EQ(New().baseURL(), "https://search.yahoo.com");
}

TEST(YahooTest, ReadsTheResultsPage) {
  testkit::FakeServer fake;
  testkit::Reply page;
  page.body = YahooFixture("results.html");
  page.content_type = "text/html; charset=utf-8";
  fake.Respond("GET", "/search", page);
  net::Client client;
  auto got = New(fake.URL()).Search({}, client, {"onnx runtime", 2});
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Title, "Yahoo one");
  EXPECT_EQ((*got)[0].URL, "https://yahoo.example/one");
  EXPECT_EQ((*got)[0].Description, "A Yahoo snippet.");
  EXPECT_EQ((*got)[1].Title, "Yahoo two");
  EXPECT_EQ((*got)[1].URL, "https://yahoo.example/two");
  EXPECT_EQ((*got)[1].Description, "Second snippet.");
  EXPECT_EQ((*got)[0].Engine, std::vector<std::string>{"yahoo"});
  auto req = fake.Requests().back();
  EXPECT_EQ(req.Query("p"), "onnx runtime");
  // Page 2 starts at hit 11, ten after the first.
  EXPECT_EQ(req.Query("b"), "11");
  EXPECT_EQ(req.header.Get("Referer"), fake.URL("/"));
}

TEST(YahooTest, NoResultMarker) {
  // The marker for no results must give EmptyResultSet with no message, which tells a search
  // without hits from a page that could not be read.
  auto got = New().Parse(YahooFixture("empty.html"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Engine, "yahoo");
  EXPECT_EQ(got.error().Kind, "EmptyResultSet");
  EXPECT_EQ(got.error().Message, "");
}

}  // namespace
}  // namespace brindell::quarrix::engine::yahoo
