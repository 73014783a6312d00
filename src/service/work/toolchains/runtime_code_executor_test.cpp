// The work agent's code executor over a recording executor: what reaches
// the inner runner, and what passes by it.
#include "service/work/toolchains/runtime_code_executor.h"

#include <gtest/gtest.h>

namespace brindell::service::work {
namespace {

namespace codeexec = agent::codeexec;

// A runner that keeps the specifications it is given; interactive on request.
class RecordingRunner : public codeexec::ProgramRunner, public codeexec::InteractiveProgramRunner {
 public:
  base::Result<codeexec::ProgramResult> RunProgram(const base::Context&, const codeexec::Workspace&,
                                                   const codeexec::ProgramSpec& spec) override {
    // Keeps a copy, because the specification passed in is the wrapper's temporary and is gone
    // once the call returns.
    specs.push_back(spec);
    return codeexec::ProgramResult{.exit_code = 0};
  }
  base::Result<std::shared_ptr<codeexec::InteractiveProgram>> StartProgram(
      const base::Context&, const codeexec::Workspace&, const codeexec::InteractiveProgramSpec& spec) override {
    // Takes out the nested program, so both ways of starting one end up in the same list and are
    // checked alike.
    specs.push_back(spec.program);
    return base::Err("not started");
  }
  std::vector<codeexec::ProgramSpec> specs;
};

// Lacks the interactive interface, so the engine's cast fails and the plain wrapper is chosen.
class PlainRunner : public codeexec::ProgramRunner {
 public:
  base::Result<codeexec::ProgramResult> RunProgram(const base::Context&, const codeexec::Workspace&,
                                                   const codeexec::ProgramSpec&) override {
    return codeexec::ProgramResult{};
  }
};

// Executor, engine provider and engine in one object, so a test can reach the runner through the
// same pointer it hands to the wrapper.
class RecordingExecutor : public codeexec::CodeExecutor, public codeexec::EngineProvider, public codeexec::Engine {
 public:
  codeexec::CodeBlockDelimiter Delimiter() const override { return {"<<", ">>"}; }
  base::Result<codeexec::ExecutionResult> ExecuteCode(const base::Context&, const codeexec::ExecutionInput&) override {
    return codeexec::ExecutionResult{.output = "ran"};
  }
  std::shared_ptr<codeexec::Engine> GetEngine() override {
    // Points at this object without owning it. An ordinary shared_ptr made from this would be a
    // second owner and delete the executor a second time. The engine is therefore valid only while
    // the test holds the executor.
    return std::shared_ptr<codeexec::Engine>(std::shared_ptr<void>(), this);
  }
  std::shared_ptr<codeexec::WorkspaceManager> Manager() override { return nullptr; }
  std::shared_ptr<codeexec::WorkspaceFS> FS() override { return nullptr; }
  std::shared_ptr<codeexec::ProgramRunner> Runner() override { return runner; }
  codeexec::Capabilities Describe() const override { return {.languages = {"python"}}; }

  // Public so that a test can exchange it; Runner returns whatever is set at the time of the call.
  std::shared_ptr<codeexec::ProgramRunner> runner = std::make_shared<RecordingRunner>();
};

TEST(WorkRuntimeCodeExecutorTest, ProgramsGetTheRuntimeEnvironmentAndTheSkillsPython) {
  auto inner = std::make_shared<RecordingExecutor>();
  int provider_calls = 0;
  workRuntimeEnv runtime = {{"PATH", "/v/bin:/usr/bin"},  {"VIRTUAL_ENV", "/v"},   {"UV_CACHE_DIR", "/c/uv"},
                            {"PYTHONNOUSERSITE", "1"},     {"FOO", "b"},           {"PYTHONPATH", "/rt"}};
  // The lambda holds runtime by reference, so a later change to the map shows in the next program
  // run.
  workRuntimeCodeExecutor exec(inner, [&](const base::Context&, const workRuntimeEnv&) {
    ++provider_calls;
    return std::optional<workRuntimeEnv>(runtime);
  });

  // Code blocks are the inner executor's business alone.
  EXPECT_EQ(exec.Delimiter().start, "<<");
  EXPECT_EQ(exec.ExecuteCode(base::Context(), {})->output, "ran");
  // Neither the delimiter nor the code block may ask for a runtime environment.
  EXPECT_EQ(provider_calls, 0);

  std::shared_ptr<codeexec::Engine> engine = exec.GetEngine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->Describe().languages, std::vector<std::string>{"python"});
  auto runner = engine->Runner();
  // The recording runner is interactive, so its wrapper has to be as well.
  ASSERT_TRUE(dynamic_cast<codeexec::InteractiveProgramRunner*>(runner.get()));
  auto* recorded = static_cast<RecordingRunner*>(inner->runner.get());

