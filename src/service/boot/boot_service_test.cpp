#include "service/boot/boot_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace brindell::service::boot {
namespace {

struct Published {
  std::string stage;
  std::int64_t progress;
  std::string key;
  std::string message;
  nlohmann::json params;
};

// Reads every event the bus offered during one boot.
std::vector<Published> Drain(event::Subscription& sub) {
  std::vector<Published> out;
  while (auto e = sub.queue->TryReceive()) {
    if (e->Type != "boot_progress") {
      out.push_back({e->Type, -1, "", "", nullptr});
      continue;
    }
    const auto& d = e->Data;
    out.push_back({d.value("stage", ""), d.value("progress", std::int64_t{-1}), d.value("message_key", ""),
                   d.value("message", ""), d.contains("message_params") ? d["message_params"] : nlohmann::json()});
  }
  return out;
}

class FakeToolchains : public WorkToolchainProvider {
 public:
  std::vector<WorkToolchainStatus> list;
  bool online = true;
  std::vector<std::string> installed;
  std::string fail_kind;
  base::Result<std::vector<WorkToolchainStatus>> ListWorkToolchains(const base::Context&) override { return list; }
  bool ProbeWorkToolchainNetwork(const base::Context&) override { return online; }
  base::Result<WorkToolchainStatus> InstallWorkToolchain(const base::Context&, const std::string& kind,
                                                         const std::string& version) override {
    if (kind == fail_kind) return base::Err("no space left");
    installed.push_back(kind);
    return WorkToolchainStatus{kind, version, true};
  }
};

class FakeRestore : public ChatModelRestoreProvider, public StartupRestoreStateProvider {
 public:
  manager::ChatModelRestoreOutcome outcome;
  manager::StartupRestoreState state;
  manager::ChatModelRestoreOutcome RestoreLastActiveChatModel(const base::Context&) override { return outcome; }
  base::Result<manager::StartupRestoreState> GetStartupRestoreState(const base::Context&) override { return state; }
};

class BootServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = event::NewEventManager();
    sub_ = bus_->Subscribe(256);
    opts_.events = bus_;
    opts_.startup_delay = std::chrono::milliseconds(0);
  }
  std::vector<Published> Boot() {
    BootService svc(opts_);
    EXPECT_TRUE(svc.ServiceStartup(base::Context()));
    svc.WaitForBoot();
    snapshot_ = svc.GetBootSnapshot(base::Context()).value();
    return Drain(sub_);
  }
  static std::vector<std::pair<std::string, std::int64_t>> Stages(const std::vector<Published>& p) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& e : p) out.emplace_back(e.stage, e.progress);
    return out;
  }

  std::shared_ptr<event::EventManager> bus_;
  event::Subscription sub_;
  BootOptions opts_;
  BootSnapshot snapshot_;
};

TEST_F(BootServiceTest, RunsTheStagesInOrderAndHandsOnTheLoopbackBaseURL) {
  std::vector<std::string> calls;
  std::string app_endpoint, agui_endpoint;
  auto& t = opts_.targets;
  t.StartRuntimes = [&](const base::Context&) -> base::Status {
    calls.push_back("runtimes");
    return base::Err("no runtimes today");
  };
  t.StartAppManager = [&](const base::Context&) -> base::Status {
    calls.push_back("apps");
    return base::Ok();
  };
  t.StartAPIServer = [&] { calls.push_back("api"); };
  t.APIServerAddr = [] { return std::pair<std::string, int>{"0.0.0.0", 6677}; };
  t.SetAppAPIEndpoint = [&](const std::string& e, const std::string& key) { app_endpoint = e + "|" + key; };
  t.SyncAGUILocalModelsWithEndpoint = [&](const std::string& e) { agui_endpoint = e; };
  t.DiagnoseForBoot = [](const base::Context&) -> base::Result<std::string> { return std::string("run-7"); };

  auto events = Boot();
  EXPECT_EQ(calls, (std::vector<std::string>{"runtimes", "apps", "api"}));
  EXPECT_EQ(app_endpoint, "http://127.0.0.1:6677|");
  EXPECT_EQ(agui_endpoint, "http://127.0.0.1:6677");
  EXPECT_EQ(Stages(events), (std::vector<std::pair<std::string, std::int64_t>>{
                                {"environment_check", 10}, {"runtimes", 20}, {"app_manager", 40}, {"api_server", 55},
                                {"finalizing", 70}, {"token_router", 72}, {"work_runtime_check", 75},
                                {"chat_model_restore", 95}, {"complete", 100}, {"system_startup", -1}}));
  EXPECT_EQ(events.front().key, "boot.environment_check");
  EXPECT_EQ(events[8].key, "");  // "complete" carries neither key nor message
  EXPECT_TRUE(snapshot_.Done);
  EXPECT_EQ(snapshot_.Stage, "complete");
  EXPECT_EQ(snapshot_.EnvironmentReportID, "run-7");
}

