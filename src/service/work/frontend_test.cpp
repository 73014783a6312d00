/*
 * Runs the panel's methods against a real runner whose stores live in a temporary folder, with a
 * scripted model, an in-memory keyring and a failing uv. The fixture builds the runner on first
 * use and lends it to the front end through a lease, and two counters record borrows and returns.
 * TearDown compares them, so a method that keeps its lease on some path fails the test that took
 * that path. Tests that need no runner build their front end directly. The session test also
 * writes straight to the runner's session service and then checks what the front end reads back.
 */
#include "service/work/frontend.h"

#include "base/error/invalid_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/event/codec.h"
#include "base/file.h"
#include "base/text/record_json.h"
#include "platform/keyring.h"
#include "service/work/toolchains/test_util.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;

constexpr char kFrontEndModel[] = "scripted-frontend";

// A real runner over a scripted model, lent out through an access that
// counts how often it was borrowed and given back.
class WorkFrontEndTest : public ::testing::Test {
 protected:
  // A test that wants another configuration must change cfg_ before its first call of Runner() or
  // FrontEnd(), since later changes do not rebuild the runner.
  void SetUp() override {
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "workspace");
    // The only uv there is: a stand-in that fails every preparation.
    testutil::WriteProgram(dir_.path() / "bin" / "uv",
                           "if [ \"$1\" = --version ]; then echo 'uv 0.8.13'; exit 0; fi\nexit 3");
    // The list entry and cfg_.Model carry the same name, which is what ties the configuration to
    // the scripted model.
    agent::models::GroupedModelWithInfo entry;
    entry.Name = kFrontEndModel;
    entry.Provider = std::string(agent::models::kProviderBrindell);
    entry.Model = std::make_shared<testkit::ScriptedModel>(kFrontEndModel);
    models_->AddModel(entry);
    cfg_.Model = kFrontEndModel;
    cfg_.Memory.Enabled = true;
    cfg_.WorkspaceRoot = (dir_.path() / "workspace").string();
  }
  // The counters are compared first, so a lease that was never given back shows up even in a test
  // whose own expectations all hold.
  void TearDown() override {
    EXPECT_EQ(acquired_, released_);
    if (runner_) {
      // The runner is closed here because the members, the temporary folder among them, are
      // destroyed only after TearDown; its stores still have their files while it closes.
      EXPECT_TRUE(runner_->Close());
    }
  }

  // Builds the runner on the first call and returns the same one afterwards, so the front end and
  // the test body work on the same stores. Its cache and data folders lie under dir_, so no test
  // sees what another one stored.
  workRunner& Runner() {
    if (!runner_) {
      auto r = newWorkRunner({.cfg = cfg_,
                              .inference = {.models = models_},
                              .cacheDir = dir_.path() / "cache",
                              .dataDir = dir_.path() / "data",
                              .secrets = std::make_shared<platform::MemoryKeyring>()});
      EXPECT_TRUE(r) << r.error().message();
      if (r) runner_ = *r;
    }
    return *runner_;
  }

  // Runner() has to come first: acquire copies runner_ into each lease, and a null one would make
  // the methods answer as if work were off. The lambda captures this, so the returned front end
  // must not outlive the fixture.
  workFrontEnd FrontEnd() {
    Runner();
    return workFrontEnd({.acquire = [this]() -> base::Result<workRunnerLease> {
      ++acquired_;
      return workRunnerLease{.Runner = runner_, .Release = [this] { ++released_; }};
    }});
  }

  // Declared before the environment guards because their initialisers read its path; destruction
  // runs in reverse, so the guards go before the folder does.
  testkit::TempDir dir_;
  testkit::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  testkit::ScopedEnv xdg_{"XDG_CACHE_HOME", (dir_.path() / "xdg-cache").string()};
  testkit::ScopedEnv path_{"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"};
  std::shared_ptr<agent::models::AgentModelList> models_ = std::make_shared<agent::models::AgentModelList>();
  config::WorkConfig cfg_;
  std::shared_ptr<workRunner> runner_;
  // acquired_ grows when a lease is handed out, released_ when that lease's Release runs.
  int acquired_ = 0;
  int released_ = 0;
};