  // VIRTUAL_ENV comes from the runtime in every case, so the first two rows differ only in
  // SKILL_NAME, and that alone decides whether the interpreter is replaced. The later rows cover
  // upper case, a bare name, an unclean path to the right file, and a program that is not Python.
  struct Case {
    std::string command;
    workRuntimeEnv env;
    std::string want_command;
  } cases[] = {
      {"/usr/bin/python3", {}, "/usr/bin/python3"},  // no skill
      {"/usr/bin/python3", {{"SKILL_NAME", "s"}}, "/v/bin/python"},
      {"/opt/py/bin/PYTHON", {{"SKILL_NAME", "s"}}, "/v/bin/python"},
      {"python", {{"SKILL_NAME", "s"}}, "python"},
      {"/v//bin/./python", {{"SKILL_NAME", "s"}}, "/v//bin/./python"},  // the same file once cleaned
      {"/usr/bin/node", {{"SKILL_NAME", "s"}}, "/usr/bin/node"},
  };
  for (const Case& c : cases) {
    codeexec::ProgramSpec spec{.command = c.command, .env = c.env};
    ASSERT_TRUE(runner->RunProgram(base::Context(), {}, spec).has_value());
    EXPECT_EQ(recorded->specs.back().command, c.want_command) << c.command;
  }

  // Meets each merge rule once. FOO keeps the program's a, UV_CACHE_DIR takes the runtime's value,
  // and PATH, VIRTUAL_ENV and PYTHONNOUSERSITE are added. PYTHONPATH goes altogether: the
  // program's /p is removed and the runtime's /rt is skipped.
  codeexec::ProgramSpec spec{.command = "tool", .env = {{"FOO", "a"}, {"UV_CACHE_DIR", "/mine"}, {"PYTHONPATH", "/p"}}};
  ASSERT_TRUE(runner->RunProgram(base::Context(), {}, spec).has_value());
  const workRuntimeEnv want = {{"FOO", "a"},         {"UV_CACHE_DIR", "/c/uv"}, {"PATH", "/v/bin:/usr/bin"},
                               {"VIRTUAL_ENV", "/v"}, {"PYTHONNOUSERSITE", "1"}};
  EXPECT_EQ(recorded->specs.back().env, want);
  EXPECT_EQ(spec.env.size(), 3u);  // the caller's specification is not touched

  // Without PYTHONNOUSERSITE=1 the program keeps its PYTHONPATH; the runtime's never comes in.
  runtime.erase("PYTHONNOUSERSITE");
  auto* interactive = dynamic_cast<codeexec::InteractiveProgramRunner*>(runner.get());
  // The failure is the recorder's own "not started", returned after it has stored the program, so
  // the next line can still look at what arrived.
  EXPECT_FALSE(interactive->StartProgram(base::Context(), {}, {.program = spec}).has_value());
  EXPECT_EQ(recorded->specs.back().env.at("PYTHONPATH"), "/p");

  // A plain inner runner gets a plain wrapper.
  inner->runner = std::make_shared<PlainRunner>();
  // Asks for a new engine and runner, since the wrapper made earlier still holds the recording
  // runner.
  EXPECT_FALSE(dynamic_cast<codeexec::InteractiveProgramRunner*>(exec.GetEngine()->Runner().get()));
  inner->runner = nullptr;
  // A missing inner runner comes through as null, not as a wrapper around nothing.
  EXPECT_FALSE(exec.GetEngine()->Runner());
}

TEST(WorkRuntimeCodeExecutorTest, NoEngineNoProviderNoMap) {
  // Does not implement EngineProvider, so there is no engine to wrap.
  class CodeOnly : public codeexec::CodeExecutor {
   public:
    codeexec::CodeBlockDelimiter Delimiter() const override { return {}; }
    base::Result<codeexec::ExecutionResult> ExecuteCode(const base::Context&, const codeexec::ExecutionInput&) override {
      return codeexec::ExecutionResult{};
    }
  };
  EXPECT_FALSE(workRuntimeCodeExecutor(std::make_shared<CodeOnly>(), nullptr).GetEngine());

  const workRuntimeEnv program = {{"A", "1"}};
  // nullptr becomes an empty std::function, which must be noticed before it is called.
  EXPECT_EQ(mergeWorkRuntimeEnv(base::Context(), program, nullptr), program);
  // Here the provider exists and is called but answers nullopt, which takes the second early
  // return and leaves the program's variables as they were.
  EXPECT_EQ(mergeWorkRuntimeEnv(base::Context(), program,
                                [](const base::Context&, const workRuntimeEnv&) { return std::optional<workRuntimeEnv>(); }),
            program);
}

}  // namespace
}  // namespace brindell::service::work
