#include "environment/repair_all.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace brindell::environment {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

struct Recorder {
  std::mutex mu;  // guards lines
  std::vector<std::pair<std::string, base::Json>> lines;
  envfix::Writer writer() {
    return [this](std::string_view b) {
      auto j = base::ParseJSON(b);
      std::lock_guard lock(mu);
      lines.emplace_back((*j)["message"].get<std::string>(), j->value("data", base::Json()));
      return base::Ok();
    };
  }
  // "message" or "message:issue_id:status" for item lines.
  std::vector<std::string> text() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [m, d] : lines) {
      std::string s = m;
      if (d.is_object() && d.contains("issue_id")) s += ":" + d["issue_id"].get<std::string>();
      if (d.is_object() && d.contains("status") && d["status"].is_string()) s += ":" + d["status"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
};

class RepairAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.vc_check = [this] {
      envfix::CheckResult r;
      r.NeedRepair = vc_needs_repair_;
      return r;
    };
    env_.vc_repair = [this](const base::Context&, const std::vector<envfix::Writer>& w) -> base::Status {
      ++vc_runs_;
      envfix::WriteLines(w, "envfix.checking");
      if (vc_error_) {
        envfix::WriteLines(w, "envfix.failed", base::Json{{"error", "安装失败: exit status 1603"}});
        return base::Err("安装失败: exit status 1603");
      }
      envfix::WriteLines(w, "envfix.rebootRequired");
      return base::Ok();
    };
    env_.aicache.status = [this] { return aicache_; };
    env_.aicache.repair_phase = [this](const base::Context&, const std::vector<envfix::Writer>& w) -> base::Status {
      ++aicache_runs_;
      envfix::WriteLines(w, "aicache.envRepair.complete");
      return base::Ok();
    };
  }
  base::Status Run(std::vector<std::string> ids, const base::Context& ctx = base::Context()) {
    return RunRepairAllPhase(env_, ctx, ids, {rec_.writer()});
  }

  RepairAllEnv env_;
  bool vc_needs_repair_ = true;
  bool vc_error_ = false;
  int vc_runs_ = 0, aicache_runs_ = 0;
  AICacheEnvironmentStatus aicache_;
  Recorder rec_;
};

TEST(NormalizeRepairIssuesTest, TrimsFiltersAndDropsRepeats) {
  EXPECT_THAT(normalizeRepairIssues({" vc_runtime ", "phison_aicache", "vc_runtime", "gpu.0", "VC_RUNTIME", ""}),
              ElementsAre("vc_runtime", "phison_aicache"));
  EXPECT_THAT(normalizeRepairIssues({"phison_aicache", "vc_runtime"}), ElementsAre("phison_aicache", "vc_runtime"));
  EXPECT_TRUE(normalizeRepairIssues({"gpu.0"}).empty());
  EXPECT_TRUE(IsRepairTerminal("environment.repair.complete"));
  EXPECT_TRUE(IsRepairTerminal("environment.repair.failed"));
  EXPECT_FALSE(IsRepairTerminal("environment.repair.item"));
}

TEST_F(RepairAllTest, EachNormalisedIssueRunsOnceInOrder) {
  aicache_.Present = true;
  aicache_.PartitionFound = true;  // visible: needs the repair
  ASSERT_TRUE(Run({" vc_runtime ", "phison_aicache", "vc_runtime", "gpu.0"}));
  EXPECT_EQ(vc_runs_, 1);
  EXPECT_EQ(aicache_runs_, 1);
  EXPECT_THAT(rec_.text(),
              ElementsAre("environment.repair.started", "environment.repair.item:vc_runtime:running", "envfix.checking",
                          "envfix.rebootRequired", "environment.repair.item:vc_runtime:complete",
                          "environment.repair.item:phison_aicache:running", "aicache.envRepair.complete",
                          "environment.repair.item:phison_aicache:complete", "environment.repair.complete"));
  std::lock_guard lock(rec_.mu);
  EXPECT_EQ(rec_.lines[0].second, (base::Json{{"issues", {"vc_runtime", "phison_aicache"}}}));
}

