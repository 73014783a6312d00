// The work runtime as the runner construction uses it: what each profile's
// switches give the agent, one run through the runner with its wrapper,
// deferred job service start and the closing of what the runtime owns.
#include "service/work/runner/runtime.h"

#include "agent/codeexec/codeexec.h"
#include "agent/tool/function_tool.h"
#include "base/file.h"
#include "service/work/runner/run/test_util.h"
#include "skillcontrol/server.h"
#include "service/work/toolchains/runtime_code_executor.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
using testkit::Call;
using testkit::ScriptedModel;

// An argument record without members, with a Fields overload that visits nothing. PlainTool
// instantiates the function tool with it, so a test tool takes no parameters.
struct NoArgs {};
template <class V>
void Fields(V&, NoArgs&) {}

// Gives a new tool object on each call. Calling the tool answers "ok", but the tests here look at
// its name and its place in a list.
std::shared_ptr<agent::tool::Tool> PlainTool(const std::string& name) {
  return agent::tool::NewFunctionTool<NoArgs>(
      name, "Test tool.", [](const base::Context&, const NoArgs&) -> base::Result<base::Json> { return "ok"; });
}

using testutil::Names;

// Plays the part of the tools a caller passes in Options.Tools, which come ahead of the runtime's
// own. That is why save_artifact, and the memory tools when asked for, stand before view_image in
// the expected lists.
std::vector<std::shared_ptr<agent::tool::Tool>> OptionTools(bool memory) {
  std::vector<std::shared_ptr<agent::tool::Tool>> tools = {PlainTool("save_artifact")};
  if (memory) {
    for (const char* n : {"memory_remember", "memory_search", "memory_forget"}) tools.push_back(PlainTool(n));
  }
  return tools;
}

// A tool set to be recognised by its name. The agent keeps sets apart from single tools, so
// web_fetch must not turn up among the names in cfg.tools; the tests find this set in
// cfg.tool_sets instead.
class NamedSet : public agent::tool::ToolSet {
 public:
  std::vector<std::shared_ptr<agent::tool::Tool>> Tools(const base::Context&) override { return {PlainTool("web_fetch")}; }
  std::string Name() const override { return "httpfetch"; }
  base::Status Close() override { return base::Ok(); }
};

// A runner around the framework's that counts its runs and may fail to close.
class CountingRunner : public agent::runner::Runner {
 public:
  explicit CountingRunner(std::shared_ptr<agent::runner::Runner> inner, bool fail_close = false)
      : inner_(std::move(inner)), fail_close_(fail_close) {}
  base::Result<agent::runner::EventStream> Run(const base::Context& ctx, const std::string& user,
                                               const std::string& session, agent::model::Message message,
                                               const std::vector<agent::runner::RunOption>& options) override {
    // Counted before the call is passed on, so a run that the inner runner refuses counts too.
    ++runs;
    return inner_->Run(ctx, user, session, std::move(message), options);
  }
  base::Status Close() override {
    // The flag records that Close was called, not that it succeeded. The inner runner is closed
    // even when this one is set to fail, and its own status is dropped so that the tests meet one
    // fixed error text.
    closed = true;
    (void)inner_->Close();
    if (fail_close_) return base::Err("runner close failed");
    return base::Ok();
  }
  // Atomic because the job service test reads the count while scheduled jobs may still be entering
  // Run.
  std::atomic<int> runs{0};
  std::atomic<bool> closed{false};

 private:
  std::shared_ptr<agent::runner::Runner> inner_;
  bool fail_close_;
};

// A wrapper that puts a CountingRunner around the runner and hands it out.
workRunnerWrapper Capture(std::shared_ptr<CountingRunner>& into, bool fail_close = false) {
  // The lambda holds the caller's variable by reference, so that variable must live until
  // newWorkRuntime has called the wrapper. It stays null if construction ends before the runner is
  // wrapped, which is why tests assert it before use. Sharing the pointer lets a test read the
  // counters even after the runtime is gone.
  return [&into, fail_close](std::shared_ptr<agent::runner::Runner> inner) {
    into = std::make_shared<CountingRunner>(std::move(inner), fail_close);
    return into;
  };
}

