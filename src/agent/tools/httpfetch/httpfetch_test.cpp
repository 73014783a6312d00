#include "agent/tools/httpfetch/httpfetch.h"

#include "testing/http/fake_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::agent::tools {
namespace {

using base::Json;

base::Result<Json> Fetch(tool::Tool& t, const Json& args) {
  return dynamic_cast<tool::CallableTool&>(t).Call(base::Context(), args);
}

TEST(WebFetchTest, RefusesPrivateAddressesBeforeConnecting) {
  testkit::FakeServer server;
  server.Respond("GET", "/", testkit::Reply{.body = "hello", .content_type = "text/plain"});
  auto t = NewWebFetchTool();
  for (const std::string& url : {server.URL("/"), std::string("http://localhost:") + std::to_string(server.port()) + "/",
                                std::string("http://10.1.2.3/"), std::string("http://[::1]/"),
                                std::string("http://169.254.169.254/latest/meta-data"), std::string("file:///etc/passwd"),
                                std::string("ftp://example.com/x")}) {
    auto r = Fetch(*t, {{"url", url}});
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(base::Is(r.error(), net::kFetchRefusedCode)) << url << ": " << r.error().message();
  }
  // A public-looking name that resolves to a private address is refused too.
  WebFetchOptions options;
  options.guard.resolve = [](const std::string&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"192.168.1.5"};
  };
  auto named = Fetch(*NewWebFetchTool(options), {{"url", "http://intranet.example.com/"}});
  ASSERT_FALSE(named);
  EXPECT_TRUE(base::Is(named.error(), net::kFetchRefusedCode)) << named.error().message();
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(WebFetchTest, ReturnsPageTextCutToTheLimit) {
  testkit::FakeServer server;
  server.Respond("GET", "/page",
                 testkit::Reply{.body = "<html><head><title>T</title><style>p{}</style><script>var x=1;</script>"
                                        "</head><body><p>Hello &amp; <b>welcome</b></p><div>second&#33;</div>"
                                        "<!-- hidden --></body></html>",
                                .content_type = "text/html; charset=utf-8"});
  server.Respond("GET", "/bin", testkit::Reply{.body = "\x89PNG", .content_type = "image/png"});
  WebFetchOptions options;
  options.guard.allow_address = [](std::string_view ip) { return ip == "127.0.0.1"; };
  auto t = NewWebFetchTool(options);
  auto r = Fetch(*t, {{"url", server.URL("/page")}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["content"], "T\nHello & welcome\nsecond!");
  EXPECT_EQ((*r)["status"], 200);
  EXPECT_FALSE(r->contains("truncated"));

  auto cut = Fetch(*t, {{"url", server.URL("/page")}, {"max_chars", 4}});
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["content"], "T\nHe");
  EXPECT_EQ((*cut)["truncated"], true);

  EXPECT_FALSE(Fetch(*t, {{"url", server.URL("/bin")}}));
  EXPECT_FALSE(Fetch(*t, Json::object()));
}

TEST(WebFetchTest, LivesInTheSetHttpfetch) {
  auto set = NewHTTPFetchToolSet();
  EXPECT_EQ(set->Name(), "httpfetch");
  auto tools = set->Tools(base::Context());
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]->Declaration().name, "web_fetch");
  EXPECT_EQ(tool::ToolSetNameOf(*tools[0]), "httpfetch");
}

}  // namespace
}  // namespace brindell::agent::tools
