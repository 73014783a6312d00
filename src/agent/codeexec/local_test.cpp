/*
 * Exercises the two parsers on plain strings and the local executor with real folders and child
 * processes. The fixture gives each test a fresh root with one workspace, "run-1", while tests
 * about the root itself or a launcher build their own executor. Roots carry the process id so that
 * test processes running at the same time do not share one. The programs started are ordinary
 * POSIX tools, so the tests need a Unix-like system.
 */
#include "agent/codeexec/codeexec.h"

#include "base/file.h"
#include "base/text/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace brindell::agent::codeexec {
namespace {

namespace fs = std::filesystem;

TEST(SplitCommandTest, SplitsWordsWithoutExpandingAnything) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  // The less obvious rows: shell operators come through as ordinary text, so "out;" keeps its
  // semicolon; 'it''s' is two quoted parts that touch and join to its; and a quoted nothing still
  // counts as a word, while an empty line has none.
  std::vector<Case> cases = {
      {"python3 scripts/run.py --size 3", {"python3", "scripts/run.py", "--size", "3"}},
      {"  a   b\t c ", {"a", "b", "c"}},
      {R"(a "b c" 'd e' f\ g)", {"a", "b c", "d e", "f g"}},
      {R"(echo $HOME *.txt a|b > out; rm x)", {"echo", "$HOME", "*.txt", "a|b", ">", "out;", "rm", "x"}},
      {R"("say \"hi\"" 'it''s' "")", {"say \"hi\"", "its", ""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto words = SplitCommand(c.line);
    ASSERT_TRUE(words) << c.line;
    EXPECT_EQ(*words, c.words) << c.line;
  }
  // One input for each way a line can end too early: within single quotes, within double quotes,
  // and right after a backslash.
  for (const std::string bad : {"echo 'open", "echo \"open", "trailing\\"}) {
    EXPECT_FALSE(SplitCommand(bad)) << bad;
  }
}

TEST(ExtractCodeBlocksTest, FindsFencedBlocksWithTheirLanguage) {
  // The second info line shows that only its first word counts, in lower case. The last fence has
  // no closer, so "unclosed" must not turn up as a third block.
  auto blocks = ExtractCodeBlocks("Try:\n```python\nprint(1)\n```\nthen\n```Bash extra\necho hi\n```\n```\nunclosed");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].language, "python");
  EXPECT_EQ(blocks[0].code, "print(1)\n");
  EXPECT_EQ(blocks[1].language, "bash");
  EXPECT_EQ(blocks[1].code, "echo hi\n");
}

class LocalEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("codeexec-test-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind after a crash.
    fs::remove_all(root_);
    executor_ = NewLocalExecutor({.workspace_root = root_, .default_timeout = std::chrono::seconds(30)});
    engine_ = EngineOf(*executor_);
    ASSERT_TRUE(engine_);
    auto ws = engine_->Manager()->CreateWorkspace(base::Context(), "run-1");
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = *ws;
  }
  void TearDown() override { fs::remove_all(root_); }

  // For programs that are expected to start. A failure to start is recorded and an empty result
  // with exit code -1 returned, so the test goes on; tests that expect a refusal call RunProgram
  // directly.
  ProgramResult Run(ProgramSpec spec) {
    auto r = engine_->Runner()->RunProgram(base::Context(), ws_, spec);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ProgramResult{};
  }

  fs::path root_;
  std::shared_ptr<CodeExecutor> executor_;
  std::shared_ptr<Engine> engine_;
  Workspace ws_;
};

TEST_F(LocalEngineTest, WorkspaceIdsCannotNameOtherFolders) {
  // "a/b" and "../x" fail on the slash, while "." and ".." contain only permitted characters and
  // need the explicit check.
  for (const std::string id : {"", "..", "a/b", "../x", "."}) {
    EXPECT_FALSE(engine_->Manager()->CreateWorkspace(base::Context(), id)) << id;
  }
  EXPECT_EQ(ws_.path.parent_path(), root_);
  EXPECT_TRUE(fs::is_directory(ws_.path));
}

