/*
 * Drives the routes in memory, without a socket: a fake search service supplies the answer and
 * records the queries it gets, and a recorder captures the response. The cases cover fixed
 * answers, JSON, the result page, the start page and the OpenSearch description. They check two
 * directions, what the front end asks of the service and how it writes the answer out. Escaping is
 * tested with markup in the request, in results and in engine names.
 */
#include "quarrix/httpapi/server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text/json.h"
#include "quarrix/httpapi/pages.h"
#include "quarrix/httpapi/test_util.h"
#include "testing/http/recorder.h"

namespace brindell::quarrix::httpapi {
namespace {

struct Served {
  int status;
  net::Header headers;
  std::string body;
};

// Each call gets its own recorder, so one handler can serve several requests without their answers
// mixing.
Served ServeFront(const net::Handler& h, std::string_view method, std::string_view target) {
  testkit::ResponseRecorder rec;
  net::Request req = testkit::NewRequest(method, target);
  h(rec, req);
  return {rec.StatusCode(), rec.headers, rec.body};
}

// Each part feeds a check: a title with markup, a link with a script scheme, markup in a
// description, and one engine error with a message and one without. Query text and page are left
// unset on purpose of no check here; the JSON test reads them from the served answer.
search::Response SampleAnswer() {
  search::Response r;
  r.Engines = {"bing", "sogou"};
  r.Results = {
      {"ONNX <Runtime> & more", "https://onnxruntime.ai/docs", "Docs & guides", {"bing", "sogou"}},
      {"Evil", "javascript:alert(document.cookie)", "<img src=x onerror=alert(1)>", {"bing"}},
  };
  r.EngineErrorsInfo = {{"sogou", "RequestError", "429 Too Many Requests"}, {"so360", "EmptyResultSet", ""}};
  r.Errors = r.EngineErrorsInfo;
  r.HasNextPage = true;
  r.Duration = "12ms";
  return r;
}

TEST(FrontEndTest, FixedRoutes) {
  auto service = std::make_shared<FakeSearchService>();
  net::Handler h = NewHTTPHandler(service);
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string content_type;
    std::string body;  // exact, or a part when contains is set
    bool contains = false;
  };
  // The POST row shows that the method does not matter, "%20%20" that a query of blanks counts as
  // missing, and "/about/more" that a route does not cover the paths below it.
  const Case cases[] = {
      {"GET", "/healthz", 200, "application/json; charset=utf-8", R"({"ok":true})"},
      {"POST", "/healthz", 200, "application/json; charset=utf-8", R"({"ok":true})"},
      {"GET", "/robots.txt", 200, "text/plain; charset=utf-8",
       "User-agent: *\nDisallow: /search\nDisallow: /api/search\n"},
      {"GET", "/api/search", 400, "text/plain; charset=utf-8", "missing q query parameter\n"},
      {"GET", "/api/search?q=%20%20", 400, "text/plain; charset=utf-8", "missing q query parameter\n"},
      {"GET", "/about/more", 404, "text/html; charset=utf-8", std::string(kNotFoundPage)},
      {"GET", "/missing", 404, "text/html; charset=utf-8", std::string(kNotFoundPage)},
      {"GET", "/about", 200, "text/html; charset=utf-8", "<a href=\"/opensearch.xml\">", true},
      {"GET", "/settings", 200, "text/html; charset=utf-8", "<code>config.yaml</code>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Served got = ServeFront(h, c.method, c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.headers.Get("Content-Type"), c.content_type);
    if (c.contains) {
      EXPECT_NE(got.body.find(c.body), std::string::npos) << got.body;
    } else {
      EXPECT_EQ(got.body, c.body);
    }
  }
  // The plain-text error also carries this header, which tells browsers not to guess another
  // content type.
  EXPECT_EQ(ServeFront(h, "GET", "/api/search").headers.Get("X-Content-Type-Options"), "nosniff");
  // None of the requests above may reach the service, including the two refused searches.
  EXPECT_TRUE(service->queries.empty());
}

TEST(FrontEndTest, JSONSearch) {
  auto service = std::make_shared<FakeSearchService>();
  service->answer = SampleAnswer();
  net::Handler h = NewHTTPHandler(service);
  // Both addresses must give the same JSON. In the first, "+onnx+" decodes to the word with a
  // blank on each side, which trimming removes.
  for (std::string target : {"/api/search?q=+onnx+&page=2", "/search?q=onnx&page=2&json=true"}) {
    SCOPED_TRACE(target);
    Served got = ServeFront(h, "GET", target);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json; charset=utf-8");
    ASSERT_FALSE(got.body.empty());
    EXPECT_EQ(got.body.back(), '\n');
    // Markup characters never appear raw in the JSON text.
    EXPECT_EQ(got.body.find('<'), std::string::npos);
    EXPECT_NE(got.body.find("\\u003cRuntime\\u003e \\u0026 more"), std::string::npos) << got.body;
    auto j = base::Json::parse(got.body);
    // SampleAnswer sets no query text, so this value has to come from the request by way of the
    // service.
    EXPECT_EQ(j["query"], "onnx");
    EXPECT_EQ(j["page"], 2);
    EXPECT_EQ(j["results"][0]["title"], "ONNX <Runtime> & more");
    EXPECT_EQ(j["engineErrorsInfo"][0]["engine"], "sogou");
  }
  // Anything but json=true is the page.
  for (std::string target : {"/search?q=onnx", "/search?q=onnx&json=1", "/?q=onnx&json=true"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(ServeFront(h, "GET", target).headers.Get("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST(FrontEndTest, SearchPage) {
  auto service = std::make_shared<FakeSearchService>();
  service->answer = SampleAnswer();
  net::Handler h = NewHTTPHandler(service);
  // Decodes to "onnx" in quotes followed by <b>, on page 2, so one request tests the input field,
  // the page links and the query handed to the service.
  Served got = ServeFront(h, "GET", "/search?q=%22onnx%22+%3Cb%3E&page=2");
  ASSERT_EQ(got.status, 200);
  const std::string& page = got.body;
  auto has = [&page](std::string_view part) { return page.find(part) != std::string::npos; };
  EXPECT_TRUE(has("<html lang=\"zh-CN\">"));
  EXPECT_TRUE(has("<title>Quarrix 中文搜索</title>"));
  // The query returns to the input field with its quotes as entities, so it cannot end the value
  // attribute.
  EXPECT_TRUE(has("value=\"&#34;onnx&#34; &lt;b&gt;\""));
  EXPECT_TRUE(has("找到 2 条结果，用时 12ms"));
  EXPECT_FALSE(has("来自缓存"));
  EXPECT_TRUE(has("部分搜索引擎失败"));
  EXPECT_TRUE(has("sogou: RequestError - 429 Too Many Requests"));
  EXPECT_TRUE(has("<div>so360: EmptyResultSet</div>"));
  EXPECT_TRUE(has("<a href=\"https://onnxruntime.ai/docs\" target=\"_blank\" rel=\"noopener noreferrer\">"
                  "ONNX &lt;Runtime&gt; &amp; more</a>"));
  // Each engine name is followed by a blank, the last one too.
  EXPECT_TRUE(has("bing sogou "));
  // A foreign scheme never reaches a link target, and markup from a site stays text.
  EXPECT_FALSE(has("href=\"javascript:"));
  EXPECT_TRUE(has("href=\"#quarrix-unsafe-url\""));
  EXPECT_FALSE(has("<img"));
  EXPECT_TRUE(has("&lt;img src=x onerror=alert(1)&gt;"));
  // The link encodes the decoded query afresh, and its page number is one below the current 2; the
  // next link has 3.
  EXPECT_TRUE(has("<a href=\"/search?q=%22onnx%22+%3Cb%3E&amp;page=1\">上一页</a>"));
  EXPECT_TRUE(has("第 2 页"));
  EXPECT_TRUE(has("<a href=\"/search?q=%22onnx%22+%3Cb%3E&amp;page=3\">下一页</a>"));
  // Rendering the page costs exactly one search.
  ASSERT_EQ(service->queries.size(), 1u);
  EXPECT_EQ(service->queries[0].Text, "\"onnx\" <b>");
  EXPECT_EQ(service->queries[0].Page, 2);

  // The second half swaps in an empty, cached answer; the handler sees it because it holds the
  // same service object.
  service->answer = search::Response{};
  service->answer.Cached = true;
  service->answer.Duration = "1ms";
  // "-2" is a number below 1 and "abc" is no number, yet both must become page 1. The second
  // target also shows that the root path runs searches.
  for (std::string target : {"/search?q=x&page=-2", "/?q=x&page=abc"}) {
    SCOPED_TRACE(target);
    std::string body = ServeFront(h, "GET", target).body;
    EXPECT_NE(body.find("找到 0 条结果，用时 1ms，来自缓存"), std::string::npos);
    EXPECT_NE(body.find("没有结果。若上游失败，错误会显示在上方。"), std::string::npos);
    EXPECT_NE(body.find("第 1 页"), std::string::npos);
    // On page 1 with no further page announced, neither link may appear.
    EXPECT_EQ(body.find("上一页"), std::string::npos);
    EXPECT_EQ(body.find("下一页"), std::string::npos);
    EXPECT_EQ(service->queries.back().Page, 1);
  }
}

TEST(FrontEndTest, StartPage) {
  auto named = std::make_shared<FakeSearchService>();
  // The second name holds markup, to show that engine names are escaped like other values. Names
  // are set before the handler is made, since the server reads them at construction.
  named->names = {"bing", "<x>"};
  std::string body = ServeFront(NewHTTPHandler(named), "GET", "/").body;
  EXPECT_NE(body.find("当前启用引擎：<code>bing</code> <code>&lt;x&gt;</code> "), std::string::npos) << body;
  EXPECT_NE(body.find("placeholder=\"输入中文关键词\""), std::string::npos);
  // Showing the start page must not trigger a search.
  EXPECT_TRUE(named->queries.empty());

  // "+" decodes to a blank and trims to nothing, so /search shows the start page too; with no
  // engine names it prints the general text.
  body = ServeFront(NewHTTPHandler(std::make_shared<FakeSearchService>()), "GET", "/search?q=+").body;
  EXPECT_NE(body.find("默认启用全部已实现网页搜索引擎"), std::string::npos);
}

TEST(FrontEndTest, OpenSearchUsesTheRequestHost) {
  net::Handler h = NewHTTPHandler(std::make_shared<FakeSearchService>());
  testkit::ResponseRecorder rec;
  net::Request req = testkit::NewRequest("GET", "/opensearch.xml");
  // The port must survive into the templates, since the address is built from the host exactly as
  // the request carries it.
  req.host = "search.local:8443";
  h(rec, req);
  EXPECT_EQ(rec.headers.Get("Content-Type"), "application/opensearchdescription+xml; charset=utf-8");
  EXPECT_NE(rec.body.find("xmlns=\"http://a9.com/-/spec/opensearch/1.1/\""), std::string::npos);
  // The single braces matter: browsers look for {searchTerms} literally.
  EXPECT_NE(rec.body.find("template=\"http://search.local:8443/search?q={searchTerms}\""), std::string::npos)
      << rec.body;
  EXPECT_NE(rec.body.find("template=\"http://search.local:8443/search?q={searchTerms}&amp;json=true\""),
            std::string::npos);
  EXPECT_NE(rec.body.find("<ShortName>Quarrix</ShortName>"), std::string::npos);

  // A fresh recorder keeps the first body out of this check; the same request is sent again with
  // only the TLS flag changed, and the scheme must follow it.
  testkit::ResponseRecorder tls_rec;
  req.tls = true;
  h(tls_rec, req);
  EXPECT_NE(tls_rec.body.find("template=\"https://search.local:8443/search"), std::string::npos);
}

}  // namespace
}  // namespace brindell::quarrix::httpapi
