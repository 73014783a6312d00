/*
 * Checks how a skill's runtime status is inferred, prepared, stored and removed, first on the
 * plain functions over declarations and bins, then through a real store. The store tests write
 * skill folders and runtime rows, ask the store about them and compare its answer with the raw row
 * read over a separate handle. Preparations run a small shell script in place of uv, steered
 * through files beside it: one holds its exit code, and another holds it back until the test lets
 * it go on.
 */
#include "base/file.h"
#include "base/text/text.h"
#include "service/work/skillstore/skill_store.h"
#include "service/work/skillstore/test_util.h"
#include "service/work/toolchains/skill_env.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
constexpr SkillPreparation kFromPanel = SkillPreparation::kUserRequested;
using V = std::vector<std::string>;

TEST(WorkSkillRuntimeDeclarationTest, RequirementsCompleteTheDeclarationAndReadyRuntimesProvideBins) {
  skills::StatusRequirements packages{.Packages = {"requests"}};
  skills::RuntimeSpec spec = inferRuntimeSpecFromRequirements({}, packages);
  EXPECT_EQ(spec.Python.Manager, "uv");
  EXPECT_EQ(spec.Python.Project, ".");
  // A required Python module implies uv just as a package does.
  EXPECT_EQ(inferRuntimeSpecFromRequirements({}, {.Python = {{.Module = "yaml", .Package = "PyYAML"}}}).Python.Manager,
            "uv");
  // Either list is enough to imply Git, and " GIT " shows that case and outer spaces do not
  // matter.
  for (const skills::StatusRequirements& git :
       {skills::StatusRequirements{.Bins = {" GIT "}}, skills::StatusRequirements{.AnyBins = {"curl", "git"}}}) {
    EXPECT_EQ(inferRuntimeSpecFromRequirements({}, git).Git.Version, normalizeToolchainVersion("git", ""));
  }
  // Node is never inferred from a bin, and "gitk" shows that names are compared whole, so the spec
  // stays empty.
  EXPECT_EQ(inferRuntimeSpecFromRequirements({}, {.Bins = {"node", "gitk"}}), skills::RuntimeSpec{});
  // A blank name matches nothing, not even a blank entry.
  EXPECT_FALSE(requirementsIncludeBin(" ", {.Bins = {""}}));

  const skills::RuntimeSpec python{.Python = {.Manager = "uv"}};
  // The first two entries are provided by the uv runtime despite their spacing and case; curl is
  // left over.
  EXPECT_EQ(withoutRuntimeProvidedBins({" python3 ", "UV", "curl"}, python), V{"curl"});
  // Python3 alone satisfies the any-of list, so it becomes empty. On the next line neither entry
  // is provided and the list comes back whole.
  EXPECT_EQ(withoutRuntimeProvidedAnyBins({"jq", "Python3"}, python), V{});
  EXPECT_EQ(withoutRuntimeProvidedAnyBins({"jq", "yq"}, python), (V{"jq", "yq"}));
  // A Node runtime covers npx but not git, as each toolchain provides only its own bins.
  EXPECT_EQ(withoutRuntimeProvidedBins({"git", "npx"}, {.Node = {.PackageManager = "pnpm"}}), V{"git"});
}

// A store whose PATH holds only a stand-in uv that exits with uv_exit_.
class SkillRuntimeStatusTest : public testutil::SkillStoreTest {
 protected:
  void SetUp() override {
    // The version question is answered before the exit code is read, so UvExits(3) makes a
    // preparation fail while uv still counts as present. The script uses shell builtins only,
    // because PATH holds nothing but this directory.
    testutil::WriteProgram(bin_.path() / "uv", "if [ \"$1\" = --version ]; then echo 'uv 0.8.13'; exit 0; fi\n"
                                               "read code < '" + (bin_.path() / "exit").string() + "'\nexit $code");
    UvExits(0);
    store_ = Open();
  }
  // The script reads this file on each run, so a new code applies from the next preparation,
  // without reopening the store.
  void UvExits(int code) { ASSERT_TRUE(base::WriteFileAtomic(bin_.path() / "exit", std::to_string(code)).has_value()); }
  std::string ID(const std::string& key) const { return workSkillID("local-1", "user", "", key); }
  // Puts a row in place as if an earlier preparation had left it, without running one.
  void RuntimeRow(const std::string& key, const std::string& status) {
    Exec("INSERT INTO work_skill_runtime_state(skill_id,status,updated_at) VALUES(?,?,?)",
         {ID(key), status, std::int64_t(1)});
  }
  // Reads the row itself, past everything Status() computes, as the status and the missing list
  // joined by a space: "failed null", or "none" without a row.
  std::string StoredStatus(const std::string& key) {
    auto handle = db::Database::Open((data_.path() / "work-store" / kWorkSkillsDBFile).string());
    auto rows =
        (*handle)->Query("SELECT status, missing_json FROM work_skill_runtime_state WHERE skill_id=?", {ID(key)});
    return rows && !rows->empty() ? rows->front().Text(0) + " " + rows->front().Text(1) : "none";
  }
  // A failed lookup is reported and yields a blank record, so the checks that follow still run.
  WorkSkillRecord Find(const std::string& key, bool includeDeleted = false) {
    auto r = store_->Find(base::Context(), ID(key), includeDeleted);
    EXPECT_TRUE(r.has_value()) << key;
    return r.value_or(WorkSkillRecord{});
  }

