#include "service/work/octool/exec/manager.h"

#include "base/text/text.h"
#include "platform/process/process.h"
#include "service/work/octool/exec/test_util.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brindell::service::work::octool {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using testutil::Background;
using testutil::CountProcessesWithArg;
using testutil::Foreground;
using testutil::PollUntilExited;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ManagerTest, YieldDecidesBetweenExitedAndRunning) {
  auto m = NewManager();
  execParams quick;
  quick.Command = "echo hello";
  auto r = m->Exec(base::Context(), quick);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "exited");
  EXPECT_EQ(r->Output, "hello");
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_TRUE(m->ListSessions().empty());
  EXPECT_EQ(nlohmann::json(*r), nlohmann::json::parse(R"({"status":"exited","output":"hello"})"));

  execParams slow;
  slow.Command = "echo started; sleep 30";
  slow.YieldMs = 200;
  r = m->Exec(base::Context(), slow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "running");
  EXPECT_EQ(r->SessionID.size(), 36u);
  auto sessions = m->ListSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Status, "running");
  // The "running" answer does not move the poll cursor.
  EXPECT_TRUE(testkit::Eventually([&] { return m->poll(r->SessionID, std::nullopt)->Output == "started"; }));
  EXPECT_EQ(m->clearFinished(r->SessionID).error().message(), "session is still running");
  EXPECT_TRUE(m->kill(r->SessionID));
  EXPECT_EQ(PollUntilExited(*m, r->SessionID).ExitCode, 1);
  EXPECT_TRUE(m->clearFinished(r->SessionID));
  for (const auto& st : {m->kill("nope"), m->write("nope", "x", false), m->clearFinished("nope")}) {
    EXPECT_EQ(st.error().message(), "unknown sessionId: nope");
  }
  EXPECT_EQ(m->poll("nope", std::nullopt).error().message(), "unknown sessionId: nope");
  EXPECT_EQ(m->Exec(base::Context(), execParams{}).error().message(), "command is required");
}

TEST(ManagerTest, OutputAndErrorsKeepTheOrderTheCommandWroteThem) {
  auto m = NewManager();
  execParams p;
  p.Command = "for i in 1 2 3; do echo out$i; printf 'err' >&2; echo $i >&2; done";
  auto r = m->Exec(base::Context(), p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "out1\nerr1\nout2\nerr2\nout3\nerr3");
}

