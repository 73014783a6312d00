/*
 * Checks the Wikipedia engine in two ways: a full Search against a fake server, which shows both
 * the request sent and the hits read, and Parse alone on short answers that must fail. The
 * expected messages are compared word for word, so rewording an error in the engine or its JSON
 * reader breaks these tests.
 */
#include "quarrix/engine/wikipedia/wikipedia.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "net/client/client.h"
#include "testing/http/fake_server.h"

namespace brindell::quarrix::engine::wikipedia {
namespace {

// A missing file is recorded as a failure and read as "", so the test goes on to its own checks.
std::string WikipediaFixture(const std::string& name) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

TEST(WikipediaTest, PageTwoAsksForTheSecondTenAndLinksByPageID) {
  testkit::FakeServer fake;
  testkit::Reply answer;
  answer.body = WikipediaFixture("results.json");
  // The reply is the same whatever the offset, so paging is checked on the recorded request, not
  // on the hits.
  fake.Respond("GET", "/w/api.php", answer);
  net::Client client;
  Engine e(fake.URL());
  auto got = e.Search({}, client, {"量子", 2});
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Title, "量子计算");
  EXPECT_EQ((*got)[0].URL, fake.URL("/?curid=170563"));
  EXPECT_EQ((*got)[0].Description, "量子计算是 一种 & 计算");
  EXPECT_EQ((*got)[0].Engine, std::vector<std::string>{"zhwikipedia"});
  EXPECT_EQ((*got)[1].Title, "量子比特");
  EXPECT_EQ((*got)[1].URL, fake.URL("/?curid=42"));

  auto req = fake.Requests().back();
  EXPECT_EQ(req.Query("sroffset"), "10");
  EXPECT_EQ(req.Query("srsearch"), "量子");
  EXPECT_EQ(req.header.Get("Referer"), fake.URL("/"));
  // Page 1 must start at offset 0, and the space in the text is sent as "+".
  EXPECT_EQ(New().searchURL("a b", 1),
            "https://zh.wikipedia.org/w/api.php?action=query&list=search&format=json&utf8=1&srlimit=10&sroffset=0"
            "&srsearch=a+b");
}

TEST(WikipediaTest, AnswerChecks) {
  struct Case {
    std::string body;
    std::string kind;
    std::string message;  // "*" for any non-empty message
  };
  // An empty list and an answer with no "query" at all are both EmptyResultSet, while a value of
  // the wrong type is UnexpectedError. A page id written as the text "12" is refused, not
  // converted.
  const Case cases[] = {
      {R"({"query": {"search": []}})", "EmptyResultSet", ""},
      {R"({"batchcomplete": ""})", "EmptyResultSet", ""},
      {"<html>maintenance</html>", "UnexpectedError", "*"},
      {R"({"query": {"search": [{"title": "t", "pageid": "12"}]}})", "UnexpectedError",
       R"(response.query.search[0]: field "pageid": want integer, got text)"},
      {R"({"query": "none"})", "UnexpectedError", "response.query: want object, got text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = Engine().Parse(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Engine, "zhwikipedia");
    EXPECT_EQ(got.error().Kind, c.kind);
    // The text for a body that is not JSON comes from the JSON parser, so only its presence is
    // checked.
    if (c.message == "*") {
      EXPECT_FALSE(got.error().Message.empty());
    } else {
      EXPECT_EQ(got.error().Message, c.message);
    }
  }
}

}  // namespace
}  // namespace brindell::quarrix::engine::wikipedia
