/*
 * Checks the shell helpers mostly against real shells and processes; only the first cache test
 * replaces the snapshot with a counting function. ScopedEnv changes this program's own environment
 * for a scope, which is what the inherited entries, the snapshots and the cache's fingerprint are
 * read from. Foreground runs go through RunForegroundShell, which turns the result into plain
 * output and exit code.
 */
#include "service/work/octool/exec/shell.h"

#include "base/text/text.h"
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
  // The line already carries the inherited entries, and RunForeground prefers those to env.
  auto r = RunForeground(ctx, ShellCommandLine(command, nullptr), workdir, env, timeout);
  EXPECT_TRUE(r) << r.error().message();
  // -2 keeps a failed run apart from -1, which means that the shell did not start.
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
    // N records which call made the map, so a repeated number shows that the kept one was given.
    return {{"PWD", dir}, {"N", std::to_string(taken)}};
  });
  base::Context ctx;
  // If BASH_ENV were set outside the test, Get would go past the cache and every count below would
  // be off.
  testkit::ScopedEnv no_bash_env("BASH_ENV", std::nullopt);
  EXPECT_EQ(cache.Get(ctx, "/a").at("N"), "1");
  EXPECT_EQ(cache.Get(ctx, "/a").at("N"), "1") << "the same folder and environment give the kept snapshot";
  EXPECT_EQ(cache.Get(ctx, "/b").at("PWD"), "/b");
  EXPECT_EQ(taken, 2);
  {
    testkit::ScopedEnv changed("OCTOOL_TEST_SNAPSHOT_CHANGE", "1");
    EXPECT_EQ(cache.Get(ctx, "/a").at("N"), "3") << "a changed environment takes it again";
  }
  // The old environment is back, but the folder has one entry and that now bears the changed
  // fingerprint. So this is a fourth snapshot, not the first one again.
  EXPECT_EQ(cache.Get(ctx, "/a").at("N"), "4");
  EXPECT_EQ(cache.Get(ctx, "/a").at("N"), "4");

  fail = true;
  EXPECT_TRUE(cache.Get(ctx, "/c").empty());
  EXPECT_TRUE(cache.Get(ctx, "/c").empty());
  // Four before, plus one for each of the two failed calls.
  EXPECT_EQ(taken, 6) << "a failed snapshot is not kept";
  fail = false;
  {
    // The shell runs BASH_ENV's file first: every call looks again.
    testkit::ScopedEnv bash_env("BASH_ENV", "/dev/null");
    // "/a" still has a kept entry from the fourth snapshot; with BASH_ENV set it is not even
    // looked at.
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
  // A second, direct shell start must give the same map, which is what the cache relies on when it
  // hands out a kept one.
  EXPECT_EQ(first, snapshotLoginShellEnv(ctx, dir.str()));
  EXPECT_EQ(first.at("OCTOOL_TEST_SNAPSHOT_MARK"), "seen");
  EXPECT_EQ(first.at("PWD"), dir.str());
  EXPECT_EQ(cache.Get(ctx, dir.str()), first);
}

TEST(ShellTest, EnvListToMapSkipsNamelessPiecesAndKeepsTheLastValue) {
  // "=hidden" has no name and "B" no "=", so both go. The second A replaces the first, and path
  // and PATH remain two names.
  EXPECT_EQ(envListToMap({"A=1", "=hidden", "B", "C=a=b", "A=2", "path=x", "PATH=y"}),
            (EnvMap{{"A", "2"}, {"C", "a=b"}, {"path", "x"}, {"PATH", "y"}}));
}

