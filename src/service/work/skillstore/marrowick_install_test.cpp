// Marketplace installs against tools/fake-skill-market into a real skill
// store: the metadata file and the store reading it back, every failure
// leaving nothing behind, replacement, and the first preparation running no
// package scripts with the real pnpm.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file.h"
#include "service/work/market/marrowick.h"
#include "service/work/skillstore/marrowick_install.h"
#include "service/work/skillstore/skill_store.h"
#include "service/work/skillstore/test_util.h"
#include "testing/common/temp_dir.h"
#include "testing/node.h"

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
using testutil::MarrowickFake;

// Joins a real store to a fake marketplace. The client works in data_, so Leftovers can look for
// its install folders there, and every loan of the store is counted to show that each one comes
// back.
class MarrowickInstallTest : public testutil::SkillStoreTest {
 protected:
  // Opens the store with workspace_ as it stands at this moment, so a derived fixture has to fill
  // it in before calling this.
  void SetUp() override { store_ = Open(workspace_); }

  MarrowickClient Client() const { return MarrowickClient({.BaseURL = fake_.URL(), .DataDir = data_.str()}); }
  // Lends store_, counting the loans and their returns.
  workSkillStoreAcquirer Lender() {
    return [this]() -> base::Result<workSkillStoreLease> {
      ++lent_;
      // The release only counts and leaves the store open, so one test can install several times
      // and still question store_ afterwards.
      return workSkillStoreLease{store_, [this] { ++returned_; }};
    };
  }
  base::Result<WorkSkillRecord> Install(const MarrowickInstallInput& input) {
    return InstallMarrowickSkill(base::Context(), Client(), input, Lender());
  }
  // An ID follows from the user, the scope and the config key, so a test can work it out without
  // asking the store. The key is the skill's name, "Repair Me", and not its slug.
  std::string ID(const std::string& key) const { return workSkillID("local-1", "user", "", key); }
  // The install folders still in <data>/work.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    // directory_iterator throws when the folder is missing, so it has to exist even for installs
    // that stop before making it.
    for (const auto& e : fs::directory_iterator(data_.path() / "work-store")) {
      if (e.path().filename().string().starts_with("marrowick-install-")) out.push_back(e.path().string());
    }
    return out;
  }
  std::vector<std::string> UserSkills() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(UserRoot())) out.push_back(e.path().filename().string());
    return out;
  }

  std::string workspace_;
  MarrowickFake fake_;
  std::shared_ptr<workSkillStore> store_;
  int lent_ = 0, returned_ = 0;
};

TEST_F(MarrowickInstallTest, InstallsARepairedPackageThatTheStoreShowsAsFromTheMarketplace) {
  auto installed = Install({.Slug = "repair-me"});
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_EQ(installed->ID, ID("Repair Me"));
  EXPECT_EQ(lent_, 1);
  EXPECT_EQ(returned_, 1);
  EXPECT_TRUE(Leftovers().empty());
  // Exactly two requests, in this order: the details first, since the download's query takes its
  // version from them.
  EXPECT_EQ(fake_.Paths(), (std::vector<std::string>{"/api/v1/skills/repair-me", "/api/v1/download"}));
  EXPECT_EQ(fake_.Requests().back()["query"], "slug=repair-me&version=1.2.0");

  const fs::path folder = UserRoot() / "repair-me";
  // The repaired description is one quoted line: the quotes keep its colon from reading as YAML,
  // and its line break stands as a backslash and an n. value_or turns an unreadable file into a
  // plain mismatch.
  EXPECT_EQ(base::ReadFile(folder / "SKILL.md").value_or(""),
            "---\nname: \"Repair Me\"\ndescription: \"Tidies notes: keeps\\n  the headings\"\n---\n"
            "Keeps notes tidy.\n");
  // Compared byte for byte, which fixes the key order, the two-space indent and the missing
  // newline at the end. A change to the record's fields or to the encoder shows up here.
  EXPECT_EQ(base::ReadFile(folder / ".brindell-marketplace.json").value_or(""),
            "{\n  \"source\": \"\",\n  \"slug\": \"repair-me\",\n  \"version\": \"1.2.0\",\n  \"category\": \"dev\",\n"
            "  \"categoryName\": \"Tools\",\n  \"iconURL\": \"https://icons.example/repair.png\",\n  \"stars\": 7,\n"
            "  \"downloads\": 99\n}");
  EXPECT_TRUE(fs::exists(folder / "README.md"));

  // Filtering by category finds the skill only if the store read the metadata file back, as
  // SKILL.md names no category.
  auto listed = store_->List(base::Context(), {.Category = "dev"});
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  const WorkSkillRecord* r = Named(*listed, "Repair Me");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Source, "marrowick");
  EXPECT_EQ(r->MarketplaceSlug, "repair-me");
  EXPECT_EQ(r->Category, "dev");
  EXPECT_EQ(r->CategoryName, "Tools");
  EXPECT_EQ(r->Version, "1.2.0");
  EXPECT_EQ(r->IconURL, "https://icons.example/repair.png");
  EXPECT_EQ(r->Stars, 7);
  EXPECT_EQ(r->Downloads, 99);
  // The record the install returned carries the marketplace source as well, not just the one
  // listed later.
  EXPECT_EQ(installed->Source, "marrowick");
}

