/*
 * Checks NodeSuiteRequired against several values of CI, and RunNode against real node processes.
 * The fixture gives each RunNode test a folder for its script, and where node is missing it skips,
 * or fails when the suites are required. The cases cover arguments, environment and output, the
 * kill at the deadline, and the suites' own deadline tests.
 */
#include "testing/node.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <unistd.h>

namespace brindell::testkit {
namespace {

TEST(NodeSuiteRequiredTest, OnlyCITrueRequiresTheSuites) {
  struct Case {
    std::optional<std::string> ci;
    bool required;
  };
  const char* was = std::getenv("CI");
  // The value is copied because setenv may invalidate the pointer from getenv. It is put back
  // after the loop, as the fixture below consults CI through NodeSuiteRequired.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  // nullopt removes the variable while "" sets it to nothing; neither may require the suites.
  for (const auto& c : std::vector<Case>{{"true", true}, {std::nullopt, false}, {"", false}, {"false", false}}) {
    if (c.ci) {
      ::setenv("CI", c.ci->c_str(), 1);
    } else {
      ::unsetenv("CI");
    }
    EXPECT_EQ(NodeSuiteRequired(), c.required) << c.ci.value_or("(unset)");
  }
  if (saved) {
    ::setenv("CI", saved->c_str(), 1);
  } else {
    ::unsetenv("CI");
  }
}

class RunNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/node", X_OK) != 0) {
      // FAIL and GTEST_SKIP both return from SetUp, and gtest then leaves out the test body.
      // TearDown still runs, with dir_ empty, and removes nothing.
      if (NodeSuiteRequired()) FAIL() << "node is not installed (scripts/install-deps installs it)";
      GTEST_SKIP() << "node is not installed";
    }
    // The pid keeps test processes running at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("node-kit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call overwrites the same s.mjs, so a test has one script at a time. The stream is closed
  // before the path is returned, so node reads the whole body.
  std::filesystem::path Script(const std::string& body) {
    auto p = dir_ / "s.mjs";
    std::ofstream(p) << body;
    return p;
  }

  std::filesystem::path dir_;
};

TEST_F(RunNodeTest, PassesArgumentsAndEnvironmentAndKeepsBothStreams) {
  // In node, argv[0] is the binary and argv[1] the script, so argv[2] is the first argument
  // passed. Exit code 3 differs from both success and RunNode's initial -1, so it can only come
  // from the script.
  auto run = RunNode(Script("console.log(process.argv[2], process.env.KIT_VALUE);"
                            "console.error('to stderr'); process.exit(3);"),
                     {"first"}, {{"KIT_VALUE", "v1"}});
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_NE(run.output.find("first v1"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("to stderr"), std::string::npos) << run.output;
}

TEST_F(RunNodeTest, KillsAScriptThatOutlivesItsDeadline) {
  // The interval keeps node's event loop alive, so the script would not end by itself within the
  // 300 ms.
  auto run = RunNode(Script("setInterval(() => {}, 1000);"), {}, {}, std::chrono::milliseconds(300));
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.exit_code, -1);
}

// The Node suites' deadlines (tests/node/deadline.mjs) follow the rule of
// testing/common/wait.h; its cases run under Node's own test runner.
TEST_F(RunNodeTest, TheSuitesDeadlineRuleHoldsItsCases) {
  // Node's test runner exits non-zero when a case fails, so exit code 0 stands for the whole set.
  auto run = RunNode(std::filesystem::path(BRINDELL_SOURCE_DIR) / "tests" / "node" / "deadline_test.mjs", {}, {},
                     std::chrono::seconds(60));
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

}  // namespace
}  // namespace brindell::testkit
