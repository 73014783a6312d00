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
  for (const std::string bad : {"echo 'open", "echo \"open", "trailing\\"}) {
    EXPECT_FALSE(SplitCommand(bad)) << bad;
  }
}

TEST(ExtractCodeBlocksTest, FindsFencedBlocksWithTheirLanguage) {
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
    fs::remove_all(root_);
    executor_ = NewLocalExecutor({.workspace_root = root_, .default_timeout = std::chrono::seconds(30)});
    engine_ = EngineOf(*executor_);
    ASSERT_TRUE(engine_);
    auto ws = engine_->Manager()->CreateWorkspace(base::Context(), "run-1");
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = *ws;
  }
  void TearDown() override { fs::remove_all(root_); }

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
  for (const std::string id : {"", "..", "a/b", "../x", "."}) {
    EXPECT_FALSE(engine_->Manager()->CreateWorkspace(base::Context(), id)) << id;
  }
  EXPECT_EQ(ws_.path.parent_path(), root_);
  EXPECT_TRUE(fs::is_directory(ws_.path));
}

fs::perms ModeOf(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

// The root is private to the user and each workspace gets a folder whose
// name nobody can guess: one planted at the obvious name is never used.
TEST_F(LocalEngineTest, WorkspacesArePrivateAndNamedByMkdtemp) {
  EXPECT_EQ(ModeOf(root_), fs::perms::owner_all);
  EXPECT_EQ(ModeOf(ws_.path), fs::perms::owner_all);
  const std::string name = ws_.path.filename().string();
  EXPECT_EQ(name.rfind("run-1-", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("run-1-XXXXXX").size()) << name;

  auto again = engine_->Manager()->CreateWorkspace(base::Context(), "run-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, ws_.path);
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
    bool ok;
  } cases[] = {{"link", false}, {"file", false}, {"open", true}, {"new/deeper", true}};
  for (const auto& c : cases) {
    auto engine = EngineOf(*NewLocalExecutor({.workspace_root = base / c.root}));
    auto ws = engine->Manager()->CreateWorkspace(base::Context(), "w");
    EXPECT_EQ(ws.has_value(), c.ok) << c.root;
    if (c.ok) {
      EXPECT_EQ(ModeOf(base / c.root), fs::perms::owner_all) << c.root;
    }
  }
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
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  auto make = [&](const fs::path& data_dir) {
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
  EXPECT_FALSE(make({}));

  if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  fs::remove_all(base);
}

TEST_F(LocalEngineTest, RunsAnArgumentVectorWithoutAShell) {
  auto r = Run({.command = "echo", .args = {"$HOME", "a|b", "*"}});
  EXPECT_EQ(r.stdout_text, "$HOME a|b *\n");
  EXPECT_EQ(r.exit_code, 0);
  auto failed = Run({.command = "sh", .args = {"-c", "echo oops >&2; exit 3"}});
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.stderr_text, "oops\n");
  EXPECT_FALSE(engine_->Runner()->RunProgram(base::Context(), ws_, {.command = "no-such-program-here"}));
}

TEST_F(LocalEngineTest, EnvironmentIsExactWhenClean) {
  ::setenv("CODEEXEC_TEST_INHERITED", "yes", 1);
  auto clean = Run({.command = "env", .env = {{"ONLY", "1"}}, .clean_env = true});
  std::vector<std::string> lines = base::Split(std::string(base::TrimSpace(clean.stdout_text)), "\n");
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"ONLY=1", "PATH=/usr/local/bin:/usr/bin:/bin"}));
  auto inherited = Run({.command = "env", .env = {{"ONLY", "1"}}});
  EXPECT_NE(inherited.stdout_text.find("CODEEXEC_TEST_INHERITED=yes"), std::string::npos);
  EXPECT_NE(inherited.stdout_text.find("ONLY=1"), std::string::npos);
  ::unsetenv("CODEEXEC_TEST_INHERITED");
}

TEST_F(LocalEngineTest, StopsAtItsTimeOutAndCapsOutput) {
  auto slow = Run({.command = "sleep", .args = {"30"}, .timeout = std::chrono::milliseconds(200)});
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, -1);
  auto loud = Run({.command = "head", .args = {"-c", "100000", "/dev/zero"}, .limits = {.max_output_bytes = 100}});
  EXPECT_EQ(loud.stdout_text.size(), 100u);
  EXPECT_EQ(loud.exit_code, 0);
}

TEST_F(LocalEngineTest, RunsInAFolderOfTheWorkspaceOnly) {
  fs::create_directories(ws_.path / "sub");
  auto r = Run({.command = "pwd", .cwd = "sub"});
  EXPECT_EQ(base::TrimSpace(r.stdout_text), fs::canonical(ws_.path / "sub").string());
  EXPECT_FALSE(engine_->Runner()->RunProgram(base::Context(), ws_, {.command = "pwd", .cwd = "../.."}));
  EXPECT_FALSE(engine_->Runner()->RunProgram(base::Context(), ws_, {.command = "pwd", .cwd = "/tmp"}));
}

TEST_F(LocalEngineTest, StagesAFreshCopyOfAFolder) {
  fs::path src = root_ / "source";
  fs::create_directories(src / "scripts");
  ASSERT_TRUE(base::WriteFileAtomic(src / "scripts" / "run.sh", "echo staged\n"));
  auto fsys = engine_->FS();
  ASSERT_TRUE(fsys->StageDirectory(base::Context(), ws_, src, "skills/demo", {}));
  ASSERT_TRUE(base::WriteFileAtomic(ws_.path / "skills/demo/left-over.txt", "old run"));
  ASSERT_TRUE(fsys->StageDirectory(base::Context(), ws_, src, "skills/demo", {}));
  EXPECT_TRUE(fs::exists(ws_.path / "skills/demo/scripts/run.sh"));
  EXPECT_FALSE(fs::exists(ws_.path / "skills/demo/left-over.txt"));
  EXPECT_TRUE(fs::exists(src / "scripts" / "run.sh"));
  for (const std::string bad : {"../escape", "/abs", ".", "skills/../.."}) {
    EXPECT_FALSE(fsys->StageDirectory(base::Context(), ws_, src, bad, {})) << bad;
  }
  auto r = Run({.command = "sh", .args = {"scripts/run.sh"}, .cwd = "skills/demo"});
  EXPECT_EQ(r.stdout_text, "staged\n");
}

TEST_F(LocalEngineTest, ExecutesCodeBlocks) {
  auto r = executor_->ExecuteCode(base::Context(),
                                  {.blocks = {{"bash", "echo one\n"}, {"cobol", "DISPLAY 'x'."}, {"sh", "echo two\n"}},
                                   .execution_id = "blocks"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "one\nunsupported language \"cobol\"\ntwo\n");
}

}  // namespace
}  // namespace brindell::agent::codeexec
