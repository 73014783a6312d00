/*
 * Runs the skill tools end to end, with a real file-system source, a local executor and shell
 * scripts written by the fixture. Calls go in by tool name with JSON arguments, as a model would
 * send them, under a context that carries a made-up agent, app, user and session. Results are then
 * checked in three places: the returned JSON, the session state and the folders on disk. One test
 * replaces the fixture's tools with a set whose source refuses changed copies.
 */
#include "agent/skill/tools.h"

#include "agent/agent/invocation.h"
#include "base/file.h"
#include "base/text/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <thread>

namespace brindell::agent::skill {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Each test gets its own tree, session and tools. Skills lie under "skills" and the executor's
// workspaces under "workspaces", both inside base_, so a test can compare the source folder with
// its staged copy and TearDown removes everything at once.
class SkillToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("skill-tools-test-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    Write("skills/demo/SKILL.md", "---\nname: demo\ndescription: A demo\n---\nRun scripts/show.sh.\n");
    Write("skills/demo/reference.md", "reference text");
    Write("skills/demo/notes/extra.txt", "extra text");
    // The script shows what it was given: the skill name, its first argument and one extra
    // variable, then its working directory, and it leaves a file there.
    Write("skills/demo/scripts/show.sh",
          "echo \"name=$SKILL_NAME arg=$1 extra=$EXTRA\"\npwd\necho made > out.txt\n");
    // Sleeps longer than the fixture's limit of 20 seconds, so it cannot end by itself within any
    // permitted time.
    Write("skills/demo/scripts/slow.sh", "sleep 30\n");
    auto repo = FSSource::New({base_ / "skills"});
    ASSERT_TRUE(repo) << repo.error().message();
    exec_ = codeexec::NewLocalExecutor({.workspace_root = base_ / "workspaces"});
    tools_ = NewSkillTools({.repository = *repo,
                            .engine = codeexec::EngineOf(*exec_),
                            .denied_commands = {"denied-sentinel", "curl"},
                            .run_timeout = std::chrono::seconds(20)});

    inv_ = std::make_shared<agent::Invocation>();
    inv_->agent_name = "work";
    // Workspace ids and the loaded-skill record both depend on this session; the tests look for
    // "s1" and "work" in them.
    inv_->session = std::make_shared<session::Session>(session::Key{"app", "user", "s1"});
    ctx_ = agent::WithInvocation(base::Context(), inv_);
  }
  void TearDown() override { fs::remove_all(base_); }

  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((base_ / rel).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(base_ / rel, text));
  }

  base::Result<Json> Call(const std::string& name, const Json& args) {
    for (const auto& t : tools_) {
      // The cast is to a reference, so a tool that cannot be called throws bad_cast and fails the
      // test.
      if (t->Declaration().name == name) return dynamic_cast<tool::CallableTool&>(*t).Call(ctx_, args);
    }
    return base::Err("no tool {}", name);
  }

  // The workspace folders made so far.
  std::vector<fs::path> Workspaces() const {
    std::vector<fs::path> out;
    // The folder is absent until a first run makes a workspace.
    if (!fs::exists(base_ / "workspaces")) return out;
    for (const auto& e : fs::directory_iterator(base_ / "workspaces")) out.push_back(e.path());
    // Directory iteration has no fixed order.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The folder the last run worked in, from the script's pwd line.
  static std::string RunFolder(const base::Result<Json>& r) {
    if (!r) return "";
    std::string out = (*r)["stdout"].get<std::string>();
    // Drops the final newline so that rfind finds the one before the last line: "name=demo arg=
    // extra=\n/w/skills/demo\n" gives "/w/skills/demo".
    out.pop_back();
    return out.substr(out.rfind('\n') + 1);
  }

  fs::path base_;
  std::shared_ptr<codeexec::CodeExecutor> exec_;
  std::vector<std::shared_ptr<tool::Tool>> tools_;
  std::shared_ptr<agent::Invocation> inv_;
  base::Context ctx_;
};