// A memory service that only records that it was closed.
class ClosingMemory : public agent::memory::Service {
 public:
  base::Result<std::string> AddMemory(const base::Context&, const agent::memory::UserKey&, const std::string&,
                                      const std::vector<std::string>&, const std::string&) override {
    return "";
  }
  base::Result<std::string> UpdateMemory(const base::Context&, const agent::memory::UserKey&, const std::string&,
                                         const std::string&, const std::vector<std::string>&,
                                         const std::string&) override {
    return "";
  }
  base::Status DeleteMemory(const base::Context&, const agent::memory::UserKey&, const std::string&) override {
    return base::Ok();
  }
  base::Status ClearMemories(const base::Context&, const agent::memory::UserKey&) override { return base::Ok(); }
  base::Result<std::vector<agent::memory::Entry>> ReadMemories(const base::Context&, const agent::memory::UserKey&,
                                                               int) override {
    return std::vector<agent::memory::Entry>{};
  }
  base::Result<std::vector<agent::memory::Entry>> SearchMemories(const base::Context&, const agent::memory::UserKey&,
                                                                 const agent::memory::SearchOptions&) override {
    return std::vector<agent::memory::Entry>{};
  }
  // Offers no tools, so giving this service to a runtime adds nothing to the expected tool lists.
  std::vector<std::shared_ptr<agent::tool::Tool>> Tools() override { return {}; }
  base::Status EnqueueAutoMemoryJob(const base::Context&, const agent::session::Session&) override {
    return base::Ok();
  }
  base::Status Close() override {
    closed = true;
    return base::Ok();
  }
  // A plain bool is enough here: the test reads it after the runtime's Close has returned.
  bool closed = false;
};

// Tests take the baseline from Options, change the fields they are about and hand the record to
// Build. GoogleTest makes a new fixture for each test, so the folder is fresh per test, but loops
// inside one test share the same state folder: a later pass opens the stores an earlier one left,
// and each runtime is closed before the next is built.
class WorkRuntimeTest : public ::testing::Test {
 protected:
  // Options as the runner gives them, over a fresh state folder and one skill.
  workRuntimeOptions Options() {
    // The skill is written in each call, but it matters only to tests that set SkillsOn, which is
    // off by default.
    fs::path skill = dir_.path() / "skills" / "greeter";
    fs::create_directories(skill);
    EXPECT_TRUE(base::WriteFileAtomic(skill / "SKILL.md", "---\nname: greeter\ndescription: Greets\n---\nSay hi.\n"));
    workRuntimeOptions o;
    o.AppName = "work";
    o.StateDir = (dir_.path() / "state").string();
    o.GlobalInstruction = "You are the work agent.";
    o.MaxLLMCalls = 30;
    o.MaxToolIterations = 24;
    o.PrimarySkillRoot = (dir_.path() / "skills").string();
    // No test creates this folder. The cases with skills on still expect a working runtime, so a
    // missing extra root must not end construction.
    o.ExtraSkillRoots = {(dir_.path() / "more-skills").string()};
    o.ExecWithoutMemoryFiles = true;
    o.AddSessionSummary = true;
    o.Compaction = true;
    // Both compaction values lie inside the ranges in which they are used (0.75 is above 0 and at
    // most 1, 4 is not negative) and differ from the defaults, so the settings test can tell that
    // they were carried over.
    o.CompactionRatio = 0.75;
    o.CompactionKeepRequests = 4;
    o.OmitCompletedToolTranscripts = true;
    o.MemoryPreloadLimit = 12;
    // Keeps the job service stopped after construction, so tests that switch it on for other
    // reasons do not start scheduled work.
    o.DeferAutonomous = true;
    return o;
  }
  // Takes the options by value, so a test can change its own record and build again. GoogleTest's
  // ASSERT macros cannot be used in a function that returns a value; a failure is therefore
  // recorded with EXPECT and null is returned, and callers must assert the pointer before using
  // it.
  std::shared_ptr<workRuntime> Build(workRuntimeOptions o) {
    auto rt = newWorkRuntime(std::move(o));
    EXPECT_TRUE(rt) << (rt ? "" : rt.error().message());
    return rt ? *rt : nullptr;
  }

  // A fixture member, so it outlives the runtimes, which are locals of the test bodies and have
  // files open below it.
  testkit::TempDir dir_;
};