TEST_F(WorkFrontEndTest, WithoutARunnerEachStoreIsUnavailable) {
  const base::Context ctx;
  int released = 0;
  // Three ways to have no runner: an empty acquire, one that fails, and one that succeeds with a
  // lease whose Runner is null. The last still has a Release, which the methods owe a call.
  const std::vector<workRunnerAccess> accesses = {
      {},
      {.acquire = []() -> base::Result<workRunnerLease> { return base::Err("no runner"); }},
      {.acquire = [&released]() -> base::Result<workRunnerLease> {
        return workRunnerLease{.Release = [&released] { ++released; }};
      }},
  };
  for (const workRunnerAccess& access : accesses) {
    workFrontEnd fe(access);
    EXPECT_EQ(fe.ListWorkSkills(ctx, {}).error().message(), "Work skill service is unavailable");
    // Listing names is the exception among these calls: it succeeds with an empty list where the
    // others fail.
    auto names = fe.ListSkills(ctx);
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->empty());
    EXPECT_EQ(fe.ImportWorkSkill(ctx, {}).error().message(), "Work skill service is unavailable");
    EXPECT_EQ(fe.SetWorkSkillEnabled(ctx, "x", true).error().message(), "Work skill service is unavailable");
    EXPECT_EQ(fe.ListWorkMemories(ctx, {}).error().message(), "Work memory is unavailable");
    EXPECT_EQ(fe.RememberWorkMemory(ctx, {.Content = "x"}).error().message(), "Work memory is unavailable");
    EXPECT_EQ(fe.ListWorkSessions(ctx).error().message(), "Work session service is unavailable");
    EXPECT_EQ(fe.DeleteWorkSession(ctx, "t").error().message(), "Work session service is unavailable");
  }
  // The loop makes 8 calls per access and only the third access hands out leases, so 8 means one
  // release per call, even though no call found a runner to use.
  EXPECT_EQ(released, 8);
}

TEST_F(WorkFrontEndTest, WorkspaceDirIsCheckedAsGiven) {
  const fs::path folder = dir_.path() / "workspace";
  const fs::path file = dir_.path() / "plain.txt";
  ASSERT_TRUE(base::WriteFileAtomic(file, "x").has_value());
  const std::string missing = (dir_.path() / "gone").string();
  struct Case {
    std::string path;
    std::string error;      // "" for success
    int status;             // as the panel is answered
    std::string_view code;  // the code the panel words it by
  };
  // A blank path is refused as empty, but a trailing space on a real folder is kept: "workspace "
  // is looked up under that very name and reported missing, not trimmed into the folder that
  // exists.
  const std::vector<Case> cases = {
      {" \t", "路径不能为空", 400, kWorkspacePathEmptyCode},
      {file.string(), "路径不是目录: " + file.string(), 400, kWorkspaceNotDirCode},
      {missing, "目录不存在: " + missing, 404, kWorkspaceDirMissingCode},
      {folder.string() + " ", "目录不存在: " + folder.string() + " ", 404, kWorkspaceDirMissingCode},
      {folder.string(), "", 0, ""},
  };
  // An access without an acquire is enough, as the check looks only at the file system.
  workFrontEnd fe({});
  for (const Case& c : cases) {
    auto st = fe.ValidateWorkspaceDir(base::Context(), c.path);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.path;
    // Success is mapped to an empty message and status 0 so that good and bad paths share one
    // table; the code is compared only when there is an error to carry it.
    EXPECT_EQ(st ? 0 : base::ClientFaultStatus(st.error()), c.status) << c.path;
    if (!st) EXPECT_TRUE(base::Is(st.error(), c.code)) << c.path;
  }
}

TEST_F(WorkFrontEndTest, SkillsAreForwardedAndAnImportSurvivesAFailedPreparation) {
  workFrontEnd fe = FrontEnd();
  const base::Context ctx;
  // The requirements file gives the skill a runtime to prepare, which is what brings the failing
  // uv into play during the import.
  const fs::path pkg = dir_.path() / "pkgs" / "py-tool";
  fs::create_directories(pkg);
  ASSERT_TRUE(base::WriteFileAtomic(pkg / "SKILL.md", "---\nname: py-tool\ndescription: Tools\n---\nBody\n"));
  ASSERT_TRUE(base::WriteFileAtomic(pkg / "requirements.txt", "requests\n"));

  // The import must succeed although the preparation inside it fails; the failure shows only in
  // the returned record's runtime fields.
  auto imported = fe.ImportWorkSkill(ctx, {.Path = pkg.string(), .Scope = "user"});
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->Name, "py-tool");
  // Read again after the automatic preparation, which uv failed.
  EXPECT_EQ(imported->RuntimeStatus, "failed");
  EXPECT_FALSE(imported->RuntimeLastError.empty());
  auto names = fe.ListSkills(ctx);
  ASSERT_TRUE(names);
  EXPECT_NE(std::find(names->begin(), names->end(), "py-tool"), names->end());

  // The same failure is an error when the preparation was asked for directly, worded exactly as
  // the record stored it after the import.
  auto prepared = fe.PrepareWorkSkillRuntime(ctx, imported->ID);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), imported->RuntimeLastError);
  EXPECT_FALSE(fe.RepairWorkSkillRuntime(ctx, imported->ID));

  // The change is read back through GetWorkSkill, so this proves that it reached the store and not
  // just that the call returned success.
  ASSERT_TRUE(fe.SetWorkSkillEnabled(ctx, imported->ID, false));
  auto detail = fe.GetWorkSkill(ctx, imported->ID);
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_FALSE(detail->Record.Enabled);
  EXPECT_NE(detail->SkillMD.find("name: py-tool"), std::string::npos);

  // Store errors reach the panel unchanged.
  fs::create_directories(dir_.path() / "empty");
  EXPECT_EQ(fe.ImportWorkSkill(ctx, {.Path = (dir_.path() / "empty").string(), .Scope = "user"}).error().message(),
            "skill package root must contain SKILL.md");
  EXPECT_EQ(fe.GetWorkSkill(ctx, "skill-none").error().message(), "Work skill not found");
  // The skill's front matter declares no credentials, so the store refuses a value for TOKEN.
  EXPECT_EQ(fe.SetWorkSkillCredential(ctx, {.SkillID = imported->ID, .Name = "TOKEN", .Value = "v"})
                .error()
                .message(),
            "credential is not declared by this skill");
}

