/*
 * Checks how the browser tool picks a driver for a call and what it reports about its profiles,
 * with recording HTTP fakes in place of real browser servers. Each test builds a tool from a
 * config, sends it JSON arguments and then looks at the result and at the requests the fakes
 * received. The fakes keep their requests for the whole test, so the checks compare counts before
 * and after a call or look at the last request. Driver caching is checked by comparing the
 * pointers that repeated lookups return.
 */
#include "service/work/browser/tool.h"

#include "base/sync/context.h"
#include "base/text/text.h"
#include "service/work/browser/test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

namespace brindell::service::work::browser {
namespace {

using base::Json;

// A refused config is recorded as a failure with its message and gives nullptr; EXPECT is used
// because ASSERT cannot stand in a function that returns a value.
std::shared_ptr<Tool> MustTool(const ToolConfig& config) {
  auto t = NewTool(config);
  EXPECT_TRUE(t) << t.error().message();
  return t ? *t : nullptr;
}

TEST(ToolTest, DeclarationAndBuild) {
  auto tool = MustTool({.Profiles = {FakeBrowserProfile()}});
  auto d = tool->Declaration();
  EXPECT_EQ(d.name, "browser");
  EXPECT_EQ(d.input_schema["required"], Json::array({"action"}));
  // The exact counts pin the schema: a property added or dropped, here or in the nested request
  // below, has to be matched by a new number.
  EXPECT_EQ(d.input_schema["properties"].size(), 67u);
  EXPECT_EQ(d.input_schema["properties"]["request"]["properties"].size(), 24u);
  // Comparing the whole object also rules out further keys, such as a minimum.
  EXPECT_EQ(d.input_schema["properties"]["limit"], (Json{{"type", "number"}, {"description", "Tab list limit."}}));
  EXPECT_FALSE(d.output_schema);
  for (const char* phrase : {"through ZuduVozu's native browser contract", "Prefer snapshot + act for UI automation",
                             "Keep using the same targetId after tabs or snapshot calls", "\"chrome\"", "\"sandbox\"",
                             "Avoid evaluate unless the task truly requires custom page JavaScript."}) {
    EXPECT_NE(d.description.find(phrase), std::string::npos) << phrase;
  }
  auto none = NewTool({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "browser provider requires at least one profile");
}

// A row with an error set is checked for its message alone; served_by and profile matter only for
// rows that succeed.
struct CallCase {
  std::string label;
  Json args;
  std::string error;      // empty: succeeds
  std::string served_by;  // which fake got the call: "own", "host", "n1", "n2", "sandbox"
  std::string profile;    // the profile name that fake was told
};

// The three profiles differ in what can drive them: "served" has its own server, "mcp" an MCP
// profile, and "routed" neither. "served" comes first and is the one used when a call names no
// profile.
TEST(ToolTest, CallsFindTheirDriver) {
  RecordingBrowserServer own, n1;
  // Without a host server: the profile's own driver, or a node's.
  auto tool = MustTool({.Nodes = {{.ID = "n1", .ServerURL = n1.fake.URL()}},
                        .Profiles = {{.Name = "served", .BrowserServerURL = own.fake.URL()}, FakeBrowserProfile("mcp"),
                                     {.Name = "routed"}}});
  // The rows also fix the order of the checks. "scroll" with profile "ghost" reports the profile,
  // so the profile is resolved before the action is found to be unknown; "profiles" with target "
  // Mars " reports the target, so even a listing has its target checked. Target and node are
  // matched after trimming, and the target without regard to case, but the error quotes the target
  // as it was given. A node accepts profile "x" although no such profile is configured.
  std::vector<CallCase> cases{
      {"padded capitals", {{"action", " Tabs "}}, "", "own", "served"},
      {"empty action", {{"action", "  "}}, "browser action is required", "", ""},
      {"no action", Json::object(), "browser action is required", "", ""},
      {"unknown action", {{"action", "scroll"}}, R"(unsupported browser action "scroll")", "", ""},
      {"unknown action after the profile",
       {{"action", "scroll"}, {"profile", "ghost"}},
       R"(browser profile "ghost" is not configured)",
       "",
       ""},
      {"bad target before profiles", {{"action", "profiles"}, {"target", " Mars "}},
       R"(unknown browser target " Mars ")", "", ""},
      {"node without target", {{"action", "tabs"}, {"node", "n1"}}, "browser node is only valid with target=node", "",
       ""},
      {"NODE in capitals", {{"action", "tabs"}, {"target", "NODE"}, {"node", " n1 "}}, "", "n1", "served"},
      {"the one node needs no name", {{"action", "tabs"}, {"target", "node"}, {"profile", "x"}}, "", "n1", "x"},
      {"a node not configured", {{"action", "tabs"}, {"target", "node"}, {"node", "n9"}},
       R"(browser node "n9" is not configured)", "", ""},
      {"no sandbox", {{"action", "tabs"}, {"target", "sandbox"}}, "browser sandbox target is not configured", "", ""},
      {"a routed profile has no driver without a host", {{"action", "tabs"}, {"profile", "routed"}},
       R"(browser profile "routed" is not configured)", "", ""},
      {"integers take no fraction", {{"action", "tabs"}, {"limit", 2.5}}, "invalid browser args: limit: expected an integer, got 2.5", "", ""},
      {"a wrong type", {{"action", "tabs"}, {"url", 5}}, "invalid browser args: url: expected a string, got 5", "", ""},
      {"in the request too", {{"action", "act"}, {"request", {{"width", "wide"}}}},
       R"(invalid browser args: request.width: expected an integer, got "wide")", "", ""},
      {"null is absent", {{"action", "tabs"}, {"limit", nullptr}, {"target", nullptr}}, "", "own", "served"},
      {"not an object", Json::array({1}), "invalid browser args: expected an object, got [1]", "", ""},
  };
  for (const auto& c : cases) {
    // The counters run on across rows, so only the difference made by this call tells who served
    // it.
    std::size_t own_before = own.fake.RequestCount(), n1_before = n1.fake.RequestCount();
    auto r = tool->Call(base::Context(), c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().message(), c.error) << c.label;
      // A failed result holds no value, and the checks below are about a request that was served.
      continue;
    }
    ASSERT_TRUE(r) << c.label << ": " << r.error().message();
    auto& fake = c.served_by == "own" ? own : n1;
    // Exactly one request at the expected fake and none at the other shows that the call was
    // neither repeated nor sent to both.
    EXPECT_EQ(own.fake.RequestCount() - own_before, c.served_by == "own" ? 1u : 0u) << c.label;
    EXPECT_EQ(n1.fake.RequestCount() - n1_before, c.served_by == "n1" ? 1u : 0u) << c.label;
    EXPECT_EQ(fake.Requests().back().Query("profile"), c.profile) << c.label;
  }

  // Two nodes: target node needs a name.
  RecordingBrowserServer n2;
  // The second node has a Name and no ID, so the call that names "n2" below shows that a node is
  // found by its Name as well.
  auto two = MustTool({.Nodes = {{.ID = "n1", .ServerURL = n1.fake.URL()}, {.Name = "n2", .ServerURL = n2.fake.URL()}},
                       .Profiles = {{.Name = "p"}}});
  auto r = two->Call(base::Context(), {{"action", "tabs"}, {"target", "node"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "browser target=node requires node");
  ASSERT_TRUE(two->Call(base::Context(), {{"action", "tabs"}, {"target", "node"}, {"node", "n2"}}));
  // The raw query is compared whole, so a plain tabs call must send nothing but the profile.
  EXPECT_EQ(n2.fake.Requests().back().raw_query, "profile=p");
}

// With a host server configured, a call without a target goes there even when the profile has an
// MCP server of its own.
TEST(ToolTest, AHostServerTakesCallsWithoutTarget) {
  RecordingBrowserServer host, sandbox;
  testkit::TempDir dir;
  auto tool = MustTool({.HostServerURL = host.fake.URL(), .HostAuthToken = "host-secret",
                        .SandboxServerURL = sandbox.fake.URL(),
                        .Profiles = {FakeBrowserProfile("mcp", dir / "calls.jsonl")}});
  ASSERT_TRUE(tool->Call(base::Context(), {{"action", "tabs"}}));
  EXPECT_EQ(host.fake.Requests().back().Query("profile"), "mcp");
  EXPECT_EQ(host.fake.Requests().back().header.Get("Authorization"), "Bearer host-secret");
  // Without a host, "ghost" would be refused as not configured; with one, the name is passed on
  // and the host is left to judge it.
  auto ghost = tool->Call(base::Context(), {{"action", "tabs"}, {"profile", "ghost"}, {"target", "host"}});
  ASSERT_TRUE(ghost) << ghost.error().message();
  EXPECT_EQ(host.fake.Requests().back().Query("profile"), "ghost");
  EXPECT_EQ((*ghost)["driver"], "browser_server");
  ASSERT_TRUE(tool->Call(base::Context(), {{"action", "tabs"}, {"target", "sandbox"}}));
  EXPECT_EQ(sandbox.fake.Requests().back().Query("profile"), "mcp");
  EXPECT_TRUE(LoggedCalls(dir / "calls.jsonl").empty());  // the profile's own MCP server was never asked

  // One cached driver per server, token and profile name.
  serverTargetConfig a{.ID = "host", .ServerURL = host.fake.URL(), .AuthToken = "t"};
  serverTargetConfig b = a;
  b.AuthToken = "u";
  auto first = tool->serverDriverForTarget(a, "p");
  EXPECT_EQ(tool->serverDriverForTarget(a, "p"), first);
  EXPECT_NE(tool->serverDriverForTarget(a, "q"), first);
  EXPECT_NE(tool->serverDriverForTarget(b, "p"), first);
  // No target means no server to talk to, hence no driver.
  EXPECT_EQ(tool->serverDriverForTarget(std::nullopt, "p"), nullptr);
  // Racing first uses of one key end up sharing one driver.
  serverTargetConfig racing{.ID = "host", .ServerURL = host.fake.URL(), .AuthToken = "race"};
  // The vector has its full size before the threads start and each thread writes only its own
  // slot, so the slots need no lock.
  std::vector<std::shared_ptr<driver>> got(8);
  {
    // The inner block ends the life of the jthreads, which joins them; got must not be read before
    // that.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // i is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] { got[i] = tool->serverDriverForTarget(racing, "p"); });
    }
  }
  for (const auto& d : got) EXPECT_EQ(d, got[0]);
  // Calls through the host go through its cache entry.
  auto host_target = serverTargetConfig{.ID = "host", .ServerURL = host.fake.URL(), .AuthToken = "host-secret"};
  // This target has to equal the one the tool builds from its host settings, or the lookup would
  // make a separate entry. The same pointer after the call shows that the call did not replace the
  // entry.
  auto cached = tool->serverDriverForTarget(host_target, "mcp");
  ASSERT_TRUE(tool->Call(base::Context(), {{"action", "tabs"}}));
  EXPECT_EQ(tool->serverDriverForTarget(host_target, "mcp"), cached);
}

// The host knows only "b-routed", the server of "a-served" answers 500, and "c-mcp" is not in the
// host's list, so one listing covers a live profile, a failing one and an unlisted one.
TEST(ToolTest, ProfilesListing) {
  RecordingBrowserServer host(Json{{"profiles", Json::array({{{"name", "b-routed"}, {"state", "running"}, {"tabs", 2}}})}});
  testkit::FakeServer broken;
  broken.Respond("GET", "/profiles", {.status = 500, .body = "down"});
  auto tool = MustTool({.DefaultProfile = "b-routed", .EvaluateEnabled = true, .HostServerURL = host.fake.URL(),
                        .Profiles = {{.Name = "b-routed", .Description = "via the host"},
                                     {.Name = "a-served", .BrowserServerURL = broken.URL()},
                                     FakeBrowserProfile("c-mcp")}});
  // Both actions give the same listing, and the result names the action trimmed and in lower case:
  // " STATUS " comes back as "status".
  for (const char* action : {"profiles", " STATUS "}) {
    auto r = tool->Call(base::Context(), {{"action", action}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["action"], base::TrimmedCopy(base::ToLowerASCII(action)));
    EXPECT_EQ((*r)["driver"], "browser");
    EXPECT_EQ((*r)["defaultProfile"], "b-routed");
    EXPECT_EQ((*r)["evaluateEnabled"], true);
    // The answer covers all profiles, so it names no single one.
    EXPECT_FALSE(r->contains("profile"));
    EXPECT_EQ((*r)["supportedActions"].size(), 28u);
    const Json& p = (*r)["profiles"];
    ASSERT_EQ(p.size(), 3u);
    // The config lists b, a, c; the result is ordered by name.
    EXPECT_EQ(p[0]["name"], "a-served");
    EXPECT_EQ(p[0]["driver"], "browser_server");
    EXPECT_EQ(p[0]["state"], "stopped");  // its status failed
    EXPECT_FALSE(p[0].contains("toolCount"));
    // The host's count of 2 tabs appears as toolCount 2, and its state "running" is taken over.
    EXPECT_EQ(p[1], (Json{{"name", "b-routed"}, {"description", "via the host"}, {"default", true},
                          {"driver", "browser_server"}, {"state", "running"}, {"toolCount", 2},
                          {"supportedActions", supportedActions()}}));
    EXPECT_EQ(p[2]["driver"], "playwright_mcp");
    EXPECT_EQ(p[2]["state"], "stopped");  // the host does not list it
  }
  // Without a host, a profile with no driver shows neither state nor count.
  auto plain = MustTool({.Nodes = {{.ID = "n", .ServerURL = host.fake.URL()}}, .Profiles = {{.Name = "routed"}}});
  auto r = plain->Call(base::Context(), {{"action", "profiles"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["profiles"][0], (Json{{"name", "routed"}, {"default", true}, {"driver", "browser_server"},
                                       {"supportedActions", supportedActions()}}));
}

}  // namespace
}  // namespace brindell::service::work::browser
