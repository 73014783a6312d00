#include "service/envfix/envfix_service.h"

#include "envfix/detached.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>

namespace brindell::service::envfix {
namespace {

namespace fs = std::filesystem;
namespace ef = ::brindell::envfix;
using ::testing::ElementsAre;

struct Emitted {
  std::string event;
  std::string message;
  base::OrderedJson data;
};

// Records every event; waits for the ones a test expects.
class RecordingEmitter {
 public:
  Emitter emitter() {
    return [this](std::string_view event, const EnvFixEvent& e) {
      {
        std::lock_guard lock(mu_);
        events_.push_back({std::string(event), e.Message, e.Data});
      }
      cv_.notify_all();
    };
  }
  // Waits (generously) until count events carry message.
  bool WaitFor(const std::string& message, std::size_t count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return CountLocked(message) >= count; });
  }
  std::size_t Count(const std::string& message) {
    std::lock_guard lock(mu_);
    return CountLocked(message);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::vector<Emitted> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> messages(std::string_view event) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& e : events_)
      if (e.event == event) out.push_back(e.message);
    return out;
  }

 private:
  std::size_t CountLocked(const std::string& m) {
    return std::count_if(events_.begin(), events_.end(), [&](const Emitted& e) { return e.message == m; });
  }
  std::mutex mu_;  // guards events_
  std::condition_variable cv_;
  std::vector<Emitted> events_;
};

class EnvFixServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = ef::MakePrivateTempDir("envfix-service-test-");
    ASSERT_TRUE(d);
    temp_ = *d;
    runs_ = DefaultEnvFixRuns();
    runs_.temp_dir = temp_;
    runs_.executable = [] { return base::Result<fs::path>(fs::path("/opt/brindell/./bin/brindell")); };
    runs_.check = [] { return ef::CheckResult{.Platform = "windows/amd64", .VcRuntimeOK = true}; };
  }
  void TearDown() override {
    service_.reset();
    fs::remove_all(temp_);
  }

  // A service whose diagnoser reports the VC++ runtime as needing repair
  // while vc_broken_ is set.
  void Build() {
    environment::DiagnoserProbes p;
    p.vc = [this] {
      ++diagnoses_;
      ef::CheckResult r;
      r.Platform = "windows/amd64";
      r.NeedRepair = vc_broken_.load();
      r.VcRuntimeOK = !r.NeedRepair;
      return r;
    };
    p.gpu = [](const base::Context&) {
      return base::Result<std::vector<utils::gpu::DisplayAdapter>>(std::vector<utils::gpu::DisplayAdapter>{});
    };
    p.phison = [] { return environment::AICacheEnvironmentStatus{}; };
    service_ = NewEnvFixService(nullptr, environment::NewDiagnoser({}, nullptr, p), nullptr, rec_.emitter(), runs_);
  }

  // A repair run through the real detached machinery whose elevated "child"
  // writes lines to the progress file.
  DetachedRepair ChildWriting(std::string lines, std::string fail_start = "") {
    return [this, lines, fail_start](const base::Context& ctx, const fs::path& exe, const fs::path& log,
                                     const ef::LineCallback& cb) {
      ef::DetachedStarter starter;
      starter.is_elevated = [] { return base::Result<bool>(false); };
      starter.start_elevated = [this, lines, fail_start, log](const std::string& e,
                                                               const std::vector<std::string>& args) -> base::Status {
        std::lock_guard lock(mu_);
        started_exe_ = e;
        started_args_ = args;
        struct stat st {};
        ::stat(log.parent_path().c_str(), &st);
        log_dir_mode_ = st.st_mode & 0777;
        log_name_ = log.filename().string();
        if (!fail_start.empty()) return base::Err(base::Error(fail_start));
        std::ofstream(log, std::ios::app) << lines;
        return base::Ok();
      };
      return ef::RunDetachedRepairWithLog(ctx, exe, log, cb, starter);
    };
  }

  fs::path temp_;
  EnvFixRuns runs_;
  RecordingEmitter rec_;
  std::shared_ptr<EnvFixService> service_;
  std::atomic<bool> vc_broken_{false};
  std::atomic<int> diagnoses_{0};
  std::atomic<bool> fix_{false};
  std::mutex mu_;  // guards the started_ fields
  std::string started_exe_, log_name_;
  std::vector<std::string> started_args_;
  unsigned log_dir_mode_ = 0;
};

