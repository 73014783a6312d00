/*
 * Runs the three command tools against real managers and real shell commands, and checks their
 * arguments, results, errors and declarations. Two fixtures build a manager and an invocation
 * context: one has a policy that records each request and lets it pass, the other has the chat
 * policy with skills. Tool objects are made anew for each call, so a session started by one tool
 * is found by another only through the shared manager. The plain tests at the end of the first
 * half need no fixture and look at the marker parser and the description texts.
 */
#include "service/work/octool/tools.h"

#include "agent/agent/invocation.h"
#include "agent/session/session.h"
#include "agent/skill/source.h"
#include "agent/skill/tools.h"
#include "base/file.h"
#include "service/work/octool/exec/policy.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

namespace brindell::service::work::octool {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The recording policy makes visible what the tools hand to the manager: seen_ holds the requests
// after aliases, defaults and environment layers have been applied. If a call is refused by a tool
// itself, seen_ does not grow.
class CommandToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr_ = NewManager({WithCommandPolicy([this](const base::Context&, const CommandRequest& r) -> base::Status {
      // The request is copied, since the reference is only good during the call. The empty status
      // returned next means "allowed".
      seen_.push_back(r);
      return {};
    })});
    inv_ = std::make_shared<agent::agent::Invocation>();
    inv_->agent_name = "work";
    // The last part of the key is the thread id that commands see as BRINDELL_WORK_THREAD_ID; a
    // later test reads it back.
    inv_->session = std::make_shared<agent::session::Session>(agent::session::Key{"Brindell", "", "thread-9"});
    ctx_ = agent::agent::WithInvocation(base::Context(), inv_);
  }

  // Null uploads and memory stores are valid, and leave their variables and file rules out of the
  // request.
  base::Result<Json> Exec(const Json& args) { return execTool(mgr_, nullptr, nullptr).Call(ctx_, args); }
  base::Result<Json> Write(const Json& args) { return writeTool(mgr_).Call(ctx_, args); }
  base::Result<Json> Kill(const Json& args) { return killTool(mgr_).Call(ctx_, args); }

  std::shared_ptr<Manager> mgr_;
  std::vector<CommandRequest> seen_;
  std::shared_ptr<agent::agent::Invocation> inv_;
  base::Context ctx_;
};