TEST_F(WorkFrontEndTest, APanelMemoryIsManualHighAndFindsItsWorkspace) {
  workFrontEnd fe = FrontEnd();
  const base::Context ctx;
  const std::string elsewhere = (dir_.path() / "elsewhere").string();
  fs::create_directories(elsewhere);
  struct Case {
    std::string scope, root, content;
    std::string wantScope, wantRoot;
  };
  // The first case covers both a scope in capitals, stored as "workspace", and a blank root,
  // replaced by cfg_.WorkspaceRoot. The second shows that a given root is kept, the third that a
  // user memory gets no root at all.
  const std::vector<Case> cases = {
      {"WORKSPACE", " ", "The build uses Ninja.", "workspace", cfg_.WorkspaceRoot},
      {"workspace", elsewhere, "Elsewhere uses make.", "workspace", elsewhere},
      {"user", "", "The user writes in German.", "user", ""},
  };
  for (const Case& c : cases) {
    // Source and Confidence are set to other values on purpose: the stored record must say
    // "manual" and "high" whatever the caller sent.
    auto stored = fe.RememberWorkMemory(ctx, {.Scope = c.scope,
                                              .WorkspaceRoot = c.root,
                                              .Content = c.content,
                                              .Source = "explicit",
                                              .Confidence = "low"});
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->Scope, c.wantScope) << c.content;
    EXPECT_EQ(stored->WorkspaceRoot, c.wantRoot) << c.content;
    EXPECT_EQ(stored->Source, "manual");
    EXPECT_EQ(stored->Confidence, "high");
  }

  auto listed = fe.ListWorkMemories(ctx, {.Scope = "workspace", .WorkspaceRoot = cfg_.WorkspaceRoot});
  ASSERT_TRUE(listed) << listed.error().message();
  // Two workspace memories were stored, but the one under elsewhere has another root, so the query
  // leaves one.
  ASSERT_EQ(listed->size(), 1u);
  const std::string id = listed->front().ID;
  EXPECT_EQ(listed->front().Content, "The build uses Ninja.");

  // Only the ID and the new text are sent; the check on the root shows that a field left empty
  // keeps its stored value.
  auto updated = fe.UpdateWorkMemory(ctx, {.ID = id, .Content = "The build uses Ninja and ccache."});
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->WorkspaceRoot, cfg_.WorkspaceRoot);
  ASSERT_TRUE(fe.DeleteWorkMemory(ctx, updated->ID));
  EXPECT_TRUE(fe.ListWorkMemories(ctx, {.Scope = "workspace", .WorkspaceRoot = cfg_.WorkspaceRoot})->empty());
  ASSERT_TRUE(fe.RestoreWorkMemory(ctx, updated->ID));
  auto audit = fe.ListWorkMemoryAudit(ctx, updated->ID);
  ASSERT_TRUE(audit) << audit.error().message();
  ASSERT_FALSE(audit->empty());
  // Restoring was the last of the actions on this memory, so its entry is expected at the front of
  // the trail.
  EXPECT_EQ(audit->front().Action, "restore");

  EXPECT_EQ(fe.RememberWorkMemory(ctx, {.Scope = "user", .Content = " "}).error().message(),
            "memory content is required");
}

