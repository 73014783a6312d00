/*
 * Checks how skill files are parsed, how a file-system source finds and serves skills, and how the
 * copy stager lays one into a workspace. The parsing test works on strings alone. The others share
 * a fixture that writes a small tree of skill folders under the temp directory, and each test
 * builds its own source over one or both roots. The source answers from what it scanned, so a test
 * that changes the tree must call Refresh before it expects the change.
 */
#include "agent/skill/source.h"

#include "agent/codeexec/codeexec.h"
#include "agent/skill/stager.h"
#include "base/file.h"
#include "base/text/text.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace brindell::agent::skill {
namespace {

namespace fs = std::filesystem;

TEST(ParseSkillFileTest, ReadsFrontMatterAndBody) {
  auto p = ParseSkillFile("---\nname: \"pdf-tools\"\ndescription: Work with PDFs\nmetadata:\n  nested: x\n---\n\n# PDF\nUse it.\n");
  // Values are kept as written, so the quotes stay part of the name.
  EXPECT_EQ(p.fields["name"], "\"pdf-tools\"");
  EXPECT_EQ(p.fields["description"], "Work with PDFs");
  // Only top-level keys become fields; the indented line under metadata is skipped.
  EXPECT_FALSE(p.fields.count("nested"));
  EXPECT_EQ(p.body, "# PDF\nUse it.\n");
  auto none = ParseSkillFile("# Env\nNo front matter.\n");
  EXPECT_TRUE(none.fields.empty());
  EXPECT_EQ(none.body, "# Env\nNo front matter.\n");
  // Front matter without a closing "---" yields no fields, even though "name: x" was read before
  // the end of the text.
  auto open = ParseSkillFile("---\nname: x\nno end\n");
  EXPECT_TRUE(open.fields.empty());
}

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's trees.
    base_ = fs::temp_directory_path() / ("skill-repo-test-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    Write("one/alpha/SKILL.md", "---\nname: alpha\ndescription: First alpha\n---\nAlpha body\n");
    Write("one/alpha/docs/guide.md", "guide");
    Write("one/alpha/scripts/run.sh", "echo not a document");
    Write("one/group/beta/SKILL.md", "---\nname: beta\ndescription: Nested beta\n---\nBeta\n");
    // The same name as in root "one", so this one must be shadowed when both roots are scanned in
    // that order.
    Write("two/alpha/SKILL.md", "---\nname: alpha\ndescription: Second alpha\n---\nShadowed\n");
    Write("two/brindell-env/SKILL.md", "# Env\nNo front matter.\n");
    // A well-formed skill in a dot folder, which the scan must pass over.
    Write("two/.hidden/SKILL.md", "---\nname: hidden\n---\n");
  }
  void TearDown() override { fs::remove_all(base_); }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((base_ / rel).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(base_ / rel, text));
  }
  fs::path base_;
};

TEST_F(SourceTest, ScansRootsInOrderAndServesSkills) {
  // The third root does not exist; New must still succeed.
  auto repo = FSSource::New({base_ / "one", base_ / "two", base_ / "missing"});
  ASSERT_TRUE(repo) << repo.error().message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : (*repo)->Summaries()) got.emplace_back(s.name, s.description);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"alpha", "First alpha"}, {"beta", "Nested beta"}, {"brindell-env", ""}}));

  auto alpha = (*repo)->Get("alpha");
  ASSERT_TRUE(alpha) << alpha.error().message();
  EXPECT_EQ(alpha->body, "Alpha body\n");
  // Neither SKILL.md nor scripts/run.sh counts as a document, which leaves the guide alone.
  ASSERT_EQ(alpha->documents.size(), 1u);
  EXPECT_EQ(alpha->documents[0].path, "docs/guide.md");
  EXPECT_EQ(*(*repo)->Path("alpha"), base_ / "one" / "alpha");
  EXPECT_EQ(*(*repo)->Path("beta"), base_ / "one" / "group" / "beta");

  auto missing = (*repo)->Get("gamma");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "skill \"gamma\" not found");
  EXPECT_FALSE((*repo)->Path("hidden"));
}

TEST_F(SourceTest, RefreshFindsNewSkillsAndForgetsRemovedOnes) {
  auto repo = FSSource::New({base_ / "one"});
  ASSERT_TRUE(repo);
  Write("one/gamma/SKILL.md", "---\nname: gamma\n---\n");
  fs::remove_all(base_ / "one" / "group");
  // The folder is already gone, yet the path is still known from the scan made by New.
  EXPECT_TRUE((*repo)->Path("beta"));
  ASSERT_TRUE((*repo)->Refresh());
  EXPECT_TRUE((*repo)->Path("gamma"));
  EXPECT_FALSE((*repo)->Path("beta"));
  // A root that is a file is an error, unlike a root that is missing.
  EXPECT_FALSE(FSSource::New({base_ / "one" / "alpha" / "SKILL.md"}));
}

TEST_F(SourceTest, StagerCopiesTheSkillIntoTheWorkspace) {
  auto repo = FSSource::New({base_ / "one"});
  ASSERT_TRUE(repo);
  auto exec = codeexec::NewLocalExecutor({.workspace_root = base_ / "ws"});
  auto engine = codeexec::EngineOf(*exec);
  auto ws = engine->Manager()->CreateWorkspace(base::Context(), "w");
  ASSERT_TRUE(ws);
  auto stager = NewCopyStager();
  auto staged = stager->StageSkill(base::Context(), {.skill_name = " alpha ", .repository = *repo, .engine = engine,
                                                     .workspace = *ws});
  ASSERT_TRUE(staged) << staged.error().message();
  // The spaces around " alpha " are trimmed before the name becomes a folder name.
  EXPECT_EQ(staged->workspace_path, "skills/alpha");
  EXPECT_TRUE(fs::exists(ws->path / "skills/alpha/scripts/run.sh"));
  for (const std::string bad : {"", " ", ".", "..", "a/b", "a\\b"}) {
    auto r = stager->StageSkill(base::Context(), {.skill_name = bad, .repository = *repo, .engine = engine,
                                                  .workspace = *ws});
    ASSERT_FALSE(r) << bad;
    // The message quotes the name as given, so " " is reported with its space.
    EXPECT_EQ(r.error().message(), "invalid skill name " + base::Quote(bad));
  }
  // First the repository is left out, then the engine; each alone must fail the call.
  EXPECT_FALSE(stager->StageSkill(base::Context(), {.skill_name = "alpha", .engine = engine, .workspace = *ws}));
  EXPECT_FALSE(stager->StageSkill(base::Context(), {.skill_name = "alpha", .repository = *repo, .workspace = *ws}));
}

}  // namespace
}  // namespace brindell::agent::skill