TEST_F(MarrowickInstallTest, TheStoreReadsOnlyMetadataWithASlug) {
  struct Case {
    std::string folder, metadata, source;
  };
  // Only the first case has a usable slug. Its own "source" value is passed over: the record says
  // "marrowick" because the slug is there. The others lack a slug, are cut off, hold text where a
  // number belongs or have no file, and each stays listed as an ordinary user skill.
  const std::vector<Case> cases = {
      {"good", R"({"slug": "good", "version": "3", "stars": 2, "source": "ignored"})", "marrowick"},
      {"noslug", R"({"slug": "", "category": "dev"})", "user"},
      {"broken", R"({"slug": )", "user"},
      {"wrongtype", R"({"slug": "w", "stars": "many"})", "user"},
      {"none", "", "user"},
  };
  for (const Case& c : cases) {
    const fs::path dir = Skill(UserRoot(), c.folder, c.folder);
    if (!c.metadata.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(dir / ".brindell-marketplace.json", c.metadata));
    }
  }
  auto listed = store_->List(base::Context(), {});
  ASSERT_TRUE(listed.has_value());
  for (const Case& c : cases) {
    const WorkSkillRecord* r = Named(*listed, c.folder);
    ASSERT_NE(r, nullptr) << c.folder;
    EXPECT_EQ(r->Source, c.source) << c.folder;
    // The noslug case does name the category "dev", so an empty value here shows that its whole
    // file is set aside and not just the slug.
    EXPECT_EQ(r->Category, "") << c.folder;
  }
  const WorkSkillRecord* good = Named(*listed, "good");
  EXPECT_EQ(good->Version, "3");
  EXPECT_EQ(good->Stars, 2);
}

