/*
 * Checks the options given to the shared HTML engine by their effect: the addresses built, the
 * hits read from a stored page through a loopback server, and the error for a page without
 * results.
 */
#include "quarrix/engine/brave/brave.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "net/client.h"
#include "testing/fake_server.h"

namespace brindell::quarrix::engine::brave {
namespace {

std::string BraveFixture(const std::string& file) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + file);
  // Only records the failure; the caller then works on an empty page.
  EXPECT_TRUE(text.has_value()) << file;
  return text.value_or("");
}

TEST(BraveTest, AddressesForPagesOneToThree) {
  auto e = New("https://site.test/");
  // The root's trailing slash is gone from the address, and the offset is one less than the page.
  EXPECT_EQ(e.searchURL("onnx runtime", 1), "https://site.test/search?q=onnx+runtime&offset=0");
  EXPECT_EQ(e.searchURL("onnx runtime", 2), "https://site.test/search?q=onnx+runtime&offset=1");
  EXPECT_EQ(e.searchURL("onnx runtime", 3), "https://site.test/search?q=onnx+runtime&offset=2");
  EXPECT_EQ(e.Name(), "brave");
  // The referer keeps the slash that the base address loses.
  EXPECT_EQ(e.referer(), "https://site.test/");
  EXPECT_EQ(New().baseURL(), "https://search.brave.com");
}

TEST(BraveTest, ReadsTheResultsPage) {
  testkit::FakeServer fake;
  testkit::Reply page;
  page.body = BraveFixture("results.html");
  page.content_type = "text/html; charset=utf-8";
  fake.Respond("GET", "/search", page);
  net::Client client;
  // Page 2 is requested, so the query must carry offset=1.
  auto got = New(fake.URL()).Search({}, client, {"onnx runtime", 2});
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Title, "Brave hit");
  EXPECT_EQ((*got)[0].URL, "https://docs.example/brave");
  EXPECT_EQ((*got)[0].Description, "A snippet from Brave.");
  EXPECT_EQ((*got)[1].Title, "Local page");
  // The second hit's link is relative in effect: its address is expected under the server's own
  // root.
  EXPECT_EQ((*got)[1].URL, fake.URL("/local/page"));
  EXPECT_EQ((*got)[1].Description, "");
  EXPECT_EQ((*got)[0].Engine, std::vector<std::string>{"brave"});
  auto req = fake.Requests().back();
  EXPECT_EQ(req.Query("q"), "onnx runtime");
  EXPECT_EQ(req.Query("offset"), "1");
  EXPECT_EQ(req.header.Get("Referer"), fake.URL("/"));
}

TEST(BraveTest, NoResultMarker) {
  // Parse needs no server, so the default root serves here without a fetch.
  auto got = New().Parse(BraveFixture("empty.html"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Engine, "brave");
  EXPECT_EQ(got.error().Kind, "EmptyResultSet");
  EXPECT_EQ(got.error().Message, "");
}

}  // namespace
}  // namespace brindell::quarrix::engine::brave
