// The update applied as a user's machine does it: the built brindell copied
// into a program folder of its own and running there (headless, in a home
// folder of the test, every outside request sent to a closed loopback port),
// "ota apply" run against it, and the program folder and processes looked at
// afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "ota/apply.h"
#include "ota/test_util.h"
#include "ota/updater.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "testing/common/port.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/fake_engine.h"

namespace brindell::ota {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::kProcessLimit;

// Every file under folder with its content, by relative path.
std::map<std::string, std::string> Contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out[fs::relative(it->path(), folder).string()] = base::ReadFile(it->path()).value_or("");
  }
  return out;
}

// The state letter of /proc/<pid>/stat ('T' when stopped); 0 when it is gone.
char State(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

class ApplyProcessTest : public testutil::ProgramFolderTest {};

TEST_F(ApplyProcessTest, WithoutPackageItFailsBeforeTouchingAnything) {
  auto r = Run(exe_, {"ota", "apply", "--target", exe_.string(), "--temp-dir", temp_.string()});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.error_output, "--target and --package are required\n");
  EXPECT_FALSE(fs::exists(temp_));
  EXPECT_FALSE(fs::exists(WorkFolder()));
}

TEST_F(ApplyProcessTest, AGoodPackageReplacesTheRunningProgramAndStartsTheNewOne) {
  // No --temp-dir: the helper copy goes to storage.temp_dir of the configuration.
  WriteConfig("storage:\n  temp_dir: " + temp_.string() + "\n");
  const fs::path pkg = MakePackage("v2");
  auto target = StartTarget();
  ASSERT_TRUE(target);
  ASSERT_TRUE(testkit::Eventually([&] { return !testkit::ProcessesRunning(exe_).empty(); }, kProcessLimit));

  auto r = Run(exe_, ApplyArgs(pkg, Digest(pkg), false));
  ASSERT_EQ(r.status.code, 0) << r.error_output;

  const pid_t updated = UpdatedProgram();
  ASSERT_NE(updated, 0) << "the new version was not started";
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kProcessLimit);
  auto exit = target->Wait(ctx);
  ASSERT_TRUE(exit) << "the old program still runs";
  EXPECT_EQ(base::ReadFile(program_ / "marker").value_or(""), "v2");
  EXPECT_TRUE(testkit::Eventually([&] { return HelpersGone() && !fs::exists(WorkFolder()); }, kProcessLimit))
      << "the old folder stayed";
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(temp_)) copies.push_back(e.path().filename().string());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].rfind("brindell_ota_apply_", 0), 0u);
  EXPECT_EQ(fs::status(temp_ / copies[0]).permissions() & fs::perms::all, fs::perms(0755));
  StopUpdatedProgram(updated);
}

TEST_F(ApplyProcessTest, ABadPackageEndsNothing) {
  const fs::path good = MakePackage("v2");
  const fs::path no_exe = MakePackage("v3", Exe::kNone);
  const fs::path foreign = MakePackage("v4");
  ASSERT_TRUE(testkit::SignUpdatePackage(foreign, testkit::OtherUpdateSeed()));
  const fs::path unsigned_pkg = MakePackage("v5");
  fs::remove(unsigned_pkg.string() + ".sig");
  auto target = StartTarget();
  ASSERT_TRUE(target);
  const auto before = Contents(program_);

  // Refused by the application's own executable before any helper starts...
  auto r = Run(exe_, ApplyArgs(good, std::string(64, '0')));
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.error_output.rfind("package signature check failed: ", 0), 0u) << r.error_output;
  EXPECT_FALSE(fs::exists(temp_));

  // ...and by a helper copy, which works on the target directly.
  struct Case {
    fs::path pkg;
    std::string sha256;
    std::string error;
  } cases[] = {
      {good, std::string(64, '0'), "package signature check failed: sha256 "},
      {good, "", "package signature check failed: no sha256 digest was given"},
      {no_exe, Digest(no_exe), "package holds no executable brindell"},
      {foreign, Digest(foreign), "package signature check failed: the package is not signed by this program's publisher"},
      {unsigned_pkg, Digest(unsigned_pkg), "package signature check failed: the package has no signature"},
  };
  for (const Case& c : cases) {
    r = Run(HelperCopy(), ApplyArgs(c.pkg, c.sha256));
    EXPECT_EQ(r.status.code, 1) << c.error;
    EXPECT_EQ(r.error_output.rfind(c.error, 0), 0u) << r.error_output;
    EXPECT_TRUE(target->Running()) << c.error;
    EXPECT_EQ(Contents(program_), before) << c.error;
    EXPECT_FALSE(fs::exists(WorkFolder())) << c.error;
  }

  // A program built without the publisher's key takes no package at all.
  const fs::path unkeyed = tmp_.path() / "unkeyed" / "brindell_ota_apply_unkeyed";
  fs::create_directories(unkeyed.parent_path());
  fs::copy_file(BRINDELL_EXE_PATH, unkeyed);
  r = Run(unkeyed, ApplyArgs(good, Digest(good)));
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.error_output, std::string("package signature check failed: ") + kNoUpdateKeyMessage + "\n");
  EXPECT_TRUE(target->Running());
  EXPECT_EQ(Contents(program_), before);
}