// A diagnosis that runs into its deadline on a busy machine must not hold
// back the API: it returns only once the server has been started, and the
// boot still carries its report when it is done.
TEST_F(BootServiceTest, TheAPIServerStartsWhileTheDiagnosisRuns) {
  std::mutex mu;
  std::condition_variable cv;
  bool api_started = false;
  bool api_first = false;
  bool diagnosed = false;
  auto& t = opts_.targets;
  t.StartAPIServer = [&] {
    std::lock_guard lock(mu);
    api_started = true;
    cv.notify_all();
  };
  t.DiagnoseForBoot = [&](const base::Context& ctx) -> base::Result<std::string> {
    std::unique_lock lock(mu);
    // The boot's own 8 s deadline ends this wait when the stages wait on it.
    while (!api_started && !ctx.Done()) cv.wait_for(lock, std::chrono::milliseconds(10));
    api_first = api_started;
    diagnosed = true;
    return std::string("run-8");
  };
  std::vector<std::string> after;
  t.SetAppAPIEndpoint = [&](const std::string&, const std::string&) {
    std::lock_guard lock(mu);
    after.push_back(diagnosed ? "report" : "no report");
  };
  auto events = Boot();
  EXPECT_TRUE(api_first) << "the API server waited for the diagnosis";
  EXPECT_EQ(after, std::vector<std::string>{"report"}) << "the boot went past the API server without the report";
  EXPECT_EQ(snapshot_.EnvironmentReportID, "run-8");
  EXPECT_EQ(events.front().stage, "environment_check");
}

TEST_F(BootServiceTest, AnUnboundServerFallsBackToTheConfiguredPort) {
  std::string endpoint;
  opts_.targets.APIServerAddr = [] { return std::pair<std::string, int>{"", 0}; };
  opts_.targets.ConfiguredPort = [] { return 11434; };
  opts_.targets.SetAppAPIEndpoint = [&](const std::string& e, const std::string&) { endpoint = e; };
  Boot();
  EXPECT_EQ(endpoint, "http://127.0.0.1:11434");
}

TEST_F(BootServiceTest, MissingToolchainsAreNamedAndInstalledOneByOne) {
  auto tc = std::make_shared<FakeToolchains>();
  tc->list = {{"python", "3.11", false}, {"git", "2.4", true}, {"node", "", false}};
  tc->fail_kind = "node";
  opts_.work_toolchains = tc;
  auto events = Boot();
  std::vector<std::pair<std::int64_t, std::string>> work;
  nlohmann::json tools;
  for (const auto& e : events) {
    if (e.stage != "work_runtime_check" || e.progress == 75) continue;
    work.emplace_back(e.progress, e.key);
    if (e.key == "boot.work_runtime_missing") tools = e.params["tools"];
  }
  EXPECT_EQ(tools, "python@3.11, node");
  EXPECT_EQ(work, (std::vector<std::pair<std::int64_t, std::string>>{
                      {21, "boot.work_runtime_missing"},
                      {22, "boot.work_runtime_installing"},
                      {24, "boot.work_runtime_item_ready"},
                      {22, "boot.work_runtime_installing"},
                      {24, "boot.work_runtime_install_failed"},
                      {25, "boot.work_runtime_complete"}}));
  EXPECT_EQ(tc->installed, std::vector<std::string>{"python"});
}

