#include "service/tokenrouter/service.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/process/process.h"
#include "runtime/server/server_child.h"
#include "service/tokenrouter/test_util.h"
#include "testing/common/wait.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace brindell::service::tokenrouter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::RouterFixture;

class TokenRouterSupervisor : public RouterFixture {
 protected:
  // exe started by the test itself on the router's port, once it listens; null when it does not.
  std::shared_ptr<platform::Process> Listen(const fs::path& exe) {
    platform::StartOptions opts;
    opts.executable = exe;
    opts.args = {"--port", std::to_string(port_)};
    auto proc = platform::StartProcess(opts);
    if (!proc || !testkit::Eventually([&] { return runtime::LocalPortAccepts(port_, 200ms); })) return nullptr;
    return *proc;
  }
};

TEST_F(TokenRouterSupervisor, StartsItsChildAndStopsIt) {
  Service& svc = MakeService(Quick());
  // A stale lock that happens to name a live process (ours): the router
  // would refuse to start over it.
  const fs::path lock = fs::path(svc.homeDir()) / kGatewayPidFile;
  fs::create_directories(svc.homeDir());
  std::ofstream(lock) << ::getpid() << "\n";

  ASSERT_TRUE(svc.EnsureRunning(base::Context(), "http://127.0.0.1:8080"));
  auto st = svc.GetStatus(base::Context()).value();
  EXPECT_EQ(st.State, "running");
  EXPECT_TRUE(st.Healthy);
  EXPECT_EQ(st.ExePath, router_.exe.string());
  EXPECT_GT(st.PID, 0);
  EXPECT_TRUE(st.LastError.empty());
  EXPECT_EQ(base::ReadFile(lock).value_or(""), std::to_string(st.PID) + "\n");

  auto starts = router_.Records("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["args"], nlohmann::json({"--home", svc.homeDir(), "--port", std::to_string(port_), "__serve"}));
  EXPECT_EQ(starts[0]["cwd"], router_.exe.parent_path().string());

  // Already running: nothing new is started.
  ASSERT_TRUE(svc.Start(base::Context()));
  EXPECT_EQ(router_.Records("start").size(), 1u);

  ASSERT_TRUE(svc.Stop(base::Context()));
  EXPECT_EQ(State(), "stopped");
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::ProcessesRunning(router_.exe).empty(); }));
  EXPECT_FALSE(router_.Records("request", "/v1/admin/shutdown").empty());
  ASSERT_TRUE(svc.Stop(base::Context()));
}

TEST_F(TokenRouterSupervisor, ReclaimsThePortFromARouterItDidNotStart) {
  auto stray = Listen(router_.exe);
  ASSERT_TRUE(stray);

  Service& svc = MakeService(Quick());
  ASSERT_TRUE(svc.EnsureRunning(base::Context(), ""));
  EXPECT_TRUE(testkit::Eventually([&] { return !stray->Running(); }));
  auto st = svc.GetStatus(base::Context()).value();
  EXPECT_EQ(st.State, "running");
  EXPECT_TRUE(st.Healthy);
  EXPECT_NE(st.PID, stray->pid());
  EXPECT_FALSE(router_.Records("request", "/v1/admin/shutdown").empty());
}

TEST_F(TokenRouterSupervisor, AForeignListenerIsNeverTakenForTheRouter) {
  auto stranger = testkit::InstallFakeEngine(tmp_.path() / "other", "stranger", "server");
  auto script = testutil::RouterScript();
  script["routes"][1]["replies"] = {{{"json", nlohmann::json::object()}}};  // stays on a shutdown request
  stranger.Script(script);
  auto proc = Listen(stranger.exe);
  ASSERT_TRUE(proc);

  Timings t = Quick();
  t.ready_deadline = 1500ms;
  t.reclaim_wait = 500ms;
  Service& svc = MakeService(t);
  auto started = svc.EnsureRunning(base::Context(), "");
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("token-router health wait"), std::string::npos);
  auto st = svc.GetStatus(base::Context()).value();
  EXPECT_EQ(st.State, "crashed");
  EXPECT_FALSE(st.Healthy);
  EXPECT_FALSE(st.LastError.empty());
  EXPECT_TRUE(proc->Running());
  // Two tries, and the stranger was sent nothing but health checks and the shutdown request.
  // The tries are counted as the service saw them: a child killed at the
  // deadline on a busy machine may not have got as far as writing its record.
  EXPECT_EQ(logs_->Values("token-router health wait failed; clearing lock and retrying", "err").size(), 1u);
  EXPECT_LE(router_.Records("start").size(), 2u);
  for (const auto& r : stranger.Records("request")) {
    EXPECT_TRUE(r["path"] == "/health" || r["path"] == "/v1/admin/shutdown") << r.dump();
  }
  // Stopping, the service asks nothing of a listener that is not its child.
  const auto shutdowns = stranger.Records("request", "/v1/admin/shutdown").size();
  ASSERT_TRUE(svc.Stop(base::Context()));
  EXPECT_EQ(stranger.Records("request", "/v1/admin/shutdown").size(), shutdowns);
  EXPECT_TRUE(proc->Running());
}