TEST_F(ApplyProcessTest, KilledAtEachStepTheFolderIsOneVersionWholeAndStarts) {
  const fs::path pkg = MakePackage("v2");
  const auto old_files = Contents(program_);
  auto new_files = old_files;
  new_files["marker"] = "v2";
  struct Case {
    const char* step;
    bool replaced;
  } cases[] = {
      {kStepAfterCopy, false}, {kStepMidUnpack, false}, {kStepBeforeExchange, false}, {kStepAfterExchange, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    platform::StartOptions o;
    o.executable = HelperCopy();
    o.args = ApplyArgs(pkg, Digest(pkg));
    o.env = env_;
    o.env->push_back(std::string(kStopAtStepEnv) + "=" + c.step);
    auto helper = platform::StartProcess(std::move(o));
    ASSERT_TRUE(helper);
    ASSERT_TRUE(testkit::Eventually([&] { return State((*helper)->pid()) == 'T'; }, kProcessLimit))
        << "the helper did not reach the step";
    ASSERT_TRUE((*helper)->Kill());

    EXPECT_EQ(Contents(program_), c.replaced ? new_files : old_files);
    EXPECT_TRUE(Starts());

    // The next apply clears what the stopped one left and completes.
    auto r = Run(HelperCopy(), ApplyArgs(pkg, Digest(pkg)));
    ASSERT_EQ(r.status.code, 0) << r.error_output;
    StopUpdatedProgram(UpdatedProgram());
    EXPECT_EQ(Contents(program_), new_files);
    EXPECT_FALSE(fs::exists(WorkFolder()));
    EXPECT_TRUE(Starts());
    // Back to the old version for the next step.
    fs::remove(program_ / "marker");
  }
}

TEST_F(ApplyProcessTest, ANewVersionThatCannotStartGivesBackTheOldOneAndStartsIt) {
  const fs::path pkg = MakePackage("v2", Exe::kUnrunnable);
  const auto before = Contents(program_);
  auto target = StartTarget();
  ASSERT_TRUE(target);
  auto r = Run(HelperCopy(), ApplyArgs(pkg, Digest(pkg)));
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.error_output.rfind("start the new version: ", 0), 0u) << r.error_output;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kProcessLimit);
  ASSERT_TRUE(target->Wait(ctx)) << "the old program was not ended";
  EXPECT_EQ(Contents(program_), before);
  EXPECT_FALSE(fs::exists(WorkFolder()));
  EXPECT_TRUE(testkit::Eventually([&] { return !testkit::ProcessesRunning(exe_).empty(); }, kProcessLimit))
      << "the old version was not started again";
}

TEST_F(ApplyProcessTest, ATargetThatDoesNotQuitIsEndedAfterTheWait) {
  const fs::path pkg = MakePackage("v2");
  auto target = StartTarget();
  ASSERT_TRUE(target);
  // Stopped, it cannot act on SIGTERM; only the sweep's SIGKILL ends it.
  ASSERT_TRUE(target->Signal(SIGSTOP));
  auto r = Run(HelperCopy(), ApplyArgs(pkg, Digest(pkg)), {std::string(kQuitWaitEnv) + "=1000"});
  ASSERT_EQ(r.status.code, 0) << r.error_output;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kProcessLimit);
  auto exit = target->Wait(ctx);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGKILL) << exit->String();
  StopUpdatedProgram(UpdatedProgram());
  EXPECT_EQ(base::ReadFile(program_ / "marker").value_or(""), "v2");
  // The helper logs each process the sweep ended to its own log file.
  const std::string log = base::ReadFile(home_ / ".cache" / "brindell" / "logs" / "ota.log").value_or("");
  EXPECT_NE(log.find("msg=\"已结束占用目标 exe 的进程\" pid=" + std::to_string(target->pid())), std::string::npos)
      << log;
}

}  // namespace
}  // namespace brindell::ota
