// An MCP tool set inside a real agent run: the agent offers the server's
// filtered tools to the model and calls them on the fake server.
#include "agent/agent/llm_agent.h"
#include "agent/mcp/test_util.h"
#include "agent/mcp/toolset.h"
#include "agent/runner/runner.h"
#include "testing/agent/scripted_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::agent::mcp {
namespace {

using base::Json;

// The script drives two rounds: the first model answer asks for both tools, and the second, after
// their results, ends the run with "done".
TEST(MCPAgentRunTest, TheAgentCallsFilteredServerTools) {
  // Over the stdio transport the command is started as a child process, so the test needs the fake
  // server's binary at that path.
  auto set = ToolSet::New({.name = "fake",
                           .connection = {.transport = "stdio", .command = FakeServerPath(), .args = {"stdio"}},
                           .filter = AllowTools({"echo", "add"})});
  auto model = std::make_shared<testkit::ScriptedModel>();
  model->ThenToolCalls({testkit::Call("c1", "echo", R"({"text":"ping"})"), testkit::Call("c2", "add", R"({"a":1,"b":2})")})
      .ThenText("done");
  auto runner = runner::NewRunner("app", agent::NewLLMAgent({.name = "work", .model = model, .tool_sets = {set}}));
  // The same context bounds both starting the run and collecting its events.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  auto stream = runner->Run(ctx, "u1", "s1", model::Message::User("go"));
  ASSERT_TRUE(stream) << stream.error().message();
  std::vector<std::string> results;
  for (const auto& ev : stream->Collect(ctx)) {
    ASSERT_FALSE(ev.IsError()) << ev.response->error->message;
    if (ev.Object() != "tool.response") continue;
    for (const auto& c : ev.response->choices) results.push_back(c.message.content);
  }
  // Compared as text, so order, key order and spacing all count. The sum 1 + 2 comes back as the
  // text "3" inside a content list, not as a number.
  EXPECT_EQ(results, (std::vector<std::string>{R"([{"text":"ping","type":"text"}])", R"([{"text":"3","type":"text"}])"}));
  auto requests = model->Requests();
  ASSERT_FALSE(requests.empty());
  std::vector<std::string> offered;
  // Reads the first request, which shows what was offered before any tool was called.
  for (const auto& [name, t] : requests[0].tools) offered.push_back(name);
  EXPECT_EQ(offered, (std::vector<std::string>{"add", "echo"}));
}

}  // namespace
}  // namespace brindell::agent::mcp