TEST_F(EnvFixServiceTest, FirstReportIsDiagnosedThenStored) {
  Build();
  auto first = service_->GetEnvironmentReport(base::Context());
  ASSERT_TRUE(first);
  auto second = service_->GetEnvironmentReport(base::Context());
  ASSERT_TRUE(second);
  EXPECT_EQ(first->RunID, second->RunID);
  EXPECT_EQ(diagnoses_.load(), 1);

  auto again = service_->RecheckEnvironment(base::Context());
  ASSERT_TRUE(again);
  EXPECT_NE(again->RunID, first->RunID);
  ASSERT_TRUE(rec_.WaitFor("environment.report"));
  auto ev = rec_.events().back();
  EXPECT_EQ(ev.event, "environment:event");
  EXPECT_EQ(ev.data["report"]["run_id"], again->RunID);
  EXPECT_EQ(service_->GetEnvironmentReport(base::Context())->RunID, again->RunID);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(service_->GetEnvironmentReport(ctx));
  EXPECT_FALSE(service_->RecheckEnvironment(ctx));
  EXPECT_FALSE(service_->CheckEnvFix(ctx));
  EXPECT_TRUE(service_->CheckEnvFix(base::Context())->VcRuntimeOK);
}

TEST_F(EnvFixServiceTest, RebootRequiredRunEndsWithOneDoneEvent) {
  runs_.repair = ChildWriting(
      "{\"message\":\"envfix.checking\"}\n{\"message\":\"envfix.downloading\",\"data\":{\"url\":\"u\"}}\n"
      "{\"message\":\"envfix.rebootRequired\"}\n");
  Build();
  ASSERT_TRUE(service_->StartEnvFixRepair(base::Context()));
  ASSERT_TRUE(rec_.WaitFor("envfix.done"));
  service_.reset();  // joins the worker: nothing more can arrive
  EXPECT_THAT(rec_.messages("envfix:event"),
              ElementsAre("envfix.checking", "envfix.downloading", "envfix.rebootRequired", "envfix.done"));
  auto events = rec_.events();
  EXPECT_EQ(events[1].data, (base::OrderedJson{{"url", "u"}}));
  base::OrderedJson done = events.back().data;
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["detail"], "envfix.rebootRequired");
  base::OrderedJson payload = EnvFixEvent{"envfix.done", done};
  EXPECT_EQ(payload.dump(), R"({"Message":"envfix.done","Data":{"ok":true,"detail":"envfix.rebootRequired"}})");

  std::lock_guard lock(mu_);
  EXPECT_EQ(started_exe_, "/opt/brindell/bin/brindell");
  ASSERT_EQ(started_args_.size(), 4u);
  EXPECT_THAT(log_name_, ::testing::StartsWith("brindell-envfix-"));
  EXPECT_EQ(log_dir_mode_, 0700u);
  EXPECT_TRUE(fs::is_empty(temp_)) << "the progress file and its folder are removed";
}

