#include "service/work/browser/driver.h"

#include "base/sync/context.h"
#include "service/work/browser/test_util.h"
#include "testing/common/temp_dir.h"
#include "testing/http/fake_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace brindell::service::work::browser {
namespace {

using base::Json;

resolvedProfile Resolved(const ProfileConfig& p) {
  auto r = resolveProfile(0, false, p);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : resolvedProfile{};
}

// The text items of an MCP result, joined.
std::string TextOf(const Json& result) {
  std::string out;
  if (!result.is_array()) return out;
  for (const auto& item : result) {
    if (item.value("type", "") == "text") out += item.value("text", "") + "\n";
  }
  return out;
}

TEST(MCPDriverTest, ToolSetOptions) {
  struct ReconnectCase {
    std::optional<reconnectConfig> reconnect;
    int attempts;
  };
  for (const auto& c : std::vector<ReconnectCase>{{std::nullopt, 0},
                                                  {reconnectConfig{false, 5}, 0},
                                                  {reconnectConfig{true, 0}, 1},
                                                  {reconnectConfig{true, -4}, 1},
                                                  {reconnectConfig{true, 3}, 3},
                                                  {reconnectConfig{true, 50}, 10}}) {
    ProfileConfig p = FakeBrowserProfile();
    p.Reconnect = c.reconnect;
    EXPECT_EQ(mcpToolSetOptions(Resolved(p)).max_reconnect_attempts, c.attempts)
        << (c.reconnect ? c.reconnect->MaxAttempts : -1);
  }
  ProfileConfig p{.Name = "net", .Transport = " Streamable ", .ServerURL = " http://127.0.0.1:1/mcp ",
                  .Headers = {{"X-Key", "v"}}, .Timeout = std::chrono::seconds(30)};
  auto o = mcpToolSetOptions(Resolved(p));
  EXPECT_EQ(o.connection.transport, "Streamable");
  EXPECT_EQ(o.connection.server_url, "http://127.0.0.1:1/mcp");
  EXPECT_EQ(o.connection.headers.at("X-Key"), "v");
  EXPECT_EQ(o.connection.timeout, std::chrono::seconds(30));
  EXPECT_EQ(mcpToolSetOptions(Resolved(FakeBrowserProfile())).connection.timeout, agent::mcp::ConnectionConfig{}.timeout);
  ASSERT_TRUE(o.filter);
  EXPECT_EQ(mcpToolNames().size(), 21u);
  for (const auto& name : mcpToolNames()) EXPECT_TRUE(o.filter(name)) << name;
  for (const char* name : {"browser_cookies", "browser_run_code", "echo", "BROWSER_NAVIGATE"}) {
    EXPECT_FALSE(o.filter(name)) << name;
  }
}

TEST(MCPDriverTest, ArgumentsFollowTheDeclaredSchema) {
  const Json schema{{"type", "object"},
                    {"properties",
                     {{"target", {{"type", "string"}}},
                      {"startTarget", {{"type", "string"}}},
                      {"button", {{"type", "string"}, {"enum", {"left", "right"}}}},
                      {"action", {{"type", "string"}, {"enum", {"list", "new", "close"}}}},
                      {"modifiers", {{"type", "array"}}},
                      {"maybe", {{"type", {"string", "null"}}}}}}};
  struct Case {
    Json args;
    Json want;
  };
  for (const auto& c : std::vector<Case>{
           {{{"ref", "e1"}, {"element", "element e1"}}, {{"target", "e1"}, {"element", "element e1"}}},
           {{{"ref", "e1"}, {"target", "kept"}}, {{"ref", "e1"}, {"target", "kept"}}},
           {{{"startRef", "a"}, {"endRef", "b"}}, {{"startTarget", "a"}, {"endRef", "b"}}},
           {{{"button", ""}, {"modifiers", nullptr}, {"maybe", nullptr}, {"undeclared", nullptr}},
            {{"maybe", nullptr}, {"undeclared", nullptr}}},
           {{{"button", "right"}}, {{"button", "right"}}},
           {{{"button", "wheel"}}, {{"button", "wheel"}}},  // the server's to refuse
           {{{"action", "create"}}, {{"action", "new"}}},
           {{{"action", "list"}}, {{"action", "list"}}},
       }) {
    EXPECT_EQ(adaptToSchema(c.args, schema), c.want) << c.args.dump();
  }
  // A schema without properties leaves the arguments alone.
  EXPECT_EQ(adaptToSchema(Json{{"ref", "e1"}, {"x", nullptr}}, Json{{"type", "object"}}),
            (Json{{"ref", "e1"}, {"x", nullptr}}));
}

TEST(MCPDriverTest, LifecycleAndCallsOnTheFakeServer) {
  mcpProfileDriver d(Resolved(FakeBrowserProfile()));
  base::Context ctx;
  auto before = d.Status(ctx);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(before->State, "stopped");
  EXPECT_EQ(before->ToolCount, 0);

  auto started = d.Start(ctx);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->State, "ready");
  EXPECT_EQ(started->ToolCount, 21);  // the server's two others stay hidden

