/*
 * Covers the Qwant options through the generic engine: the addresses for three pages, hits read
 * from a saved page that a fake server sends, and the error for a saved page without results.
 */
#include "quarrix/engine/qwant/qwant.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "net/client.h"
#include "testing/fake_server.h"

namespace brindell::quarrix::engine::qwant {
namespace {

std::string QwantFixture(const std::string& file) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + file);
  // Records a missing file and goes on with ""; ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(text.has_value()) << file;
  return text.value_or("");
}

TEST(QwantTest, AddressesForPagesOneToThree) {
  auto e = New("https://site.test/");
  // The query follows the root directly, so the address has a single "/" although the root was
  // given with one.
  EXPECT_EQ(e.searchURL("onnx runtime", 1), "https://site.test/?q=onnx+runtime&t=web&p=1");
  EXPECT_EQ(e.searchURL("onnx runtime", 2), "https://site.test/?q=onnx+runtime&t=web&p=2");
  EXPECT_EQ(e.searchURL("onnx runtime", 3), "https://site.test/?q=onnx+runtime&t=web&p=3");
  EXPECT_EQ(e.Name(), "qwant");
  EXPECT_EQ(e.referer(), "https://site.test/");
  EXPECT_EQ(New().baseURL(), "https://www.qwant.com");
}

TEST(QwantTest, ReadsTheResultsPage) {
  testkit::FakeServer fake;
  testkit::Reply page;
  page.body = QwantFixture("results.html");
  page.content_type = "text/html; charset=utf-8";
  // Qwant's results live at the root path; the query is not part of the route.
  fake.Respond("GET", "/", page);
  net::Client client;
  auto got = New(fake.URL()).Search({}, client, {"onnx runtime", 2});
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  // Guards the indexing below.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Title, "Qwant one");
  EXPECT_EQ((*got)[0].URL, "https://qwant.example/one");
  EXPECT_EQ((*got)[0].Description, "First paragraph.");
  EXPECT_EQ((*got)[1].Title, "Qwant two");
  EXPECT_EQ((*got)[1].URL, "https://qwant.example/two");
  EXPECT_EQ((*got)[1].Description, "Second.");
  EXPECT_EQ((*got)[0].Engine, std::vector<std::string>{"qwant"});
  auto req = fake.Requests().back();
  // The decoded value, with a space where the address has "+".
  EXPECT_EQ(req.Query("q"), "onnx runtime");
  EXPECT_EQ(req.Query("p"), "2");
  EXPECT_EQ(req.header.Get("Referer"), fake.URL("/"));
}

TEST(QwantTest, NoResultMarker) {
  // The default root is enough here, since nothing is fetched.
  auto got = New().Parse(QwantFixture("empty.html"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Engine, "qwant");
  EXPECT_EQ(got.error().Kind, "EmptyResultSet");
  EXPECT_EQ(got.error().Message, "");
}

}  // namespace
}  // namespace brindell::quarrix::engine::qwant
