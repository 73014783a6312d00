/*
 * Drives both subcommands through a real parser under an "envfix" parent, with output captured in
 * memory. The fixture's GPU probe blocks on a latch until TearDown, so a diagnosis can finish only
 * by its timeout, while the fake repair phase records the issue IDs it receives. RunEnvfix turns
 * the parser's exceptions back into a Status that tests can compare.
 */
#include "environment/command.h"

#include "base/error/command.h"
#include "base/file.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <latch>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brindell::environment {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

base::Status RunEnvfix(DiagnoseCmdDeps diagnose, RepairAllCmdDeps repair_all, std::vector<std::string> args) {
  CLI::App root("test", "brindell");
  CLI::App* envfix = root.add_subcommand("envfix", "");
  DiagnoseCmd(*envfix, std::move(diagnose));
  RepairAllCmd(*envfix, std::move(repair_all));
  // The vector form of CLI11's parse takes its arguments last to first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const base::CommandError& e) {
    // A failing command action surfaces as this exception. Its error is passed on unchanged, while
    // parser errors get a "parse: " prefix, so a test can tell the two apart.
    return base::Err(e.error);
  } catch (const CLI::ParseError& e) {
    return base::Err("parse: {}", e.what());
  }
  return {};
}

class EnvironmentCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto out = [this](std::string_view b) {
      out_ += b;
      return base::Ok();
    };
    diagnose_.out = out;
    DiagnoserProbes p;
    p.vc = [] { return envfix::CheckResult{.Platform = "windows/amd64", .VcRuntimeOK = true}; };
    p.gpu = [this](const base::Context&) -> base::Result<std::vector<utils::gpu::DisplayAdapter>> {
      // A probe that hangs until the test is over.
      release_.wait();
      return base::Err("late");
    };
    p.phison = [] { return AICacheEnvironmentStatus{}; };
    // The null clock selects the real one. Since the GPU probe never answers in time, a diagnosis
    // takes the full two seconds.
    diagnoser_ = NewDiagnoser(std::chrono::seconds(2), nullptr, p);
    diagnose_.diagnoser = [this] { return diagnoser_; };
    repair_all_.out = out;
    repair_all_.phase = [this](const base::Context&, const std::vector<std::string>& ids,
                               const std::vector<envfix::Writer>& w) {
      // Recorded so that an empty list afterwards shows the phase was never reached.
      ids_ = ids;
      envfix::WriteLines(w, "environment.repair.complete");
      return base::Ok();
    };
    auto d = envfix::MakePrivateTempDir("environment-command-test-");
    ASSERT_TRUE(d);
    dir_ = *d;
  }
  void TearDown() override {
    // Must come before the reset: destroying the diagnoser waits for running probes, and the GPU
    // probe waits for this latch.
    release_.count_down();
    diagnoser_.reset();
    fs::remove_all(dir_);
  }

  std::string out_;
  std::vector<std::string> ids_;
  DiagnoseCmdDeps diagnose_;
  RepairAllCmdDeps repair_all_;
  fs::path dir_;
  // Declared before the diagnoser, so it is destroyed after it and outlives a probe still waiting
  // on it.
  std::latch release_{1};
  std::shared_ptr<Diagnoser> diagnoser_;
};

TEST_F(EnvironmentCommandTest, DiagnoseWithAHangingProbeReportsTheTimeout) {
  ASSERT_TRUE(RunEnvfix(diagnose_, repair_all_, {"envfix", "diagnose"}));
  ASSERT_EQ(out_.back(), '\n');
  auto j = base::ParseJSON(out_);
  ASSERT_TRUE(j);
  // The runtime is fine and no AI-cache disk is present, so the timeout item alone raises the
  // status to warning.
  EXPECT_EQ((*j)["status"], "warning");
  EXPECT_EQ((*j)["checks"].back()["error_code"], "DETECTION_TIMEOUT");
  EXPECT_THAT(out_, ::testing::StartsWith("{\n  \"run_id\": "));
}

TEST_F(EnvironmentCommandTest, RepairAllSplitsNormalisesAndLogs) {
  fs::path log = dir_ / "x.jsonl";
  // Four entries go in and two come out: the spaces are trimmed, the repeated vc_runtime is
  // dropped and gpu.0 is not repairable here.
  ASSERT_TRUE(RunEnvfix(diagnose_, repair_all_,
                  {"envfix", "repair-all", "--issues", " vc_runtime ,phison_aicache,vc_runtime,gpu.0", "--jsonl-log",
                   log.string(), "--env-fix-elevated-relaunch"}));
  EXPECT_THAT(ids_, ElementsAre("vc_runtime", "phison_aicache"));
  // The phase wrote one line, and it reached both the log file and the standard output writer.
  EXPECT_EQ(*base::ReadFile(log), "{\"message\":\"environment.repair.complete\"}\n");
  EXPECT_EQ(out_, "{\"message\":\"environment.repair.complete\"}\n");
}

TEST_F(EnvironmentCommandTest, RepairAllRefusals) {
  auto s = RunEnvfix(diagnose_, repair_all_, {"envfix", "repair-all", "--issues", "gpu.0, work_runtime.node"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no supported repair issues selected");
  s = RunEnvfix(diagnose_, repair_all_, {"envfix", "repair-all"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no supported repair issues selected");
  // The directory "none" was never created, so opening the log fails and the phase must not start.
  s = RunEnvfix(diagnose_, repair_all_,
          {"envfix", "repair-all", "--issues", "vc_runtime", "--jsonl-log", (dir_ / "none" / "x.jsonl").string()});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::Not(::testing::StartsWith("jsonl log")));
  EXPECT_TRUE(ids_.empty());
}

}  // namespace
}  // namespace brindell::environment