// Reads the entry itself without following a link, and keeps just the rwx bits for user, group and
// others, so the result compares directly with 0700.
fs::perms ModeOf(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

// The root is private to the user and each workspace gets a folder whose
// name nobody can guess: one planted at the obvious name is never used.
TEST_F(LocalEngineTest, WorkspacesArePrivateAndNamedByMkdtemp) {
  EXPECT_EQ(ModeOf(root_), fs::perms::owner_all);
  EXPECT_EQ(ModeOf(ws_.path), fs::perms::owner_all);
  const std::string name = ws_.path.filename().string();
  EXPECT_EQ(name.rfind("run-1-", 0), 0u) << name;
  // Six characters replace the six X's, so the length stays 12: "run-1-" and the random part.
  EXPECT_EQ(name.size(), std::string("run-1-XXXXXX").size()) << name;

  auto again = engine_->Manager()->CreateWorkspace(base::Context(), "run-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, ws_.path);
  // Stands in for a folder someone else put where a predictable name would have led.
  fs::create_directories(root_ / "run-2");
  auto other = engine_->Manager()->CreateWorkspace(base::Context(), "run-2");
  ASSERT_TRUE(other);
  EXPECT_NE(other->path, root_ / "run-2");
  EXPECT_NE(other->path, ws_.path);

  // A workspace cleaned up is made again under a new name.
  ASSERT_TRUE(engine_->Manager()->Cleanup(base::Context(), *other));
  auto fresh = engine_->Manager()->CreateWorkspace(base::Context(), "run-2");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fs::is_directory(fresh->path));
}

// A root that is a link, or not a folder, is refused; one left open to
// others is closed first.
TEST(LocalWorkspaceRootTest, TheRootPassesTheOwnerAndLinkChecks) {
  const fs::path base = fs::temp_directory_path() / ("codeexec-root-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "elsewhere");
  fs::create_directory_symlink(base / "elsewhere", base / "link");
  ASSERT_TRUE(base::WriteFileAtomic(base / "file", "x"));
  fs::create_directories(base / "open");
  fs::permissions(base / "open", fs::perms::all);
  struct Case {
    const char* root;
    // "open" starts with mode 0777 and must end at 0700; "new/deeper" shows that missing parents
    // are made as well.
    bool ok;
  } cases[] = {{"link", false}, {"file", false}, {"open", true}, {"new/deeper", true}};
  for (const auto& c : cases) {
    // The executor is a temporary that ends with this statement; the engine lives on because
    // EngineOf returns a shared pointer.
    auto engine = EngineOf(*NewLocalExecutor({.workspace_root = base / c.root}));
    auto ws = engine->Manager()->CreateWorkspace(base::Context(), "w");
    EXPECT_EQ(ws.has_value(), c.ok) << c.root;
    if (c.ok) {
      EXPECT_EQ(ModeOf(base / c.root), fs::perms::owner_all) << c.root;
    }
  }
  // Nothing may have been created through the refused link.
  EXPECT_TRUE(fs::is_empty(base / "elsewhere"));
  fs::remove_all(base);
}

// Without a root named: the private runtime folder, else the data folder,
// else no workspace at all (never the shared temporary folder).
TEST(LocalWorkspaceRootTest, TheDefaultRootIsTheRuntimeFolderOrTheDataFolder) {
  const fs::path base = fs::temp_directory_path() / ("codeexec-default-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "run");
  fs::permissions(base / "run", fs::perms::owner_all);
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  auto make = [&](const fs::path& data_dir) {
    // The root is picked when the executor is built, so each call sees the XDG_RUNTIME_DIR set
    // just before it.
    return EngineOf(*NewLocalExecutor({.data_dir = data_dir}))->Manager()->CreateWorkspace(base::Context(), "w");
  };

  ::setenv("XDG_RUNTIME_DIR", (base / "run").c_str(), 1);
  auto in_run = make(base / "data");
  ASSERT_TRUE(in_run) << in_run.error().message();
  EXPECT_EQ(in_run->path.parent_path(), base / "run" / "brindell-codeexec");

  // A runtime folder others may write to is no private root.
  fs::permissions(base / "run", fs::perms::all);
  auto in_data = make(base / "data");
  ASSERT_TRUE(in_data) << in_data.error().message();
  EXPECT_EQ(in_data->path.parent_path(), base / "data" / "codeexec");

  ::unsetenv("XDG_RUNTIME_DIR");
  // With neither a runtime folder nor a data folder the root is blank, and the error comes from
  // CreateWorkspace.
  EXPECT_FALSE(make({}));

  // The variable belongs to the whole process, so later tests would otherwise see the changed
  // value.
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  fs::remove_all(base);
}

TEST_F(LocalEngineTest, RunsAnArgumentVectorWithoutAShell) {
  // A shell would have expanded $HOME and the star and made a pipe of a|b; echo printing them
  // unchanged shows that none took part.
  auto r = Run({.command = "echo", .args = {"$HOME", "a|b", "*"}});
  EXPECT_EQ(r.stdout_text, "$HOME a|b *\n");
  EXPECT_EQ(r.exit_code, 0);
  // A program that starts and fails is a result with its own exit code, unlike the unknown program
  // below, which is an error.
  auto failed = Run({.command = "sh", .args = {"-c", "echo oops >&2; exit 3"}});
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.stderr_text, "oops\n");
  EXPECT_FALSE(engine_->Runner()->RunProgram(base::Context(), ws_, {.command = "no-such-program-here"}));
}

TEST_F(LocalEngineTest, EnvironmentIsExactWhenClean) {
  ::setenv("CODEEXEC_TEST_INHERITED", "yes", 1);
  auto clean = Run({.command = "env", .env = {{"ONLY", "1"}}, .clean_env = true});
  std::vector<std::string> lines = base::Split(std::string(base::TrimSpace(clean.stdout_text)), "\n");
  // env prints variables in no promised order, so the lines are sorted before comparing.
  std::sort(lines.begin(), lines.end());
  // An exact match: the one variable given plus the default PATH, and no trace of the inherited
  // one.
  EXPECT_EQ(lines, (std::vector<std::string>{"ONLY=1", "PATH=/usr/local/bin:/usr/bin:/bin"}));
  auto inherited = Run({.command = "env", .env = {{"ONLY", "1"}}});
  EXPECT_NE(inherited.stdout_text.find("CODEEXEC_TEST_INHERITED=yes"), std::string::npos);
  EXPECT_NE(inherited.stdout_text.find("ONLY=1"), std::string::npos);
  ::unsetenv("CODEEXEC_TEST_INHERITED");
}

TEST_F(LocalEngineTest, StopsAtItsTimeOutAndCapsOutput) {
  // The spec's 200 ms must win over the fixture's default of 30 seconds, which is also as long as
  // the program sleeps.
  auto slow = Run({.command = "sleep", .args = {"30"}, .timeout = std::chrono::milliseconds(200)});
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, -1);
  auto loud = Run({.command = "head", .args = {"-c", "100000", "/dev/zero"}, .limits = {.max_output_bytes = 100}});
  EXPECT_EQ(loud.stdout_text.size(), 100u);
  // Exit code 0 shows that head could write all 100000 bytes: output above the cap is read and
  // dropped, and the program is not cut off.
  EXPECT_EQ(loud.exit_code, 0);
}

TEST_F(LocalEngineTest, RunsInAFolderOfTheWorkspaceOnly) {
  fs::create_directories(ws_.path / "sub");
  auto r = Run({.command = "pwd", .cwd = "sub"});
  // pwd may print the path with links resolved, and the temporary folder can itself be reached
  // through a link, so the expected path is made canonical.
  EXPECT_EQ(base::TrimSpace(r.stdout_text), fs::canonical(ws_.path / "sub").string());
  EXPECT_FALSE(engine_->Runner()->RunProgram(base::Context(), ws_, {.command = "pwd", .cwd = "../.."}));
  // An absolute path is refused for being absolute, even before it is compared with the workspace.
  EXPECT_FALSE(engine_->Runner()->RunProgram(base::Context(), ws_, {.command = "pwd", .cwd = "/tmp"}));
}

TEST_F(LocalEngineTest, StagesAFreshCopyOfAFolder) {
  fs::path src = root_ / "source";
  fs::create_directories(src / "scripts");
  ASSERT_TRUE(base::WriteFileAtomic(src / "scripts" / "run.sh", "echo staged\n"));
  auto fsys = engine_->FS();
  ASSERT_TRUE(fsys->StageDirectory(base::Context(), ws_, src, "skills/demo", {}));
  // Adds a file that the source lacks; if staging merged instead of replacing, it would still be
  // there after the second call.
  ASSERT_TRUE(base::WriteFileAtomic(ws_.path / "skills/demo/left-over.txt", "old run"));
  ASSERT_TRUE(fsys->StageDirectory(base::Context(), ws_, src, "skills/demo", {}));
  EXPECT_TRUE(fs::exists(ws_.path / "skills/demo/scripts/run.sh"));
  EXPECT_FALSE(fs::exists(ws_.path / "skills/demo/left-over.txt"));
  EXPECT_TRUE(fs::exists(src / "scripts" / "run.sh"));
  // "." stays inside the workspace but would replace all of it, and "skills/../.." looks harmless
  // at first but normalizes to the parent folder.
  for (const std::string bad : {"../escape", "/abs", ".", "skills/../.."}) {
    EXPECT_FALSE(fsys->StageDirectory(base::Context(), ws_, src, bad, {})) << bad;
  }
  // Runs the staged script by a path relative to cwd, and through sh, so the file needs no execute
  // permission.
  auto r = Run({.command = "sh", .args = {"scripts/run.sh"}, .cwd = "skills/demo"});
  EXPECT_EQ(r.stdout_text, "staged\n");
}

TEST_F(LocalEngineTest, ExecutesCodeBlocks) {
  auto r = executor_->ExecuteCode(base::Context(),
                                  {.blocks = {{"bash", "echo one\n"}, {"cobol", "DISPLAY 'x'."}, {"sh", "echo two\n"}},
                                   .execution_id = "blocks"});
  ASSERT_TRUE(r) << r.error().message();
  // The message for the unsupported block stands between the outputs of its neighbours, which
  // shows that output follows block order and that the run continued.
  EXPECT_EQ(r->output, "one\nunsupported language \"cobol\"\ntwo\n");
}

// A launcher that runs each program under "env -i" with its own variables,
// marks what it ran, masks a word in the output and refuses a program named
// "refused"; it records what it was asked.
class MarkingLauncher : public ProgramLauncher {
 public:
  bool Isolated() const override { return true; }
  base::Result<std::map<std::string, std::string>> Environment(const base::Context&, const ProgramSpec& spec) override {
    if (spec.env.count("REFUSE")) return base::Err("variable refused");
    // Starts from the spec's variables alone, so anything inherited that shows up in the output
    // would have come from the runner.
    auto env = spec.env;
    env["LAUNCHED"] = "yes";
    env["PATH"] = "/usr/bin:/bin";
    return env;
  }
  base::Result<LaunchCommand> Launch(const base::Context&, const LaunchRequest& r) override {
    // Recorded before the refusal below, so refused programs count in requests too.
    requests.push_back(r);
    if (r.program.filename() == "refused") return base::Err("program refused");
    LaunchCommand c{.executable = "/usr/bin/env", .args = {"-i"}};
    // env takes the first argument that is not an assignment as the program, so the variables have
    // to come before it.
    for (const auto& [k, v] : r.env) c.args.push_back(k + "=" + v);
    c.args.push_back(r.program.string());
    c.args.insert(c.args.end(), r.args.begin(), r.args.end());
    return c;
  }
  std::string FilterOutput(const LaunchRequest&, std::string text) override {
    // Searching from the start again ends, because the mask does not contain the word it replaces.
    for (auto at = text.find("secret"); at != std::string::npos; at = text.find("secret")) text.replace(at, 6, "******");
    return text;
  }
  std::vector<LaunchRequest> requests;
};

// With a launcher every program, code blocks too, starts as it says, with
// the environment it decides; its refusals start nothing.
TEST(LocalLauncherTest, EveryProgramStartsThroughTheLauncher) {
  const fs::path root = fs::temp_directory_path() / ("codeexec-launcher-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto launcher = std::make_shared<MarkingLauncher>();
  auto executor = NewLocalExecutor({.workspace_root = root, .launcher = launcher});
  auto engine = EngineOf(*executor);
  EXPECT_TRUE(engine->Describe().isolated);
  EXPECT_FALSE(EngineOf(*NewLocalExecutor({.workspace_root = root}))->Describe().isolated);
  auto ws = engine->Manager()->CreateWorkspace(base::Context(), "w");
  ASSERT_TRUE(ws) << ws.error().message();
  fs::create_directories(ws->path / "sub");

  ::setenv("CODEEXEC_TEST_INHERITED", "yes", 1);
  auto r = engine->Runner()->RunProgram(base::Context(), *ws,
                                        {.command = "sh", .args = {"-c", "env | sort; echo secret; pwd"},
                                         .env = {{"MINE", "1"}}, .cwd = "sub"});
  ::unsetenv("CODEEXEC_TEST_INHERITED");
  ASSERT_TRUE(r) << r.error().message();
  // PWD is not set by the launcher but by sh itself. The inherited test variable must be absent,
  // and the word "secret" must arrive masked.
  EXPECT_EQ(r->stdout_text, "LAUNCHED=yes\nMINE=1\nPATH=/usr/bin:/bin\nPWD=" + fs::canonical(ws->path / "sub").string() +
                                "\n******\n" + fs::canonical(ws->path / "sub").string() + "\n");
  ASSERT_EQ(launcher->requests.size(), 1u);
  EXPECT_EQ(launcher->requests[0].program, "/usr/bin/sh");
  EXPECT_EQ(launcher->requests[0].workspace, ws->path);
  // The launcher gets absolute paths, although the spec said just "sh" and "sub".
  EXPECT_EQ(launcher->requests[0].cwd, ws->path / "sub");

  auto blocks = executor->ExecuteCode(base::Context(), {.blocks = {{"bash", "echo $LAUNCHED\n"}}, .execution_id = "b"});
  ASSERT_TRUE(blocks) << blocks.error().message();
  // LAUNCHED comes from the launcher alone, so printing it proves that code blocks take the same
  // way as single programs.
  EXPECT_EQ(blocks->output, "yes\n");
  EXPECT_EQ(launcher->requests.size(), 2u);

  // The script would create "ran" in the workspace, so the file's absence at the end shows that
  // the refused program never started.
  ASSERT_TRUE(base::WriteFileAtomic(ws->path / "refused", "#!/bin/sh\ntouch ran\n", 0755));
  auto refused = engine->Runner()->RunProgram(base::Context(), *ws, {.command = "./refused"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "program refused");
  auto bad_env = engine->Runner()->RunProgram(base::Context(), *ws, {.command = "true", .env = {{"REFUSE", "1"}}});
  ASSERT_FALSE(bad_env);
  // Three requests: the first program, the code block and the refused script. Environment is asked
  // before Launch, so its refusal adds no fourth.
  EXPECT_EQ(launcher->requests.size(), 3u) << "a refused environment asks for no launch";
  EXPECT_FALSE(fs::exists(ws->path / "ran"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace brindell::agent::codeexec
