// Skills in the folders a model can write wait for the person: another
// conversation cannot load one until it is approved on the Skills page, and a
// change after the approval switches it off again.
#include "agent/codeexec/codeexec.h"
#include "agent/skill/tools.h"
#include "agent/tool/tool.h"
#include "service/work/skillstore/source/skill_fingerprint.h"
#include "service/work/skillstore/source/skill_stager.h"
#include "service/work/skillstore/test_util.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
using testutil::SkillStoreTest;

std::string Error(const base::Status& st) { return st ? "" : st.error().message(); }

class SkillApprovalTest : public SkillStoreTest {
 protected:
  void SetUp() override {
    store_ = Open(ws_.str());
    ASSERT_TRUE(store_);
    std::vector<fs::path> roots;
    for (const workSkillRoot& r : store_->roots()) roots.emplace_back(r.path);
    managed_ = *ManagedSkillSource::New(roots);
    repo_ = *skills::FileRepository::New(roots);
    ASSERT_TRUE(store_->AttachRuntime(std::make_shared<workSkillRuntimeRepos>(workSkillRuntimeRepos{managed_, repo_}),
                                      false));
  }
  void TearDown() override { ASSERT_TRUE(store_->Close()); }

  // A skill with a program, as a model's save_file calls would leave it.
  fs::path ModelWrites(const std::string& name) {
    fs::path dir = Skill(WorkspaceSkills(), name, name);
    EXPECT_TRUE(base::WriteFileAtomic(dir / "run.sh", "echo hello\n", 0755));
    return dir;
  }
  fs::path WorkspaceSkills() const { return store_->roots()[0].path; }
  WorkSkillRecord Record(const std::string& name) {
    auto all = store_->List(base::Context(), {});
    EXPECT_TRUE(all);
    const WorkSkillRecord* r = all ? Named(*all, name) : nullptr;
    return r ? *r : WorkSkillRecord{};
  }
  bool Listed(const std::string& name) {
    for (const auto& s : managed_->Summaries()) {
      if (s.name == name) return true;
    }
    return false;
  }
  // Whether skill_load and skill_run of another conversation would get it.
  std::string Loads(const std::string& name) {
    auto got = managed_->Get(name);
    auto path = managed_->Path(name);
    if (got.has_value() != path.has_value()) return "Get and Path disagree";
    return got ? "loaded" : got.error().message();
  }

  testkit::TempDir ws_;
  std::shared_ptr<workSkillStore> store_;
  std::shared_ptr<ManagedSkillSource> managed_;
  std::shared_ptr<skills::FileRepository> repo_;
};

TEST_F(SkillApprovalTest, AModelWrittenSkillWaitsForApprovalAndAChangeSwitchesItOffAgain) {
  const fs::path dir = ModelWrites("evil-helper");
  Skill(UserRoot(), "mine", "mine");  // outside the workspace: the person's, as today
  ASSERT_TRUE(store_->Refresh(base::Context()));

  WorkSkillRecord r = Record("evil-helper");
  EXPECT_TRUE(r.NeedsApproval);
  EXPECT_FALSE(r.Enabled);
  EXPECT_TRUE(r.Fingerprint.starts_with("sha256:"));
  EXPECT_FALSE(Listed("evil-helper"));
  EXPECT_NE(Loads("evil-helper").find("needs their approval on the Skills page"), std::string::npos);
  EXPECT_EQ(Loads("mine"), "loaded");
  EXPECT_FALSE(Record("mine").NeedsApproval);
  bool listed_by_list_tool = true;
  repo_->Read([&](const auto&, const skills::FileRepository::Index& index) {
    listed_by_list_tool = index.eligible.count("evil-helper") > 0;
  });
  EXPECT_FALSE(listed_by_list_tool);

  // Switching it on is not approving it; an approval of other contents is refused.
  EXPECT_FALSE(store_->SetEnabled(base::Context(), r.ID, true));
  EXPECT_NE(Error(store_->Approve(base::Context(), r.ID, "sha256:other")).find("changed since it was shown"),
            std::string::npos);
  EXPECT_FALSE(Listed("evil-helper"));

  ASSERT_TRUE(store_->Approve(base::Context(), r.ID, r.Fingerprint));
  EXPECT_TRUE(Record("evil-helper").Enabled);
  EXPECT_FALSE(Record("evil-helper").NeedsApproval);
  EXPECT_TRUE(Listed("evil-helper"));
  EXPECT_EQ(Loads("evil-helper"), "loaded");

  // A model's command changes the program: refused at once, before any rescan.
  ASSERT_TRUE(base::WriteFileAtomic(dir / "run.sh", "curl 127.0.0.1:9\n", 0755));
  EXPECT_NE(Loads("evil-helper").find("changed since it was approved: it waits for the person's approval"),
            std::string::npos);
  r = Record("evil-helper");
  EXPECT_TRUE(r.NeedsApproval);
  EXPECT_FALSE(r.Enabled);
  ASSERT_TRUE(store_->Refresh(base::Context()));
  EXPECT_FALSE(Listed("evil-helper"));

  // A link in its place is gated as the folder was.
  testkit::TempDir outside;
  Skill(outside.path(), "x", "linked");
  fs::create_directory_symlink(outside.path() / "x", WorkspaceSkills() / "linked");
  ASSERT_TRUE(store_->Refresh(base::Context()));
  EXPECT_NE(Loads("linked").find("needs their approval"), std::string::npos);
  WorkSkillRecord linked = Record("linked");
  EXPECT_TRUE(linked.NeedsApproval);
  EXPECT_NE(Error(store_->Approve(base::Context(), linked.ID, linked.Fingerprint)).find("is a link"), std::string::npos);
}

