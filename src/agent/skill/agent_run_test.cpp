// The skill tools inside a real agent run: a scripted model loads a skill
// and runs its script through the runner, and the session keeps the record.
#include "agent/agent/llm_agent.h"
#include "agent/runner/runner.h"
#include "agent/skill/tools.h"
#include "base/file.h"
#include "testing/agent/scripted_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace brindell::agent::skill {
namespace {

namespace fs = std::filesystem;
using base::Json;

TEST(SkillAgentRunTest, AnAgentLoadsAndRunsASkill) {
  // The process id keeps test processes running at the same time out of each other's folders; the
  // removal below clears what an earlier process with the same id left.
  fs::path base = fs::temp_directory_path() / ("skill-agent-run-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "skills/greeter/scripts");
  ASSERT_TRUE(base::WriteFileAtomic(base / "skills/greeter/SKILL.md",
                                    "---\nname: greeter\ndescription: Greets\n---\nRun: sh scripts/hello.sh NAME\n"));
  ASSERT_TRUE(base::WriteFileAtomic(base / "skills/greeter/scripts/hello.sh", "echo \"hello $1 from $SKILL_NAME\"\n"));
  auto repo = FSSource::New({base / "skills"});
  ASSERT_TRUE(repo);
  // The workspace lies under the same base folder, so one removal at the end clears the skills and
  // the copies.
  auto exec = codeexec::NewLocalExecutor({.workspace_root = base / "ws"});

  // One scripted answer per model turn: load the skill, run its script, then plain text, which
  // ends the run.
  auto model = std::make_shared<testkit::ScriptedModel>();
  model->ThenToolCalls({testkit::Call("c1", "skill_load", R"({"skill":"greeter"})")})
      .ThenToolCalls({testkit::Call("c2", "skill_run", R"({"skill":"greeter","command":"sh scripts/hello.sh Ada"})")})
      .ThenText("done");
  auto sessions = session::NewInMemoryService();
  auto runner = runner::NewRunner(
      "app",
      agent::NewLLMAgent({.name = "work",
                          .model = model,
                          .tools = NewSkillTools({.repository = *repo, .engine = codeexec::EngineOf(*exec)})}),
      {.session_service = sessions});
  // The deadline turns a hanging script or stream into a failed test instead of a stuck one.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
  auto stream = runner->Run(ctx, "u1", "s1", model::Message::User("greet Ada"));
  ASSERT_TRUE(stream) << stream.error().message();
  std::vector<std::string> tool_results;
  for (const auto& ev : stream->Collect(ctx)) {
    ASSERT_FALSE(ev.IsError()) << ev.response->error->message;
    if (ev.Object() != "tool.response") continue;
    for (const auto& c : ev.response->choices) tool_results.push_back(c.message.content);
  }
  // One result per tool call, in the order of the script: index 0 is the load, index 1 the run.
  ASSERT_EQ(tool_results.size(), 2u);
  auto ran = base::ParseJSON(tool_results[1]);
  ASSERT_TRUE(ran) << tool_results[1];
  // "Ada" arrives as the script's first argument, the skill's name comes from the SKILL_NAME
  // variable, and echo adds the newline.
  EXPECT_EQ((*ran)["stdout"], "hello Ada from greeter\n");

  auto stored = sessions->GetSession(base::Context(), {"app", "u1", "s1"});
  ASSERT_TRUE(stored && *stored);
  // The state key carries the agent's name, "work", and the skill's. The load call named no
  // documents, so the list is empty.
  EXPECT_EQ((*stored)->StateValue("skill.loaded.work.greeter"), Json::parse(R"({"docs":[]})"));
  fs::remove_all(base);
}

}  // namespace
}  // namespace brindell::agent::skill