// Runs one table of switch settings through construction and compares the agent's tool names,
// order included, and which optional parts exist. The cases with commands or skills on expect the
// tools that run programs, so they need a machine where the sandbox can be made; the lists without
// it are in WithoutTheSandboxNoToolRunsPrograms.
TEST_F(WorkRuntimeTest, EachProfilesSwitchesGiveTheToolsInTheirOrder) {
  const std::vector<std::string> kSkillTools = {"skill_load", "skill_list_docs", "skill_select_docs", "skill_run"};
  // Deliberately in another order than the result: exec_command leads here, yet the expected list
  // starts with save_artifact. The allow-list selects tools and does not sort them.
  const std::vector<std::string> kShellFirst = {"exec_command",    "write_stdin",   "kill_session",
                                                "view_image",      "save_artifact", "memory_remember",
                                                "memory_search",   "memory_forget"};
  struct Case {
    std::string name;
    bool memory, commands, browser, skills, jobs, gateway, tool_sets;
    std::vector<std::string> allow;
    std::vector<std::string> want;
  };
  // The "full" case has the browser switch on and no browser tool in its result. In the last case
  // the blank name is ignored, but the list itself is not empty, so the result is no tools rather
  // than all of them.
  const std::vector<Case> cases = {
      {"full", true, true, true, true, true, true, true, {},
       {"save_artifact", "memory_remember", "memory_search", "memory_forget", "view_image", "exec_command",
        "write_stdin", "kill_session", "read_document", "read_spreadsheet", "skill_list", "cron", "skill_load",
        "skill_list_docs", "skill_select_docs", "skill_run"}},
      {"shell_first", true, true, false, false, false, false, false, kShellFirst,
       {"save_artifact", "memory_remember", "memory_search", "memory_forget", "view_image", "exec_command",
        "write_stdin", "kill_session"}},
      {"shell_first, commands off, memory off", false, false, false, false, false, false, false, kShellFirst,
       {"save_artifact", "view_image"}},
      {"adaptive, commands and memory off", false, false, false, true, true, true, false, {},
       {"save_artifact", "view_image", "skill_list", "cron", "skill_load", "skill_list_docs", "skill_select_docs",
        "skill_run"}},
      {"an allow-list that matches nothing", true, true, false, false, false, false, false, {"nothing", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Options();
    o.Tools = OptionTools(c.memory);
    o.CommandToolsOn = c.commands;
    o.BrowserToolOn = c.browser;
    o.SkillsOn = c.skills;
    o.JobServiceOn = c.jobs;
    o.GatewayServerOn = c.gateway;
    o.ToolAllowlist = c.allow;
    if (c.tool_sets) o.ToolSets = {std::make_shared<NamedSet>()};
    auto rt = Build(o);
    ASSERT_TRUE(rt);
    // A reference into the agent, valid as long as rt keeps it alive.
    const auto& cfg = rt->Agent->config();
    EXPECT_EQ(Names(cfg.tools), c.want);
    EXPECT_EQ(cfg.tool_sets.size(), c.tool_sets ? 1u : 0u);
    // A part that is switched off is a null pointer, so users of the runtime have to test these
    // members before calling them.
    EXPECT_EQ(rt->Cron != nullptr, c.jobs);
    EXPECT_EQ(rt->Gateway != nullptr, c.gateway);
    EXPECT_EQ(rt->CommandManager != nullptr, c.commands);
    EXPECT_EQ(rt->SkillsRepo != nullptr, c.skills);
    EXPECT_EQ(rt->SkillRepo != nullptr, c.skills);
    EXPECT_EQ(cfg.skill_guidance.empty(), !c.skills);
    // Closed inside the loop because the next case builds over the same state folder.
    ASSERT_TRUE(rt->Close());
  }
}

// The workspace file tools come before the given sets and see what the
// commands see: with the workspace at the data folder they neither read nor
// write there. A root that is no folder leaves them out.
TEST_F(WorkRuntimeTest, TheWorkspaceFileToolsComeFirstInTheCommandSandboxsView) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  ASSERT_TRUE(base::WriteFileAtomic(data / "config.yaml", "port: 1\n"));
  auto o = Options();
  // The same folder is both private and the workspace. The private rule has to win, or the model
  // could read and change the program's own settings through the file tools.
  o.PrivateFolders = {data.string()};
  o.Workspace = o.FileToolRoot = data.string();
  o.ToolSets = {std::make_shared<NamedSet>()};
  auto rt = Build(o);
  ASSERT_TRUE(rt);
  const auto& sets = rt->Agent->config().tool_sets;
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0]->Name(), "file");
  EXPECT_EQ(sets[1]->Name(), "httpfetch");
  // Looks a tool up by name in the first set and calls it directly, without a model. It refers to
  // sets, which belongs to the current runtime, so it must not be used once rt is replaced further
  // down. The cast to a reference throws if the tool cannot be called.
  auto call = [&](const std::string& name, const base::Json& args) -> base::Result<base::Json> {
    for (const auto& t : sets[0]->Tools(base::Context())) {
      if (t->Declaration().name == name) return dynamic_cast<agent::tool::CallableTool&>(*t).Call(base::Context(), args);
    }
    return base::Err("no tool {}", name);
  };
  auto read = call("read_file", {{"path", "config.yaml"}});
  ASSERT_FALSE(read) << read->dump();
  // An unknown tool name would also come back as an error, so the text is checked to show that the
  // file tool itself turned the path down.
  EXPECT_NE(read.error().message().find(" refused: "), std::string::npos) << read.error().message();
  // Overwriting is allowed explicitly, so that the file's existence is not a reason for the
  // failure. The content is then read back outside the tools to show that nothing was written.
  auto saved = call("save_file", {{"path", "config.yaml"}, {"content", "port: 2\n"}, {"overwrite", true}});
  ASSERT_FALSE(saved) << saved->dump();
  EXPECT_EQ(*base::ReadFile(data / "config.yaml"), "port: 1\n");
  ASSERT_TRUE(rt->Close());

  // The rest of the options stay as they were, so the one set left is the given NamedSet.
  o.FileToolRoot = (dir_.path() / "missing").string();
  rt = Build(o);
  ASSERT_TRUE(rt);
  ASSERT_EQ(rt->Agent->config().tool_sets.size(), 1u);
  ASSERT_TRUE(rt->Close());
}