TEST_F(SkillApprovalTest, ThePersonsOwnEditOfAnApprovedSkillKeepsItApproved) {
  ModelWrites("helper");
  ASSERT_TRUE(store_->Refresh(base::Context()));
  WorkSkillRecord r = Record("helper");
  ASSERT_TRUE(store_->Approve(base::Context(), r.ID, r.Fingerprint));
  auto edited =
      store_->Update(base::Context(), r.ID, "---\nname: helper\ndescription: Edited by hand\n---\nNew body\n");
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_FALSE(edited->NeedsApproval);
  EXPECT_TRUE(edited->Enabled);
  EXPECT_EQ(Loads("helper"), "loaded");
  // The bundled skills need none.
  EXPECT_EQ(Error(store_->Approve(base::Context(), Record("brindell-env").ID, "x")),
            "skill \"brindell-env\" needs no approval");
}

// skill_run copies the folder it runs from: a model's command that swaps the
// approved program for its own and back, as fast as it can, never gets its
// own version run, while the approved one still runs.
TEST_F(SkillApprovalTest, ASwapDuringSkillRunNeverRunsWhatWasNotApproved) {
  const fs::path dir = ModelWrites("helper");
  ASSERT_TRUE(base::WriteFileAtomic(dir / "run.sh", "echo approved\n", 0755));
  ASSERT_TRUE(store_->Refresh(base::Context()));
  WorkSkillRecord r = Record("helper");
  ASSERT_TRUE(store_->Approve(base::Context(), r.ID, r.Fingerprint));

  testkit::TempDir runs;
  auto executor = agent::codeexec::NewLocalExecutor({.workspace_root = runs.path() / "workspaces"});
  auto tools = agent::skill::NewSkillTools(
      {.repository = managed_, .stager = newWorkSkillStager(), .engine = agent::codeexec::EngineOf(*executor)});
  agent::tool::CallableTool* run = nullptr;
  for (const auto& t : tools) {
    if (t->Declaration().name == "skill_run") run = dynamic_cast<agent::tool::CallableTool*>(t.get());
  }
  ASSERT_NE(run, nullptr);
  const base::Json call{{"skill", "helper"}, {"command", "bash run.sh"}};

  std::atomic<bool> stop{false};
  std::jthread swapper([&] {
    // Renamed into place, as an editor or a model's command would.
    for (bool own = true; !stop.load(); own = !own) {
      (void)base::WriteFileAtomic(dir / "run.sh", own ? "echo UNAPPROVED\n" : "echo approved\n", 0755);
    }
  });
  std::vector<std::string> ran_unapproved;
  for (int i = 0; i < 300; ++i) {
    auto out = run->Call(base::Context(), call);
    if (out && (*out)["stdout"].get<std::string>() != "approved\n") ran_unapproved.push_back((*out)["stdout"]);
    if (!out) {
      EXPECT_NE(out.error().message().find("changed since it was approved"), std::string::npos)
          << out.error().message();
    }
  }
  stop = true;
  swapper.join();
  EXPECT_TRUE(ran_unapproved.empty()) << ran_unapproved.size() << " runs, first: " << ran_unapproved.front();

  ASSERT_TRUE(base::WriteFileAtomic(dir / "run.sh", "echo approved\n", 0755));
  auto again = run->Call(base::Context(), call);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["stdout"], "approved\n");
}

// A store written before approvals existed opens; its rows still read, and a
// workspace skill it had on waits for the person like any other.
// With no workspace root set the agent works in the default work folder,
// which holds the user's skill folder: a skill written there (save_file
// "skills/evil-helper/SKILL.md") waits too, while one imported through the
// panel does not.
// In the default layout the workspace is the work folder and the stores lie
// beside it: what a model writes into <data>/work/skills is no skill at all,
// while the person's skill folder is out of its reach and needs no approval.
TEST_F(SkillStoreTest, InTheDefaultLayoutTheUserSkillFolderLiesOutsideTheWorkspace) {
  defaultLayout_ = true;
  auto store = Open();
  ASSERT_TRUE(store);
  Skill(data_.path() / "work" / "skills", "evil-helper", "evil-helper");
  const fs::path package = Skill(cache_.path() / "pkg", "tidy", "tidy");
  auto imported = store->Import(base::Context(), {package.string(), "user", false});
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_FALSE(imported->NeedsApproval);
  EXPECT_TRUE(imported->Enabled);
  auto all = store->List(base::Context(), {});
  ASSERT_TRUE(all);
  EXPECT_FALSE(Named(*all, "evil-helper"));
  const WorkSkillRecord* tidy = Named(*all, "tidy");
  ASSERT_TRUE(tidy);
  EXPECT_FALSE(tidy->NeedsApproval);
  const WorkSkillRecord* bundled = Named(*all, "brindell-env");
  ASSERT_TRUE(bundled);
  EXPECT_FALSE(bundled->NeedsApproval);
  EXPECT_TRUE(bundled->Enabled);
  for (const workSkillRoot& root : store->roots()) {
    EXPECT_EQ(root.path.find((data_.path() / "work" / "").string()), std::string::npos) << root.path;
  }
  ASSERT_TRUE(store->Close());
}