TEST_F(WorkFrontEndTest, SessionsListNewestFirstAndComeBackWhole) {
  workFrontEnd fe = FrontEnd();
  const base::Context ctx;
  // Writing through the service itself lets the test choose thread IDs, state and event times.
  agent::session::Service& svc = *Runner().runtime()->Session;
  // An hour back and cut to whole seconds, so the minute offsets below, at most 5, all lie well in
  // the past.
  const auto start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(1);
  // Threads with events a minute apart; "t-new" is changed last.
  const std::vector<std::pair<std::string, std::vector<int>>> threads = {
      {"t-old", {0, 1}}, {"t-new", {2, 5}}, {"t-mid", {3, 4}}};
  for (const auto& [id, minutes] : threads) {
    // App name, user and thread ID together identify a session, and the front end finds these
    // threads only if the first two match its own. The workspace root is the number 7 so that a
    // value of the wrong type is covered too.
    auto s = svc.CreateSession(ctx, {"Brindell", Runner().userID(), id},
                               {{"work.title", base::Json("Title " + id)}, {"workspace_root", base::Json(7)}});
    ASSERT_TRUE(s) << s.error().message();
    for (int m : minutes) {
      agent::event::Event ev = agent::event::New("inv-" + id, "user");
      ev.timestamp = start + std::chrono::minutes(m);
      ASSERT_TRUE(svc.AppendEvent(ctx, **s, ev));
    }
  }

  // Changing state on a stored session is a separate interface, so the service is asked whether it
  // offers it before the test goes on.
  auto* state = dynamic_cast<agent::session::StateService*>(&svc);
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->UpdateSessionState(ctx, {"Brindell", Runner().userID(), "t-new"},
                                        {{"work.last_run_id", base::Json("r2")}}));
  const auto changed = std::chrono::system_clock::now();

  auto listed = fe.ListWorkSessions(ctx);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> order;
  for (const WorkSessionSummary& s : *listed) order.push_back(s.ThreadID);
  // The threads were created as t-old, t-new, t-mid, so creation order alone would put t-mid
  // first; the later state change moves t-new ahead of it.
  EXPECT_EQ(order, (std::vector<std::string>{"t-new", "t-mid", "t-old"}));
  EXPECT_EQ(listed->front().Title, "Title t-new");
  EXPECT_EQ(listed->front().WorkspaceRoot, "");  // not a JSON string
  EXPECT_EQ(listed->front().EventCount, 2);
  // The session's own times, not its events'.
  EXPECT_LE(listed->front().UpdatedAt.ToSystem(), changed);
  // The state change came after creation, so the two times must differ.
  EXPECT_GT(listed->front().UpdatedAt.ToSystem(), listed->front().CreatedAt.ToSystem());
  // The newest event is stamped start plus 5 minutes, about 55 minutes before the session was
  // really created; a creation time taken from the events would fail here.
  EXPECT_GT(listed->front().CreatedAt.ToSystem(), start + std::chrono::minutes(5));

  // The spaces and the newline around the ID are trimmed before the lookup, and the record carries
  // the clean ID.
  auto got = fe.GetWorkSession(ctx, "  t-mid\n");
  ASSERT_TRUE(got) << got.error().message();
  const base::OrderedJson doc = base::RecordToJSON(*got);
  EXPECT_EQ(doc["threadID"], "t-mid");
  EXPECT_EQ(doc["title"], "Title t-mid");
  EXPECT_EQ(doc["state"]["work.title"].dump(), "\"Title t-mid\"");
  // The summary shows a non-string root as empty, but the full state keeps the value as it was
  // stored.
  EXPECT_EQ(doc["state"]["workspace_root"], 7);
  ASSERT_EQ(doc["events"].size(), 2u);
  EXPECT_EQ(doc["eventCount"], 2);
  // Compared with the event read straight from the service and encoded by the codec, so the
  // panel's copy must not be reshaped on the way.
  EXPECT_EQ(got->Events[0], agent::event::EventToJSON(*(*svc.GetSession(ctx, {"Brindell", Runner().userID(),
                                                                               "t-mid"}))->Events().begin()));
  EXPECT_EQ(fe.GetWorkSession(ctx, "t-none").error().message(), "Work session not found");
  auto bare = svc.CreateSession(ctx, {"Brindell", Runner().userID(), "t-bare"}, {});
  ASSERT_TRUE(bare) << bare.error().message();
  auto bareGot = fe.GetWorkSession(ctx, "t-bare");
  ASSERT_TRUE(bareGot) << bareGot.error().message();
  // A thread without state must come out as an empty object, not as null.
  EXPECT_EQ(base::RecordToJSON(*bareGot)["state"].dump(), "{}");

  // Deletion trims the ID as well; otherwise t-new would still be in the list below.
  ASSERT_TRUE(fe.DeleteWorkSession(ctx, " t-new "));
  order.clear();
  auto left = fe.ListWorkSessions(ctx);
  ASSERT_TRUE(left) << left.error().message();
  for (const WorkSessionSummary& s : *left) order.push_back(s.ThreadID);
  EXPECT_EQ(order, (std::vector<std::string>{"t-bare", "t-mid", "t-old"})) << "the bare thread was made last";
}

}  // namespace
}  // namespace brindell::service::work
