#include "quarrix/engine/common/common.h"

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "net/client/client.h"
#include "testing/http/fake_server.h"

namespace brindell::quarrix::engine::common {
namespace {

testkit::Reply HtmlReply(std::string body, int status = 200) {
  testkit::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/html; charset=utf-8";
  return r;
}

TEST(PageFetchTest, SendsBrowserHeaders) {
  testkit::FakeServer fake;
  fake.Respond("GET", "/s", HtmlReply("<p>ok</p>"));
  net::Client client;
  auto body = Get({}, client, fake.URL("/s?q=a+b"), "https://site.example/");
  ASSERT_TRUE(body.has_value()) << body.error().Message;
  EXPECT_EQ(*body, "<p>ok</p>");
  auto req = fake.Requests().back();
  EXPECT_EQ(req.header.Get("User-Agent"), kDefaultUserAgent);
  EXPECT_EQ(req.header.Get("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
  EXPECT_EQ(req.header.Get("Referer"), "https://site.example/");
  EXPECT_EQ(req.Query("q"), "a b");

  ASSERT_TRUE(Get(search::WithUserAgent({}, "caller-agent/2"), client, fake.URL("/s"), "").has_value());
  req = fake.Requests().back();
  EXPECT_EQ(req.header.Get("User-Agent"), "caller-agent/2");
  EXPECT_FALSE(req.header.Has("Referer"));
}

TEST(PageFetchTest, FailuresBecomeEngineErrors) {
  testkit::FakeServer fake;
  fake.Respond("GET", "/limited", HtmlReply("slow down", 429));
  fake.Respond("GET", "/down", HtmlReply("", 503));
  testkit::Reply cut = HtmlReply(std::string(1000, 'x'));
  cut.reset_after = 10;
  fake.Respond("GET", "/cut", cut);
  net::Client client;

  struct Case {
    std::string url;
    std::string_view kind;
    std::string message;  // "" when any text will do
  };
  const Case cases[] = {
      {fake.URL("/limited"), search::kRequestError, "429 Too Many Requests"},
      {fake.URL("/down"), search::kRequestError, "503 Service Unavailable"},
      {fake.URL("/cut"), search::kRequestError, ""},
      {"http://127.0.0.1:1/", search::kRequestError, ""},
      {"http://127.0.0.1:1/%zz", search::kUnexpectedError, ""},
  };
  for (const auto& c : cases) {
    auto got = Get({}, client, c.url, "");
    ASSERT_FALSE(got.has_value()) << c.url;
    EXPECT_EQ(got.error().Kind, c.kind) << c.url;
    EXPECT_EQ(got.error().Engine, "") << c.url;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Message, c.message) << c.url;
    }
    EXPECT_FALSE(got.error().Message.empty()) << c.url;
  }
  EXPECT_EQ(WithEngine({"", std::string(search::kRequestError), "x"}, "bing").Engine, "bing");
}

TEST(PageFetchTest, BodiesPastTheCapFailWithoutBeingReadWhole) {
  testkit::FakeServer fake;
  fake.Respond("GET", "/cap", HtmlReply(std::string(kMaxBodyBytes, 'a')));
  fake.Respond("GET", "/over", HtmlReply(std::string(kMaxBodyBytes + 1, 'a')));
  // Sent chunked, so no declared length warns the client in advance.
  testkit::Reply streamed = HtmlReply(std::string(3 * kMaxBodyBytes, 'a'));
  streamed.chunk_size = 1 << 20;
  fake.Respond("GET", "/stream", streamed);
  net::Client client;

  auto at_cap = Get({}, client, fake.URL("/cap"), "");
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(at_cap->size(), kMaxBodyBytes);
  for (const char* path : {"/over", "/stream"}) {
    auto got = Get({}, client, fake.URL(path), "");
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().Kind, search::kRequestError);
    EXPECT_EQ(got.error().Message, kBodyTooLargeMessage);
  }
}

TEST(PageFetchTest, ACancelledContextIsARequestError) {
  testkit::FakeServer fake;
  testkit::Reply slow = HtmlReply("late");
  slow.delay = std::chrono::seconds(10);
  fake.Respond("GET", "/slow", slow);
  net::Client client;
  auto [ctx, cancel] = base::WithTimeout({}, std::chrono::milliseconds(100));
  auto got = Get(ctx, client, fake.URL("/slow"), "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Kind, search::kRequestError);
}

// A results site once could send an engine's GET to loopback or the LAN
// with a redirect. The engine's own host stays trusted as configured (the
// fake here is on loopback, as a local instance may be).
TEST(PageFetchTest, RedirectsLeaveTheEnginesHostOnlyForPublicAddresses) {
  testkit::FakeServer fake;
  fake.Respond("GET", "/page", HtmlReply("results"));
  fake.Respond("GET", "/moved", {.status = 302, .body = "", .headers = {{"Location", "/page"}}});
  const std::string port = fake.URL("/").substr(fake.URL("/").rfind(':') + 1);
  fake.Respond("GET", "/away",
               {.status = 302, .body = "", .headers = {{"Location", "http://localhost:" + port + "/secret"}}});
  fake.Respond("GET", "/lan", {.status = 302, .body = "", .headers = {{"Location", "http://192.168.1.1/admin"}}});
  net::Client client;

  auto same_host = Get({}, client, fake.URL("/moved"), "");
  ASSERT_TRUE(same_host.has_value()) << same_host.error().Message;
  EXPECT_EQ(*same_host, "results");
  for (const char* path : {"/away", "/lan"}) {
    auto got = Get({}, client, fake.URL(path), "");
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().Kind, search::kRequestError) << path;
    EXPECT_TRUE(base::Contains(got.error().Message, "non-public address")) << got.error().Message;
  }
  for (const auto& req : fake.Requests()) EXPECT_NE(req.path, "/secret");
}

TEST(ResultBlocksTest, SkipsBlocksWithoutLinkOrTitle) {
  auto doc = ParsePage({}, R"(
    <div class="r"><a href="/a">First</a><p>one</p></div>
    <div class="r"><a>No address</a><p>skipped</p></div>
    <div class="r"><a href="/c">   </a></div>
    <div class="r"><a href="">Empty address</a></div>
    <div class="r"><span>no link at all</span></div>)");
  ASSERT_TRUE(doc.has_value());
  BlockRules rules;
  rules.result_selector = ".r";
  rules.title_selector = "a";
  rules.desc_selector = "p";
  rules.url = [](const std::string& link) { return "u:" + link; };
  auto got = ParseBlocks(**doc, "test", rules);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Title, "First");
  EXPECT_EQ((*got)[0].URL, "u:/a");
  EXPECT_EQ((*got)[0].Description, "one");
  EXPECT_EQ((*got)[0].Engine, std::vector<std::string>{"test"});
  EXPECT_EQ((*got)[1].URL, "u:");
  EXPECT_EQ((*got)[1].Description, "");

  rules.result_selector = ".missing";
  auto none = ParseBlocks(**doc, "test", rules);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Engine, "test");
  EXPECT_EQ(none.error().Kind, search::kUnexpectedError);
  EXPECT_EQ(none.error().Message, "selector matched zero results");
}

}  // namespace
}  // namespace brindell::quarrix::engine::common
