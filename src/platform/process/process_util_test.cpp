#include "platform/process/process_util.h"

#include "platform/process/process.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace brindell::platform {
namespace {

using namespace std::chrono_literals;
using brindell::testkit::Eventually;

const std::filesystem::path kUtilChild = std::filesystem::path(BRINDELL_TOOLS_DIR) / "platform_child";

std::shared_ptr<Process> StartChild(std::vector<std::string> args, std::filesystem::path exe = kUtilChild) {
  StartOptions o;
  o.executable = std::move(exe);
  o.args = std::move(args);
  auto p = StartProcess(std::move(o));
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : nullptr;
}

TEST(JoinArgsForShellExecuteTest, QuotesLikeTheWindowsCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"/c", "C:\\Program Files\\x.exe", ""}, "/c \"C:\\Program Files\\x.exe\" \"\""},
      {{"plain"}, "plain"},
      {{"two words\tand tab"}, "\"two words\tand tab\""},
      {{"a\\b\"c"}, "a\\b\\\"c"},
      {{"a\\\\\"b"}, "a\\\\\\\\\\\"b"},
      {{"x y\\"}, "\"x y\\\\\""},
      {{"C:\\dir\\"}, "C:\\dir\\"},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinArgsForShellExecute(c.args), c.want);
}

TEST(PathsEqualTest, CleansAndMakesAbsolute) {
  auto cwd = std::filesystem::current_path().string();
  EXPECT_TRUE(PathsEqual("/a/b/../c", "/a/c"));
  EXPECT_TRUE(PathsEqual("/a/./c/", "/a/c"));
  EXPECT_TRUE(PathsEqual("x/y", cwd + "/x/y"));
  EXPECT_FALSE(PathsEqual("/a/B.exe", "/a/b.exe"));  // file names differ in case on Linux
  EXPECT_FALSE(PathsEqual("", "/a"));
}

TEST(KillProcessTreeTest, KillsChildAndGrandchild) {
  char tmpl[] = "/tmp/platform_tree_XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto pidfile = dir / "pids";
  auto p = StartChild({"tree", pidfile.string()});
  ASSERT_TRUE(p);
  pid_t child = 0, grandchild = 0;
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in(pidfile);
    return static_cast<bool>(in >> child >> grandchild);
  }));
  KillProcessTree(0);
  KillProcessTree(-5);
  EXPECT_TRUE(ProcessRunning(child));
  KillProcessTree(child);
  EXPECT_TRUE(Eventually([&] { return !ProcessRunning(child) && !ProcessRunning(grandchild); }));
  std::filesystem::remove_all(dir);
}

// A private copy of the helper, so that sweeps never reach processes of tests running beside us.
class PrivateChild {
 public:
  PrivateChild() {
    char tmpl[] = "/tmp/platform_sweep_XXXXXX";
    dir_ = mkdtemp(tmpl);
    exe_ = dir_ / "platform_child";
    std::filesystem::copy_file(kUtilChild, exe_);
  }
  ~PrivateChild() { std::filesystem::remove_all(dir_); }
  const std::filesystem::path& exe() const { return exe_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path exe_;
};

TEST(TerminateProcessesWithImagePathTest, EndsMatchesExceptExcludedAndReportsThem) {
  PrivateChild copy;
  auto victim = StartChild({"sleep", "60"}, copy.exe());
  auto spared = StartChild({"sleep", "60"}, copy.exe());
  auto other = StartChild({"sleep", "60"});  // another executable
  ASSERT_TRUE(victim && spared && other);
  std::vector<pid_t> ended;
  ASSERT_TRUE(TerminateProcessesWithImagePath(copy.exe().string(), {spared->pid()}, &ended));
  auto st = victim->Wait(base::Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(spared->Running());
  EXPECT_TRUE(other->Running());
  EXPECT_EQ(ended, std::vector<pid_t>{victim->pid()});
}

TEST(TerminateProcessesWithImagePathTest, TheOwnUserSweepSparesAnotherUsersProcess) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  PrivateChild copy;
  std::filesystem::permissions(copy.dir(), std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
  pid_t stranger = fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(126);
    std::string exe = copy.exe().string();
    char* argv[] = {exe.data(), const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    execv(exe.c_str(), argv);
    _exit(127);
  }
  auto mine = StartChild({"sleep", "60"}, copy.exe());
  ASSERT_TRUE(mine);
  ASSERT_TRUE(Eventually([&] { return ProcessWithImagePathExists(copy.exe().string()).value_or(false) &&
                                      ProcessRunning(stranger); }));
  // The exec may still be under way: wait until the stranger runs the copy.
  ASSERT_TRUE(Eventually([&] {
    std::error_code ec;
    return std::filesystem::read_symlink(fmt::format("/proc/{}/exe", stranger), ec) == copy.exe();
  }));
  std::vector<pid_t> ended;
  ASSERT_TRUE(TerminateOwnProcessesWithImagePath(copy.exe().string(), {}, &ended));
  EXPECT_EQ(ended, std::vector<pid_t>{mine->pid()});
  EXPECT_TRUE(ProcessRunning(stranger));
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
}

TEST(TerminateProcessesWithImagePathTest, SparesTheCallerAndItsJobKeepers) {
  PrivateChild copy;
  auto result = copy.dir() / "result";
  auto sweeper = StartChild({"sweep-self", result.string()}, copy.exe());
  ASSERT_TRUE(sweeper);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(result); }));
  std::ifstream in(result);
  int keeper_alive = -1, child_ended = -1;
  in >> keeper_alive >> child_ended;
  EXPECT_EQ(keeper_alive, 1);
  EXPECT_EQ(child_ended, 1);
  EXPECT_TRUE(sweeper->Running());
}

TEST(ProcessExistsTest, ByImagePathThroughLinksAndByName) {
  char tmpl[] = "/tmp/platform_exists_XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto link = dir / "linked_child";
  std::filesystem::create_symlink(kUtilChild, link);

  auto missing = ProcessWithImagePathExists("/nonexistent/program");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto p = StartChild({"sleep", "60"});
  ASSERT_TRUE(p);
  for (const auto& path : {kUtilChild, link}) {
    auto found = ProcessWithImagePathExists(path.string());
    ASSERT_TRUE(found);
    EXPECT_TRUE(*found) << path;
  }
  struct Case {
    std::string name;
    bool want;
  };
  for (const auto& c : {Case{"platform_child", true}, Case{"  platform_child ", true}, Case{"  ", false},
                        Case{"no_such_program", false}}) {
    auto r = ProcessByNameExists(c.name);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brindell::platform
