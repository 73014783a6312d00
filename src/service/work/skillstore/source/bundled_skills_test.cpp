/*
 * Runs materializeBundledWorkSkills on the real embedded tree in a temporary folder. The first
 * test checks contents and modes, then disturbs the result and writes again; the second opens the
 * written folder through ManagedSkillSource to show that the skills load there.
 */
#include "service/work/skillstore/source/bundled_skills.h"

#include "base/file.h"
#include "service/work/skillstore/source/managed_skill_source.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;

// Masks off the file type bits, so a folder reads as 0750 and not with its directory flag. A
// failed stat is reported, and the zeroed struct gives mode 0.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(BundledWorkSkills, AreWrittenAtEveryOpenOverEditedCopies) {
  testkit::TempDir dir;
  auto target = materializeBundledWorkSkills(dir.path());
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(*target, dir.path() / "bundled-skills");

  const std::vector<std::string> folders = {"brindell-api-doc", "brindell-audio",      "brindell-document",
                                            "brindell-env",     "brindell-image",      "brindell-model",
                                            "brindell-screenshot", "brindell-speech", "brindell-visual-monitor"};
  for (const auto& f : folders) {
    auto text = base::ReadFile(*target / f / "SKILL.md");
    ASSERT_TRUE(text) << f;
    EXPECT_NE(text->find("\"$BRINDELL_EXE\""), std::string::npos) << f;
    EXPECT_EQ(Mode(*target / f), 0750u) << f;
    EXPECT_EQ(Mode(*target / f / "SKILL.md"), 0640u) << f;
  }

  // Four changes are set up before the second run: an edited SKILL.md, an extra file beside it, a
  // folder that is not embedded, and a missing skill folder. The first and last must be restored,
  // the other two left alone.
  const fs::path audio = *target / "brindell-audio" / "SKILL.md";
  const std::string original = base::ReadFile(audio).value();
  ASSERT_TRUE(base::WriteFileAtomic(audio, "edited"));
  ASSERT_TRUE(base::WriteFileAtomic(*target / "brindell-audio" / "notes.txt", "mine"));
  fs::create_directories(*target / "retired-skill");
  fs::remove_all(*target / "brindell-image");
  ASSERT_TRUE(materializeBundledWorkSkills(dir.path()));
  EXPECT_EQ(base::ReadFile(audio).value(), original);
  EXPECT_EQ(base::ReadFile(*target / "brindell-audio" / "notes.txt").value(), "mine");
  EXPECT_TRUE(fs::is_directory(*target / "retired-skill"));
  EXPECT_TRUE(fs::exists(*target / "brindell-image" / "SKILL.md"));
}

TEST(BundledWorkSkills, AreListedByTheRepository) {
  testkit::TempDir dir;
  auto target = materializeBundledWorkSkills(dir.path());
  ASSERT_TRUE(target);
  auto repo = ManagedSkillSource::New({*target});
  ASSERT_TRUE(repo);
  auto summaries = (*repo)->Summaries();
  ASSERT_EQ(summaries.size(), 9u);
  for (const auto& s : summaries) {
    if (s.name == "brindell-env") {
      EXPECT_EQ(s.description, "");  // no front matter: known by its folder name
    } else {
      EXPECT_FALSE(s.description.empty()) << s.name;
    }
  }
  // Summaries is sorted by name: api-doc, audio and document take places 0 to 2, so env must be at
  // 3.
  EXPECT_EQ(summaries[3].name, "brindell-env");
}

}  // namespace
}  // namespace brindell::service::work
