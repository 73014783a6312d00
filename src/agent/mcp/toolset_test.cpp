/*
 * Checks the tool set end to end against a real server process. The fixture runs the same tests
 * once per Mode: over stdio the client starts the server itself, otherwise SetUp starts one that
 * listens and puts its address into config_. NewSet copies config_ into a new set, so a test
 * changes the settings before calling it. The tests at the end need no fake server and cover
 * settings that cannot work and a program that stays silent.
 */
#include "agent/mcp/toolset.h"

#include "agent/mcp/test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace brindell::agent::mcp {
namespace {

using base::Json;

std::vector<std::string> Names(const std::vector<std::shared_ptr<tool::Tool>>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->Declaration().name);
  return out;
}

base::Result<Json> Call(const std::shared_ptr<tool::Tool>& t, const Json& args) {
  // The cast to a reference throws std::bad_cast when the tool is not callable, which fails the
  // test rather than passing over it.
  return dynamic_cast<tool::CallableTool&>(*t).Call(base::Context(), args);
}

// Gives nullptr when no tool has the name. Call dereferences what it gets, so the tests look up
// names that the server is known to list.
std::shared_ptr<tool::Tool> Find(const std::vector<std::shared_ptr<tool::Tool>>& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t->Declaration().name == name) return t;
  }
  return nullptr;
}

// One way of reaching the fake server.
struct Mode {
  std::string name;
  std::string transport;
  std::vector<std::string> server_args;  // empty: stdio, started by the client itself
  std::string path;
};

// GoogleTest finds this by argument-dependent lookup and prints the mode's name instead of the raw
// bytes of the struct.
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class FakeServerTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    const Mode& m = GetParam();
    config_.transport = m.transport;
    config_.timeout = std::chrono::seconds(30);
    if (m.server_args.empty()) {
      config_.command = FakeServerPath();
      config_.args = {"stdio"};
      return;
    }
    auto server = StartListening(FakeServerPath(), m.server_args);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that did not start.
    ASSERT_TRUE(server) << server.error().message();
    server_ = *server;
    config_.server_url = server_.URL(m.path);
  }

  std::shared_ptr<ToolSet> NewSet(ToolFilter filter = nullptr, int reconnects = 0) {
    return ToolSet::New({.name = "fake", .connection = config_, .filter = std::move(filter),
                         .max_reconnect_attempts = reconnects});
  }

  // Owns the listening process for the length of one test; over stdio it stays empty with port 0.
  // The sets are locals of the test bodies, so they are gone before the server is.
  ListeningServer server_;
  ConnectionConfig config_;
};

TEST_P(FakeServerTest, ListsEveryPageAndCallsTools) {
  auto set = NewSet();
  auto tools = set->Init(base::Context());
  ASSERT_TRUE(tools) << tools.error().message();
  // The order is the server's own, carried through all pages, which also shows that no page was
  // dropped or read twice.
  EXPECT_EQ(Names(*tools),
            (std::vector<std::string>{"echo", "add", "gather", "fail", "drop_connection", "header", "env"}));
  EXPECT_EQ(tool::ToolSetNameOf(*(*tools)[0]), "fake");
  EXPECT_EQ((*tools)[0]->Declaration().input_schema["required"], Json({"text"}));

  auto echoed = Call(Find(*tools, "echo"), {{"text", "hello"}});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, Json::parse(R"([{"type":"text","text":"hello"}])"));
  auto sum = Call(Find(*tools, "add"), {{"a", 2}, {"b", 3.5}});
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ((*sum)[0]["text"], "5.5");

  auto failed = Call(Find(*tools, "fail"), Json::object());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("tool failed on purpose"), std::string::npos);
  // Goes through CallTool directly, since a name that the server does not list has no adapter to
  // call.
  auto unknown = set->CallTool(base::Context(), "no_such_tool", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("unknown tool"), std::string::npos);
}

// The result follows the server's order, not the filter's: "env" is named first but comes second.
// A filter name the server lacks has no effect. Calling Tools without Init also covers listing on
// first use.
TEST_P(FakeServerTest, FilterAdmitsOnlyNamedToolsOnAnyPage) {
  auto set = NewSet(AllowTools({"env", "echo", "not_on_server"}));
  EXPECT_EQ(Names(set->Tools(base::Context())), (std::vector<std::string>{"echo", "env"}));
}