TEST_F(MarrowickInstallTest, FailedInstallsLeaveNothingBehind) {
  struct Case {
    std::string what;
    MarrowickInstallInput input;
    base::Json fault;  // on the download route, when not null
    std::string error;
    bool borrows;  // whether the store was asked for
  };
  // The cases follow the order of the install's steps: the first three stop before the store is
  // borrowed, the others after it. The oversized body is 60 << 20, or 62914560 bytes.
  const std::vector<Case> cases = {
      {"unknown skill", {.Slug = "missing"}, nullptr, "Marrowick request failed with status 404", false},
      {"bad slug", {.Slug = "../x"}, nullptr, "invalid Marrowick skill slug", false},
      {"scope",
       {.Slug = "repair-me", .Scope = "team"},
       nullptr,
       "Marrowick install scope must be user or workspace",
       false},
      {"download status",
       {.Slug = "repair-me"},
       {{"status", 500}, {"body", "{}"}},
       "Marrowick download failed with status 500",
       true},
      {"too large",
       {.Slug = "repair-me"},
       {{"bytes", 60ll << 20}, {"declared", true}},
       "Marrowick package is too large",
       true},
      {"not a ZIP", {.Slug = "repair-me"}, {{"body", "PK? not really"}}, "invalid Marrowick package: ", true},
      {"no SKILL.md",
       {.Slug = "no-skill-md"},
       nullptr,
       "invalid Marrowick package: skill ZIP package root must contain SKILL.md",
       true},
      {"unrepairable",
       {.Slug = "unrepairable"},
       nullptr,
       "invalid Marrowick SKILL.md: skill front matter description is required",
       true},
      {"no workspace",
       {.Slug = "repair-me", .Scope = " workspace "},
       nullptr,
       "workspace scope requires an active workspace",
       true},
  };
  for (const Case& c : cases) {
    // Without this, the fault set for one case would still be there for the next.
    fake_.ClearFaults();
    if (!c.fault.is_null()) {
      base::Json fault = c.fault;
      fault["route"] = "download";
      fake_.Fault(fault);
    }
    // The counter runs on through all cases, so each one is judged by the difference it makes.
    const int lent = lent_;
    auto installed = Install(c.input);
    ASSERT_FALSE(installed.has_value()) << c.what;
    const std::string error = installed.error().message();
    // An expected text that ends in ": " is only a prefix, because what follows it comes from the
    // unpacking step. Any other text has to match in full.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error)) << c.what << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
    EXPECT_EQ(lent_ - lent, c.borrows ? 1 : 0) << c.what;
    // Compares the running totals: a loan that some case failed to return would also fail every
    // case after it.
    EXPECT_EQ(returned_, lent_) << c.what;
    EXPECT_TRUE(Leftovers().empty()) << c.what;
    EXPECT_TRUE(UserSkills().empty()) << c.what;
  }
  // The workspace install failed in the import, after the package came.
  EXPECT_EQ(fake_.Paths().back(), "/api/v1/download");

  // No store to lend: the service is not running.
  auto unavailable = InstallMarrowickSkill(
      base::Context(), Client(), {.Slug = "repair-me"},
      []() -> base::Result<workSkillStoreLease> { return base::Err(base::Error(kWorkSkillServiceUnavailable)); });
  EXPECT_EQ(unavailable.error().message(), "Work skill service is unavailable");
  // Here the acquirer is an empty function, which the install must notice before calling it; the
  // answer is the same as from an acquirer that fails.
  EXPECT_EQ(InstallMarrowickSkill(base::Context(), Client(), {.Slug = "repair-me"}, {}).error().message(),
            "Work skill service is unavailable");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(MarrowickInstallTest, APresentSkillIsReplacedOnlyOnRequestAndKeepsItsEnabledState) {
  // Names the scope that the next install leaves blank. The two collide below, which shows that
  // blank means user.
  ASSERT_TRUE(Install({.Slug = "repair-me", .Scope = "user"}).has_value());
  // Switched off so that the replacement has a state to keep; a skill that is on would look the
  // same whether kept or reset.
  ASSERT_TRUE(store_->SetEnabled(base::Context(), ID("Repair Me"), false));
  EXPECT_EQ(Install({.Slug = "repair-me"}).error().message(),
            "a skill with the same config key already exists in this scope");
  EXPECT_TRUE(Leftovers().empty());
  auto replaced = Install({.Slug = "repair-me", .Replace = true});
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_FALSE(replaced->Enabled);
  // The new version takes the old folder's place; a second folder beside it would also show in
  // UserSkills below.
  EXPECT_EQ(replaced->Path, (UserRoot() / "repair-me").string());
  EXPECT_EQ(UserSkills(), std::vector<std::string>{"repair-me"});
  EXPECT_TRUE(Leftovers().empty());
}

class MarrowickWorkspaceInstallTest : public MarrowickInstallTest {
 protected:
  void SetUp() override {
    // Has to come first, as the base SetUp opens the store with this value.
    workspace_ = ws_.str();
    MarrowickInstallTest::SetUp();
  }
  testkit::TempDir ws_;
};

TEST_F(MarrowickWorkspaceInstallTest, InstallsIntoTheWorkspaceRoot) {
  auto installed = Install({.Slug = "repair-me", .Scope = "workspace"});
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_EQ(installed->Scope, "workspace");
  EXPECT_TRUE(fs::exists(ws_.path() / "skills" / "repair-me" / ".brindell-marketplace.json"));
  // The skill went to the workspace alone, with no copy in the user's folder.
  EXPECT_TRUE(UserSkills().empty());
}

TEST_F(MarrowickInstallTest, TheFirstPreparationRunsNoPackageScriptsAndALaterRequestedOneDoes) {
  auto suite = testkit::NodeSuite("pnpm");
  if (!suite) {
    // A machine without the pnpm suite skips the test, unless the suite is required there; then
    // its absence is a failure.
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  testkit::TempDir bin;
  // Declared after bin, so it is taken down before the folder it was given is deleted.
  testutil::RealPnpmOnPath pnpm(*suite, bin.path(), data_.path());

  auto installed = Install({.Slug = "node-hook"});
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_EQ(fake_.Requests().back()["query"], "slug=node-hook");  // no version known
  // The package itself allows scripts, so the missing marker below is due to the automatic
  // preparation and not to the skill's own settings. The status is "ready" all the same.
  EXPECT_TRUE(installed->Runtime.Node.AllowScripts);
  EXPECT_EQ(installed->RuntimeStatus, "ready") << installed->RuntimeLastError;
  const fs::path folder = UserRoot() / "node-hook";
  EXPECT_FALSE(fs::exists(folder / "marker"));

  // The same skill, now prepared at the user's request. The marker appearing shows that the script
  // does work, and so that its absence above meant it had not been run.
  auto [status, err] = store_->PrepareRuntime(base::Context(), installed->ID, SkillPreparation::kUserRequested);
  ASSERT_TRUE(err.has_value()) << err.error().message();
  EXPECT_EQ(status.Status, "ready") << status.Log;
  EXPECT_TRUE(fs::exists(folder / "marker")) << status.Log;
}

}  // namespace
}  // namespace brindell::service::work
