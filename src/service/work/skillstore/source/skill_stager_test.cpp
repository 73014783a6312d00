// The work agent's skill stager over the local executor's workspaces.
#include "service/work/skillstore/source/skill_stager.h"

#include "base/file.h"
#include "base/text/text.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
namespace codeexec = agent::codeexec;

// Runs the stager against real folders under a temporary root and judges it by what then lies on
// disk. A map-backed source turns skill names into folders, and its gated variant hands the staged
// copy to a function the test supplies. The fixture makes a workspace and a small "demo" skill
// before each test, and Stage passes both to a new stager. The workspace lasts for the whole test,
// so a later staging meets what an earlier one left.
class FolderSource : public agent::skill::Source {
 public:
  std::vector<agent::skill::Summary> Summaries() override { return {}; }
  // Refuses outright, so a staging that succeeds through this source has found its folder without
  // Get.
  base::Result<agent::skill::Skill> Get(const std::string&) override { return base::Err("unused"); }
  base::Result<fs::path> Path(const std::string& name) override {
    auto it = folders.find(name);
    if (it == folders.end()) return base::Err("skill {} not found", base::Quote(name));
    return it->second;
  }
  std::map<std::string, fs::path> folders;
};

// A source whose skills run only once check passes their staged copy.
class GatedSource : public FolderSource, public agent::skill::StageGate {
 public:
  // Says yes whatever the folder, so a skill from this source cannot slip past CheckStaged.
  bool Gated(const fs::path&) override { return true; }
  base::Status CheckStaged(const std::string&, const fs::path&, const fs::path& staged) override {
    // check must be set before anything is staged, since calling an empty std::function throws.
    // Only the copy's path goes on, so a test's gate judges the copy and not the source folder.
    return check(staged);
  }
  std::function<base::Status(const fs::path&)> check;
};

class WorkSkillStagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    executor_ = codeexec::NewLocalExecutor({.workspace_root = root_.path() / "workspaces"});
    engine_ = codeexec::EngineOf(*executor_);
    // A fatal failure in SetUp keeps the test body from running, so engine_ is never used while
    // null.
    ASSERT_TRUE(engine_);
    auto ws = engine_->Manager()->CreateWorkspace(base::Context(), "run");
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    ws_ = *ws;
    const fs::path skill = root_.path() / "skills" / "demo";
    // The skill brings a real "out" folder with a file in it, so the tests can see a folder of its
    // own give way to a link.
    fs::create_directories(skill / "out");
    ASSERT_TRUE(base::WriteFileAtomic(skill / "run.sh", "echo hi\n"));
    ASSERT_TRUE(base::WriteFileAtomic(skill / "out" / "old.txt", "mine"));
    repo_->folders["demo"] = skill;
  }
  // A default argument cannot name a member, so null stands for repo_ here.
  base::Result<agent::skill::StageResult> Stage(const std::string& name,
                                                std::shared_ptr<agent::skill::Source> repo = nullptr) {
    return workSkillStager().StageSkill(
        base::Context(), {.skill_name = name, .repository = repo ? repo : repo_, .engine = engine_, .workspace = ws_});
  }

  // Declared first and so destroyed last, after the executor and engine whose workspaces lie below
  // it.
  testkit::TempDir root_;
  std::shared_ptr<codeexec::CodeExecutor> executor_;
  std::shared_ptr<codeexec::Engine> engine_;
  std::shared_ptr<FolderSource> repo_ = std::make_shared<FolderSource>();
  codeexec::Workspace ws_;
};