TEST_F(EnvFixServiceTest, RunOutcomesWithoutASuccessfulTerminalLine) {
  struct Case {
    const char* label;
    DetachedRepair run;
    std::vector<std::string> messages;
    bool ok;
    std::string detail;
  };
  std::vector<Case> cases;
  cases.push_back({"failed line", ChildWriting("{\"message\":\"envfix.failed\",\"data\":{\"error\":\"x\"}}\n"),
                   {"envfix.failed", "envfix.done"}, false, "envfix.failed"});
  cases.push_back({"declined prompt", ChildWriting("", "the user declined"),
                   {"envfix.failed", "envfix.done"}, false, "the user declined"});
  cases.push_back({"no terminal line",
                   [](const base::Context&, const fs::path&, const fs::path&, const ef::LineCallback&) {
                     return base::Ok();
                   },
                   {"envfix.done"}, false, "repair finished without terminal status"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    rec_.Clear();
    runs_.repair = c.run;
    Build();
    ASSERT_TRUE(service_->StartEnvFixRepair(base::Context()));
    ASSERT_TRUE(rec_.WaitFor("envfix.done"));
    service_.reset();
    EXPECT_EQ(rec_.messages("envfix:event"), c.messages);
    auto done = rec_.events().back().data;
    EXPECT_EQ(done["ok"], c.ok);
    EXPECT_EQ(done["detail"], c.detail);
  }
}

TEST_F(EnvFixServiceTest, SilentChildEndsAtTheWorkerDeadline) {
  runs_.worker_deadline = std::chrono::seconds(2);  // room for the first line on a loaded machine
  runs_.repair = ChildWriting("{\"message\":\"envfix.checking\"}\n");
  Build();
  ASSERT_TRUE(service_->StartEnvFixRepair(base::Context()));
  ASSERT_TRUE(rec_.WaitFor("envfix.done"));
  service_.reset();
  EXPECT_THAT(rec_.messages("envfix:event"), ElementsAre("envfix.checking", "envfix.failed", "envfix.done"));
  EXPECT_EQ(rec_.events().back().data["detail"], "context deadline exceeded");
}

TEST_F(EnvFixServiceTest, SecondRepairOfAKindIsRefusedWhileOneRuns) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  auto gated = [&](const base::Context&, const fs::path&, const fs::path&, const ef::LineCallback& cb) {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return open; });
    return cb("envfix.complete", nullptr);
  };
  runs_.repair = gated;
  runs_.aicache_repair = [](const base::Context&, const fs::path&, const fs::path&, const ef::LineCallback& cb) {
    return cb("aicache.envRepair.complete", nullptr);
  };
  Build();
  ASSERT_TRUE(service_->StartEnvFixRepair(base::Context()));
  auto second = service_->StartEnvFixRepair(base::Context());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "repair already in progress");
  // Another kind runs beside it.
  ASSERT_TRUE(service_->StartAICacheEnvRepair(base::Context()));
  ASSERT_TRUE(rec_.WaitFor("aicache.envRepair.done"));
  EXPECT_THAT(rec_.messages("aicache:env-repair:event"),
              ElementsAre("aicache.envRepair.complete", "aicache.envRepair.done"));
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(rec_.WaitFor("envfix.done"));
  // The flag clears as the worker leaves; a new start then succeeds.
  bool restarted = false;
  for (int i = 0; i < 600 && !restarted; ++i) {
    restarted = bool(service_->StartEnvFixRepair(base::Context()));
    if (!restarted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(restarted);
  ASSERT_TRUE(rec_.WaitFor("envfix.done", 2));
}

TEST_F(EnvFixServiceTest, StartFailsBeforeTheWorkerWithTheFlagCleared) {
  runs_.executable = [] { return base::Result<fs::path>(base::Err("no /proc")); };
  Build();
  auto s = service_->StartEnvFixRepair(base::Context());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "executable: no /proc");
  s = service_->StartAICacheEnvRepair(base::Context());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "executable: no /proc");
  // Not stuck as "already in progress".
  EXPECT_EQ(service_->StartEnvFixRepair(base::Context()).error().message(), "executable: no /proc");
  // The report-item repair returns the error unchanged and clears its flag too.
  vc_broken_ = true;
  service_->DiagnoseForBoot(base::Context());
  EXPECT_EQ(service_->StartEnvironmentRepair(base::Context(), {"vc_runtime"}).error().message(), "no /proc");
  EXPECT_EQ(service_->StartEnvironmentRepair(base::Context(), {"vc_runtime"}).error().message(), "no /proc");
  EXPECT_TRUE(rec_.events().empty());
}