// Follows the values set in Options into the agent's configuration, together with the hooks and
// defaults the runtime adds itself.
TEST_F(WorkRuntimeTest, TheAgentCarriesTheSettingsOfTheOptions) {
  auto o = Options();
  o.Memory = std::make_shared<ClosingMemory>();
  o.SkillsOn = true;
  auto rt = Build(o);
  ASSERT_TRUE(rt);
  const auto& cfg = rt->Agent->config();
  EXPECT_EQ(cfg.name, "work");
  EXPECT_EQ(cfg.global_instruction, "You are the work agent.");
  EXPECT_TRUE(cfg.generation_config.stream) << "streaming is on when no generation settings are given";
  EXPECT_EQ(cfg.max_llm_calls, 30);
  EXPECT_EQ(cfg.max_tool_iterations, 24);
  EXPECT_TRUE(cfg.add_session_summary);
  EXPECT_EQ(cfg.summary_injection, "user");
  EXPECT_EQ(cfg.transcript_mode, "omit_previous_completed");
  EXPECT_TRUE(cfg.compaction);
  EXPECT_EQ(cfg.compaction_ratio, 0.75);
  EXPECT_EQ(cfg.compaction_keep_requests, 4);
  EXPECT_EQ(cfg.memory_preload, 12);
  EXPECT_EQ(cfg.memory_preload_injection, "user");
  // An exact comparison: where the sandbox cannot be made, one more line is appended to the
  // guidance and this would differ.
  EXPECT_EQ(cfg.skill_guidance, workSkillGuidance());
  EXPECT_TRUE(cfg.tool_callbacks.tool_result_messages) << "the view_image result hook";
  EXPECT_EQ(cfg.model_callbacks.before_model.size(), 1u) << "the view_image hydration";
  EXPECT_EQ(rt->Uploads->Root(), rt->StateDir + "/uploads");
  ASSERT_TRUE(rt->Close());
}