TEST(ManagerTest, SessionOutputRingUnfinishedLineAndLineEnds) {
  auto m = NewManager();
  auto r = m->Exec(base::Context(), Background("seq 1 25000"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "running");
  ASSERT_TRUE(testkit::Eventually([&] { return m->ListSessions()[0].Status == "exited"; }, 60s));
  auto p = m->poll(r->SessionID, std::nullopt);
  EXPECT_EQ(p->Offset, 5000);
  EXPECT_EQ(p->NextOffset, 25000);
  EXPECT_THAT(p->Output, StartsWith("5001\n5002\n"));
  EXPECT_EQ(p->ExitCode, 0);

  r = m->Exec(base::Context(), Background("printf abc; read x; echo; printf 'd\\r\\ne'"));
  ASSERT_TRUE(r);
  EXPECT_EQ(m->poll(r->SessionID, std::nullopt)->Output, "");
  ASSERT_TRUE(m->write(r->SessionID, "", true));
  EXPECT_EQ(PollUntilExited(*m, r->SessionID).Output, "abc\nd\ne");
}

TEST(ManagerTest, WriteFeedsTheCommandUntilItEnds) {
  auto m = NewManager();
  auto r = m->Exec(base::Context(), Background("read x; echo got:$x"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(m->write(r->SessionID, "", false));
  ASSERT_TRUE(m->write(r->SessionID, "hello", true));
  auto p = PollUntilExited(*m, r->SessionID);
  EXPECT_EQ(p.Output, "got:hello");
  EXPECT_EQ(p.ExitCode, 0);
  EXPECT_EQ(m->write(r->SessionID, "again", true).error().message(), "session is not running");
}

TEST(ManagerTest, KillEndsTheWholeGroup) {
  auto m = NewManager();
  auto r = m->Exec(base::Context(), Background("sleep 300 & echo $!; sleep 300 & echo $!; echo $$; wait"));
  ASSERT_TRUE(r);
  std::vector<pid_t> pids;
  std::string text;
  // A poll of a loaded machine may come back empty: only the three printed ids count.
  ASSERT_TRUE(testkit::Eventually([&] {
    const std::string out = m->poll(r->SessionID, std::nullopt)->Output;
    if (!out.empty()) text += out + "\n";
    pids.clear();
    std::istringstream in(text);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids.size() >= 3;
  })) << text;
  ASSERT_EQ(pids.size(), 3u) << text;
  ASSERT_TRUE(m->kill(r->SessionID));
  EXPECT_EQ(PollUntilExited(*m, r->SessionID).ExitCode, 1);
  EXPECT_TRUE(testkit::Eventually([&] {
    return std::none_of(pids.begin(), pids.end(), [](pid_t pid) { return platform::ProcessRunning(pid); });
  }));
}

TEST(ManagerTest, CloseEndsEverySessionsGroupAndRefusesLaterCommands) {
  auto m = NewManager();
  std::vector<std::string> ids;
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    auto r = m->Exec(base::Context(), Background("sleep 300 & echo $!; wait"));
    ASSERT_TRUE(r);
    std::string text;
    ASSERT_TRUE(testkit::Eventually([&] {
      text += m->poll(r->SessionID, std::nullopt)->Output;
      return !base::IsBlank(text);
    }));
    pids.push_back(std::stoi(text));
    ids.push_back(r->SessionID);
  }
  ASSERT_TRUE(m->Close());
  EXPECT_TRUE(testkit::Eventually([&] {
    return std::none_of(pids.begin(), pids.end(), [](pid_t pid) { return platform::ProcessRunning(pid); });
  }));
  EXPECT_FALSE(m->poll(ids[0], std::nullopt)) << "closed sessions are gone";
  auto later = m->Exec(base::Context(), Foreground("echo hi"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "command manager is closed");
}

TEST(ManagerTest, ACommandThatIgnoresTerminationIsForced) {
  auto m = NewManager();
  auto r = m->Exec(base::Context(), Background("trap '' TERM; echo ready; while true; do sleep 0.1; done"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(testkit::Eventually([&] { return m->poll(r->SessionID, std::nullopt)->Output == "ready"; }));
  ASSERT_TRUE(m->kill(r->SessionID));
  EXPECT_EQ(PollUntilExited(*m, r->SessionID).ExitCode, 1);
}

TEST(ManagerTest, SessionTimeOutAndCancelledWait) {
  auto m = NewManager();
  execParams p = Background("sleep 300");
  p.TimeoutS = 1;
  auto r = m->Exec(base::Context(), p);
  ASSERT_TRUE(r);
  EXPECT_EQ(PollUntilExited(*m, r->SessionID).ExitCode, 1);

  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  execParams waited;
  waited.Command = "sleep 300";
  auto err = m->Exec(ctx, waited);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "context deadline exceeded");
  // The killed session stays in the table.
  EXPECT_EQ(m->ListSessions().size(), 2u);
}

TEST(ManagerTest, ForegroundTimeOutAnswersWhileAGrandchildHoldsThePipe) {
  auto m = NewManager();
  execParams p = Foreground("setsid sleep 120 & echo $!; sleep 120");
  p.TimeoutS = 1;
  auto start = std::chrono::steady_clock::now();
  auto r = m->Exec(base::Context(), p);
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(r->Status, "exited");
  EXPECT_EQ(r->ExitCode, 1);
  kill(static_cast<pid_t>(std::stol(r->Output)), SIGKILL);
  EXPECT_TRUE(m->ListSessions().empty());
}

TEST(ManagerTest, RepeatGuardBlocksTheThirdIdenticalFailure) {
  testkit::TempDir dir;
  testutil::ManualClock clock;
  auto m = NewManager({WithClock(clock.Fn())});
  const std::string runs = dir / "runs";
  execParams fail = Foreground("echo run >> " + runs + "; head -c 3000 /dev/zero | tr '\\0' e; echo; echo tail-$V; exit 3");
  fail.Env = {{"V", "1"}};
  for (int i = 0; i < 2; ++i) {
    auto r = m->Exec(base::Context(), fail);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "exited");
    EXPECT_EQ(r->ExitCode, 3);
  }
  // Other blanks around the command, another yield and time-out: the same key.
  execParams same = fail;
  same.Command = "  " + fail.Command + "\n";
  same.YieldMs = 5000;
  same.TimeoutS = 99;
  auto blocked = m->Exec(base::Context(), same);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->Status, "blocked");
  EXPECT_EQ(blocked->ExitCode, 3);
  const std::string header =
      "exec_command repeat guard: this exact command has already failed 2 times with the same inputs. Do not call "
      "it again unchanged. Inspect the previous error and switch strategy or change the command syntax.\n"
      "Shell note: exec_command already runs inside bash -c. Do not wrap the command with bash -c or sh -c. If you "
      "need shell variables such as $name or $item, pass the raw command directly or write a temporary .sh "
      "script.\nPrevious error tail:\n";
  ASSERT_THAT(blocked->Output, StartsWith(header));
  std::string tail = blocked->Output.substr(header.size());
  EXPECT_EQ(tail.size(), kFailureTailBytes);
  EXPECT_THAT(tail, testing::EndsWith("eee\ntail-1\n"));
  EXPECT_EQ(ReadFile(runs), "run\nrun\n");  // nothing ran

  // Another value of a variable is another key.
  execParams other = fail;
  other.Env = {{"V", "2"}};
  EXPECT_EQ(m->Exec(base::Context(), other)->Status, "exited");

  // Ten minutes after the last failure the record no longer blocks.
  clock.Advance(10min);
  EXPECT_EQ(m->Exec(base::Context(), fail)->Status, "exited");
  EXPECT_EQ(m->Exec(base::Context(), fail)->Status, "exited");
  EXPECT_EQ(m->Exec(base::Context(), fail)->Status, "blocked");

  // A success clears the records.
  EXPECT_EQ(m->Exec(base::Context(), Foreground("true"))->ExitCode, 0);
  EXPECT_EQ(m->Exec(base::Context(), fail)->Status, "exited");
  EXPECT_EQ(ReadFile(runs), "run\nrun\nrun\nrun\nrun\nrun\n");
}

TEST(ManagerTest, RepeatGuardKeyAndMessage) {
  EXPECT_EQ(commandFailureKey("  ls  ", "/tmp/a/../b/", {{"B", "2"}, {"A", "1"}}, true, false),
            "ls\nworkdir=/tmp/b\npty=true\nbackground=false\nenv:A=1\nenv:B=2");
  EXPECT_EQ(commandFailureKey("ls", " ", {}, false, true), "ls\npty=false\nbackground=true");
  commandFailureRecord quiet{2, 1, "  \n", {}};
  EXPECT_THAT(repeatedFailureMessage(quiet), testing::EndsWith("temporary .sh script.\n"));
}

TEST(ManagerTest, PseudoTerminalSessions) {
  auto m = NewManager();
  execParams tty;
  tty.Command = "tty";
  tty.Pty = true;
  auto r = m->Exec(base::Context(), tty);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "exited");
  EXPECT_THAT(r->Output, MatchesRegex("/dev/pts/[0-9]+"));

  execParams cat = Background("cat");
  cat.Pty = true;
  r = m->Exec(base::Context(), cat);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(m->write(r->SessionID, "hello", true));
  std::string text;
  EXPECT_TRUE(testkit::Eventually([&] {
    auto p = m->poll(r->SessionID, std::nullopt);
    if (!p->Output.empty()) text += p->Output + "\n";
    return text == "hello\nhello\n";  // the terminal's echo, then cat's
  })) << text;
  EXPECT_TRUE(m->kill(r->SessionID));
  EXPECT_EQ(PollUntilExited(*m, r->SessionID).ExitCode, 1);
}

TEST(ManagerTest, PolicyRedactorAndEnvironment) {
  testkit::TempDir dir;
  testkit::ScopedEnv python_path("PYTHONPATH", "/somewhere");
  std::vector<CommandRequest> seen;
  auto m = NewManager({
      WithCommandPolicy([&](const base::Context&, const CommandRequest& req) -> base::Status {
        seen.push_back(req);
        if (base::HasPrefix(req.Command, "touch")) return base::Err("refused: {}", req.Command);
        return {};
      }),
      WithOutputRedactor([](const CommandRequest& req, const std::string& out) {
        return base::ReplaceAll(out, req.Env.at("SECRET_VALUE"), "[hidden]");
      }),
      WithBaseEnvProvider([] { return EnvMap{{"BASE_VAR", "base"}, {"", "dropped"}}; }),
      WithUnsetEnvProvider([] { return std::vector<std::string>{"PYTHONPATH"}; }),
      nullptr,
  });

  execParams refused = Foreground(" touch " + (dir / "marker") + " ");
  auto r = m->Exec(base::Context(), refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refused: touch " + (dir / "marker"));
  EXPECT_FALSE(std::filesystem::exists(dir / "marker"));

  execParams p = Foreground("echo $SECRET_VALUE $BASE_VAR ${PYTHONPATH-unset}; pwd");
  p.Workdir = dir.str();
  p.Env = {{"SECRET_VALUE", "s3cr3t"}};
  r = m->Exec(base::Context(), p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "[hidden] base unset\n" + dir.str() + "\n");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Workdir, dir.str());
  EXPECT_EQ(seen[1].Env.at("PWD"), dir.str());  // from the shell's snapshot in the folder
  EXPECT_EQ(seen[1].Env.at("BASE_VAR"), "base");
  EXPECT_EQ(seen[1].Env.count("PYTHONPATH"), 0u);
  EXPECT_EQ(seen[1].YieldMs, 0);

  p.Background = true;
  r = m->Exec(base::Context(), p);
  ASSERT_TRUE(r);
  EXPECT_EQ(PollUntilExited(*m, r->SessionID).Output, "[hidden] base unset\n" + dir.str());
}

TEST(ManagerTest, FinishedSessionsExpireAfterThirtyMinutes) {
  testutil::ManualClock clock;
  auto m = NewManager({WithClock(clock.Fn())});
  auto r = m->Exec(base::Context(), Background("true"));
  ASSERT_TRUE(r);
  PollUntilExited(*m, r->SessionID);
  clock.Advance(29min);
  ASSERT_EQ(m->ListSessions().size(), 1u);
  EXPECT_EQ(m->ListSessions()[0].ExitCode, 0);
  clock.Advance(1min);
  EXPECT_TRUE(m->ListSessions().empty());
}

TEST(ManagerTest, SessionOutputIsBoundedPerLineAndInAll) {
  auto m = NewManager();
  // The default call waits on a session: one 64 MiB line, then 64 MiB in long lines.
  execParams one_line;
  one_line.Command = "head -c 67108864 /dev/zero | tr '\\0' a; echo; echo end";
  one_line.YieldMs = 120000;  // a loaded machine still answers "exited"
  auto r = m->Exec(base::Context(), one_line);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Status, "exited");
  EXPECT_EQ(r->Output, std::string(kMaxLineBytes, 'a') + std::string(kLineCutMarker) + "\nend");

  auto bg = m->Exec(base::Context(), Background("head -c 67108864 /dev/zero | tr '\\0' b | fold -w 500000"));
  ASSERT_TRUE(bg) << bg.error().message();
  ASSERT_TRUE(testkit::Eventually([&] { return m->ListSessions()[0].Status == "exited"; }, 120s));
  auto p = m->poll(bg->SessionID, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->NextOffset, 135);
  EXPECT_GT(p->Offset, 0);
  EXPECT_LE(p->Output.size(), kModelTextLimit);
  EXPECT_GE(p->Output.size(), kMaxSessionBytes - 500001);
}