TEST_F(TokenRouterSupervisor, AKilledChildCrashesAtOnceAndIsRestarted) {
  Timings t = Quick();
  // Ticks far enough apart that the crash seen is the child's exit, not the supervisor's verdict.
  t.tick = 2s;
  Service& svc = MakeService(t);
  ASSERT_TRUE(svc.EnsureRunning(base::Context(), ""));
  const int first = svc.GetStatus(base::Context())->PID;
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(testkit::Eventually([&] { return State() == "crashed"; }, 4s));

  ASSERT_TRUE(testkit::Eventually([&] { return router_.Records("start").size() == 2; }));
  ASSERT_TRUE(testkit::Eventually([&] { return State() == "running"; }));
  EXPECT_EQ(logs_->Values("token-router unhealthy; restarting", "backoff"), std::vector<std::string>{"100ms"});
  auto st = svc.GetStatus(base::Context()).value();
  EXPECT_NE(st.PID, first);
  EXPECT_TRUE(st.Healthy);
}

TEST_F(TokenRouterSupervisor, BackOffDoublesWhileRestartsFailAndResetsAfterAHealthyTick) {
  Timings t = Quick();
  t.ready_deadline = 300ms;
  Service& svc = MakeService(t);
  // A short readiness deadline keeps the failing restarts quick; on a busy
  // machine the first start may need more than its two tries.
  ASSERT_TRUE(testkit::Eventually([&] { return svc.EnsureRunning(base::Context(), "").has_value(); }));
  const std::string script = router_.exe.string() + ".fake-engine.json";
  const std::string good = base::ReadFile(script).value();

  // From now on the router cannot start.
  ASSERT_TRUE(base::WriteFileAtomic(script, "not a script"));
  ASSERT_EQ(::kill(svc.GetStatus(base::Context())->PID, SIGKILL), 0);
  const std::string message = "token-router unhealthy; restarting";
  ASSERT_TRUE(testkit::Eventually([&] { return logs_->Values(message, "backoff").size() >= 5; }));
  auto backoffs = logs_->Values(message, "backoff");
  EXPECT_EQ(std::vector<std::string>(backoffs.begin(), backoffs.begin() + 5),
            (std::vector<std::string>{"100ms", "200ms", "400ms", "400ms", "400ms"}));

  // It can start again: one healthy tick brings the back-off back to its start.
  ASSERT_TRUE(base::WriteFileAtomic(script, good));
  ASSERT_TRUE(testkit::Eventually([&] { return State() == "running"; }));
  const std::size_t seen = logs_->Values(message, "backoff").size();
  ASSERT_TRUE(testkit::Eventually([&] { return svc.GetStatus(base::Context())->Healthy; }));
  // Two more health checks come from the supervisor's ticks alone: by the
  // second, the first tick's healthy answer has reset the back-off.
  const std::size_t checks = router_.Records("request", "/health").size();
  ASSERT_TRUE(testkit::Eventually([&] { return router_.Records("request", "/health").size() >= checks + 2; }));
  ASSERT_EQ(::kill(svc.GetStatus(base::Context())->PID, SIGKILL), 0);
  ASSERT_TRUE(testkit::Eventually([&] { return logs_->Values(message, "backoff").size() > seen; }));
  EXPECT_EQ(logs_->Values(message, "backoff")[seen], "100ms");
}

TEST_F(TokenRouterSupervisor, StopDuringABackOffEndsTheSupervisorWithoutASpawn) {
  Timings t = Quick();
  t.backoff_start = 600s;
  Service& svc = MakeService(t);
  ASSERT_TRUE(svc.EnsureRunning(base::Context(), ""));
  ASSERT_EQ(::kill(svc.GetStatus(base::Context())->PID, SIGKILL), 0);
  ASSERT_TRUE(testkit::Eventually(
      [&] { return !logs_->Values("token-router unhealthy; restarting", "backoff").empty(); }));

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc.Stop(base::Context()));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);  // not the back-off's ten minutes
  EXPECT_EQ(State(), "stopped");
  EXPECT_EQ(router_.Records("start").size(), 1u);
}

}  // namespace
}  // namespace brindell::service::tokenrouter