TEST_F(WorkRuntimeTest, ARunGoesThroughTheWrapperWithSkillGuidanceAndACommand) {
  // Three scripted tool calls and a closing text make four model replies, hence the four requests
  // expected below. Each tool result goes back to the model before the next reply is taken.
  auto model = std::make_shared<ScriptedModel>();
  model->ThenToolCalls({Call("c1", "exec_command", R"({"command":"echo from-the-shell","yield_time_ms":0})")})
      .ThenToolCalls({Call("c2", "skill_load", R"({"skill":"greeter"})")})
      .ThenToolCalls({Call("c3", "skill_run", R"({"skill":"greeter","command":"sh scripts/hello.sh"})")})
      .ThenText("done");
  auto o = Options();
  fs::path scripts = dir_.path() / "skills" / "greeter" / "scripts";
  fs::create_directories(scripts);
  // The test sets only WORK_MARK, through the wrapper's provider; SKILL_NAME has to come from the
  // way skill_run starts the script. With both present the output is "hello from greeter with
  // the-provider".
  ASSERT_TRUE(base::WriteFileAtomic(scripts / "hello.sh", "echo \"hello from $SKILL_NAME with $WORK_MARK\"\n"));
  // skill_run goes through the options' wrapper, whose provider adds to every program's environment.
  o.CodeExecutorWrapper = [](std::shared_ptr<agent::codeexec::CodeExecutor> inner) {
    return std::make_shared<workRuntimeCodeExecutor>(std::move(inner), [](const base::Context&, const workRuntimeEnv&) {
      return workRuntimeEnv{{"WORK_MARK", "the-provider"}};
    });
  };
  o.Model = model;
  o.Tools = OptionTools(false);
  o.CommandToolsOn = true;
  o.SkillsOn = true;
  // Kept by the test as well as given to the runtime, so the stored session can be looked up after
  // the run.
  auto sessions = agent::session::NewInMemoryService();
  o.Session = sessions;
  std::shared_ptr<CountingRunner> wrapper;
  o.RunnerWrapper = Capture(wrapper);
  auto rt = Build(o);
  ASSERT_TRUE(rt);
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(rt->Runner, wrapper);
  EXPECT_EQ(rt->Session, sessions);

  // The deadline bounds the run and the collecting of its events, so a stuck tool ends the test
  // instead of hanging it.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
  auto stream = rt->Runner->Run(ctx, "user", "thread-1", agent::model::Message::User("run it"));
  ASSERT_TRUE(stream) << stream.error().message();
  std::vector<std::string> tool_results;
  // Collecting reads the stream to its end, so the counts and requests checked afterwards belong
  // to a finished run.
  for (const auto& ev : stream->Collect(ctx)) {
    ASSERT_FALSE(ev.IsError()) << ev.response->error->message;
    if (ev.Object() == "tool.response") tool_results.push_back(ev.response->choices.at(0).message.content);
  }
  EXPECT_EQ(wrapper->runs.load(), 1);
  ASSERT_EQ(tool_results.size(), 3u);
  // Results come in call order: index 0 is exec_command, 1 is skill_load and 2 is skill_run.
  EXPECT_NE(tool_results[0].find("from-the-shell"), std::string::npos) << tool_results[0];
  EXPECT_NE(tool_results[2].find("hello from greeter with the-provider"), std::string::npos) << tool_results[2];

  auto reqs = model->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The global instruction opens the system message, set off by a blank line, and the last
  // guidance text closes it. The end check also fails if anything is appended after the guidance.
  const std::string& system = reqs[0].messages.at(0).content;
  EXPECT_TRUE(system.starts_with("You are the work agent.\n\n")) << system;
  EXPECT_TRUE(system.ends_with(workSkillGuidance().back())) << system;
  EXPECT_EQ(reqs[0].tools.count("skill_run"), 1u);
  EXPECT_EQ(reqs[0].tools.count("exec_command"), 1u);
  // The key is application name, user and session. Both the result and the pointer inside it are
  // tested, since a lookup can succeed without giving a session.
  auto stored = sessions->GetSession(base::Context(), {"work", "user", "thread-1"});
  ASSERT_TRUE(stored && *stored) << "the run keyed its session by the application name";
  EXPECT_GE((*stored)->Events().size(), 4u);
  ASSERT_TRUE(rt->Close());
}