  // The order of these members matters. path_ is built from bin_, and on destruction the store
  // goes first, then PATH is put back, and the directory is deleted last.
  testkit::TempDir bin_;
  testkit::ScopedEnv path_{"PATH", bin_.str()};
  std::shared_ptr<workSkillStore> store_;
};

TEST_F(SkillRuntimeStatusTest, ComputedWordsBeatStoredOnesAndReadyRuntimesProvideBins) {
  Skill(UserRoot(), "pkgs", "pkgs", "{requires: {packages: [requests]}}");
  Skill(UserRoot(), "gitty", "gitty", "{requires: {bins: [Git]}}");
  // A lone script with no declared dependencies: a Python runtime is needed, but there is nothing
  // to say what to install.
  ASSERT_TRUE(base::WriteFileAtomic(Skill(UserRoot(), "lone", "lone") / "run.py", "").has_value());
  Skill(UserRoot(), "plain", "plain");
  const fs::path py =
      Skill(UserRoot(), "py", "py", "{requires: {bins: [python3, UV, zz-nothing], anyBins: [python3, other]}}");
  ASSERT_TRUE(base::WriteFileAtomic(py / "requirements.txt", "requests\n").has_value());
  const fs::path py2 = Skill(UserRoot(), "py2", "py2", "{requires: {anyBins: [jq, yq]}}");
  ASSERT_TRUE(base::WriteFileAtomic(py2 / "requirements.txt", "requests\n").has_value());
  // For lone and plain the stored "ready" must lose to the computed incompatible and not_required;
  // for py and py2 it counts.
  for (const char* key : {"lone", "plain", "py", "py2"}) RuntimeRow(key, "ready");
  Skill(UserRoot(), "killed", "killed", "{requires: {packages: [requests]}}");
  RuntimeRow("killed", "preparing");

  const WorkSkillRecord pkgs = Find("pkgs");
  EXPECT_EQ(pkgs.Runtime.Python.Manager, "uv");
  EXPECT_EQ(pkgs.RuntimeStatus, "needs_setup");
  const WorkSkillRecord gitty = Find("gitty");
  EXPECT_EQ(gitty.Runtime.Git.Version, normalizeToolchainVersion("git", ""));
  EXPECT_EQ(gitty.RuntimeStatus, "needs_setup");
  EXPECT_EQ(gitty.RuntimeMissing, V{"git"});
  const WorkSkillRecord lone = Find("lone");
  EXPECT_EQ(lone.RuntimeStatus, "incompatible");
  EXPECT_EQ(lone.RuntimeLastError, kPythonDependenciesMissing);
  EXPECT_EQ(Find("plain").RuntimeStatus, "not_required");
  const WorkSkillRecord ready = Find("py");
  EXPECT_EQ(ready.RuntimeStatus, "ready");
  // The ready Python runtime covers python3 and UV, so only the made-up bin is still missing.
  EXPECT_EQ(ready.Missing.Bins, V{"zz-nothing"});
  EXPECT_EQ(ready.Missing.AnyBins, V{});
  // A ready runtime that provides neither entry leaves the any-of list whole.
  EXPECT_EQ(Find("py2").Missing.AnyBins, (V{"jq", "yq"}));

  // Nobody in this process prepares "killed": the program died during it.
  auto killed = store_->ListRuntimeStatus(base::Context(), ID("killed"));
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->at(0).Status, "failed");
  EXPECT_EQ(killed->at(0).LastError, "runtime preparation was interrupted");
  // Asking for the status was enough to rewrite the row, so the interruption is stored and not
  // just reported.
  EXPECT_EQ(StoredStatus("killed"), "failed null");

  // A blank id asks for every skill. Seven were written above, and the comparison allows for
  // others that the store lists itself.
  auto every = store_->ListRuntimeStatus(base::Context(), "  ");
  ASSERT_TRUE(every.has_value());
  EXPECT_GE(every->size(), 7u);
  EXPECT_EQ(store_->ListRuntimeStatus(base::Context(), "skill-none").error().message(), "Work skill not found");
}

