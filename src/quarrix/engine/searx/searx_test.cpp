/*
 * Exercises the searx configuration through the generic engine it produces. Addresses are checked
 * without a network, one search runs against a fake server that serves a stored page, and the
 * no-result page goes straight to Parse. Together they cover the path from query to request to
 * hits or error.
 */
#include "quarrix/engine/searx/searx.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "net/client.h"
#include "testing/fake_server.h"

namespace brindell::quarrix::engine::searx {
namespace {

std::string SearxFixture(const std::string& file) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + file);
  // A non-fatal check, because the fatal gtest assertions cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(text.has_value()) << file;
  return text.value_or("");
}

TEST(SearxTest, AddressesForPagesOneToThree) {
  // The root is given with a trailing slash to show that the built addresses do not end up with
  // "//search".
  auto e = New("https://site.test/");
  EXPECT_EQ(e.searchURL("onnx runtime", 1), "https://site.test/search?q=onnx+runtime&categories=general&pageno=1");
  EXPECT_EQ(e.searchURL("onnx runtime", 2), "https://site.test/search?q=onnx+runtime&categories=general&pageno=2");
  EXPECT_EQ(e.searchURL("onnx runtime", 3), "https://site.test/search?q=onnx+runtime&categories=general&pageno=3");
  EXPECT_EQ(e.Name(), "searx");
  EXPECT_EQ(e.referer(), "https://site.test/");
  EXPECT_EQ(New().baseURL(), "https://searx.be");
}

TEST(SearxTest, ReadsTheResultsPage) {
  testkit::FakeServer fake;
  testkit::Reply page;
  page.body = SearxFixture("results.html");
  page.content_type = "text/html; charset=utf-8";
  fake.Respond("GET", "/search", page);
  net::Client client;
  // Page 2 is asked for so that a request stuck on the first page would fail the pageno check
  // below.
  auto got = New(fake.URL()).Search({}, client, {"onnx runtime", 2});
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Title, "Searx one");
  EXPECT_EQ((*got)[0].URL, "https://searx.example/one");
  EXPECT_EQ((*got)[0].Description, "Searx snippet.");
  EXPECT_EQ((*got)[1].Title, "Searx two");
  // This address lies on the fake server, so the link has to be resolved against the engine's
  // root.
  EXPECT_EQ((*got)[1].URL, fake.URL("/two"));
  // A hit without a description is kept, with an empty string in its place.
  EXPECT_EQ((*got)[1].Description, "");
  EXPECT_EQ((*got)[0].Engine, std::vector<std::string>{"searx"});
  auto req = fake.Requests().back();
  EXPECT_EQ(req.Query("q"), "onnx runtime");
  EXPECT_EQ(req.Query("pageno"), "2");
  EXPECT_EQ(req.header.Get("Referer"), fake.URL("/"));
}

TEST(SearxTest, NoResultMarker) {
  auto got = New().Parse(SearxFixture("empty.html"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Engine, "searx");
  EXPECT_EQ(got.error().Kind, "EmptyResultSet");
  EXPECT_EQ(got.error().Message, "");
}

}  // namespace
}  // namespace brindell::quarrix::engine::searx