TEST_F(RepairAllTest, HealthyIssuesAreSkipped) {
  vc_needs_repair_ = false;
  aicache_.Present = true;
  aicache_.PartitionFound = aicache_.Hidden = aicache_.Accessible = true;
  ASSERT_TRUE(Run({"vc_runtime", "phison_aicache"}));
  EXPECT_THAT(rec_.text(), ElementsAre("environment.repair.started", "environment.repair.item:vc_runtime:skipped",
                                       "environment.repair.item:phison_aicache:skipped", "environment.repair.complete"));
  // No Phison disk at all is skipped too.
  rec_.lines.clear();
  aicache_ = {};
  ASSERT_TRUE(Run({"phison_aicache"}));
  EXPECT_EQ(rec_.text()[1], "environment.repair.item:phison_aicache:skipped");
  EXPECT_EQ(aicache_runs_, 0);
}

TEST_F(RepairAllTest, WorkToolchainIdsAreRefusedWithoutALine) {
  auto s = Run({"vc_runtime", " work_runtime.node "});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "work runtime issues must be repaired by the running Brindell service");
  EXPECT_TRUE(rec_.text().empty());
  EXPECT_EQ(vc_runs_, 0);
}

TEST_F(RepairAllTest, FirstFailureStopsTheRun) {
  vc_error_ = true;
  aicache_.Present = true;
  auto s = Run({"vc_runtime", "phison_aicache"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "安装失败: exit status 1603");
  EXPECT_THAT(rec_.text(), ElementsAre("environment.repair.started", "environment.repair.item:vc_runtime:running",
                                       "envfix.checking", "envfix.failed", "environment.repair.failed:vc_runtime"));
  std::lock_guard lock(rec_.mu);
  EXPECT_EQ(rec_.lines.back().second["error"], "安装失败: exit status 1603");
  EXPECT_EQ(aicache_runs_, 0);
}

TEST_F(RepairAllTest, EndedContextFailsTheNextIssue) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto s = Run({"vc_runtime"}, ctx);
  ASSERT_FALSE(s);
  EXPECT_THAT(rec_.text(), ElementsAre("environment.repair.started", "environment.repair.failed:vc_runtime"));
  std::lock_guard lock(rec_.mu);
  EXPECT_EQ(rec_.lines.back().second["error"], "context canceled");
}

TEST(DetachedRepairAllTest, ChildGetsTheNormalisedIdsAndEndsAtItsTerminalLine) {
  auto dir = envfix::MakePrivateTempDir("repair-all-test-");
  ASSERT_TRUE(dir);
  fs::path log = *dir / "run.jsonl";
  envfix::DetachedStarter starter;
  starter.is_elevated = [] { return base::Result<bool>(false); };
  std::vector<std::string> args;
  starter.start_elevated = [&](const std::string&, const std::vector<std::string>& a) {
    args = a;
    std::ofstream(log) << "{\"message\":\"environment.repair.started\"}\n{\"message\":\"envfix.complete\"}\n"
                          "{\"message\":\"environment.repair.complete\"}\n{\"message\":\"later\"}\n";
    return base::Ok();
  };
  std::vector<std::string> got;
  ASSERT_TRUE(RunDetachedRepairAllWithLog(
      base::Context(), "/opt/b/brindell", log, {"phison_aicache", " vc_runtime", "phison_aicache"},
      [&](const std::string& m, const base::Json&) {
        got.push_back(m);
        return base::Ok();
      },
      starter));
  EXPECT_THAT(args, ElementsAre("envfix", "repair-all", "--issues", "phison_aicache,vc_runtime", "--jsonl-log",
                                log.string()));
  EXPECT_THAT(got, ElementsAre("environment.repair.started", "envfix.complete", "environment.repair.complete"));
  fs::remove_all(*dir);
}

}  // namespace
}  // namespace brindell::environment