// Of our own environment a command gets only the harmless variables; the
// toolchain's and the command's own are laid over them.
TEST(ShellTest, ProcessEnvironmentLayersAndUnsetNames) {
  testkit::ScopedEnv secret("OCTOOL_TEST_SECRET", "s");
  testkit::ScopedEnv token("HF_TOKEN", "hf_secret");
  testkit::ScopedEnv key("OPENAI_API_KEY", "sk-secret");
  testkit::ScopedEnv lang("LC_TIME", "C.UTF-8");
  testkit::ScopedEnv tz("TZ", "UTC");
  testkit::ScopedEnv exe("BRINDELL_EXE", "/opt/brindell/brindell");
  testkit::ScopedEnv over("TERM", "old");
  testkit::ScopedEnv gone("TMPDIR", "/tmp/gone");
  // With no layers at all, what remains is just what we let through from our own environment.
  for (const auto& env : {mergedEnv({}, {}, {}), mergedEnv({}, {}, {"TMPDIR"})}) {
    ASSERT_TRUE(env);
    auto has = [&](const std::string& entry) { return std::count(env->begin(), env->end(), entry); };
    EXPECT_EQ(has("LC_TIME=C.UTF-8"), 1);
    EXPECT_EQ(has("TZ=UTC"), 1);
    EXPECT_EQ(has("BRINDELL_EXE=/opt/brindell/brindell"), 1);
    for (const std::string& entry : *env) {
      EXPECT_THAT(entry, ::testing::Not(::testing::HasSubstr("secret"))) << entry;
      // The check above finds the two tokens by their values. This variable's value is only "s"
      // and its name is in capitals, so it needs a check by name.
      EXPECT_FALSE(base::HasPrefix(entry, "OCTOOL_TEST_SECRET=")) << entry;
    }
  }

  // TERM goes from "old" to "base" to "var". Counting entries, rather than looking one up, shows
  // that it was replaced and not added a second time.
  auto env = mergedEnv({{"TERM", "base"}, {"OCTOOL_TEST_BASE", "b"}, {" ", "blank"}},
                       {{"TERM", "var"}, {"octool_test_keep", "lower"}, {"HF_TOKEN", "given"}}, {"TMPDIR"});
  ASSERT_TRUE(env);
  auto has = [&](const std::string& entry) { return std::count(env->begin(), env->end(), entry); };
  EXPECT_EQ(has("octool_test_keep=lower"), 1);  // names compare exactly
  EXPECT_EQ(has("TERM=var"), 1);
  EXPECT_EQ(has("TERM=old"), 0);
  EXPECT_EQ(has("OCTOOL_TEST_BASE=b"), 1);
  EXPECT_EQ(has("HF_TOKEN=given"), 1);  // the command's own variables are its to set
  EXPECT_EQ(has("TMPDIR=/tmp/gone"), 0);
  EXPECT_EQ(has(" =blank"), 0);

  // The shell line without a sandbox inherits no more than that either.
  commandLine line = ShellCommandLine("true", nullptr);
  ASSERT_TRUE(line.env);
  EXPECT_EQ(std::count(line.env->begin(), line.env->end(), "OPENAI_API_KEY=sk-secret"), 0);
}

TEST(ShellTest, EnvironmentViewLayersOverTheSnapshotOrOurs) {
  testkit::ScopedEnv ours("OCTOOL_TEST_OURS", "o");
  // A snapshot that isn't empty takes the place of our environment completely, so the exact
  // comparison would fail if OCTOOL_TEST_OURS appeared.
  EnvMap view = commandEnv({{"SNAP", "s"}, {"OVER", "snap"}, {"PYTHONPATH", "p"}}, {{"OVER", "base"}},
                           {{"OVER", "var"}, {"NEW", "n"}}, {"PYTHONPATH"});
  EXPECT_EQ(view, (EnvMap{{"SNAP", "s"}, {"OVER", "var"}, {"NEW", "n"}}));
  EXPECT_EQ(commandEnv({}, {}, {}, {})["OCTOOL_TEST_OURS"], "o");
}

TEST(ShellTest, SnapshotReadsTheShellEnvironmentInTheFolder) {
  testkit::TempDir dir;
  // Splitting at line feeds would cut this value short and invent a variable called line2.
  testkit::ScopedEnv multi("OCTOOL_TEST_MULTI", "line1\nline2=x");
  EnvMap snap = snapshotLoginShellEnv(base::Context(), dir.str());
  EXPECT_EQ(snap["OCTOOL_TEST_MULTI"], "line1\nline2=x");
  EXPECT_EQ(snap["PWD"], dir.str());
  // The shell can't start in a missing folder, which gives an empty map rather than an error.
  EXPECT_TRUE(snapshotLoginShellEnv(base::Context(), dir / "missing").empty());
}

TEST(ShellTest, ForegroundCombinesStreamsAndReportsExitCodes) {
  struct Case {
    std::string command;
    std::string output;
    int code;
  };
  // The first case shows both streams in the order written, as they share one pipe. The second
  // shows that "\r\n" is left alone here, unlike in a session. In the third the shell kills
  // itself, giving 128 + 9 = 137.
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
  // 17825792 bytes are 17 MiB, and END makes 17825795. That is under twice the limit, so Append
  // never trims and the final Take drops the first 1048579 bytes.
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
  // The output is the number printed by "echo $!"; stol stops at the line feed.
  pid_t escaped = static_cast<pid_t>(std::stol(r.output));
  EXPECT_LT(took, 60s);
  // Nothing else ends this process, which would otherwise outlive the test.
  kill(escaped, SIGKILL);

  // The caller's context ends the run the same way.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  r = RunForegroundShell(ctx, "sleep 120", "", std::nullopt, 120s);
  EXPECT_EQ(r.exit_code, 1);
}

TEST(ShellTest, TailBytesNeverStartsInsideACharacter) {
  EXPECT_EQ(TailBytes("abc", 5), "abc");
  EXPECT_EQ(TailBytes("abcdef", 3), "def");
  // Of 4 bytes the last 2 start at index 2, the second byte of the character. The start moves to
  // index 3 and only "y" is left.
  EXPECT_EQ(TailBytes("x\xC3\xA9y", 2), "y");  // the cut would fall inside "é"
}

}  // namespace
}  // namespace brindell::service::work::octool
