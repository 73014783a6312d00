/*
 * Exercises the skill store from outside, against temporary folders, a database file and a keyring
 * supplied by the test fixture. Skills reach the store by two routes that meet in its listing:
 * folders written under a root, and state rows inserted straight into the database. The two are
 * joined by the id from workSkillID, so a row has to be given the same scope, workspace root and
 * key as the folder it describes. Later tests open and remove skills, then attach an agent runtime
 * and check what the store pushes into it.
 */
#include "service/work/skillstore/skill_store.h"

#include "base/file.h"
#include "base/text/record_json.h"
#include "service/work/skillstore/test_util.h"
#include "service/work/workspace/identity.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
using testutil::SkillStoreTest;

// Literal digests are pinned because stored rows are found again by id: a change in the hashing
// would detach each saved enabled flag and removal from its skill.
TEST(WorkSkillIDTest, HashesUserScopeWorkspaceAndKeyWithoutCase) {
  EXPECT_EQ(workSkillID("local-1000", "user", "", "weather"), "skill-aa26839e66be6bd33326d3b3");
  // The key is trimmed and lower-cased before hashing, so "  WeaTher " becomes "weather" and gives
  // the digits above.
  EXPECT_EQ(workSkillID("local-1000", "user", "", "  WeaTher "), "skill-aa26839e66be6bd33326d3b3");
  EXPECT_EQ(workSkillID("local-1000", "workspace", "/home/u/Proj", "Weather"), "skill-8c960e70ec0d870ba09b5002");
  EXPECT_EQ(workSkillID("u", "bundled", "", "x"), "skill-d97906584e3c2625c84ce94e");
}

TEST_F(SkillStoreTest, OpenRefusesBlanksAndLaysOutTheRoots) {
  // Each pair blanks one argument and keeps the other usable, so either blank alone must cause the
  // refusal. Whitespace counts as blank.
  for (auto [data, user] : {std::pair{std::string(" "), std::string("u")}, {data_ / "d", std::string("\t")}}) {
    auto store = newWorkSkillStoreWithCacheAndSecrets(data, cache_.str(), user, "", keyring_);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message(), "work skill data directory and user id are required");
  }
  // The second pair named a usable data folder, so its absence shows that the arguments are
  // checked before anything is created on disk.
  EXPECT_FALSE(fs::exists(data_.path() / "d"));

  auto two = Open();
  // Without a workspace there are two roots, user before bundled. The order matters, as an earlier
  // root's skill shadows a later one with the same key.
  ASSERT_EQ(two->roots().size(), 2u);
  EXPECT_EQ(two->roots()[0].scope, "user");
  EXPECT_EQ(two->roots()[0].path, UserRoot().string());
  EXPECT_EQ(two->roots()[1].scope, "bundled");
  EXPECT_TRUE(two->roots()[1].bundled);
  EXPECT_TRUE(fs::exists(data_.path() / "work-store" / "work_skills_v1.sqlite3"));

  testkit::TempDir ws;
  fs::create_directories(ws.path() / "Proj");
  // The trailing slash and blank must vanish in normalisation; otherwise one workspace would hash
  // to different skill ids depending on how it was typed.
  auto three = Open((ws.path() / "Proj").string() + "/ ");
  ASSERT_EQ(three->roots().size(), 3u);
  EXPECT_EQ(three->workspaceRoot(), normalizeWorkspaceRoot((ws.path() / "Proj").string()));
  EXPECT_EQ(three->roots()[0].scope, "workspace");
  EXPECT_EQ(three->roots()[0].path, three->workspaceRoot() + "/skills");  // the real spelling, case kept
  // The workspace is the person's: its skill folder is read, not made.
  EXPECT_TRUE(fs::is_empty(ws.path() / "Proj"));
}