TEST_P(FakeServerTest, ServesConcurrentCalls) {
  auto set = NewSet();
  auto tools = set->Init(base::Context());
  ASSERT_TRUE(tools) << tools.error().message();
  auto gather = Find(*tools, "gather");
  constexpr int kCalls = 4;
  std::vector<base::Result<Json>> results(kCalls, base::Err("not run"));
  {
    // The jthreads join when this block ends, so the results are read only after all four are
    // written. Each thread writes its own element, which needs no lock; i is captured by value
    // because the loop goes on changing it.
    std::vector<std::jthread> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] { results[i] = Call(gather, {{"count", kCalls}}); });
    }
  }
  // The server answers only once all four calls are in flight together.
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)[0]["text"], "gathered 4");
  }
}

TEST_P(FakeServerTest, ReconnectsWithinItsBound) {
  // With a bound of 0 the retry loop never runs, so the call after the drop returns the
  // lost-connection error itself. The drop call succeeds in both sets; it is the next call that
  // meets the dead session.
  auto without = NewSet(nullptr, 0);
  auto dropped = without->CallTool(base::Context(), "drop_connection", Json::object());
  ASSERT_TRUE(dropped) << dropped.error().message();
  auto lost = without->CallTool(base::Context(), "echo", {{"text", "x"}});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), kConnectionLostCode)) << lost.error().message();

  // The same steps with a bound of 2: echo finds the session lost, a new one is opened and the
  // call is sent again, so the caller sees only the answer.
  auto with = NewSet(nullptr, 2);
  ASSERT_TRUE(with->CallTool(base::Context(), "drop_connection", Json::object()));
  auto again = with->CallTool(base::Context(), "echo", {{"text", "back"}});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)[0]["text"], "back");

  // Close ends the session; the next use opens a new one.
  ASSERT_TRUE(without->Close());
  // This set may not reconnect, yet the call works: after Close there is no session, and a first
  // connection does not count as an attempt.
  auto reopened = without->CallTool(base::Context(), "echo", {{"text", "reopened"}});
  ASSERT_TRUE(reopened) << reopened.error().message();
}

TEST_P(FakeServerTest, ConnectionSettingsReachTheServer) {
  config_.headers = {{"X-Test-Token", "t0k3n"}};
  config_.env = {{"FAKE_MCP_VALUE", "from-config"}};
  auto set = NewSet();
  // Environment variables can reach only a process the client starts, and headers only a server
  // spoken to over HTTP, so each mode checks the setting that applies to it.
  if (GetParam().server_args.empty()) {
    auto v = set->CallTool(base::Context(), "env", {{"name", "FAKE_MCP_VALUE"}});
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ((*v)[0]["text"], "from-config");
  } else {
    auto v = set->CallTool(base::Context(), "header", {{"name", "X-Test-Token"}});
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ((*v)[0]["text"], "t0k3n");
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, FakeServerTest,
                         ::testing::Values(Mode{"stdio", "stdio", {}, ""},
                                           Mode{"streamable", "streamable", {"http"}, "/mcp"},
                                           Mode{"streamable_http_event_replies", "streamable_http",
                                                {"http", "--sse-replies"}, "/mcp"},
                                           Mode{"sse", "sse", {"http"}, "/sse"}),
                         [](const auto& info) { return info.param.name; });

// In turn: an unknown transport, stdio without a command, streamable without a URL, and a program
// that does not exist. Init reports the error, while Tools turns it into an empty list.
TEST(ToolSetTest, RefusesUnusableConnectionSettings) {
  for (const ConnectionConfig& c : {ConnectionConfig{.transport = "carrier-pigeon"},
                                    ConnectionConfig{.transport = "stdio"},
                                    ConnectionConfig{.transport = "streamable"},
                                    ConnectionConfig{.transport = "stdio", .command = "/nonexistent/mcp-server"}}) {
    auto set = ToolSet::New({.connection = c});
    EXPECT_FALSE(set->Init(base::Context())) << c.transport;
    EXPECT_TRUE(set->Tools(base::Context()).empty());
  }
}

TEST(ToolSetTest, AServerThatNeverAnswersTimesOut) {
  // sleep starts properly but writes nothing, so the 300 ms limit has to end the wait, long before
  // the program exits after 30 seconds.
  auto set = ToolSet::New({.connection = {.transport = "stdio", .command = "sleep", .args = {"30"},
                                          .timeout = std::chrono::milliseconds(300)}});
  auto r = set->Init(base::Context());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no answer"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace brindell::agent::mcp