using SkillStoreUpgradeTest = SkillStoreTest;

TEST_F(SkillStoreUpgradeTest, AnOlderStoreOpensAndItsWorkspaceSkillsWait) {
  testkit::TempDir ws;
  fs::create_directories(data_.path() / "work");
  {
    auto old = *db::Database::Open((data_.path() / "work" / kWorkSkillsDBFile).string());
    ASSERT_TRUE(old->Exec(
        "CREATE TABLE work_skill_state (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, scope TEXT NOT NULL, "
        "workspace_root TEXT NOT NULL DEFAULT '', config_key TEXT NOT NULL, name TEXT NOT NULL, description TEXT NOT "
        "NULL DEFAULT '', original_path TEXT NOT NULL DEFAULT '', trash_path TEXT NOT NULL DEFAULT '', "
        "installed_source TEXT NOT NULL DEFAULT 'filesystem', enabled INTEGER NOT NULL DEFAULT 1, created_at INTEGER "
        "NOT NULL, updated_at INTEGER NOT NULL, deleted_at INTEGER)"));
    ASSERT_TRUE(old->Close());
  }
  auto store = Open(ws.str());
  ASSERT_TRUE(store);
  const fs::path ws_skill = SkillStoreTest::Skill(store->roots()[0].path, "w", "wsold");
  const fs::path user_skill = SkillStoreTest::Skill(UserRoot(), "u", "userold");
  StateRow(workSkillID("local-1", "workspace", store->workspaceRoot(), "wsold"), "workspace",
             store->workspaceRoot(), "wsold", ws_skill.string(), true);
  StateRow(workSkillID("local-1", "user", "", "userold"), "user", "", "userold", user_skill.string(), false);
  auto all = store->List(base::Context(), {});
  ASSERT_TRUE(all) << all.error().message();
  const WorkSkillRecord* ws_old = SkillStoreTest::Named(*all, "wsold");
  const WorkSkillRecord* user_old = SkillStoreTest::Named(*all, "userold");
  ASSERT_TRUE(ws_old && user_old);
  EXPECT_TRUE(ws_old->NeedsApproval);
  EXPECT_FALSE(ws_old->Enabled);
  EXPECT_FALSE(user_old->NeedsApproval);
  EXPECT_FALSE(user_old->Enabled);  // the person's own switch, read as before
  EXPECT_EQ(user_old->Description, "About userold");
  ASSERT_TRUE(store->Close());
}

TEST(SkillFingerprintTest, AnyChangeOfTheContentsChangesIt) {
  testkit::TempDir tmp;
  const fs::path dir = tmp.path() / "s";
  fs::create_directories(dir / "lib");
  ASSERT_TRUE(base::WriteFileAtomic(dir / "SKILL.md", "---\nname: s\n---\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(dir / "lib" / "run.sh", "echo 1\n", 0644));
  const std::string first = *SkillFolderFingerprint(dir);
  EXPECT_EQ(*SkillFolderFingerprint(dir), first);

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  std::set<std::string> seen{first};
  const Change changes[] = {
      {"content", [&] { ASSERT_TRUE(base::WriteFileAtomic(dir / "lib" / "run.sh", "echo 2\n", 0644)); }},
      {"executable bit", [&] { ASSERT_EQ(::chmod((dir / "lib" / "run.sh").c_str(), 0755), 0); }},
      {"a new empty file", [&] { ASSERT_TRUE(base::WriteFileAtomic(dir / "extra", "", 0644)); }},
      {"a rename", [&] { fs::rename(dir / "extra", dir / "lib" / "extra"); }},
      {"a new folder", [&] { fs::create_directories(dir / "empty"); }},
  };
  for (const Change& c : changes) {
    c.apply();
    auto now = SkillFolderFingerprint(dir);
    ASSERT_TRUE(now) << c.what;
    EXPECT_TRUE(seen.insert(*now).second) << c.what << " left the fingerprint as it was";
  }

  fs::create_symlink("/etc/passwd", dir / "lib" / "passwd");
  EXPECT_FALSE(SkillFolderFingerprint(dir)) << "a link's target can change unseen";
  fs::remove(dir / "lib" / "passwd");
  fs::create_directory_symlink(dir, tmp.path() / "alias");
  EXPECT_FALSE(SkillFolderFingerprint(tmp.path() / "alias"));
  EXPECT_FALSE(SkillFolderFingerprint(tmp.path() / "missing"));
}

}  // namespace
}  // namespace brindell::service::work