TEST_F(WorkRuntimeTest, ADeferredJobServiceStartsOnlyWithStartAutonomous) {
  for (bool defer : {true, false}) {
    SCOPED_TRACE(defer ? "deferred" : "at once");
    auto o = Options();
    o.JobServiceOn = true;
    o.DeferAutonomous = defer;
    auto model = std::make_shared<ScriptedModel>();
    // Scripted twice because the job is due every second and may run again before Close.
    model->ThenText("job done").ThenText("job done");
    o.Model = model;
    std::shared_ptr<CountingRunner> wrapper;
    o.RunnerWrapper = Capture(wrapper);
    auto rt = Build(o);
    ASSERT_TRUE(rt && rt->Cron);
    // With defer off the service already runs here, so the first StartAutonomous below must also
    // leave a running service alone.
    EXPECT_EQ(rt->Cron->Status()["running"], !defer);
    rt->StartAutonomous();
    EXPECT_EQ(rt->Cron->Status()["running"], true);
    rt->StartAutonomous();  // a second call changes nothing
    EXPECT_EQ(rt->Cron->Status()["running"], true);
    // Jobs run through the wrapped runner.
    cron::Job job;
    job.Name = "job";
    job.Message = "say hi";
    job.UserID = "user";
    job.Schedule.Kind = "every";
    job.Schedule.Every = "1s";
    auto added = rt->Cron->Add(job);
    ASSERT_TRUE(added) << added.error().message();
    // CronTick is left at zero, which means a due check each second, so the first run should come
    // within a few seconds; 30 leaves room for a slow machine. The job is found by the ID that Add
    // returned, because both passes use one state folder and its store may hold more than one job.
    EXPECT_TRUE(testkit::Eventually([&] { return rt->Cron->Get(added->ID)->LastRunAt.has_value(); },
                                    std::chrono::seconds(30)));
    EXPECT_GE(wrapper->runs.load(), 1);
    EXPECT_TRUE(fs::exists(rt->StateDir + "/cron")) << "the job store lies in the state folder";
    ASSERT_TRUE(rt->Close());
  }
}

// The failing runner sits in the middle of the closing order, after the job service and before the
// command manager and the memory service. Finding the last two closed shows that an error does not
// cut the sequence short, which would leave command sessions running.
TEST_F(WorkRuntimeTest, CloseRunsEveryStepAndReturnsTheFirstError) {
  auto o = Options();
  o.CommandToolsOn = true;
  auto memory = std::make_shared<ClosingMemory>();
  o.Memory = memory;
  std::shared_ptr<CountingRunner> wrapper;
  o.RunnerWrapper = Capture(wrapper, /*fail_close=*/true);
  auto rt = Build(o);
  ASSERT_TRUE(rt);
  auto closed = rt->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "runner close failed");
  EXPECT_TRUE(memory->closed) << "the memory service is closed after a failing runner";
  // The runtime still holds the manager after Close, so it can be called, but it must refuse to
  // start anything new.
  auto later = rt->CommandManager->Exec(base::Context(), {.Command = "echo hi"});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "command manager is closed");
}

// The secrets a runtime test says the program holds.
class RuntimeHeldSecrets : public octool::SecretValueSource {
 public:
  // The same value that the command in the next test prints, so the masking has something to find.
  std::vector<std::string> SecretValues() const override { return {"sk-held-endpoint-key"}; }
};

TEST_F(WorkRuntimeTest, CommandsStartInTheWorkspaceInTheSandboxAndHideHeldSecrets) {
  auto o = Options();
  o.CommandToolsOn = true;
  o.Workspace = (dir_.path() / "ws").string();
  // Made before construction so that the command has an existing folder to start in.
  fs::create_directories(o.Workspace);
  o.HeldSecrets = std::make_shared<RuntimeHeldSecrets>();
  auto rt = Build(o);
  ASSERT_TRUE(rt && rt->CommandManager);
  auto r = rt->CommandManager->Exec(base::Context(), {.Command = "pwd; echo key=sk-held-endpoint-key", .YieldMs = 0});
  ASSERT_TRUE(r) << r.error().message();
  // The first line is what pwd prints, which shows that a command naming no folder starts in the
  // workspace. In the second, "key=" survives and only the held value is replaced.
  EXPECT_EQ(r->Output, o.Workspace + "\nkey=[REDACTED]\n");
  // In the sandbox where there is one; else each result says the policy is best effort.
  auto sandbox = octool::commandSandbox::Detect();
  EXPECT_EQ(r->Policy, sandbox->bestEffortNote());
  if (sandbox->enforced()) {
    r = rt->CommandManager->Exec(base::Context(), {.Command = "echo $$", .YieldMs = 0});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Output, "2\n") << "the shell is the first child of the namespace's own init";
  }
  ASSERT_TRUE(rt->Close());
}

