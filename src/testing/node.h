// Node.js client suites: tests that drive our servers with the official npm
// clients. Each suite is a folder tests/node/<suite>/ with its own
// package.json and package-lock.json; scripts/node-deps installs them
// (scripts/test runs it), and a test runs one of the suite's scripts against
// a server it started on loopback.
//
//   auto suite = testkit::NodeSuite("openai");
//   if (!suite) GTEST_SKIP() << suite.error().message();
//   auto run = testkit::RunNode(*suite / "chat.mjs", {url}, {});
//   EXPECT_EQ(run.exit_code, 0) << run.output;
#pragma once

#include "base/error/error.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brindell::testkit {

// The suite's folder once its packages are installed; otherwise an error that
// says how to install them. Under CI (CI=true) a missing suite is an error
// the caller should fail on rather than skip: NodeSuiteRequired() says which.
base::Result<std::filesystem::path> NodeSuite(const std::string& name);
bool NodeSuiteRequired();

struct NodeRun {
  int exit_code = -1;     // -1 when the run was killed at its deadline or by a signal
  bool timed_out = false;
  std::string output;     // stdout and stderr, interleaved as written
};

// Runs `node script args...` in the script's folder with the current
// environment plus env, and kills it when limit passes.
NodeRun RunNode(const std::filesystem::path& script, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace brindell::testkit
