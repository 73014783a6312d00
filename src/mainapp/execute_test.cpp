/*
 * Runs the command-line root inside the test process and checks its exit status, its two output
 * streams and whether the desktop entry was called. Cases go through Exec, which captures both
 * streams around the call; the entry passed in records its options, fails on purpose, or reports a
 * test failure if it is reached at all.
 */
#include "mainapp/execute.h"

#include <gtest/gtest.h>

namespace brindell::mainapp {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

struct Outcome {
  int status;
  std::string out, err;
};

Outcome Exec(std::vector<std::string> args, const DesktopEntry& desktop) {
  CaptureStdout();
  CaptureStderr();
  int status = Execute(args, desktop);
  return {status, GetCapturedStdout(), GetCapturedStderr()};
}

DesktopEntry Unreachable() {
  // Reports success after recording the failure, so a wrong start of the desktop shows as itself
  // and not as an odd exit status.
  return [](const DesktopOptions&) -> base::Status {
    ADD_FAILURE() << "desktop must not start";
    return {};
  };
}

TEST(ExecuteTest, NoSubcommandRunsDesktopWithOtaFlag) {
  // Empty until the entry runs, so comparing with false also proves that it was called.
  std::optional<bool> seen;
  auto desktop = [&](const DesktopOptions& o) -> base::Status {
    seen = o.ota_update;
    return {};
  };
  EXPECT_EQ(Exec({"/opt/brindell/brindell"}, desktop).status, 0);
  EXPECT_EQ(seen, false);
  EXPECT_EQ(Exec({"brindell", "--ota-update"}, desktop).status, 0);
  EXPECT_EQ(seen, true);
}

TEST(ExecuteTest, HelpPrintsUsageNamedAfterExecutableAndHidesOtaFlag) {
  Outcome r = Exec({"/usr/bin/mytool.exe", "--help"}, Unreachable());
  EXPECT_EQ(r.status, 0);
  // The folder and the ".exe" are stripped, which leaves "mytool" as the command's name.
  EXPECT_NE(r.out.find("mytool"), std::string::npos);
  EXPECT_NE(r.out.find("Brindell desktop app or built-in CLI helpers"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ota-update"), std::string::npos);
  EXPECT_EQ(r.err, "");
  Outcome envfix = Exec({"brindell", "envfix", "--help"}, Unreachable());
  EXPECT_NE(envfix.out.find("Print a unified environment diagnostic report"), std::string::npos) << envfix.out;
}

TEST(ExecuteTest, FailuresAreOneLineOnStderrAndStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"brindell", "frobnicate"}, "unknown command \"frobnicate\" for \"brindell\"\n"},
      {{"brindell", "--bogus"}, "unknown flag: --bogus\n"},
      {{"brindell", "-x"}, "unknown shorthand flag: 'x' in -x\n"},
  };
  // The three cases take one branch each of the wording: no dash is a command, two dashes a long
  // flag, and one dash with a letter a shorthand.
  for (const auto& c : cases) {
    Outcome r = Exec(c.args, Unreachable());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ExecuteTest, SkillTreeIsASubcommandThatNeverStartsTheDesktop) {
  // A group named without a further command prints its help and counts as success.
  Outcome help = Exec({"brindell", "skill"}, Unreachable());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Call the running Brindell desktop process for local agent skills"), std::string::npos);
  EXPECT_NE(help.out.find("models"), std::string::npos);
  Outcome area = Exec({"brindell", "skill", "env", "runtime"}, Unreachable());
  EXPECT_EQ(area.status, 0);
  EXPECT_NE(area.out.find("Manage Brindell runtimes through the running process"), std::string::npos);
  // An unknown flag anywhere in the tree is the parser's failure, named as such.
  Outcome bogus = Exec({"brindell", "skill", "models", "list", "--bogus"}, Unreachable());
  EXPECT_EQ(bogus.status, 1);
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.err, "unknown flag: --bogus\n");
}

TEST(ExecuteTest, DesktopErrorIsPrintedOnce) {
  auto failing = [](const DesktopOptions&) -> base::Status { return base::Err("Failed to load config: bad yaml"); };
  Outcome r = Exec({"brindell"}, failing);
  EXPECT_EQ(r.status, 1);
  // The exact comparison catches a second print as well as a missing newline.
  EXPECT_EQ(r.err, "Failed to load config: bad yaml\n");
}

TEST(ExecuteTest, ErrorWithExitStatusReturnsItSilently) {
  auto failing = [](const DesktopOptions&) -> base::Status {
    // The status sits in a detail of the inner error, beneath the "x: " wrap; it must still be
    // found there, giving 3 with nothing printed.
    return base::Err(base::Wrap(base::Error("skill failed").WithDetail(std::make_shared<base::ExitStatus>(3)), "x: {}"));
  };
  Outcome r = Exec({"brindell"}, failing);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace brindell::mainapp
