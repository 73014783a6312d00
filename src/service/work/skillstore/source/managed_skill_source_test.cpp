/*
 * Tests ManagedSkillSource over real skill folders: the switched-off set must act on listing and
 * lookup at once, and the run environment must come from the provider. No approvals are set, so
 * the approval gate lets everything through.
 */
#include "service/work/skillstore/source/managed_skill_source.h"

#include "service/work/skills/test_util.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

namespace brindell::service::work {
namespace {

using skills::testutil::SkillText;
using skills::testutil::WriteSkill;

std::vector<std::string> Names(ManagedSkillSource& repo) {
  std::vector<std::string> out;
  for (const auto& s : repo.Summaries()) out.push_back(s.name);
  return out;
}

TEST(ManagedSkillSource, SwitchedOffSkillsAreHiddenAtOnce) {
  testkit::TempDir dir;
  WriteSkill(dir.path(), "a", SkillText("zeta", ""));
  WriteSkill(dir.path(), "b", SkillText("'Alpha'", ""));
  WriteSkill(dir.path(), "c", SkillText("mid", ""));
  auto repo = ManagedSkillSource::New({dir.path()});
  ASSERT_TRUE(repo) << repo.error().message();
  // The base lists "'Alpha'" (quotes sort first) under its normalised name.
  EXPECT_EQ(Names(**repo), (std::vector<std::string>{"Alpha", "mid", "zeta"}));

  (*repo)->SetDisabled({" mid ", "", "  "});
  EXPECT_EQ(Names(**repo), (std::vector<std::string>{"Alpha", "zeta"}));
  // Both lookups must fail with the same message and carry the typed detail with the bare name.
  for (auto err : {(*repo)->Get("mid").error(), (*repo)->Path("mid").error()}) {
    EXPECT_EQ(err.message(), "skill mid is disabled");
    ASSERT_NE(base::As<SkillDisabledError>(err), nullptr);
    EXPECT_EQ(base::As<SkillDisabledError>(err)->name, "mid");
  }
  // A padded name is not in the set: the base answers for it.
  EXPECT_TRUE((*repo)->Path(" mid "));

  (*repo)->SetDisabled({});
  EXPECT_EQ(Names(**repo), (std::vector<std::string>{"Alpha", "mid", "zeta"}));
  // The path follows the folder name, c, while the lookup uses the name in the skill's text, mid.
  EXPECT_EQ((*repo)->Path("mid").value(), dir.path() / "c");
  EXPECT_EQ((*repo)->Get("nope").error().message(), "skill \"nope\" not found");
  EXPECT_EQ((*repo)->Roots(), std::vector<std::filesystem::path>{dir.path()});
}

TEST(ManagedSkillSource, RunEnvironmentComesFromTheProviderOutsideTheLock) {
  testkit::TempDir dir;
  auto repo = ManagedSkillSource::New({dir.path()});
  ASSERT_TRUE(repo);
  base::Context ctx;
  auto none = (*repo)->SkillRunEnv(ctx, "x");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  // A raw pointer, since the source stores the provider: capturing the shared pointer would make
  // the source own itself and never be freed.
  auto* self = repo->get();
  (*repo)->SetRunEnvProvider([self](const base::Context&, const std::string& name)
                                 -> base::Result<std::optional<SkillEnv>> {
    self->SetDisabled({name});  // would deadlock if called under the lock
    if (name == "bad") return base::Err("no env");
    return SkillEnv{{"SKILL", name}};
  });
  // The provider has just switched "s" off, yet its environment is returned: SkillRunEnv does not
  // consult the switched-off set.
  EXPECT_EQ((*repo)->SkillRunEnv(ctx, "s").value(), (SkillEnv{{"SKILL", "s"}}));
  EXPECT_EQ((*repo)->SkillRunEnv(ctx, "bad").error().message(), "no env");
}

}  // namespace
}  // namespace brindell::service::work
