/*
 * Covers the DuckDuckGo options through the generic engine: the addresses built, a saved results
 * page served by a local fake server, and a saved page that carries the no-result marker.
 */
#include "quarrix/engine/duckduckgo/duckduckgo.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "net/client.h"
#include "testing/fake_server.h"

namespace brindell::quarrix::engine::duckduckgo {
namespace {

std::string DuckduckgoFixture(const std::string& file) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + file);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void; a missing file
  // is recorded and reads as "".
  EXPECT_TRUE(text.has_value()) << file;
  return text.value_or("");
}

TEST(DuckduckgoTest, AddressesForPagesOneToThree) {
  auto e = New("https://site.test/");
  EXPECT_EQ(e.searchURL("onnx runtime", 1), "https://site.test/html/?q=onnx+runtime&s=0");
  EXPECT_EQ(e.searchURL("onnx runtime", 2), "https://site.test/html/?q=onnx+runtime&s=30");
  EXPECT_EQ(e.searchURL("onnx runtime", 3), "https://site.test/html/?q=onnx+runtime&s=60");
  EXPECT_EQ(e.Name(), "duckduckgo");
  EXPECT_EQ(e.referer(), "https://site.test/");
  // The default root comes back without a trailing "/".
  EXPECT_EQ(New().baseURL(), "https://html.duckduckgo.com");
}

TEST(DuckduckgoTest, ReadsTheResultsPage) {
  testkit::FakeServer fake;
  testkit::Reply page;
  page.body = DuckduckgoFixture("results.html");
  page.content_type = "text/html; charset=utf-8";
  fake.Respond("GET", "/html/", page);
  net::Client client;
  // Page 2 makes the offset visible: 30 * 2 - 30 = 30, checked in the request below.
  auto got = New(fake.URL()).Search({}, client, {"onnx runtime", 2});
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Title, "Get started with ONNX Runtime");
  EXPECT_EQ((*got)[0].URL, "https://onnxruntime.ai/docs/get-started/");
  EXPECT_EQ((*got)[0].Description, "Install and run your first model.");
  EXPECT_EQ((*got)[1].Title, "Relative link");
  // The relative link resolves against the engine's root, here the fake server.
  EXPECT_EQ((*got)[1].URL, fake.URL("/l/?uddg=local"));
  EXPECT_EQ((*got)[1].Description, "");
  EXPECT_EQ((*got)[0].Engine, std::vector<std::string>{"duckduckgo"});
  // Query gives decoded values, so the "+" of the address is a space again.
  auto req = fake.Requests().back();
  EXPECT_EQ(req.Query("q"), "onnx runtime");
  EXPECT_EQ(req.Query("s"), "30");
  EXPECT_EQ(req.header.Get("Referer"), fake.URL("/"));
}

TEST(DuckduckgoTest, NoResultMarker) {
  // Parse works on the text alone, so no client or server is needed.
  auto got = New().Parse(DuckduckgoFixture("empty.html"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Engine, "duckduckgo");
  EXPECT_EQ(got.error().Kind, "EmptyResultSet");
  EXPECT_EQ(got.error().Message, "");
}

}  // namespace
}  // namespace brindell::quarrix::engine::duckduckgo