TEST_F(SkillRuntimeStatusTest, PrepareSaveAndRemove) {
  const fs::path py = Skill(UserRoot(), "py", "py");
  ASSERT_TRUE(base::WriteFileAtomic(py / "requirements.txt", "requests\n").has_value());
  Skill(UserRoot(), "plain", "plain");

  auto [ok, ok_err] = store_->PrepareRuntime(base::Context(), ID("py"), kFromPanel);
  ASSERT_TRUE(ok_err.has_value()) << ok_err.error().message();
  EXPECT_EQ(ok.Status, "ready");
  EXPECT_TRUE(ok.PreparedAt.has_value());
  EXPECT_EQ(StoredStatus("py"), "ready null");
  EXPECT_EQ(Find("py").RuntimeStatus, "ready");

  // From here uv fails, although it still reports its version, so the earlier ready state has to
  // give way to a failure.
  UvExits(3);
  auto [failed, failed_err] = store_->PrepareRuntime(base::Context(), ID("py"), kFromPanel);
  EXPECT_EQ(failed.Status, "failed");
  ASSERT_FALSE(failed_err.has_value());
  EXPECT_FALSE(failed.LastError.empty());
  // The returned error and the status carry the same text, so a caller may show either one.
  EXPECT_EQ(failed_err.error().message(), failed.LastError);

  // A skill that needs no runtime is a success with nothing done, even while uv is set to fail.
  auto [plain, plain_err] = store_->PrepareRuntime(base::Context(), ID("plain"), kFromPanel);
  EXPECT_TRUE(plain_err.has_value());
  EXPECT_EQ(plain.Status, "not_required");

  // The runtime rows written by the store's runtimes part, read back through the store.
  const std::string db_path = (data_.path() / "work-store" / kWorkSkillsDBFile).string();
  auto handle = db::Database::Open(db_path);
  ASSERT_TRUE(handle.has_value());
  // A second instance over the same database file writes rows directly, so states can be set that
  // no preparation here would produce.
  workSkillRuntimes runtimes(*handle, db_path, store_->toolchainManager());
  EXPECT_EQ(runtimes.Save({.SkillID = " "}).error().message(), "skill id is required");
  ASSERT_TRUE(runtimes.Save({.SkillID = ID("py"), .Status = "failed", .Missing = {"uv"}}));
  EXPECT_EQ(StoredStatus("py"), "failed [\"uv\"]");
  EXPECT_EQ(Find("py").RuntimeMissing, V{"uv"});
  // Saving without a list overwrites the earlier ["uv"] with null, and the record then shows
  // nothing missing.
  ASSERT_TRUE(runtimes.Save({.SkillID = ID("py"), .Status = "failed"}));
  EXPECT_EQ(StoredStatus("py"), "failed null");
  EXPECT_EQ(Find("py").RuntimeMissing, V{});

  // Marks the skill as removed, so the removal of its runtime is tested on a skill that Find
  // returns only with includeDeleted.
  StateRow(ID("py"), "user", "", "py", py.string(), true, std::int64_t(3));
  ASSERT_TRUE(store_->RemoveRuntime(base::Context(), ID("py")).has_value());
  EXPECT_EQ(StoredStatus("py"), "none");
  // With the row gone the status is computed afresh; the folder still declares its Python
  // packages, so setup is needed again.
  EXPECT_EQ(Find("py", true).RuntimeStatus, "needs_setup");
}