// The writes alternate between two open stores, so neither may hold the database for itself or
// answer from what it remembers.
TEST_F(SkillStoreTest, TwoStoresOnOneFileBothWrite) {
  Skill(UserRoot(), "a", "alpha", "{requires: {env: [A_KEY]}}");
  auto first = Open();
  auto second = Open();
  auto records = first->List(base::Context(), {});
  ASSERT_TRUE(records.has_value());
  const std::string id = Named(*records, "alpha")->ID;
  ASSERT_TRUE(first->SetCredential(base::Context(), id, "A_KEY", "one").has_value());
  ASSERT_TRUE(second->DeleteCredential(base::Context(), id, "A_KEY").has_value());
  ASSERT_TRUE(second->SetCredential(base::Context(), id, "A_KEY", "two").has_value());
  // The first store last wrote "one", which the second has since deleted and replaced. Seeing the
  // name configured means reading shared state.
  auto statuses = first->ListCredentialStatus(base::Context(), id);
  ASSERT_TRUE(statuses.has_value());
  EXPECT_TRUE(statuses->at(0).Configured);
  EXPECT_TRUE(first->Close().has_value());
  EXPECT_TRUE(second->Close().has_value());
}

TEST_F(SkillStoreTest, ScanShadowsOrdersAndFilters) {
  testkit::TempDir ws, elsewhere;
  auto store = Open(ws.str());
  const fs::path ws_root = store->roots()[0].path;
  Skill(ws_root, "w", "Weather");
  const fs::path user_weather = Skill(UserRoot(), "weather", "weather");
  // Thirty hours back keeps the folder's time clearly apart from the time of the scan. It is set
  // after the skill is written, since creating files would move it again.
  const auto mtime = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(user_weather, mtime);
  Skill(UserRoot(), "needs", "needy", "{requires: {bins: [zz-no-such-bin]}}");
  Skill(UserRoot(), "pkg", "pkgonly", "{requires: {python: [requests]}}");
  // Removed in the store but put back by hand; its key also lives in the user root.
  Skill(ws_root, "n", "Notes");
  Skill(UserRoot(), "notes", "notes");
  // The id is built from the store's normalised root rather than ws.str(), because a different
  // spelling would hash to an id that matches no scanned folder.
  const std::string notes_ws = workSkillID("local-1", "workspace", store->workspaceRoot(), "Notes");
  StateRow(notes_ws, "workspace", store->workspaceRoot(), "Notes", (ws_root / "n").string(), true, std::int64_t(5));
  // A live row of another workspace, and a removed row of a skill that is gone.
  const fs::path far = Skill(elsewhere.path(), "far", "faraway");
  StateRow("skill-far", "workspace", "/other", "faraway", far.string(), false);
  StateRow("skill-gone", "user", "", "gone", "/nowhere", true, std::int64_t(7));

  auto all = store->List(base::Context(), {.Status = "all"});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  const WorkSkillRecord* ws_weather = Named(*all, "Weather", "workspace");
  const WorkSkillRecord* u_weather = Named(*all, "weather", "user");
  ASSERT_TRUE(ws_weather && u_weather);
  EXPECT_EQ(ws_weather->ShadowedBy, "");
  // Keys are compared without case, so "Weather" in the workspace shadows "weather" in the user
  // root. The shadowed record stays listed and enabled.
  EXPECT_EQ(u_weather->ShadowedBy, ws_weather->ID);
  EXPECT_NE(u_weather->ID, ws_weather->ID);
  EXPECT_TRUE(u_weather->Enabled);
  // This skill has no state row, so both times fall back to the folder's modification time.
  EXPECT_EQ(u_weather->CreatedAt, u_weather->UpdatedAt);
  EXPECT_EQ(u_weather->CreatedAt.UnixNano(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                .count());

  const WorkSkillRecord* removed = Named(*all, "Notes", "workspace");
  ASSERT_TRUE(removed && removed->DeletedAt);
  // A removed skill shadows nothing, even with its folder still on disk, so the user's copy takes
  // effect.
  EXPECT_EQ(Named(*all, "notes", "user")->ShadowedBy, "");
  const WorkSkillRecord* faraway = Named(*all, "faraway");
  ASSERT_TRUE(faraway);
  // A live row whose folder lies outside the store's roots is still listed, with the enabled flag
  // and workspace root saved in the row.
  EXPECT_TRUE(faraway->Eligible);
  EXPECT_FALSE(faraway->Enabled);
  EXPECT_EQ(faraway->WorkspaceRoot, "/other");
  EXPECT_EQ(faraway->Scope, "workspace");
  ASSERT_TRUE(Named(*all, "gone"));
  // Removed records come last, each group by lower-cased name.
  std::vector<std::string> tail;
  for (const WorkSkillRecord& r : *all) {
    if (r.DeletedAt) tail.push_back(r.Name);
    else EXPECT_TRUE(tail.empty()) << r.Name << " after a removed record";
  }
  // Ordering by raw bytes would put "Notes" first, as capitals sort before small letters;
  // lower-cased, "gone" precedes "notes".
  EXPECT_EQ(tail, (std::vector<std::string>{"gone", "Notes"}));

  auto names = [&](const WorkSkillQuery& q) {
    std::vector<std::string> out;
    auto got = store->List(base::Context(), q);
    EXPECT_TRUE(got.has_value());
    for (const WorkSkillRecord& r : got.value_or(std::vector<WorkSkillRecord>{})) {
      // Built-in skills are left out so that the expected lists depend on this test's skills
      // alone.
      if (!r.Bundled) out.push_back(r.Name);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names({.Status = "deleted"}), (V{"gone", "Notes"}));
  // A removed skill still on disk is scanned anyway; rows alone come only with removed skills asked for.
  EXPECT_EQ(names({.Status = "bogus"}), (V{"faraway", "needy", "notes", "pkgonly", "Weather", "weather", "Notes"}));
  // The status word wins over IncludeDeleted: "Notes" drops out although removed skills were asked
  // for.
  EXPECT_EQ(names({.Status = "active", .IncludeDeleted = true}),
            (V{"faraway", "needy", "notes", "pkgonly", "Weather", "weather"}));
  EXPECT_EQ(names({.Scope = "user", .Dependency = "missing"}), (V{"needy"}));
  // An unprepared Python package does not count as missing, so "pkgonly" is ready, while the
  // absent program keeps "needy" out.
  EXPECT_EQ(names({.Scope = "user", .Dependency = "ready"}), (V{"notes", "pkgonly", "weather"}));
  EXPECT_EQ(names({.Query = "  \t"}).size(), 7u);
  // The query is trimmed and matched without case, and beyond the name, since neither name
  // contains "about".
  EXPECT_EQ(names({.Query = " ABOUT WEA"}), (V{"Weather", "weather"}));  // equal names keep scan order
  EXPECT_EQ(names({.Scope = "User"}), (V{}));  // filter words keep their case

  // A live row vanishes from the listing with its folder, unlike the removed row "gone", which is
  // listed although its path never existed.
  fs::remove_all(far);
  EXPECT_FALSE(Named(store->List(base::Context(), {}).value(), "faraway"));
  auto lost = store->Get(base::Context(), "skill-far");
  ASSERT_FALSE(lost.second.has_value());
  EXPECT_EQ(lost.second.error().message(), "Work skill not found");
}

TEST_F(SkillStoreTest, GetAndOpenDirectory) {
  std::vector<platform::DesktopOpenCall> calls;
  // The launcher records calls instead of starting the desktop opener, so the test needs no
  // desktop.
  auto store = Open("", {.Launcher = [&](const platform::DesktopOpenCall& c) {
                           calls.push_back(c);
                           return base::Ok();
                         }});
  const fs::path dir = Skill(UserRoot(), "a", "alpha", "{primaryEnv: B, requires: {env: [B, A]}}");
  const std::string id = workSkillID("local-1", "user", "", "alpha");
  auto [detail, st] = store->Get(base::Context(), " " + id);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(detail.SkillMD, base::ReadFile(dir / "SKILL.md").value());
  // B is named both as primary and in the env list but yields one status. It comes second although
  // the skill names it first, so the order is by name.
  ASSERT_EQ(detail.Credentials.size(), 2u);
  EXPECT_EQ(detail.Credentials[1].Name, "B");
  EXPECT_TRUE(detail.Credentials[1].Primary);
  ASSERT_TRUE(store->OpenDirectory(base::Context(), id).has_value());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{dir.string()});

  // Removed: the folder moved to the trash.
  const fs::path trash = data_.path() / "work-store" / "skill-trash" / "alpha";
  fs::create_directories(trash.parent_path());
  fs::rename(dir, trash);
  // These steps imitate a removal by hand. The row must exist before the update below can give it
  // a trash path.
  StateRow(id, "user", "", "alpha", dir.string(), true, std::int64_t(9));
  Exec("UPDATE work_skill_state SET trash_path=? WHERE id=?", {trash.string(), id});
  auto [removed, removed_st] = store->Get(base::Context(), id);
  ASSERT_TRUE(removed_st.has_value());
  EXPECT_TRUE(removed.Record.DeletedAt.has_value());
  EXPECT_EQ(removed.Record.Path, dir.string());  // listings show where it lived
  // The text stays empty although SKILL.md still exists in the trash; the record alone describes a
  // removed skill.
  EXPECT_EQ(removed.SkillMD, "");
  auto open_removed = store->OpenDirectory(base::Context(), id);
  ASSERT_FALSE(open_removed.has_value());
  EXPECT_EQ(open_removed.error().message(), "Work skill not found");

  // The JSON the panel reads: records always carry their requirement and runtime objects.
  const std::string json = base::RecordToJSON(removed.Record).dump();
  EXPECT_NE(json.find("\"runtime\":{\"python\":{},\"node\":{},\"git\":{}}"), std::string::npos) << json;
  EXPECT_NE(json.find("\"deletedAt\":\"" + removed.Record.DeletedAt->FormatRFC3339Nano() + "\""), std::string::npos)
      << json;
}

TEST_F(SkillStoreTest, AttachRuntimePushesDisabledSetAndConfigurations) {
  auto store = Open();
  Skill(UserRoot(), "a", "alpha", "{primaryEnv: A_KEY, requires: {env: [A_KEY]}}");
  Skill(UserRoot(), "b", "beta");
  // The agent's source and repository get the store's own roots, in the same order, so that they
  // see the same skills the store pushes settings for.
  std::vector<fs::path> roots;
  for (const workSkillRoot& r : store->roots()) roots.emplace_back(r.path);
  auto managed = ManagedSkillSource::New(roots);
  auto repo = skills::FileRepository::New(roots);
  ASSERT_TRUE(managed && repo);
  auto runtime = std::make_shared<workSkillRuntimeRepos>(workSkillRuntimeRepos{*managed, *repo});

  const std::string alpha = workSkillID("local-1", "user", "", "alpha");
  StateRow(workSkillID("local-1", "user", "", "beta"), "user", "", "beta", (UserRoot() / "b").string(), false);
  // Both the credential and beta's disabled row exist before the runtime does, so attaching must
  // push the present state and not just later changes.
  ASSERT_TRUE(store->SetCredential(base::Context(), alpha, "A_KEY", "secret-1").has_value());  // before attaching
  ASSERT_TRUE(store->AttachRuntime(runtime, false).has_value());
  EXPECT_FALSE(store->watching());

  std::set<std::string> visible;
  for (const auto& s : (*managed)->Summaries()) visible.insert(s.name);
  EXPECT_TRUE(visible.count("alpha"));
  EXPECT_FALSE(visible.count("beta"));
  bool alpha_eligible = false;
  (*repo)->Read([&](const auto&, const skills::FileRepository::Index& index) {
    // The index is read inside the callback, and just the flag is carried out of it.
    alpha_eligible = index.eligible.count("alpha") > 0;
  });
  EXPECT_TRUE(alpha_eligible);  // its env is satisfied by the stored credential

  // Attaching with watch false does not rule out watching later; Close then has to stop the
  // watcher.
  store->StartWatching();
  EXPECT_TRUE(store->watching());
  EXPECT_TRUE(store->Close().has_value());
  EXPECT_FALSE(store->watching());
}

}  // namespace
}  // namespace brindell::service::work
