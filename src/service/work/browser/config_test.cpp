#include "service/work/browser/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindell::service::work::browser {
namespace {

ProfileConfig Stdio(std::string name) { return {.Name = std::move(name), .Transport = "stdio", .Command = "node"}; }

struct ResolveCase {
  std::string label;
  ToolConfig config;
  std::string error;           // empty: resolves
  std::string default_profile;  // when it resolves
};

TEST(ResolveConfigTest, Cases) {
  std::vector<ResolveCase> cases{
      {"no profiles", {}, "browser provider requires at least one profile", ""},
      {"one nameless profile", {.Profiles = {{.Transport = "stdio", .Command = "node"}}}, "", "zuduvozu"},
      {"a second nameless profile",
       {.Profiles = {Stdio("a"), {.Transport = "stdio", .Command = "node"}}},
       "browser profile at index 1 is missing name",
       ""},
      {"neither driver nor shared server",
       {.Profiles = {{.Name = "plain"}}},
       R"(browser profile "plain": unsupported transport "")",
       ""},
      {"routed once a host server is set",
       {.HostServerURL = " http://127.0.0.1:9 ", .Profiles = {{.Name = "plain"}}},
       "",
       "plain"},
      {"routed once a node is set",
       {.Nodes = {{.Name = "n1", .ServerURL = "http://127.0.0.1:9"}}, .Profiles = {{.Name = "plain"}}},
       "",
       "plain"},
      {"a node without URL is no server",
       {.Nodes = {{.ID = "n1", .ServerURL = " "}}, .Profiles = {{.Name = "plain"}}},
       R"(browser profile "plain": unsupported transport "")",
       ""},
      {"transport in capitals with blanks",
       {.Profiles = {{.Name = "p", .Transport = " STDIO ", .Command = "node"}}},
       "",
       "p"},
      {"stdio without command",
       {.Profiles = {{.Name = "p", .Transport = "stdio", .Command = "  "}}},
       R"(browser profile "p": stdio transport requires command)",
       ""},
      {"sse without URL",
       {.Profiles = {{.Name = "p", .Transport = "sse"}}},
       R"(browser profile "p": network transport requires server_url)",
       ""},
      {"streamable_http with URL",
       {.Profiles = {{.Name = "p", .Transport = "streamable_http", .ServerURL = "http://127.0.0.1:9/mcp"}}},
       "",
       "p"},
      {"websocket",
       {.Profiles = {{.Name = "p", .Transport = " WebSocket "}}},
       R"(browser profile "p": unsupported transport "WebSocket")",
       ""},
      {"server URL and transport together",
       {.Profiles = {{.Name = "p", .BrowserServerURL = "http://127.0.0.1:9", .Transport = "stdio", .Command = "x"}}},
       R"(browser profile "p" cannot mix browser_server_url with transport)",
       ""},
      {"padded duplicate names",
       {.Profiles = {Stdio("work"), Stdio(" work ")}},
       R"(browser profile "work" is duplicated)",
       ""},
      {"named default", {.DefaultProfile = " b ", .Profiles = {Stdio("a"), Stdio("b")}}, "", "b"},
      {"unknown default",
       {.DefaultProfile = "chrome", .Profiles = {Stdio("a")}},
       R"(browser default_profile "chrome" is not defined)",
       ""},
  };
  for (const auto& c : cases) {
    auto r = resolveConfig(c.config);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.label << ": " << r.error().message();
      EXPECT_EQ(r->DefaultProfile, c.default_profile) << c.label;
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().message(), c.error) << c.label;
    }
  }
}