TEST(ManagerTest, SessionsAreCappedAndAFinishedOneMakesRoom) {
  auto m = NewManager();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxSessions; ++i) {
    auto r = m->Exec(base::Context(), Background("sleep 300"));
    ASSERT_TRUE(r) << r.error().message();
    ids.push_back(r->SessionID);
  }
  for (const execParams& p : {Background("sleep 300"), execParams{.Command = "sleep 300", .YieldMs = 50}}) {
    auto refused = m->Exec(base::Context(), p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "too many command sessions: 16 are running; end one with kill_session or wait for one to finish");
  }
  // The foreground road keeps no session and is not capped.
  EXPECT_EQ(m->Exec(base::Context(), Foreground("echo still"))->Output, "still\n");

  ASSERT_TRUE(m->kill(ids[3]));
  auto again = m->Exec(base::Context(), Background("echo room"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(PollUntilExited(*m, again->SessionID).Output, "room");
  EXPECT_FALSE(m->poll(ids[3], std::nullopt)) << "the finished session made room";
  EXPECT_EQ(m->ListSessions().size(), kMaxSessions);
  ASSERT_TRUE(m->Close());
}

// Every thread started while it lives asks for more stack than an address
// space holds, so that starting one fails as it does when threads run out.
class UnstartableThreads {
 public:
  UnstartableThreads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 47);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~UnstartableThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

TEST(ManagerTest, ThreadsThatCannotStartFailTheCommandNotTheProgram) {
  auto m = NewManager();
  // Warm what starts a thread once per program, so only the command's own are left.
  ASSERT_TRUE(m->Exec(base::Context(), Foreground("true")));
  ASSERT_TRUE(m->Exec(base::Context(), Background("true")));
  const std::string marker = "3007" + std::to_string(getpid());
  {
    UnstartableThreads no_threads;
    for (const execParams& p : {Background("sleep " + marker), Foreground("sleep " + marker)}) {
      auto r = m->Exec(base::Context(), p);
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), StartsWith("cannot start the command"));
    }
  }
  EXPECT_TRUE(testkit::Eventually([&] { return CountProcessesWithArg(marker) == 0; }));
  EXPECT_EQ(m->ListSessions().size(), 1u);  // the warm-up's
  auto r = m->Exec(base::Context(), Background("echo fine"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(PollUntilExited(*m, r->SessionID).Output, "fine");
}

TEST(ManagerTest, CommandsStartInTheWorkspace) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "sub");
  auto m = NewManager({WithWorkspace(dir.str())});
  EXPECT_EQ(m->Exec(base::Context(), Foreground("pwd"))->Output, dir.str() + "\n");
  execParams relative = Foreground("pwd");
  relative.Workdir = "sub";
  EXPECT_EQ(m->Exec(base::Context(), relative)->Output, (dir / "sub") + "\n");
  execParams absolute = Background("pwd");
  absolute.Workdir = "/";
  auto r = m->Exec(base::Context(), absolute);
  ASSERT_TRUE(r);
  EXPECT_EQ(PollUntilExited(*m, r->SessionID).Output, "/");
}

TEST(ManagerTest, VariablesThatRunCodeBeforeTheCommandAreRefused) {
  testkit::TempDir dir;
  auto m = NewManager();
  for (const std::string name : {"BASH_ENV", "ENV", "PROMPT_COMMAND", "LD_PRELOAD", "LD_LIBRARY_PATH",
                                 "BASH_FUNC_echo%%"}) {
    execParams p = Foreground("touch " + (dir / "ran"));
    p.Env = {{"HARMLESS", "1"}, {name, dir / "x"}};
    auto r = m->Exec(base::Context(), p);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(),
              "exec_command blocked by safety policy: the variable " + name + " may not be set for a command");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  // Names compare exactly: a look-alike is an ordinary variable.
  execParams p = Foreground("echo $bash_env");
  p.Env = {{"bash_env", "fine"}};
  EXPECT_EQ(m->Exec(base::Context(), p)->Output, "fine\n");
}

}  // namespace
}  // namespace brindell::service::work::octool