TEST_F(WorkSkillStagerTest, TheCopysOwnFoldersBecomeLinksIntoTheWorkspace) {
  // The spaces around the name are trimmed: the copy lands in "skills/demo".
  auto staged = Stage(" demo ");
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  EXPECT_EQ(staged->workspace_path, "skills/demo");
  const fs::path dest = ws_.path / "skills" / "demo";
  EXPECT_TRUE(fs::is_regular_file(dest / "run.sh"));
  // "inputs" is the odd one out: it leads to "work/inputs", not to a folder at the workspace's
  // top.
  const std::pair<const char*, fs::path> links[] = {
      {"out", ws_.path / "out"}, {"work", ws_.path / "work"}, {"inputs", ws_.path / "work" / "inputs"}};
  for (const auto& [link, target] : links) {
    EXPECT_TRUE(fs::is_symlink(dest / link)) << link;
    // read_symlink gives the text stored in the link, so the target must be spelled exactly as it
    // is built from ws_.path.
    EXPECT_EQ(fs::read_symlink(dest / link), target);
    EXPECT_TRUE(fs::is_directory(target)) << target;
  }
  // The skill's own "out" stays in its folder only.
  EXPECT_TRUE(fs::exists(repo_->folders["demo"] / "out" / "old.txt"));
  // The "out" that was copied is dropped, not merged: old.txt must not turn up among the
  // workspace's results.
  EXPECT_FALSE(fs::exists(ws_.path / "out" / "old.txt"));

  // Staging again starts afresh, and what a program wrote through a link stays.
  ASSERT_TRUE(base::WriteFileAtomic(dest / "left.txt", ""));
  // This path goes through the link and lands in the workspace's "out", while left.txt lies in the
  // copy itself. Clearing the old copy must therefore remove the link and not what it leads to, or
  // result.txt would go too.
  ASSERT_TRUE(base::WriteFileAtomic(dest / "out" / "result.txt", "r"));
  ASSERT_TRUE(Stage("demo").has_value());
  EXPECT_FALSE(fs::exists(dest / "left.txt"));
  EXPECT_TRUE(fs::exists(ws_.path / "out" / "result.txt"));
}

TEST_F(WorkSkillStagerTest, BadRequestsAndAnEscapingSkillsFolderAreRefused) {
  // Blank names, the two dot names and both kinds of slash are refused, so a name is a single
  // folder below "skills".
  for (const char* name : {"", "  ", ".", "..", "a/b", "a\\b"}) {
    auto staged = Stage(name);
    ASSERT_FALSE(staged.has_value()) << name;
    // The message quotes the name as it was given, so "  " keeps its spaces there.
    EXPECT_EQ(staged.error().message(), "invalid skill name " + base::Quote(name));
  }
  EXPECT_EQ(Stage("other").error().message(), "skill \"other\" not found");
  // This request lacks a workspace as well as a repository; the repository is the one reported.
  EXPECT_EQ(workSkillStager().StageSkill(base::Context(), {.skill_name = "demo", .engine = engine_}).error().message(),
            "skill repository is not configured");
  EXPECT_EQ(workSkillStager().StageSkill(base::Context(), {.skill_name = "demo", .repository = repo_}).error().message(),
            "skill workspace filesystem is not configured");

  // An earlier run planted "skills" as a link to a folder outside.
  const fs::path outside = root_.path() / "outside";
  // "demo" already exists outside, so clearing an old copy through the planted link would delete
  // keep.txt. The check has to come before any removal.
  fs::create_directories(outside / "demo");
  ASSERT_TRUE(base::WriteFileAtomic(outside / "demo" / "keep.txt", "precious"));
  // This throws if "skills" already exists, so the requests refused above must not have created
  // it.
  fs::create_directory_symlink(outside, ws_.path / "skills");
  auto staged = Stage("demo");
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(), "staged skill path escapes workspace");
  EXPECT_TRUE(fs::exists(outside / "demo" / "keep.txt"));
}

