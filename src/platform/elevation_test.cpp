#include "platform/elevation.h"

#include "platform/process/process.h"
#include "platform/process/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace brindell::platform {
namespace {

using ::testing::ElementsAre;

// Runs the "elevated" child directly and records what was asked.
class FakeLauncher {
 public:
  ElevatedLauncher Launcher() {
    return [this](const std::filesystem::path& exe, const std::vector<std::string>& args) {
      exe_ = exe;
      args_ = args;
      StartOptions o;
      o.executable = exe;
      o.args = args;
      o.detached = true;
      auto p = StartProcess(std::move(o));
      if (!p) return base::Status(tl::unexpected(p.error()));
      child_ = *p;
      return base::Status();
    };
  }

  std::filesystem::path exe_;
  std::vector<std::string> args_;
  std::shared_ptr<Process> child_;
};

TEST(ElevationTest, ElevatedMeansEffectiveRoot) {
  auto elevated = IsProcessElevated();
  ASSERT_TRUE(elevated);
  EXPECT_EQ(*elevated, geteuid() == 0);
}

TEST(ElevationTest, StartsTheChildThroughTheLauncher) {
  FakeLauncher launcher;
  // A path with "." parts is made clean.
  std::string dotted = testkit::ChildTool().parent_path().string() + "/./" + testkit::ChildTool().filename().string();
  ASSERT_TRUE(StartChildProcessElevated(dotted, {"print", "x y"}, launcher.Launcher()));
  EXPECT_EQ(launcher.exe_, testkit::ChildTool());
  EXPECT_THAT(launcher.args_, ElementsAre("print", "x y"));
  ASSERT_TRUE(launcher.child_);
  auto st = launcher.child_->Wait(base::Context());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  EXPECT_FALSE(StartChildProcessElevated("", {}, launcher.Launcher()));
}

TEST(ElevationTest, RelaunchAddsOnlyMissingArguments) {
  FakeLauncher launcher;
  std::vector<std::string> own = CurrentArguments();
  std::vector<std::string> extra = {"--gtest_brief=1", "--relaunched"};
  if (!own.empty()) extra.push_back(own.front());  // already present: passed once
  // The relaunched test binary only lists its tests and exits.
  extra.push_back("--gtest_list_tests");
  ASSERT_TRUE(RelaunchCurrentProcessElevated(extra, launcher.Launcher()));
  EXPECT_EQ(launcher.exe_, CurrentExecutable().value());
  std::vector<std::string> want = own;
  for (const auto& e : {"--gtest_brief=1", "--relaunched", "--gtest_list_tests"}) {
    if (std::find(want.begin(), want.end(), e) == want.end()) want.push_back(e);
  }
  EXPECT_EQ(launcher.args_, want);
  ASSERT_TRUE(launcher.child_);
  EXPECT_TRUE(launcher.child_->Wait(base::Context()));
}

}  // namespace
}  // namespace brindell::platform