// The sandbox binds the skill socket of this program's own data folder,
// wherever that lies, never the default one of the home.
TEST_F(WorkRuntimeTest, TheSandboxBindsTheSkillSocketOfTheDataFolderItIsGiven) {
  auto o = Options();
  o.CommandToolsOn = true;
  const fs::path data = dir_.path() / "elsewhere-data";
  fs::create_directories(data);
  o.DataFolder = data.string();
  // The path comes from the helper that belongs to the skill socket, so the test does not repeat
  // the file's name or place.
  const fs::path socket_path = skillcontrol::SandboxSkillSocketPath(data);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because strcpy also writes the terminating zero: with the 108 bytes of sun_path
  // on Linux, a path may have at most 107 characters.
  ASSERT_LT(socket_path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  // Binding creates the socket file, and this happens before Build so that it exists when the
  // sandbox is set up. Nothing listens on it, since the test compares paths and does not connect.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  auto rt = Build(o);
  ASSERT_TRUE(rt && rt->Sandbox);
  // Compared in canonical form, because the temporary folder may be reached through symbolic
  // links.
  EXPECT_EQ(rt->Sandbox->View((dir_.path() / "ws").string()).skillSocket, fs::canonical(socket_path).string());
  ::close(fd);
  ASSERT_TRUE(rt->Close());
}

// Where the sandbox cannot be made, no tool that runs programs is offered,
// the model is told so in one line, and the executor refuses programs even
// when called directly. Where it can, skill_run's programs are isolated.
TEST_F(WorkRuntimeTest, WithoutTheSandboxNoToolRunsPrograms) {
  // The pass without a sandbox comes first on purpose: the skip further down leaves the whole
  // test, and in this order a machine without bubblewrap has still checked the refusal.
  for (bool enforced : {false, true}) {
    SCOPED_TRACE(enforced ? "sandbox" : "no sandbox");
    auto o = Options();
    o.CommandToolsOn = true;
    o.SkillsOn = true;
    // A path where no program lies makes the sandbox unavailable on any machine, even one that has
    // bubblewrap installed.
    if (!enforced) o.Bubblewrap = (dir_.path() / "no-such-bwrap").string();
    auto rt = Build(o);
    ASSERT_TRUE(rt);
    if (enforced && !rt->Sandbox->enforced()) GTEST_SKIP() << "no sandbox here: " << rt->Sandbox->unavailableReason();
    const auto& cfg = rt->Agent->config();
    const std::vector<std::string> with = {"view_image", "exec_command", "write_stdin", "kill_session", "read_document",
                                           "read_spreadsheet", "skill_list", "skill_load", "skill_list_docs",
                                           "skill_select_docs", "skill_run"};
    // The first list less four names: exec_command, write_stdin, kill_session and skill_run. The
    // document readers and the skill tools that only read stay on offer.
    const std::vector<std::string> without = {"view_image", "read_document", "read_spreadsheet", "skill_list",
                                              "skill_load", "skill_list_docs", "skill_select_docs"};
    EXPECT_EQ(Names(cfg.tools), enforced ? with : without);
    EXPECT_EQ(rt->CommandManager != nullptr, enforced);
    std::vector<std::string> guidance = workSkillGuidance();
    // The note goes after the usual guidance and carries the reason the sandbox itself gives.
    if (!enforced) guidance.push_back(workNoSandboxNote(rt->Sandbox->unavailableReason()));
    EXPECT_EQ(cfg.skill_guidance, guidance);

    auto engine = agent::codeexec::EngineOf(*rt->CodeExecutor);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->Describe().isolated, enforced);
    // Creating a workspace works in both passes; the refusal belongs to running a program. This
    // goes straight to the engine, past the tool list, to show that leaving the tools out is not
    // the only barrier.
    auto ws = engine->Manager()->CreateWorkspace(base::Context(), "direct");
    ASSERT_TRUE(ws) << ws.error().message();
    auto r = engine->Runner()->RunProgram(base::Context(), *ws, {.command = "sh", .args = {"-c", "echo ran"}});
    if (enforced) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->stdout_text, "ran\n");
      // A program that outlives its time-out ends with everything it started.
      auto slow = engine->Runner()->RunProgram(
          base::Context(), *ws,
          {.command = "sh", .args = {"-c", "sleep 61.25 & sleep 61.25"}, .timeout = std::chrono::milliseconds(300)});
      // A time-out is a successful result with a flag, not an error. The shell starts one sleep in
      // the background and one in the foreground; ending the shell alone would leave the
      // background one alive.
      ASSERT_TRUE(slow) << slow.error().message();
      EXPECT_TRUE(slow->timed_out);
      EXPECT_TRUE(testkit::Eventually(
          [] {
            // Looks through every process on the machine for the unusual number 61.25, which
            // stands in the command lines of both sleeps and of the shell that started them.
            // Entries without a readable cmdline are passed over. The check is repeated because
            // processes may take a moment to disappear.
            for (const auto& e : fs::directory_iterator("/proc")) {
              auto cmdline = base::ReadFile(e.path() / "cmdline");
              if (cmdline && cmdline->find("61.25") != std::string::npos) return false;
            }
            return true;
          },
          std::chrono::seconds(30)))
          << "a sleep of the timed-out program still runs";
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with("programs cannot run here: bubblewrap is not installed"))
          << r.error().message();
    }
    ASSERT_TRUE(rt->Close());
  }
}

