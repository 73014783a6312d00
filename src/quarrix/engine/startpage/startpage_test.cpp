/*
 * Exercises the startpage configuration through the engine it produces, from the address of a page
 * to the parsed hits. The address and no-result tests need no server; the results test serves a
 * stored page and also inspects the request that was sent.
 */
#include "quarrix/engine/startpage/startpage.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "net/client.h"
#include "testing/fake_server.h"

namespace brindell::quarrix::engine::startpage {
namespace {

std::string StartpageFixture(const std::string& file) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + file);
  EXPECT_TRUE(text.has_value()) << file;
  return text.value_or("");
}

TEST(StartpageTest, AddressesForPagesOneToThree) {
  // The trailing slash in the root must appear once in the referer and must not be doubled in the
  // search addresses.
  auto e = New("https://site.test/");
  // The query's page number is one higher than the number sent, as this and the next two checks
  // show.
  EXPECT_EQ(e.searchURL("onnx runtime", 1), "https://site.test/sp/search?query=onnx+runtime&page=0");
  EXPECT_EQ(e.searchURL("onnx runtime", 2), "https://site.test/sp/search?query=onnx+runtime&page=1");
  EXPECT_EQ(e.searchURL("onnx runtime", 3), "https://site.test/sp/search?query=onnx+runtime&page=2");
  EXPECT_EQ(e.Name(), "startpage");
  EXPECT_EQ(e.referer(), "https://site.test/");
  EXPECT_EQ(New().baseURL(), "https://www.startpage.com");
}

TEST(StartpageTest, ReadsTheResultsPage) {
  testkit::FakeServer fake;
  testkit::Reply page;
  page.body = StartpageFixture("results.html");
  page.content_type = "text/html; charset=utf-8";
  fake.Respond("GET", "/sp/search", page);
  net::Client client;
  // The fake server answers on "/sp/search", so the path of the request is tested along with its
  // parameters.
  auto got = New(fake.URL()).Search({}, client, {"onnx runtime", 2});
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Title, "Startpage one");
  EXPECT_EQ((*got)[0].URL, "https://sp.example/one");
  EXPECT_EQ((*got)[0].Description, "The description.");
  EXPECT_EQ((*got)[0].Engine, std::vector<std::string>{"startpage"});
  auto req = fake.Requests().back();
  EXPECT_EQ(req.Query("query"), "onnx runtime");
  // Page 2 was asked for; the offset of -1 makes it 1 on the wire.
  EXPECT_EQ(req.Query("page"), "1");
  EXPECT_EQ(req.header.Get("Referer"), fake.URL("/"));
}

TEST(StartpageTest, NoResultMarker) {
  // Parse works on the text alone, so the default root is never contacted.
  auto got = New().Parse(StartpageFixture("empty.html"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Engine, "startpage");
  EXPECT_EQ(got.error().Kind, "EmptyResultSet");
  EXPECT_EQ(got.error().Message, "");
}

}  // namespace
}  // namespace brindell::quarrix::engine::startpage