TEST_F(SkillRuntimeStatusTest, ConfigurationsCarryDeclaredCredentialsAndTheRunEnvironment) {
  const fs::path py = Skill(UserRoot(), "w", "weather", "{primaryEnv: A_KEY, requires: {env: [A_KEY, B_TOKEN]}}");
  ASSERT_TRUE(base::WriteFileAtomic(py / "requirements.txt", "requests\n").has_value());
  RuntimeRow("weather", "ready");
  // Two folders whose names differ only in case compete for one key; the state row below ties the
  // shared id to d1 and switches it off.
  Skill(UserRoot(), "d1", "dup");
  Skill(UserRoot(), "d2", "Dup");
  StateRow(ID("dup"), "user", "", "dup", (UserRoot() / "d1").string(), false);
  const std::string dup_user = workSkillID("local-1", "user", "", "Dup");
  EXPECT_EQ(dup_user, ID("dup"));  // one id for both spellings
  const std::string w = ID("weather");
  // Only A_KEY should get through: B_TOKEN is declared but its value is blank, and C_UNDECLARED
  // has a value but is not in the skill's requirements.
  for (auto [name, value] : {std::pair{"A_KEY", "k1"}, {"B_TOKEN", "  "}, {"C_UNDECLARED", "c"}}) {
    const std::string account = "local-1/" + w + "/" + name;
    ASSERT_TRUE(keyring_->Set(kWorkSkillKeyringService, account, value).has_value());
    Exec("INSERT INTO work_skill_credentials(skill_id,name,keyring_account,updated_at) VALUES(?,?,?,1)",
         {w, std::string(name), account});
  }

  auto configs = store_->RuntimeConfigs(base::Context());
  ASSERT_TRUE(configs.has_value()) << configs.error().message();
  const skills::SkillConfig& weather = configs->first.at("weather");
  EXPECT_EQ(weather.Env, (std::map<std::string, std::string>{{"A_KEY", "k1"}}));
  // A_KEY is named as primaryEnv, so its value serves as the API key too.
  EXPECT_EQ(weather.APIKey, "k1");
  EXPECT_EQ(weather.Enabled, true);
  // The run environment is there because the row says "ready"; no preparation has run in this
  // test.
  EXPECT_EQ(weather.RunEnv.count("VIRTUAL_ENV"), 1u);
  // Either spelling may win the key, but not both: the sum is 1 when exactly one is present.
  const bool one_dup = configs->first.count("dup") + configs->first.count("Dup") == 1;
  EXPECT_TRUE(one_dup);
  ASSERT_EQ(configs->second.size(), 1u);  // only the claimant of the key is switched off
  EXPECT_EQ(base::ToLowerASCII(configs->second[0]), "dup");
}

// A preparation running here reads "preparing", and a removal of that skill
// waits for it: had it not, the preparation would store "ready" over the
// removal.
TEST_F(SkillRuntimeStatusTest, ARemovalWaitsForTheRunningPreparation) {
  const fs::path gate = bin_.path() / "go";
  const fs::path started = bin_.path() / "started";
  testutil::WriteProgram(bin_.path() / "uv", "if [ \"$1\" = --version ]; then echo 'uv 0.8.13'; exit 0; fi\n"
                                             "echo x >> '" + started.string() + "'\n"
                                             "while [ ! -f '" + gate.string() + "' ]; do /bin/sleep 0.05; done");
  const fs::path py = Skill(UserRoot(), "py", "py");
  ASSERT_TRUE(base::WriteFileAtomic(py / "requirements.txt", "requests\n").has_value());

  std::thread prepare(
      [&] { EXPECT_EQ(store_->PrepareRuntime(base::Context(), ID("py"), kFromPanel).first.Status, "ready"); });
  // Once the mark exists the preparation is inside uv and holds its turn, so the checks below do
  // not race with its start.
  ASSERT_TRUE(testkit::Eventually([&] { return fs::exists(started); }));
  // Listing takes no turn, so it answers while the preparation is still running.
  auto listed = store_->ListRuntimeStatus(base::Context(), ID("py"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->at(0).Status, "preparing");

  std::atomic<bool> removed{false};
  std::thread remove([&] {
    EXPECT_TRUE(store_->RemoveRuntime(base::Context(), ID("py")).has_value());
    removed = true;
  });
  // Gives a removal that does not wait time to finish and be noticed. A slow machine cannot fail
  // this check wrongly, as a waiting removal stays unfinished until the gate opens.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(removed.load());
  // Opening the gate ends the script with success; the preparation stores "ready" and gives up its
  // turn, and only then can the removal go on.
  ASSERT_TRUE(base::WriteFileAtomic(gate, "").has_value());
  prepare.join();
  remove.join();
  // No row is left, so the removal ran after the preparation's last write.
  EXPECT_EQ(StoredStatus("py"), "none");
  EXPECT_EQ(Find("py").RuntimeStatus, "needs_setup");
}

}  // namespace
}  // namespace brindell::service::work