  Json args{{"url", "https://a.test/"}, {"n", 2.5}, {"list", {"x"}}};
  auto r = d.Call(ctx, "browser_navigate", args);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->is_array());
  EXPECT_EQ(base::ParseJSON((*r)[0].value("text", "")).value_or(Json()), args);
  auto empty = d.Call(ctx, "browser_snapshot", nullptr);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ((*empty)[0].value("text", ""), "{}");

  for (const char* hidden : {"browser_cookies", "browser_run_code", "browser_nothing"}) {
    auto h = d.Call(ctx, hidden, Json::object());
    ASSERT_FALSE(h) << hidden;
    EXPECT_EQ(h.error().message(), fmt::format("browser backend does not expose tool \"{}\"", hidden));
  }
  auto bad = d.Call(ctx, "browser_type", Json{{"text", std::string("\xff\xfe")}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("marshal browser args: ")) << bad.error().message();

  ASSERT_TRUE(d.Stop());
  auto after = d.Status(ctx);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->State, "stopped");
  // A call after Stop connects again.
  ASSERT_TRUE(d.Call(ctx, "browser_tabs", Json{{"action", "list"}}));
  auto again = d.Status(ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->State, "ready");
  EXPECT_EQ(again->ToolCount, 21);
}

TEST(MCPDriverTest, AServerThatWillNotStart) {
  ProfileConfig p = FakeBrowserProfile();
  p.Command = std::string(BRINDELL_TOOLS_DIR) + "/no-such-mcp-server";
  mcpProfileDriver d(Resolved(p));
  base::Context ctx;
  auto start = d.Start(ctx);
  ASSERT_FALSE(start);
  auto call = d.Call(ctx, "browser_navigate", Json::object());
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), start.error().message());
  auto st = d.Status(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->State, "stopped");
}

TEST(MCPDriverTest, PlaywrightOnChromium) {
  auto suite = PlaywrightSuite();
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  testkit::FakeServer page;
  page.Respond("GET", "/", {.body = "<html><head><title>Browser Fixture</title></head>"
                                    "<body><p>fixture paragraph 4711</p></body></html>",
                            .content_type = "text/html"});
  testkit::TempDir out;
  mcpProfileDriver d(Resolved(PlaywrightProfile(*suite, out.str())));
  base::Context ctx;
  auto started = d.Start(ctx);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->State, "ready");
  EXPECT_GE(started->ToolCount, 15);
  EXPECT_LE(started->ToolCount, 21);

  auto nav = d.Call(ctx, "browser_navigate", Json{{"url", page.URL("/")}});
  ASSERT_TRUE(nav) << nav.error().message();
  EXPECT_NE(TextOf(*nav).find("Browser Fixture"), std::string::npos) << TextOf(*nav);
  auto snap = d.Call(ctx, "browser_snapshot", Json::object());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_NE(TextOf(*snap).find("fixture paragraph 4711"), std::string::npos) << TextOf(*snap);
  EXPECT_TRUE(d.Stop());
}

}  // namespace
}  // namespace brindell::service::work::browser
