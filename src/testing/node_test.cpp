#include "testing/node.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace brindell::testkit {
namespace {

class RunNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
    dir_ = std::filesystem::temp_directory_path() / ("node-kit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path Script(const std::string& body) {
    auto p = dir_ / "s.mjs";
    std::ofstream(p) << body;
    return p;
  }

  std::filesystem::path dir_;
};

TEST_F(RunNodeTest, PassesArgumentsAndEnvironmentAndKeepsBothStreams) {
  auto run = RunNode(Script("console.log(process.argv[2], process.env.KIT_VALUE);"
                            "console.error('to stderr'); process.exit(3);"),
                     {"first"}, {{"KIT_VALUE", "v1"}});
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_NE(run.output.find("first v1"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("to stderr"), std::string::npos) << run.output;
}

TEST_F(RunNodeTest, KillsAScriptThatOutlivesItsDeadline) {
  auto run = RunNode(Script("setInterval(() => {}, 1000);"), {}, {}, std::chrono::milliseconds(300));
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.exit_code, -1);
}

}  // namespace
}  // namespace brindell::testkit
