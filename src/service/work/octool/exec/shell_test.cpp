#include "service/work/octool/exec/shell.h"

#include "platform/process/process.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

namespace brindell::service::work::octool {
namespace {

// The plain shell's foreground run, which starts every thread it needs here.
ForegroundResult RunForegroundShell(const base::Context& ctx, const std::string& command, const std::string& workdir,
                                    const std::optional<std::vector<std::string>>& env, std::chrono::seconds timeout) {
  auto r = RunForeground(ctx, ShellCommandLine(command, nullptr), workdir, env, timeout);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : ForegroundResult{"", -2};
}

using ::testing::HasSubstr;
using ::testing::Optional;
using namespace std::chrono_literals;

TEST(ShellTest, SnapshotCacheTakesOneSnapshotPerFolderAndEnvironment) {
  int taken = 0;
  bool fail = false;
  shellEnvCache cache([&](const base::Context&, const std::string& dir) -> EnvMap {
    ++taken;
    if (fail) return {};
    return {{"PWD", dir}, {"N", std::to_string(taken)}};
  });
  base::Context ctx;
  testkit::ScopedEnv no_bash_env("BASH_ENV", std::nullopt);
  EXPECT_EQ(cache.Get(ctx, "/a").at("N"), "1");
  EXPECT_EQ(cache.Get(ctx, "/a").at("N"), "1") << "the same folder and environment give the kept snapshot";
  EXPECT_EQ(cache.Get(ctx, "/b").at("PWD"), "/b");
  EXPECT_EQ(taken, 2);
  {
    testkit::ScopedEnv changed("OCTOOL_TEST_SNAPSHOT_CHANGE", "1");
    EXPECT_EQ(cache.Get(ctx, "/a").at("N"), "3") << "a changed environment takes it again";
  }
  EXPECT_EQ(cache.Get(ctx, "/a").at("N"), "4");
  EXPECT_EQ(cache.Get(ctx, "/a").at("N"), "4");

  fail = true;
  EXPECT_TRUE(cache.Get(ctx, "/c").empty());
  EXPECT_TRUE(cache.Get(ctx, "/c").empty());
  EXPECT_EQ(taken, 6) << "a failed snapshot is not kept";
  fail = false;
  {
    // The shell runs BASH_ENV's file first: every call looks again.
    testkit::ScopedEnv bash_env("BASH_ENV", "/dev/null");
    EXPECT_EQ(cache.Get(ctx, "/a").at("N"), "7");
    EXPECT_EQ(cache.Get(ctx, "/a").at("N"), "8");
  }
}

TEST(ShellTest, RealSnapshotIsTheShellsEnvironmentInTheFolder) {
  testkit::TempDir dir;
  testkit::ScopedEnv no_bash_env("BASH_ENV", std::nullopt);
  testkit::ScopedEnv marker("OCTOOL_TEST_SNAPSHOT_MARK", "seen");
  shellEnvCache cache;
  base::Context ctx;
  auto first = cache.Get(ctx, dir.str());
  EXPECT_EQ(first, snapshotLoginShellEnv(ctx, dir.str()));
  EXPECT_EQ(first.at("OCTOOL_TEST_SNAPSHOT_MARK"), "seen");
  EXPECT_EQ(first.at("PWD"), dir.str());
  EXPECT_EQ(cache.Get(ctx, dir.str()), first);
}

TEST(ShellTest, EnvListToMapSkipsNamelessPiecesAndKeepsTheLastValue) {
  EXPECT_EQ(envListToMap({"A=1", "=hidden", "B", "C=a=b", "A=2", "path=x", "PATH=y"}),
            (EnvMap{{"A", "2"}, {"C", "a=b"}, {"path", "x"}, {"PATH", "y"}}));
}

TEST(ShellTest, ProcessEnvironmentLayersAndUnsetNames) {
  testkit::ScopedEnv keep("OCTOOL_TEST_KEEP", "k");
  testkit::ScopedEnv over("OCTOOL_TEST_OVER", "old");
  testkit::ScopedEnv gone("OCTOOL_TEST_GONE", "g");
  EXPECT_EQ(mergedEnv({}, {}, {}), std::nullopt);

  auto env = mergedEnv({{"OCTOOL_TEST_OVER", "base"}, {"OCTOOL_TEST_BASE", "b"}, {" ", "blank"}},
                       {{"OCTOOL_TEST_OVER", "var"}, {"octool_test_keep", "lower"}}, {"OCTOOL_TEST_GONE"});
  ASSERT_TRUE(env);
  auto has = [&](const std::string& entry) { return std::count(env->begin(), env->end(), entry); };
  EXPECT_EQ(has("OCTOOL_TEST_KEEP=k"), 1);
  EXPECT_EQ(has("octool_test_keep=lower"), 1);  // names compare exactly
  EXPECT_EQ(has("OCTOOL_TEST_OVER=var"), 1);
  EXPECT_EQ(has("OCTOOL_TEST_OVER=old"), 0);
  EXPECT_EQ(has("OCTOOL_TEST_BASE=b"), 1);
  EXPECT_EQ(has("OCTOOL_TEST_GONE=g"), 0);
  EXPECT_EQ(has(" =blank"), 0);
  // An unset list alone still gives the command its own list.
  EXPECT_TRUE(mergedEnv({}, {}, {"OCTOOL_TEST_GONE"}));
}

TEST(ShellTest, EnvironmentViewLayersOverTheSnapshotOrOurs) {
  testkit::ScopedEnv ours("OCTOOL_TEST_OURS", "o");
  EnvMap view = commandEnv({{"SNAP", "s"}, {"OVER", "snap"}, {"PYTHONPATH", "p"}}, {{"OVER", "base"}},
                           {{"OVER", "var"}, {"NEW", "n"}}, {"PYTHONPATH"});
  EXPECT_EQ(view, (EnvMap{{"SNAP", "s"}, {"OVER", "var"}, {"NEW", "n"}}));
  EXPECT_EQ(commandEnv({}, {}, {}, {})["OCTOOL_TEST_OURS"], "o");
}

TEST(ShellTest, SnapshotReadsTheShellEnvironmentInTheFolder) {
  testkit::TempDir dir;
  testkit::ScopedEnv multi("OCTOOL_TEST_MULTI", "line1\nline2=x");
  EnvMap snap = snapshotLoginShellEnv(base::Context(), dir.str());
  EXPECT_EQ(snap["OCTOOL_TEST_MULTI"], "line1\nline2=x");
  EXPECT_EQ(snap["PWD"], dir.str());
  EXPECT_TRUE(snapshotLoginShellEnv(base::Context(), dir / "missing").empty());
}

TEST(ShellTest, ForegroundCombinesStreamsAndReportsExitCodes) {
  struct Case {
    std::string command;
    std::string output;
    int code;
  };
  for (const Case& c : std::vector<Case>{
           {"echo out; echo err >&2; exit 3", "out\nerr\n", 3},
           {"printf 'a\\r\\nb'", "a\r\nb", 0},
           {"kill -KILL $$", "", 128 + SIGKILL},
       }) {
    ForegroundResult r = RunForegroundShell(base::Context(), c.command, "", std::nullopt, 30s);
    EXPECT_EQ(r.output, c.output) << c.command;
    EXPECT_EQ(r.exit_code, c.code) << c.command;
  }
  ForegroundResult r = RunForegroundShell(base::Context(), "true", "/nonexistent-octool-dir", std::nullopt, 30s);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exit_code, -1);
}

TEST(ShellTest, ForegroundKeepsOnlyTheLastSixteenMebibytes) {
  ForegroundResult r = RunForegroundShell(base::Context(), "head -c 17825792 /dev/zero | tr '\\0' a; printf END", "",
                                     std::nullopt, 120s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output.size(), kForegroundOutputLimit);
  EXPECT_EQ(r.output.substr(r.output.size() - 4), "aEND");
}

TEST(ShellTest, ForegroundTimeOutEndsTheGroupAndDoesNotWaitOnAnEscapedPipeHolder) {
  auto start = std::chrono::steady_clock::now();
  // setsid takes the first sleep out of the group, still holding the pipe.
  ForegroundResult r = RunForegroundShell(base::Context(), "setsid sleep 120 & echo $!; sleep 120", "", std::nullopt, 1s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1);
  pid_t escaped = static_cast<pid_t>(std::stol(r.output));
  EXPECT_LT(took, 60s);
  kill(escaped, SIGKILL);

  // The caller's context ends the run the same way.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  r = RunForegroundShell(ctx, "sleep 120", "", std::nullopt, 120s);
  EXPECT_EQ(r.exit_code, 1);
}

TEST(ShellTest, TailBytesNeverStartsInsideACharacter) {
  EXPECT_EQ(TailBytes("abc", 5), "abc");
  EXPECT_EQ(TailBytes("abcdef", 3), "def");
  EXPECT_EQ(TailBytes("x\xC3\xA9y", 2), "y");  // the cut would fall inside "é"
}

}  // namespace
}  // namespace brindell::service::work::octool