TEST(ResolveConfigTest, ProfileKindsKeepWhatTheirDriverNeeds) {
  ToolConfig config{
      .HostServerURL = "http://127.0.0.1:1/",
      .HostAuthToken = " host-token ",
      .AllowedDomains = {" Example.COM. ", "example.com", "", "docs.example.com"},
      .AllowLoopback = true,
      .Profiles = {
          {.Name = " served ", .Description = " d ", .AuthToken = " t ", .BrowserServerURL = " http://127.0.0.1:2 ",
           .Transport = " ", .ServerURL = "dropped", .Command = "dropped", .Reconnect = reconnectConfig{true, 3}},
          {.Name = "mcp", .Transport = " sse ", .ServerURL = " http://127.0.0.1:3/sse ",
           .Headers = {{"X-A", " b "}}, .Reconnect = reconnectConfig{true, 3}},
          {.Name = "routed", .Transport = "", .Command = "ignored", .Reconnect = reconnectConfig{true, 3}},
      }};
  auto r = resolveConfig(config);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Profiles.size(), 3u);
  const auto& served = r->Profiles[0];
  EXPECT_EQ(served.Name, "served");
  EXPECT_EQ(served.Description, "d");
  EXPECT_EQ(served.AuthToken, "t");
  EXPECT_EQ(served.BrowserServerURL, "http://127.0.0.1:2");
  EXPECT_EQ(served.Connection.ServerURL, "");
  EXPECT_EQ(served.Connection.Command, "");
  EXPECT_FALSE(served.Reconnect);
  const auto& mcp = r->Profiles[1];
  EXPECT_EQ(mcp.Connection.Transport, "sse");
  EXPECT_EQ(mcp.Connection.ServerURL, "http://127.0.0.1:3/sse");
  EXPECT_EQ(mcp.Connection.Headers.at("X-A"), " b ");
  ASSERT_TRUE(mcp.Reconnect);
  const auto& routed = r->Profiles[2];
  EXPECT_EQ(routed.Connection.Command, "");
  EXPECT_FALSE(routed.Reconnect);
  ASSERT_TRUE(r->HostServer);
  EXPECT_EQ(r->HostServer->ID, "host");
  EXPECT_EQ(r->HostServer->AuthToken, "host-token");
  EXPECT_FALSE(r->SandboxServer);
  EXPECT_FALSE(r->NodeTargets);
  EXPECT_EQ(r->Navigation.AllowedDomains, (std::vector<std::string>{"example.com", "docs.example.com"}));
  EXPECT_TRUE(r->Navigation.AllowLoopback);
  EXPECT_FALSE(r->Navigation.AllowPrivateNet);
}

TEST(ResolveConfigTest, NodeEntries) {
  auto nodes = resolveNodeTargets({
      {.ID = " a ", .Name = "ignored", .ServerURL = " http://127.0.0.1:1 ", .AuthToken = " t1 "},
      {.Name = " b ", .ServerURL = "http://127.0.0.1:2"},
      {.ID = "c", .ServerURL = "  "},
      {.ServerURL = "http://127.0.0.1:4"},
      {.ID = "a", .ServerURL = "http://127.0.0.1:5"},
  });
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ(nodes->at("a").ServerURL, "http://127.0.0.1:5");
  EXPECT_EQ(nodes->at("a").AuthToken, "");
  EXPECT_EQ(nodes->at("b").ID, "b");
  EXPECT_FALSE(resolveNodeTargets({{.ID = "x"}}));
}

TEST(ParseProfileConfigTest, ReadsItsYAMLKeys) {
  auto p = parseProfileConfig(R"(
name: work
description: the work browser
auth_token: secret
transport: stdio
server_url: http://127.0.0.1:1/mcp
headers: {X-Token: abc}
command: node
args: [cli.js, --headless]
timeout: 1m30s
reconnect: {enabled: true, max_attempts: 4}
)");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, "work");
  EXPECT_EQ(p->Description, "the work browser");
  EXPECT_EQ(p->AuthToken, "secret");
  EXPECT_EQ(p->Transport, "stdio");
  EXPECT_EQ(p->ServerURL, "http://127.0.0.1:1/mcp");
  EXPECT_EQ(p->Headers.at("X-Token"), "abc");
  EXPECT_EQ(p->Command, "node");
  EXPECT_EQ(p->Args, (std::vector<std::string>{"cli.js", "--headless"}));
  EXPECT_EQ(p->Timeout, std::chrono::seconds(90));
  ASSERT_TRUE(p->Reconnect);
  EXPECT_TRUE(p->Reconnect->Enabled);
  EXPECT_EQ(p->Reconnect->MaxAttempts, 4);

  auto server = parseProfileConfig("browser_server_url: http://127.0.0.1:2\n");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->BrowserServerURL, "http://127.0.0.1:2");
  EXPECT_FALSE(server->Reconnect);

  auto bad = parseProfileConfig("timeout: soon\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(browser profile: invalid timeout "soon")");
  EXPECT_FALSE(parseProfileConfig("args: {a: b}\n"));
}

}  // namespace
}  // namespace brindell::service::work::browser