// The copy reads the folder as it is, following nothing out of it and never
// waiting on a FIFO, within its bounds.
TEST_F(WorkSkillStagerTest, TheCopyFollowsNoLinkWaitsOnNoFifoAndKeepsItsBounds) {
  const fs::path skill = repo_->folders["demo"];
  const fs::path secret = root_.path() / "secret.txt";
  ASSERT_TRUE(base::WriteFileAtomic(secret, "not the skill's"));
  // The link's target is absolute and outside the skill; copying what it leads to would bring the
  // secret's text into the workspace.
  fs::create_symlink(secret, skill / "secret");
  ASSERT_TRUE(Stage("demo").has_value());
  const fs::path dest = ws_.path / "skills" / "demo";
  EXPECT_TRUE(fs::is_symlink(dest / "secret"));
  EXPECT_EQ(fs::read_symlink(dest / "secret"), secret);

  // Opening a FIFO to read normally waits for a writer, and none ever comes here, so a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo((skill / "pipe").c_str(), 0600), 0);
  auto staged = Stage("demo");
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(), "skill folder holds something other than files, folders and links: pipe");
  // The successful staging above had left a copy at dest, so this shows the old copy is gone as
  // well.
  EXPECT_FALSE(fs::exists(dest)) << "a refused copy is not left to run";
  fs::remove(skill / "pipe");

  fs::create_directories(skill / "a" / "b");
  ASSERT_TRUE(base::WriteFileAtomic(skill / "a" / "b" / "deep.txt", "12345"));
  struct Case {
    SkillCopyLimits limits;
    std::string error;
  };
  // The folder now holds 7 entries: run.sh, out, out/old.txt, secret, a, a/b and a/b/deep.txt. Its
  // files come to 8 + 4 + 5 = 17 bytes, and deep.txt lies 3 deep. The first three cases each break
  // one bound; the last one fits with entries and depth exactly at their limits, so a limit itself
  // is still allowed.
  const Case cases[] = {
      {{.max_entries = 5}, "skill folder holds more than 5 entries"},
      {{.max_bytes = 12}, "skill folder holds more than 12 bytes"},
      {{.max_depth = 2}, "skill folder is nested more than 2 deep"},
      {{.max_entries = 7, .max_bytes = 18, .max_depth = 3}, ""},
  };
  for (const Case& c : cases) {
    const fs::path to = root_.path() / "copy";
    // The copy needs a destination that does not exist, and a failed one leaves its partial result
    // behind.
    fs::remove_all(to);
    auto st = copySkillFolder(base::Context(), skill, to, c.limits);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
  // The last case is the one that succeeds, so "copy" still holds its complete result.
  EXPECT_EQ(*base::ReadFile(root_.path() / "copy" / "a" / "b" / "deep.txt"), "12345");
}

// A gated skill's gate sees the copy as it was copied, before its links into
// the workspace go in; a refusal leaves nothing staged, and the folder itself
// may not be a link.
TEST_F(WorkSkillStagerTest, AGatedSkillRunsOnlyFromACopyItsGatePassed) {
  auto gated = std::make_shared<GatedSource>();
  gated->folders = repo_->folders;
  // Starts empty so that a gate that was never called differs from one that saw a plain folder: an
  // empty optional does not equal false.
  std::optional<bool> out_was_link;
  gated->check = [&](const fs::path& staged) -> base::Status {
    out_was_link = fs::is_symlink(staged / "out");
    if (*base::ReadFile(staged / "run.sh") != "echo hi\n") return base::Err("not approved");
    return base::Ok();
  };
  ASSERT_TRUE(Stage("demo", gated).has_value());
  EXPECT_EQ(out_was_link, false);
  EXPECT_TRUE(fs::is_symlink(ws_.path / "skills" / "demo" / "out"));

  // Changes the skill's own folder after a passed staging, so the next copy has to go through the
  // gate again.
  ASSERT_TRUE(base::WriteFileAtomic(gated->folders["demo"] / "run.sh", "echo other\n"));
  auto refused = Stage("demo", gated);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "not approved");
  // The copy that passed earlier is gone too; a refusal does not fall back to it.
  EXPECT_FALSE(fs::exists(ws_.path / "skills" / "demo"));

  // The alias leads to the folder whose run.sh the gate now refuses. The error expected is about
  // the link, so that refusal comes before the gate's.
  fs::create_directory_symlink(repo_->folders["demo"], root_.path() / "alias");
  gated->folders["alias"] = root_.path() / "alias";
  auto linked = Stage("alias", gated);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "skill folder " + (root_.path() / "alias").string() + " is a link");
}

}  // namespace
}  // namespace brindell::service::work