TEST_F(WorkRuntimeTest, DefaultsAndConstructionErrors) {
  // Set before construction, because the default state folder lies in the temporary folder;
  // without this the test would write outside its own directory.
  testkit::ScopedEnv tmp("TMPDIR", dir_.str());
  auto rt = Build({});
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->Agent->Name(), "work");
  // No application name gives "work", and the folder is "work-" plus that name, hence "work-work".
  EXPECT_EQ(fs::path(rt->StateDir), fs::temp_directory_path() / "work-work");
  EXPECT_TRUE(fs::is_directory(rt->StateDir));
  EXPECT_TRUE(rt->Session) << "an in-memory session service";
  EXPECT_TRUE(rt->Agent->config().tools.size() == 1u) << "view_image alone";
  ASSERT_TRUE(rt->Close());

  // Each store's error comes back as it is.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "a-file", "x"));
  // The parent is a regular file, so the state folder cannot be created and construction must
  // fail.
  EXPECT_FALSE(newWorkRuntime({.StateDir = (dir_.path() / "a-file" / "state").string()}));
  auto o = Options();
  fs::create_directories(o.StateDir);
  // Valid JSON of the wrong shape: the store wants an object, as the replacement written below
  // shows, and gets an array.
  ASSERT_TRUE(base::WriteFileAtomic(fs::path(o.StateDir) / "personas.json", "[]"));
  auto bad_personas = newWorkRuntime(o);
  ASSERT_FALSE(bad_personas);
  EXPECT_TRUE(bad_personas.error().message().starts_with("persona: ")) << bad_personas.error().message();
  // Repairs the persona store so that the next construction gets past it and fails at the job
  // service instead.
  ASSERT_TRUE(base::WriteFileAtomic(fs::path(o.StateDir) / "personas.json", R"({"version":1,"scopes":{}})"));
  // A file where the job store wants its folder. The job service is built after the runner, so by
  // the time this fails the wrapper has been called and there is a runner to close again.
  ASSERT_TRUE(base::WriteFileAtomic(fs::path(o.StateDir) / "cron", "not a folder"));
  o.JobServiceOn = true;
  std::shared_ptr<CountingRunner> wrapper;
  o.RunnerWrapper = Capture(wrapper);
  auto bad_jobs = newWorkRuntime(o);
  ASSERT_FALSE(bad_jobs);
  EXPECT_NE(bad_jobs.error().message().find("state/cron"), std::string::npos) << bad_jobs.error().message();
  ASSERT_TRUE(wrapper);
  EXPECT_TRUE(wrapper->closed) << "the runner built before the job service is closed again";
}

TEST(FilterToolsByAllowlistTest, KeepsTheNamedToolsInTheirOrder) {
  auto a = PlainTool("a"), b = PlainTool("b"), c = PlainTool("c");
  struct Case {
    std::vector<std::shared_ptr<agent::tool::Tool>> tools;
    std::vector<std::string> allowed;
    std::vector<std::string> want;
  };
  // The third case names c before a and adds an unknown x, and gives a, c in the order of the
  // tools. The fourth drops a null entry without failing. In the last, a list holding one blank
  // name still counts as a list, so nothing passes; only a truly empty one lets every tool
  // through.
  const std::vector<Case> cases = {
      {{a, b, c}, {}, {"a", "b", "c"}},
      {{}, {"a"}, {}},
      {{a, b, c}, {"c", "a", "x"}, {"a", "c"}},
      {{a, nullptr, b}, {"b", ""}, {"b"}},
      {{a, b}, {""}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(filterToolsByAllowlist(c.tools, c.allowed)), c.want);
}

}  // namespace
}  // namespace brindell::service::work