TEST_F(BootServiceTest, ToolchainOutcomesWithoutInstalls) {
  struct Case {
    std::vector<WorkToolchainStatus> list;
    bool online;
    std::vector<std::string> keys;
  };
  std::vector<Case> cases = {
      {{{"python", "3.11", true}}, true, {"boot.work_runtime_ready"}},
      {{{"python", "3.11", false}}, false, {"boot.work_runtime_missing", "boot.work_runtime_no_network"}},
  };
  for (const auto& c : cases) {
    auto tc = std::make_shared<FakeToolchains>();
    tc->list = c.list;
    tc->online = c.online;
    opts_.work_toolchains = tc;
    std::vector<std::string> keys;
    for (const auto& e : Boot()) {
      if (e.stage == "work_runtime_check" && e.progress != 75) keys.push_back(e.key);
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_TRUE(tc->installed.empty());
  }
}

TEST_F(BootServiceTest, ChatModelRestoreOutcomes) {
  struct Case {
    bool last_active;
    std::string name;  // of the restore outcome
    bool restored;
    bool fails;
    std::string first_key, second_key, second_message;
  };
  std::vector<Case> cases = {
      {true, "qwen", true, false, "boot.chat_model_restore_starting", "boot.chat_model_restore_started",
       "Chat model qwen is starting."},
      {false, "", false, true, "boot.chat_model_restore", "boot.chat_model_restore_failed",
       "Could not start last chat model; continuing startup."},
      {false, "", false, false, "boot.chat_model_restore", "boot.chat_model_restore_none",
       "No active chat model to restore."},
  };
  for (const auto& c : cases) {
    auto r = std::make_shared<FakeRestore>();
    r->state.LastExitChatModelActive = c.last_active;
    r->state.LastExitChatModelName = "  qwen ";
    r->outcome.info.Name = c.name;
    r->outcome.restored = c.restored;
    if (c.fails) r->outcome.status = base::Err("engine missing");
    opts_.chat_model_restore = r;
    std::vector<Published> restore;
    for (const auto& e : Boot()) {
      if (e.stage == "chat_model_restore") restore.push_back(e);
    }
    ASSERT_EQ(restore.size(), 3u);  // the stage's entry, the restore's own 95, its 98
    EXPECT_EQ(restore[1].key, c.first_key);
    EXPECT_EQ(restore[2].progress, 98);
    EXPECT_EQ(restore[2].key, c.second_key);
    EXPECT_EQ(restore[2].message, c.second_message);
  }
}

TEST_F(BootServiceTest, SnapshotBeforeTheDelayAndWithAnEndedContext) {
  auto [sig, cancel] = base::WithCancel(base::Context());
  opts_.sig_ctx = sig;
  opts_.startup_delay = std::chrono::hours(1);
  BootService svc(opts_);
  ASSERT_TRUE(svc.ServiceStartup(base::Context()));
  auto s = svc.GetBootSnapshot(base::Context()).value();
  EXPECT_EQ(s.Stage, "");
  EXPECT_EQ(s.Progress, 0);
  EXPECT_FALSE(s.Done);
  auto [ended, end] = base::WithCancel(base::Context());
  end();
  EXPECT_FALSE(svc.GetBootSnapshot(ended));
  cancel();  // a signal ends the wait; the boot goes on with ended contexts
  svc.WaitForBoot();
  EXPECT_TRUE(svc.GetBootSnapshot(base::Context()).value().Done);
}

TEST_F(BootServiceTest, AThrowingStepLeavesTheBootDoneAtItsLastStage) {
  opts_.targets.StartAppManager = [](const base::Context&) -> base::Status { throw std::runtime_error("boom"); };
  auto events = Boot();
  EXPECT_TRUE(snapshot_.Done);
  EXPECT_EQ(snapshot_.Stage, "app_manager");
  EXPECT_EQ(events.back().stage, "app_manager");
}

}  // namespace
}  // namespace brindell::service::boot