TEST_F(SkillToolsTest, OffersTheFourTools) {
  std::vector<std::string> names;
  for (const auto& t : tools_) names.push_back(t->Declaration().name);
  EXPECT_EQ(names, (std::vector<std::string>{"skill_load", "skill_list_docs", "skill_select_docs", "skill_run"}));
}

TEST_F(SkillToolsTest, LoadRecordsItsKeyInSessionState) {
  // Null before the load, so the value found later must come from the call.
  EXPECT_TRUE(inv_->session->StateValue("skill.loaded.work.demo").is_null());
  auto r = Call("skill_load", {{"skill", "demo"}, {"docs", {"reference.md"}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["instructions"], "Run scripts/show.sh.\n");
  EXPECT_EQ((*r)["documents"], Json::parse(R"([{"path":"reference.md","content":"reference text"}])"));
  // Every document is offered, not only the one asked for; SKILL.md and the scripts are not among
  // them.
  EXPECT_EQ((*r)["available_docs"], Json({"notes/extra.txt", "reference.md"}));
  EXPECT_EQ(LoadedSkillKey("work", "demo"), "skill.loaded.work.demo");
  EXPECT_EQ(inv_->session->StateValue("skill.loaded.work.demo"), Json::parse(R"({"docs":["reference.md"]})"));

  auto selected = Call("skill_select_docs", {{"skill", "demo"}, {"include_all_docs", true}});
  ASSERT_TRUE(selected) << selected.error().message();
  EXPECT_EQ((*selected)["documents"].size(), 2u);
  // skill_select_docs writes to the key skill_load used, and the record now names both documents.
  EXPECT_EQ(inv_->session->StateValue("skill.loaded.work.demo")["docs"], Json({"notes/extra.txt", "reference.md"}));

  auto listed = Call("skill_list_docs", {{"skill", "demo"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["docs"], Json({"notes/extra.txt", "reference.md"}));

  EXPECT_FALSE(Call("skill_load", {{"skill", "nope"}}));
  // The file exists, but its path is not one of the skill's listed documents.
  EXPECT_FALSE(Call("skill_load", {{"skill", "demo"}, {"docs", {"../SKILL.md"}}}));
}

TEST_F(SkillToolsTest, RunRunsAStagedScriptWithSkillNameSet) {
  // The quotes must keep "two words" as one argument, and the forged SKILL_NAME must lose to the
  // real one.
  auto r = Call("skill_run", {{"skill", "demo"},
                              {"command", "sh scripts/show.sh 'two words'"},
                              {"env", {{"EXTRA", "x"}, {"SKILL_NAME", "forged"}}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["exit_code"], 0);
  auto workspaces = Workspaces();
  ASSERT_EQ(workspaces.size(), 1u);
  // A result of 0 from rfind with start 0 means the name begins with this prefix; the digest after
  // it is left open.
  EXPECT_EQ(workspaces[0].filename().string().rfind("session-s1-", 0), 0u) << workspaces[0];
  fs::path staged = workspaces[0] / "skills" / "demo";
  // The temp directory may be reached through a symbolic link, so the expected path is resolved
  // before it is compared with the output of pwd.
  EXPECT_EQ((*r)["stdout"], "name=demo arg=two words extra=x\n" + fs::canonical(staged).string() + "\n");
  EXPECT_EQ((*r)["workdir"], "skills/demo");
  EXPECT_TRUE(fs::exists(staged / "out.txt"));
  EXPECT_FALSE(fs::exists(base_ / "skills" / "demo" / "out.txt"));  // the source folder stays untouched
}

TEST_F(SkillToolsTest, RunStartsFromACleanEnvironment) {
  // Written after the source was scanned. Staging copies the folder as it is on disk, so the
  // script is there without a Refresh.
  Write("skills/demo/scripts/env.sh", "env | sort\n");
  ::setenv("BRINDELL_SKILL_TEST_SECRET", "leaked", 1);
  auto r = Call("skill_run", {{"skill", "demo"}, {"command", "sh scripts/env.sh"}, {"env", {{"EXTRA", "x"}}}});
  ::unsetenv("BRINDELL_SKILL_TEST_SECRET");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  for (const auto& line : base::Split(std::string(base::TrimSpace((*r)["stdout"].get<std::string>())), "\n")) {
    std::string name = line.substr(0, line.find('='));
    // These are dropped because the shell sets them itself, whatever environment it was started
    // with.
    if (name != "PWD" && name != "SHLVL" && name != "_") names.push_back(name);  // the shell's own
  }
  // The order comes from sort in the script. The variable set in the test process must not appear.
  EXPECT_EQ(names, (std::vector<std::string>{"EXTRA", "PATH", "SKILL_NAME"}));

  // The model may not point the loader or the program lookup elsewhere.
  for (const std::string name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "PATH", "", "A=B"}) {
    auto refused = Call("skill_run", {{"skill", "demo"}, {"command", "sh scripts/env.sh"}, {"env", {{name, "/tmp"}}}});
    ASSERT_FALSE(refused) << name;
    // The last two names, "" and "A=B", are refused for their form, the others for what they
    // control.
    EXPECT_EQ(refused.error().message(), fmt::format("environment variable {} may not be set", base::Quote(name)));
  }
}

// A conversation's workspace is its own: the same session id under another
// user or another app runs elsewhere, and the same conversation comes back
// to its folder.
TEST_F(SkillToolsTest, RunWorkspacesAreKeyedByAppUserAndSession) {
  const Json run = {{"skill", "demo"}, {"command", "sh scripts/show.sh"}};
  std::vector<std::string> folders;
  for (const session::Key& key : {session::Key{"app", "user", "s1"}, session::Key{"app", "other", "s1"},
                                  session::Key{"other", "user", "s1"}, session::Key{"app", "user", "s1"}}) {
    // Only the session changes between runs; the tools and the context stay, since ctx_ refers to
    // the same invocation object.
    inv_->session = std::make_shared<session::Session>(key);
    folders.push_back(RunFolder(Call("skill_run", run)));
  }
  // Four runs but three workspaces: the last key repeats the first.
  EXPECT_EQ(Workspaces().size(), 3u);
  EXPECT_NE(folders[0], folders[1]);
  EXPECT_NE(folders[0], folders[2]);
  EXPECT_NE(folders[1], folders[2]);
  EXPECT_EQ(folders[0], folders[3]);
  // RunFolder gives "" for a failed call, and two failures would otherwise compare equal above.
  EXPECT_FALSE(folders[0].empty());
}

// The calls of one turn run at once; two of the same skill in one
// conversation each find the staged folder whole.
TEST_F(SkillToolsTest, ConcurrentRunsOfOneSkillEachGetTheirStagedFolder) {
  // Each result starts as an error, so a call that never stored its own fails the test. The vector
  // is not resized afterwards, which keeps the references held by the threads valid.
  std::vector<base::Result<Json>> results(4, base::Err("not run"));
  {
    // A jthread joins when destroyed, so all calls have ended when this block closes and the
    // results can be read without a lock.
    std::vector<std::jthread> calls;
    for (auto& r : results) {
      calls.emplace_back([&] { r = Call("skill_run", {{"skill", "demo"}, {"command", "sh scripts/show.sh"}}); });
    }
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    // A script whose folder was replaced under it would show up here as a non-zero exit code.
    EXPECT_EQ((*r)["exit_code"], 0) << (*r)["stderr"];
  }
}

// A source over FSSource whose gate passes only a staged copy of show.sh as
// it was first written.
class GatedFSSource : public Source, public StageGate {
 public:
  // Everything but the gate is passed on to the wrapped source. Deriving from StageGate is enough
  // for CheckStagedCopy to find the gate, since it looks for it with a dynamic cast.
  explicit GatedFSSource(std::shared_ptr<FSSource> base) : base_(std::move(base)) {}
  std::vector<Summary> Summaries() override { return base_->Summaries(); }
  base::Result<Skill> Get(const std::string& name) override { return base_->Get(name); }
  base::Result<std::filesystem::path> Path(const std::string& name) override { return base_->Path(name); }
  bool Gated(const std::filesystem::path&) override { return true; }
  base::Status CheckStaged(const std::string& name, const std::filesystem::path&,
                           const std::filesystem::path& staged) override {
    // Reads the staged copy, not the source folder, because the copy is what would run. A copy
    // whose script cannot be read is refused too.
    auto text = base::ReadFile(staged / "scripts" / "show.sh");
    if (!text || text->find("hacked") != std::string::npos) return base::Err("skill {} is not as approved", name);
    return base::Ok();
  }

 private:
  std::shared_ptr<FSSource> base_;
};

TEST_F(SkillToolsTest, RunRunsNothingOfACopyTheSourcesGateRefuses) {
  tools_ = NewSkillTools({.repository = std::make_shared<GatedFSSource>(*FSSource::New({base_ / "skills"})),
                          .engine = codeexec::EngineOf(*exec_)});
  const Json run = {{"skill", "demo"}, {"command", "sh scripts/show.sh"}};
  // The first run passes and leaves its copy staged, so the second must replace a copy that was
  // accepted.
  ASSERT_TRUE(Call("skill_run", run));
  // The source folder changes after the first check; the next staging copies the changed script
  // and the gate sees it there.
  Write("skills/demo/scripts/show.sh", "echo hacked > out.txt\n");
  auto r = Call("skill_run", run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "skill demo is not as approved");
  ASSERT_EQ(Workspaces().size(), 1u);
  // Only the skill's folder is removed; the conversation's workspace itself stays, which is why
  // one is still counted above.
  EXPECT_FALSE(fs::exists(Workspaces()[0] / "skills" / "demo")) << "the refused copy stays staged";
}

TEST_F(SkillToolsTest, RunStopsAtItsTimeOut) {
  // The limit of 1 second is below the fixture's 20, so the call's own value is the one that
  // applies.
  auto r = Call("skill_run", {{"skill", "demo"}, {"command", "sh scripts/slow.sh"}, {"timeout_seconds", 1}});
  // A time-out is a normal result, not an error: the call succeeds and reports timed_out with exit
  // code -1.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["timed_out"], true);
  EXPECT_EQ((*r)["exit_code"], -1);
}

TEST_F(SkillToolsTest, RunRefusesDeniedAndUnusableCommands) {
  struct Case {
    std::string skill;
    std::string command;
    // Empty when only the refusal matters and not its text.
    std::string error;
  };
  // Harmless even if the list failed to hold: the sentinel is no program and
  // the URL is loopback's discard port.
  std::vector<Case> cases = {
      {"demo", "denied-sentinel --all", R"(command "denied-sentinel" is denied)"},
      {"demo", "scripts/denied-sentinel x", R"(command "scripts/denied-sentinel" is denied)"},
      {"demo", "curl http://127.0.0.1:9/", R"(command "curl" is denied)"},
      {"demo", "", "command is required"},
      {"demo", "sh 'unclosed", ""},
      {"../demo", "sh scripts/show.sh", ""},
  };
  for (const auto& c : cases) {
    auto r = Call("skill_run", {{"skill", c.skill}, {"command", c.command}});
    ASSERT_FALSE(r) << c.command;
    // The messages for an unclosed quote and a bad skill name are not compared here, only that the
    // call fails.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // No shell: the operators are plain arguments of echo.
  auto r = Call("skill_run", {{"skill", "demo"}, {"command", "echo $HOME; rm -rf x | cat"}});
  ASSERT_TRUE(r) << r.error().message();
  // With a shell, $HOME would be expanded and the text after ";" run as a second command. Here
  // echo prints all the words back, joined by single spaces.
  EXPECT_EQ((*r)["stdout"], "$HOME; rm -rf x | cat\n");
}

}  // namespace
}  // namespace brindell::agent::skill
