#include "envfix/command.h"

#include "base/error/command.h"
#include "base/file.h"
#include "base/text/text.h"
#include "envfix/repair.h"
#include "testing/http/fake_server.h"

#include <CLI/CLI.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace brindell::envfix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs "<root> args..." against a root holding only "envfix".
base::Status RunCommand(CommandDeps deps, std::vector<std::string> args) {
  CLI::App root("test", "brindell");
  RootCmd(root, std::move(deps));
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const base::CommandError& e) {
    return base::Err(e.error);
  } catch (const CLI::ParseError& e) {
    return base::Err("parse: {}", e.what());
  }
  return {};
}

class FixedInstaller : public InstallerRunner {
 public:
  explicit FixedInstaller(int code) : code_(code) {}
  base::Result<InstallerOutcome> Run(const base::Context&, const fs::path&, const std::vector<std::string>&) override {
    return InstallerOutcome{code_, ""};
  }

 private:
  int code_;
};

class AcceptAll : public SignatureVerifier {
 public:
  base::Status Verify(const fs::path&) override { return base::Ok(); }
};

class EnvfixCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MakePrivateTempDir("envfix-command-test-");
    ASSERT_TRUE(d);
    dir_ = *d;
    deps_.check = [] { return Check(); };
    deps_.out = [this](std::string_view b) {
      out_ += b;
      return base::Ok();
    };
    deps_.init_logger = [] {};
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string out_;
  CommandDeps deps_;
};

TEST_F(EnvfixCommandTest, CheckPrintsIndentedJSON) {
  ASSERT_TRUE(RunCommand(deps_, {"envfix", "check"}));
  ASSERT_FALSE(out_.empty());
  EXPECT_EQ(out_.back(), '\n');
  EXPECT_THAT(out_, ::testing::StartsWith("{\n  \"platform\": "));
  auto j = base::ParseJSON(out_);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["need_repair"], false);
  EXPECT_EQ((*j)["minimum_vc_runtime_version"], "14.44.35211.0");
}

TEST_F(EnvfixCommandTest, RepairEndsWithTheLineOfEachInstallerStatus) {
  testkit::FakeServer server;
  server.ServeBytes("/vc14/vc_redist.x64.exe", "vc_redist.x64.exe", "MZ");
  for (auto [code, terminal] : std::vector<std::pair<int, std::string>>{
           {0, "envfix.complete"}, {1638, "envfix.alreadySatisfied"}, {3010, "envfix.rebootRequired"},
           {1603, "envfix.failed"}}) {
    SCOPED_TRACE(code);
    RepairEnv env = DefaultRepairEnv();
    env.applicable = true;
    env.acquire_lock = nullptr;
    env.installed_value = nullptr;
    env.is_elevated = [] { return base::Result<bool>(true); };
    env.download_url = server.URL("/vc14/vc_redist.x64.exe");
    env.temp_dir = dir_;
    env.verifier = std::make_shared<AcceptAll>();
    env.installer = std::make_shared<FixedInstaller>(code);
    CommandDeps deps = deps_;
    deps.repair_phase = [env](const base::Context& ctx, const std::vector<Writer>& w) {
      return RunRepairPhase(env, ctx, w);
    };
    fs::path log = dir_ / ("log-" + std::to_string(code) + ".jsonl");
    out_.clear();
    auto s = RunCommand(deps, {"envfix", "repair", "--jsonl-log", log.string(), "--env-fix-elevated-relaunch"});
    EXPECT_EQ(bool(s), code != 1603);
    auto text = base::ReadFile(log);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, out_) << "standard output and the log carry the same lines";
    auto lines = base::Split(base::TrimSpace(*text), "\n");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ((*base::ParseJSON(lines.back()))["message"], terminal);
  }
}

TEST_F(EnvfixCommandTest, RepairLogThatCannotOpenFails) {
  bool ran = false;
  deps_.repair_phase = [&](const base::Context&, const std::vector<Writer>&) {
    ran = true;
    return base::Ok();
  };
  auto s = RunCommand(deps_, {"envfix", "repair", "--jsonl-log", (dir_ / "no" / "such" / "x.jsonl").string()});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("jsonl log: "));
  EXPECT_FALSE(ran);

  // Without a log the phase gets standard output alone.
  std::size_t writers = 0;
  deps_.repair_phase = [&](const base::Context&, const std::vector<Writer>& w) {
    writers = w.size();
    return base::Ok();
  };
  ASSERT_TRUE(RunCommand(deps_, {"envfix", "repair"}));
  EXPECT_EQ(writers, 1u);
}

}  // namespace
}  // namespace brindell::envfix