TEST_F(EnvFixServiceTest, ReportItemsRepairSelectsAndReportsTheOutcome) {
  std::vector<std::string> ids_seen;
  runs_.repair_all = [&](const base::Context&, const fs::path&, const fs::path& log,
                         const std::vector<std::string>& ids, const ef::LineCallback& cb) {
    ids_seen = ids;
    EXPECT_THAT(log.filename().string(), ::testing::StartsWith("brindell-environment-"));
    (void)cb("environment.repair.started", base::Json{{"issues", ids}});
    (void)cb("envfix.complete", nullptr);
    if (fix_) vc_broken_ = false;
    return cb("environment.repair.complete", nullptr);
  };
  Build();
  service_->DiagnoseForBoot(base::Context());  // vc fine

  auto s = service_->StartEnvironmentRepair(base::Context(), {"vc_runtime"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no repairable environment issues selected");

  vc_broken_ = true;
  service_->DiagnoseForBoot(base::Context());
  ASSERT_TRUE(service_->StartEnvironmentRepair(base::Context(), {"gpu.none", "vc_runtime", "vc_runtime"}));
  auto busy = service_->StartEnvironmentRepair(base::Context(), {"vc_runtime"});
  if (!busy) {
    EXPECT_EQ(busy.error().message(), "environment repair already in progress");
  }
  ASSERT_TRUE(rec_.WaitFor("environment.repair.done"));
  EXPECT_THAT(ids_seen, ElementsAre("vc_runtime", "vc_runtime"));
  auto done = rec_.events().back().data;
  EXPECT_EQ(done["ok"], false);
  EXPECT_EQ(done["error"], "automatic environment issues remain after repair");
  EXPECT_EQ(done["report"]["automatic_repair_count"], 1);

  // The flag clears as the worker leaves; this time the repair fixes it.
  fix_ = true;
  bool restarted = false;
  for (int i = 0; i < 600 && !restarted; ++i) {
    restarted = bool(service_->StartEnvironmentRepair(base::Context(), {"vc_runtime"}));
    if (!restarted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(restarted);
  ASSERT_TRUE(rec_.WaitFor("environment.repair.done", 2));
  service_.reset();
  done = rec_.events().back().data;
  EXPECT_EQ(done["ok"], true);
  EXPECT_FALSE(done.contains("error"));
  EXPECT_EQ(done["report"]["status"], "ok");
  EXPECT_EQ(rec_.Count("environment.repair.done"), 2u);
  EXPECT_THAT(rec_.messages("environment:event"),
              ElementsAre("environment.repair.started", "envfix.complete", "environment.repair.complete",
                          "environment.repair.done", "environment.repair.started", "envfix.complete",
                          "environment.repair.complete", "environment.repair.done"));
  EXPECT_TRUE(fs::is_empty(temp_));
}

TEST_F(EnvFixServiceTest, FailedRepairAllRunNamesItsError) {
  runs_.repair_all = [](const base::Context&, const fs::path&, const fs::path&, const std::vector<std::string>&,
                        const ef::LineCallback&) -> base::Status { return base::Err("the user declined"); };
  vc_broken_ = true;
  Build();
  service_->DiagnoseForBoot(base::Context());
  ASSERT_TRUE(service_->StartEnvironmentRepair(base::Context(), {"vc_runtime"}));
  ASSERT_TRUE(rec_.WaitFor("environment.repair.done"));
  service_.reset();
  auto done = rec_.events().back().data;
  EXPECT_EQ(done["ok"], false);
  EXPECT_EQ(done["error"], "the user declined");
  EXPECT_EQ(rec_.Count("environment.repair.done"), 1u);
}

}  // namespace
}  // namespace brindell::service::envfix
