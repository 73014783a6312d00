// The client against a server built with the official MCP TypeScript SDK
// (tests/node/mcp), over stdio and streamable HTTP.
#include "agent/mcp/toolset.h"

#include "agent/mcp/test_util.h"
#include "testing/node.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace brindell::agent::mcp {
namespace {

using base::Json;

// Runs each test once per transport. SetUp turns the parameter into a config_ that the test bodies
// use without knowing which transport is behind it.
class SDKServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto suite = testkit::NodeSuite("mcp");
    if (!suite) {
      // Where the Node suite is required its absence fails the test; elsewhere the test is
      // skipped. Both macros return from SetUp at once.
      if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
      GTEST_SKIP() << suite.error().message();
    }
    auto node = platform::LookPath("node");
    ASSERT_TRUE(node) << node.error().message();
    std::string script = (*suite / "server.mjs").string();
    config_.timeout = std::chrono::seconds(30);
    if (GetParam() == "stdio") {
      config_.transport = "stdio";
      config_.command = node->string();
      config_.args = {script, "stdio"};
      // Over stdio the transport starts the script itself, so no server is started here.
      return;
    }
    auto server = StartListening(*node, {script, "http"});
    ASSERT_TRUE(server) << server.error().message();
    server_ = *server;
    config_.transport = "streamable_http";
    config_.server_url = server_.URL("/mcp");
  }

  // A member, so that the listening server lasts as long as the test that talks to it.
  ListeningServer server_;
  ConnectionConfig config_;
};

TEST_P(SDKServerTest, ListsFiltersAndCallsTools) {
  auto set = ToolSet::New({.name = "sdk", .connection = config_, .filter = AllowTools({"echo", "add", "gather"})});
  auto tools = set->Init(base::Context());
  ASSERT_TRUE(tools) << tools.error().message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t->Declaration().name);
  // Compares the order as well as the names, so the tools must come back as listed here.
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "add", "gather"}));

  // The umlaut checks that text beyond ASCII survives the way there and back unchanged.
  auto echoed = set->CallTool(base::Context(), "echo", {{"text", "über"}});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, Json::parse(R"([{"type":"text","text":"über"}])"));
  auto sum = set->CallTool(base::Context(), "add", {{"a", 40}, {"b", 2}});
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ((*sum)[0]["text"], "42");
  // The SDK checks arguments against the declared schema.
  auto bad = set->CallTool(base::Context(), "add", {{"a", "forty"}});
  EXPECT_FALSE(bad);
}

TEST_P(SDKServerTest, ServesConcurrentCallsAndReconnects) {
  auto set = ToolSet::New({.name = "sdk", .connection = config_, .max_reconnect_attempts = 2});
  constexpr int kCalls = 3;
  // Each slot starts as an error, so a call that never stored its result fails the check below.
  std::vector<base::Result<Json>> results(kCalls, base::Err("not run"));
  {
    // The jthreads join at the end of this block, so results is read only after all writes are
    // done. Each thread writes its own slot, which needs no lock.
    std::vector<std::jthread> calls;
    for (int i = 0; i < kCalls; ++i) {
      // i is captured by value because the loop changes it while the threads run.
      calls.emplace_back([&, i] { results[i] = set->CallTool(base::Context(), "gather", {{"count", kCalls}}); });
    }
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)[0]["text"], "gathered 3");
  }
  ASSERT_TRUE(set->CallTool(base::Context(), "drop_connection", Json::object()));
  // The connection was dropped by the call before, so this one succeeds only if the set connects
  // again by itself.
  auto again = set->CallTool(base::Context(), "echo", {{"text", "back"}});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)[0]["text"], "back");
}

// The values are the strings SetUp compares with GetParam().
INSTANTIATE_TEST_SUITE_P(Transports, SDKServerTest, ::testing::Values("stdio", "streamable_http"));

}  // namespace
}  // namespace brindell::agent::mcp