TEST_F(CommandToolsTest, ArgumentsAndTheirAliases) {
  // Both names are given here, and the 0 under the main name has to beat the alias's 5000: zero is
  // a value, not a gap.
  ASSERT_TRUE(Exec({{"command", "true"}, {"yield_time_ms", 0}, {"yieldMs", 5000}, {"timeoutSec", 7}}));
  EXPECT_EQ(seen_.back().YieldMs, 0);
  EXPECT_EQ(seen_.back().TimeoutS, 7);
  // A false under the main name beats a true alias in the same way. 3.0 is accepted as the whole
  // number 3, whereas 1.5 is refused further down.
  ASSERT_TRUE(Exec({{"command", "true"}, {"yieldMs", 0}, {"tty", false}, {"pty", true}, {"timeout_sec", 3.0}}));
  EXPECT_FALSE(seen_.back().Pty);
  EXPECT_EQ(seen_.back().YieldMs, 0);
  EXPECT_EQ(seen_.back().TimeoutS, 3);
  // An explicit null counts as not given, so the request holds no yield time at all.
  ASSERT_TRUE(Exec({{"command", "true"}, {"yield_time_ms", nullptr}, {"background", false}}));
  EXPECT_EQ(seen_.back().YieldMs, std::nullopt);
  // Taken after the last accepted call and compared at the end, which shows that the refusals in
  // between never got as far as the policy.
  const std::size_t asked = seen_.size();

  // One case for each kind of bad input: a fraction, a command that is no string, an env value
  // that is no string, a flag that is no boolean, and arguments that are no object.
  for (const Json& bad : {Json{{"command", "true"}, {"yield_time_ms", 1.5}}, Json{{"command", 5}},
                          Json{{"command", "true"}, {"env", {{"A", 1}}}}, Json{{"command", "true"}, {"tty", "yes"}},
                          Json::array()}) {
    auto r = Exec(bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_THAT(r.error().message(), StartsWith("invalid args: ")) << bad.dump();
  }
  // A blank command is well-formed, so it passes the argument reader and gets its own message
  // without the "invalid args" prefix.
  EXPECT_EQ(Exec({{"command", " \n "}}).error().message(), "command is required");
  EXPECT_EQ(execTool(nullptr, nullptr, nullptr).Call(ctx_, {{"command", "true"}}).error().message(),
            "exec tool is not configured");
  EXPECT_EQ(seen_.size(), asked);  // none of these reached the manager
}

TEST_F(CommandToolsTest, ResultsVariablesAndMarkers) {
  auto r = Exec({{"command", "echo ok"}});
  ASSERT_TRUE(r) << r.error().message();
  // Comparing the whole object also proves what is absent: no exit code for 0, no session id, no
  // media keys. The newline printed by echo is gone from the output.
  EXPECT_EQ(*r, Json::parse(R"({"status":"exited","output":"ok"})"));

  // Six lines go through the parser. The first gives a.png, the second is the same value with
  // spaces and is dropped, the third gives the folder out. The lower-case one, the one without a
  // value and the one with MEDIA in mid-line give nothing. The exit code 3 does not turn the call
  // into an error.
  r = Exec({{"command", "printf 'MEDIA: a.png\\n  MEDIA:   a.png  \\nMEDIA_DIR: out\\nmedia: x\\nMEDIA:\\nsee MEDIA: y\\n'; exit 3"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["exitCode"], 3);
  EXPECT_EQ((*r)["media_files"], Json::array({"a.png"}));
  EXPECT_EQ((*r)["media_dirs"], Json::array({"out"}));

  r = Exec({{"command", "printenv BRINDELL_WORK_THREAD_ID"}});
  EXPECT_EQ((*r)["output"], "thread-9");
  // The model's env is laid on last, so it replaces a variable taken from the conversation.
  r = Exec({{"command", "printenv BRINDELL_WORK_THREAD_ID"}, {"env", {{"BRINDELL_WORK_THREAD_ID", "mine"}}}});
  EXPECT_EQ((*r)["output"], "mine");
  EXPECT_EQ(seen_.back().Env.at("BRINDELL_WORK_THREAD_ID"), "mine");
}

TEST_F(CommandToolsTest, WorkingFolderRule) {
  testkit::TempDir home;
  // Points HOME at a temporary folder for this test, so "~" has a known target and the real home
  // folder is left alone.
  testkit::ScopedEnv env("HOME", home.str());
  fs::create_directory(home / "proj");
  auto r = Exec({{"command", "pwd"}, {"workdir", " ~ "}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["output"], home.str());
  r = Exec({{"command", "pwd"}, {"workdir", "~/proj"}});
  EXPECT_EQ((*r)["output"], home / "proj");

  struct Case {
    std::string in, out;
  };
  // These go to resolveWorkdir directly because most of the folders do not exist and no command
  // could start in them. "~user" and "~\proj" begin with a tilde but are neither "~" nor "~/...",
  // so they stay as written.
  for (const Case& c : std::vector<Case>{{"", ""}, {" rel/dir ", "rel/dir"}, {"~user", "~user"},
                                          {"~\\proj", "~\\proj"}, {"~/", home.str() + "/"}, {"/abs", "/abs"}}) {
    EXPECT_EQ(resolveWorkdir(c.in).value_or("error"), c.out) << c.in;
  }
}

TEST_F(CommandToolsTest, WriteStdinWaitsThenPolls) {
  // The shell blocks in read until a line arrives, which keeps the session running for as long as
  // the test needs it. Running in the background makes Exec return at once with a session id.
  auto r = Exec({{"command", "read x; echo got:$x"}, {"background", true}});
  ASSERT_TRUE(r) << r.error().message();
  const std::string id = (*r)["sessionId"];

  auto start = std::chrono::steady_clock::now();
  // A negative wait falls back to the default of 200 ms, which the elapsed time confirms. Empty
  // chars send nothing, so read goes on waiting and both offsets stay 0.
  auto w = Write({{"sessionId", id}, {"chars", ""}, {"yield_time_ms", -5}});
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(*w, Json({{"session_id", id}, {"status", "running"}, {"output", ""}, {"offset", 0}, {"next_offset", 0}}));

  // Uses the aliases for the newline and the wait. The id is given with spaces around it and comes
  // back trimmed. The newline from submit is what lets read finish.
  auto typed = Write({{"session_id", " " + id + " "}, {"chars", "hi"}, {"submit", true}, {"yieldMs", 0}});
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_EQ((*typed)["session_id"], id);
  Json last = *typed;
  std::string text = last["output"];
  // With no wait the first poll may come before or after the exit, so both are accepted. If the
  // command still runs, further polls follow until it ends; each returns only new output, so the
  // pieces are added up and the total is compared.
  EXPECT_TRUE(last["status"] == "exited" || testkit::Eventually([&] {
    auto p = Write({{"session_id", id}, {"yield_time_ms", 0}});
    if (!p) return false;
    last = *p;
    text += last["output"].get<std::string>();
    return last["status"] == "exited";
  }));
  EXPECT_EQ(text, "got:hi");
  EXPECT_EQ(last["exit_code"], 0);
  // Once the program has ended, typing is an error, though the empty writes used for polling above
  // still succeeded.
  EXPECT_EQ(Write({{"session_id", id}, {"chars", "late"}}).error().message(), "session is not running");
  EXPECT_EQ(Write({{"session_id", "  "}, {"sessionId", ""}}).error().message(), "session id is required");
  EXPECT_EQ(Write({{"session_id", "nope"}}).error().message(), "unknown sessionId: nope");

  // The wait ends with the request.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Cancelled before the write begins, while the command itself is started under the live ctx_. If
  // the wait ignored its context, the call would last the full 60000 ms.
  cancel();
  r = Exec({{"command", "sleep 30"}, {"background", true}});
  auto cancelled = writeTool(mgr_).Call(ctx, {{"session_id", (*r)["sessionId"]}, {"yield_time_ms", 60000}});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  // The kill succeeds, so the cancelled wait had left the session running. It also keeps the sleep
  // from outliving the test.
  EXPECT_TRUE(Kill({{"session_id", (*r)["sessionId"]}}));
}

TEST_F(CommandToolsTest, KillSessionAnswersItsRecordBesideTheError) {
  auto r = Kill({{"sessionId", "nope"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown sessionId: nope");
  // The message alone does not hold the record; it is found by its type among the error's details,
  // and stays null if the tool did not attach it.
  const auto* detail = base::As<killResultDetail>(r.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->record, Json({{"ok", false}, {"session_id", "nope"}}));
  EXPECT_EQ(Kill(Json::object()).error().message(), "session id is required");

  auto started = Exec({{"command", "sleep 30"}, {"background", true}});
  std::string id = (*started)["sessionId"];
  // On failure value_or gives a null Json, so the comparison fails with a readable message instead
  // of reading a missing value.
  EXPECT_EQ(Kill({{"session_id", id}}).value_or(Json()), Json({{"ok", true}, {"session_id", id}}));
}

TEST(CommandMarkersTest, FilesAndFoldersWithoutRepeatsUpToSixteen) {
  std::string twenty;
  // Even numbers make files and odd ones folders: f0, d1, f2 and so on. The first 16 lines fill
  // the limit with eight of each, and the last four are not read.
  for (int i = 0; i < 20; ++i) twenty += (i % 2 ? "MEDIA_DIR: d" : "MEDIA: f") + std::to_string(i) + "\n";
  auto [files, dirs] = parseExecOutputMarkers(twenty);
  EXPECT_EQ(files.size() + dirs.size(), 16u);
  EXPECT_EQ(files.front(), "f0");
  EXPECT_EQ(dirs.front(), "d1");
  EXPECT_EQ(parseExecOutputMarkers("  \n").first.size(), 0u);
  // The first line ends in "\r", which is trimmed away, so both lines name x and only one is kept.
  EXPECT_EQ(parseExecOutputMarkers("MEDIA: x\r\nMEDIA: x").first, std::vector<std::string>{"x"});
}

TEST(CommandToolDeclarationsTest, DescriptionsAndSchemas) {
  // Twelve fixed sentences, then one each on uploads, derived outputs and media markers, make 15.
  // The memory store adds two more, which gives 17. A sentence added to the description has to be
  // counted here.
  EXPECT_EQ(execToolDescription(false).size(), 15u);
  EXPECT_EQ(execToolDescription(true).size(), 17u);
  auto mgr = NewManager();
  auto d = execTool(mgr, nullptr, nullptr).Declaration();
  EXPECT_EQ(d.name, "exec_command");
  EXPECT_THAT(d.description, HasSubstr("already runs the command inside bash -c"));
  EXPECT_THAT(d.description, ::testing::Not(HasSubstr("ZUDUVOZU_MEMORY_FILE")));
  // The store is never read here; its presence alone switches the memory sentences on.
  const std::string with_memory =
      execTool(mgr, nullptr, std::make_shared<memoryfile::Store>("/x")).Declaration().description;
  EXPECT_THAT(with_memory, HasSubstr("ZUDUVOZU_CHAT_MEMORY_FILE"));
  // The memory files reach later conversations: commands only read them.
  EXPECT_THAT(with_memory, HasSubstr("Commands can read the memory files but not change them"));
  EXPECT_THAT(with_memory, ::testing::Not(HasSubstr("update the narrowest relevant memory file")));
  EXPECT_EQ(d.input_schema["required"], Json::array({"command"}));
  // Seven arguments and three aliases make 10; write_stdin below has four and three, which makes
  // 7.
  EXPECT_EQ(d.input_schema["properties"].size(), 10u);
  EXPECT_EQ(d.input_schema["properties"]["yieldMs"]["type"], "number");
  EXPECT_EQ(writeTool(mgr).Declaration().input_schema["properties"].size(), 7u);
  EXPECT_EQ(killTool(mgr).Declaration().description, "Terminate a running exec_command session.");
}

// The description tells the model what the sandbox lets commands do, never
// that they run on the host unguarded.
TEST(CommandToolDeclarationsTest, DescriptionSaysWhatTheSandboxAllows) {
  // A sandbox with a reason text stands for one that is not available; the two below have an empty
  // reason and count as enforced, differing only in their network.
  const commandSandbox none({}, "bubblewrap is not installed (/usr/bin/bwrap)");
  const commandSandbox cut({}, "", {.userNamespace = true, .network = sandboxNetwork::kNone});
  const commandSandbox outbound({}, "", {.userNamespace = true, .network = sandboxNetwork::kPasta});
  EXPECT_EQ(execSandboxDescription(&cut, "/srv/ws"),
            "Commands run in a sandbox: they may write only in the workspace (/srv/ws) and /tmp, which is private to "
            "each command; the home folder and the rest of the system are read-only, and this application's data "
            "folder and the user's credentials are hidden. Commands have no network at all.");
  EXPECT_THAT(execSandboxDescription(&outbound, ""),
              ::testing::EndsWith("Commands can reach the internet, but not the services of this machine."));
  EXPECT_THAT(execSandboxDescription(&none, "/srv/ws"),
              ::testing::StartsWith("Commands run without a sandbox (bubblewrap is not installed (/usr/bin/bwrap)): "));
  // A workspace that holds the home folder, or is the data folder, takes no write.
  testkit::TempDir dir;
  // The temporary folder becomes the home folder, so using it as the workspace is the case of a
  // workspace that holds the home folder. The folder data inside it is made private and serves as
  // the second case.
  testkit::ScopedEnv home("HOME", dir.str());
  fs::create_directories(dir.path() / "data");
  const commandSandbox with_data({.privateFolders = {(dir.path() / "data").string()}}, "",
                                 {.userNamespace = true, .network = sandboxNetwork::kNone});
  for (const fs::path& wide : {dir.path(), dir.path() / "data"}) {
    EXPECT_THAT(execSandboxDescription(&with_data, wide.string()),
                ::testing::StartsWith("Commands run in a sandbox: the workspace (" + wide.string() +
                                      ") is read-only to them, as it holds the home folder or this application's own "
                                      "folders, so they may write only in /tmp, which is private to each command;"));
  }
  // The sandbox is a local variable, so the shared pointer gets a deleter that does nothing. The
  // manager is declared after it and is therefore destroyed first.
  auto mgr = NewManager({WithSandbox(std::shared_ptr<const commandSandbox>(&cut, [](const commandSandbox*) {})),
                         WithWorkspace("/srv/ws")});
  const std::string description = execTool(mgr, nullptr, nullptr).Declaration().description;
  EXPECT_THAT(description, HasSubstr(execSandboxDescription(&cut, "/srv/ws")));
  EXPECT_THAT(description, ::testing::Not(HasSubstr("host shell command")));
}

// Uses the real chat policy wrapped in the skill-aware one, with a small skill on disk, to show
// that refusals come out of the exec tool as errors. The skill file is written before the source
// is opened on its folder.
class CommandPolicyToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "skills/pdf-tools");
    ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "skills/pdf-tools/SKILL.md",
                                      "---\nname: pdf-tools\ndescription: PDF helpers\n---\nRun scripts/run.py.\n"));
    auto repo = agent::skill::FSSource::New({dir_.path() / "skills"});
    ASSERT_TRUE(repo) << repo.error().message();
    skill_tools_ = agent::skill::NewSkillTools({.repository = *repo});
    mgr_ = NewManager({WithCommandPolicy(NewSkillAwareCommandPolicy(NewChatCommandSafetyPolicy()))});
    inv_ = std::make_shared<agent::agent::Invocation>();
    inv_->agent_name = "work";
    inv_->session = std::make_shared<agent::session::Session>(agent::session::Key{"Brindell", "u", "s"});
    ctx_ = agent::agent::WithInvocation(base::Context(), inv_);
  }
  base::Result<Json> Exec(const std::string& command) {
    // A yield time of 0 waits for the command to end, so a test can look at its effects on disk
    // right after the call.
    return execTool(mgr_, nullptr, nullptr).Call(ctx_, {{"command", command}, {"yield_time_ms", 0}});
  }

  testkit::TempDir dir_;
  std::vector<std::shared_ptr<agent::tool::Tool>> skill_tools_;
  std::shared_ptr<Manager> mgr_;
  std::shared_ptr<agent::agent::Invocation> inv_;
  base::Context ctx_;
};

TEST_F(CommandPolicyToolsTest, RefusalsReachTheModelAndNothingRuns) {
  EXPECT_EQ(Exec("cat ~/.ssh/id_rsa").error().message(),
            "exec_command blocked by safety policy: reading or modifying shell or credential files is not allowed in "
            "chat");
  const std::string marker = dir_ / "marker";
  // The touch stands first and would succeed if the shell ran any of the line. That no marker
  // exists shows that the whole command is judged before it starts, not part by part.
  EXPECT_FALSE(Exec("touch " + marker + "; cat ~/.bashrc"));
  EXPECT_FALSE(fs::exists(marker));
  // Passes before a skill is loaded; echo only prints the words, so nothing is installed.
  EXPECT_TRUE(Exec("echo pip install requests"));  // no skill loaded yet

  // Casting to a reference throws if the first tool is not callable, and the name check after it
  // makes sure that it is the loader.
  auto& load = dynamic_cast<agent::tool::CallableTool&>(*skill_tools_.front());
  ASSERT_EQ(load.Declaration().name, "skill_load");
  // Goes through the same ctx_ that Exec passes. The skill tools and the manager are given nothing
  // else in common by this fixture, so a load under another invocation would not fit the checks
  // that follow.
  auto loaded = load.Call(ctx_, {{"skill", "pdf-tools"}});
  ASSERT_TRUE(loaded) << loaded.error().message();

  EXPECT_EQ(Exec("pip install requests").error().message(),
            "exec_command blocked by safety policy: global package installation is not allowed after loading a "
            "Skill; use the Skill runtime prepare/repair action and then retry skill_run");
  EXPECT_EQ(Exec("python " + (dir_ / "skills/pdf-tools/scripts/run.py")).error().message(),
            "exec_command blocked by safety policy: a Skill is already loaded; use skill_run for its declared "
            "scripts instead of exec_command");
  // Naming the skill is no reason to refuse: only installing packages and running its script were
  // turned down.
  EXPECT_TRUE(Exec("echo pdf-tools"));
}

}  // namespace
}  // namespace brindell::service::work::octool
