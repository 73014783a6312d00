// The work agent's skill stager over the local executor's workspaces.
#include "service/work/skillstore/source/skill_stager.h"

#include "base/file.h"
#include "base/text/text.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
namespace codeexec = agent::codeexec;

class FolderSource : public agent::skill::Source {
 public:
  std::vector<agent::skill::Summary> Summaries() override { return {}; }
  base::Result<agent::skill::Skill> Get(const std::string&) override { return base::Err("unused"); }
  base::Result<fs::path> Path(const std::string& name) override {
    auto it = folders.find(name);
    if (it == folders.end()) return base::Err("skill {} not found", base::Quote(name));
    return it->second;
  }
  std::map<std::string, fs::path> folders;
};

class WorkSkillStagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    executor_ = codeexec::NewLocalExecutor({.workspace_root = root_.path() / "workspaces"});
    engine_ = codeexec::EngineOf(*executor_);
    ASSERT_TRUE(engine_);
    auto ws = engine_->Manager()->CreateWorkspace(base::Context(), "run");
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    ws_ = *ws;
    const fs::path skill = root_.path() / "skills" / "demo";
    fs::create_directories(skill / "out");
    ASSERT_TRUE(base::WriteFileAtomic(skill / "run.sh", "echo hi\n"));
    ASSERT_TRUE(base::WriteFileAtomic(skill / "out" / "old.txt", "mine"));
    repo_->folders["demo"] = skill;
  }
  base::Result<agent::skill::StageResult> Stage(const std::string& name) {
    return workSkillStager().StageSkill(base::Context(),
                                        {.skill_name = name, .repository = repo_, .engine = engine_, .workspace = ws_});
  }

  testkit::TempDir root_;
  std::shared_ptr<codeexec::CodeExecutor> executor_;
  std::shared_ptr<codeexec::Engine> engine_;
  std::shared_ptr<FolderSource> repo_ = std::make_shared<FolderSource>();
  codeexec::Workspace ws_;
};

TEST_F(WorkSkillStagerTest, TheCopysOwnFoldersBecomeLinksIntoTheWorkspace) {
  auto staged = Stage(" demo ");
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  EXPECT_EQ(staged->workspace_path, "skills/demo");
  const fs::path dest = ws_.path / "skills" / "demo";
  EXPECT_TRUE(fs::is_regular_file(dest / "run.sh"));
  const std::pair<const char*, fs::path> links[] = {
      {"out", ws_.path / "out"}, {"work", ws_.path / "work"}, {"inputs", ws_.path / "work" / "inputs"}};
  for (const auto& [link, target] : links) {
    EXPECT_TRUE(fs::is_symlink(dest / link)) << link;
    EXPECT_EQ(fs::read_symlink(dest / link), target);
    EXPECT_TRUE(fs::is_directory(target)) << target;
  }
  // The skill's own "out" stays in its folder only.
  EXPECT_TRUE(fs::exists(repo_->folders["demo"] / "out" / "old.txt"));
  EXPECT_FALSE(fs::exists(ws_.path / "out" / "old.txt"));

  // Staging again starts afresh, and what a program wrote through a link stays.
  ASSERT_TRUE(base::WriteFileAtomic(dest / "left.txt", ""));
  ASSERT_TRUE(base::WriteFileAtomic(dest / "out" / "result.txt", "r"));
  ASSERT_TRUE(Stage("demo").has_value());
  EXPECT_FALSE(fs::exists(dest / "left.txt"));
  EXPECT_TRUE(fs::exists(ws_.path / "out" / "result.txt"));
}

TEST_F(WorkSkillStagerTest, BadRequestsAndAnEscapingSkillsFolderAreRefused) {
  for (const char* name : {"", "  ", ".", "..", "a/b", "a\\b"}) {
    auto staged = Stage(name);
    ASSERT_FALSE(staged.has_value()) << name;
    EXPECT_EQ(staged.error().message(), "invalid skill name " + base::Quote(name));
  }
  EXPECT_EQ(Stage("other").error().message(), "skill \"other\" not found");
  EXPECT_EQ(workSkillStager().StageSkill(base::Context(), {.skill_name = "demo", .engine = engine_}).error().message(),
            "skill repository is not configured");
  EXPECT_EQ(workSkillStager().StageSkill(base::Context(), {.skill_name = "demo", .repository = repo_}).error().message(),
            "skill workspace filesystem is not configured");

  // An earlier run planted "skills" as a link to a folder outside.
  const fs::path outside = root_.path() / "outside";
  fs::create_directories(outside / "demo");
  ASSERT_TRUE(base::WriteFileAtomic(outside / "demo" / "keep.txt", "precious"));
  fs::create_directory_symlink(outside, ws_.path / "skills");
  auto staged = Stage("demo");
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(), "staged skill path escapes workspace");
  EXPECT_TRUE(fs::exists(outside / "demo" / "keep.txt"));
}

}  // namespace
}  // namespace brindell::service::work
