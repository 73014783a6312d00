/*
 * Runs real child processes and checks their output, exit status, start errors and the way whole
 * process trees end or survive. Most children are the helper program at kChild, whose first
 * argument picks what it does; ChildOptions builds the start options for it. Output is gathered by
 * callbacks and looked at after Wait, which must not return before the last of it has been
 * delivered. Tests about trees learn the process ids from a file the helper writes, and since
 * processes end in their own time, they poll for the result with Eventually.
 */
#include "platform/process/process.h"

#include "base/text/text.h"
#include "platform/process/child_umask.h"
#include "platform/process/process_internal.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace brindell::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using brindell::testkit::Eventually;

// Has to come out absolute, since a relative executable path is refused at the start, as
// StartErrorsNameTheStep checks.
const std::filesystem::path kChild = std::filesystem::path(BRINDELL_TOOLS_DIR) / "platform_child";

using TempDir = ::brindell::testkit::TempDir;

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads "<pid> <pid>" from a file a helper writes whole.
std::pair<pid_t, pid_t> ReadPids(const std::filesystem::path& p) {
  std::pair<pid_t, pid_t> pids{0, 0};
  // The file may not exist yet or still be empty; the extraction then fails and is tried again. If
  // the time runs out, an id that was never read stays 0.
  Eventually([&] {
    std::istringstream in(ReadAll(p));
    return static_cast<bool>(in >> pids.first >> pids.second);
  });
  return pids;
}

// Gathers lines from a sink that runs outside the test's thread. Sink captures this, so a
// Collected has to outlive the process that writes to it; the tests declare it before the handle.
// They read lines without the lock, which is sound because Wait has returned by then and no
// further line comes.
struct Collected {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
};

StartOptions ChildOptions(std::vector<std::string> args) {
  StartOptions o;
  o.executable = kChild;
  o.args = std::move(args);
  return o;
}

TEST(LineSplitterTest, CutsLinesAcrossChunks) {
  std::vector<std::string> lines;
  LineSplitter s([&](std::string_view l) { lines.emplace_back(l); });
  s.Write("ab");
  s.Write("c\nde");
  s.Write("f\r\n\ng\r");
  // Before this call "g\r" is pending, so the carriage return and its newline arrive in different
  // chunks and must still be dropped together. "last" then stays pending until Finish.
  s.Write("\nlast");
  EXPECT_THAT(lines, ElementsAre("abc", "def", "", "g"));
  s.Finish();
  EXPECT_THAT(lines, ElementsAre("abc", "def", "", "g", "last"));
  s.Finish();  // nothing pending any more
  EXPECT_EQ(lines.size(), 5u);
}

TEST(ProcessTest, LinesOfStdoutAndStderrAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string status_text;
  };
  for (const Case& c : {Case{{"print", "one", "two words"}, 0, "exit status 0"}, Case{{"exit", "3"}, 3, "exit status 3"}}) {
    Collected out;
    auto o = ChildOptions(c.args);
    o.std_out = Stdio::Lines(out.Sink());
    auto p = StartProcess(std::move(o));
    ASSERT_TRUE(p) << p.error().message();
    auto st = (*p)->Wait(base::Context());
    // Exiting with 3 is a result and not an error: Wait succeeds and the status carries the code.
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->String(), c.status_text);
    if (c.code == 0) {
      EXPECT_THAT(out.lines, ElementsAre("one", "two words"));
    }
  }

  Collected err;
  auto o = ChildOptions({"stderr", "bad thing"});
  o.std_err = Stdio::Lines(err.Sink());
  auto p = StartProcess(std::move(o));
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait(base::Context()));
  EXPECT_THAT(err.lines, ElementsAre("bad thing"));
}

// Without a newline the text stays inside the splitter until the reader meets the end of the pipe
// and calls finish. Wait therefore has to wait for the reader as well as for the child, or the
// list would still be empty here.
TEST(ProcessTest, UnfinishedLastLineArrivesBeforeWaitReturns) {
  Collected out;
  auto o = ChildOptions({"partial", "no newline"});
  o.std_out = Stdio::Lines(out.Sink());
  auto p = StartProcess(std::move(o));
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait(base::Context()));
  EXPECT_THAT(out.lines, ElementsAre("no newline"));
}

// A Writer has no splitter in between, so the lone carriage return and the one before the newline
// both arrive, which Lines would not show.
TEST(ProcessTest, WriterGetsTheRawBytes) {
  std::mutex mu;
  std::string got;
  auto o = ChildOptions({"partial", "10%\r20%\r\n"});
  o.std_out = Stdio::Writer([&](std::string_view b) {
    std::lock_guard lock(mu);
    got.append(b);
  });
  auto p = StartProcess(std::move(o));
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait(base::Context()));
  EXPECT_EQ(got, "10%\r20%\r\n");
}

TEST(ProcessTest, ChildrenInheritOnlyTheirStandardStreams) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  int leaky = open("/dev/null", O_RDONLY);
  // Stays open until after Wait, so the child is started while the descriptor could be inherited.
  // It does not close on exec by itself; a list of just 0, 1 and 2 shows that the start deals with
  // it.
  ASSERT_GE(leaky, 0);
  Collected out;
  auto o = ChildOptions({"fds"});
  o.std_out = Stdio::Lines(out.Sink());
  auto p = StartProcess(std::move(o));
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait(base::Context()));
  close(leaky);
  EXPECT_THAT(out.lines, ElementsAre("0", "1", "2"));
}

TEST(ProcessTest, ManyLinesAreAllDelivered) {
  Collected out;
  auto o = ChildOptions({"lines", "20000"});
  o.std_out = Stdio::Lines(out.Sink());
  auto p = StartProcess(std::move(o));
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait(base::Context()));
  ASSERT_EQ(out.lines.size(), 20000u);
  EXPECT_EQ(out.lines.back(), "line 20000");
}

TEST(ProcessTest, EnvironmentIsExactlyTheGivenOne) {
  Collected out;
  auto o = ChildOptions({"env"});
  // A given list replaces our environment instead of adding to it, so not even PATH may show up in
  // the output.
  o.env = std::vector<std::string>{"A=1", "B=two words"};
  o.std_out = Stdio::Lines(out.Sink());
  auto p = StartProcess(std::move(o));
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait(base::Context()));
  EXPECT_THAT(out.lines, ElementsAre("A=1", "B=two words"));
}

TEST(ProcessTest, WorkingFolderAndFileOutput) {
  TempDir dir;
  auto log = dir.path() / "out.log";
  {
    std::ofstream(log) << "earlier\n";
  }
  auto o = ChildOptions({"pwd"});
  o.dir = dir.path();
  // Without the second argument the file is appended to, so "earlier" must survive.
  o.std_out = Stdio::File(log);
  o.std_err = Stdio::SameAsStdout();
  auto p = StartProcess(std::move(o));
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait(base::Context()));
  EXPECT_EQ(ReadAll(log), "earlier\n" + dir.path().string() + "\n");

  // The text comes through stderr while the file was given for stdout, so finding it there proves
  // the sharing; that "earlier" is gone proves the truncation.
  auto truncate = ChildOptions({"stderr", "err"});
  truncate.std_out = Stdio::File(log, /*append=*/false);
  truncate.std_err = Stdio::SameAsStdout();
  auto q = StartProcess(std::move(truncate));
  ASSERT_TRUE(q);
  ASSERT_TRUE((*q)->Wait(base::Context()));
  EXPECT_EQ(ReadAll(log), "err\n");
}

TEST(ProcessTest, StartErrorsNameTheStep) {
  struct Case {
    StartOptions options;
    std::string message;
  };
  auto missing_dir = ChildOptions({"pwd"});
  missing_dir.dir = "/nonexistent/folder";
  StartOptions missing_exe;
  missing_exe.executable = "/nonexistent/program";
  StartOptions relative;
  relative.executable = "platform_child";
  auto bad_file = ChildOptions({"pwd"});
  bad_file.std_out = Stdio::File("/nonexistent/folder/log");
  std::vector<Case> cases;
  // The failures arise at different points: chdir and exec fail in the child, which reports its
  // step and errno through a pipe, while the log file cannot be opened before any child exists.
  // The messages keep these apart.
  cases.push_back({missing_dir, "chdir /nonexistent/folder: No such file or directory"});
  cases.push_back({missing_exe, "fork/exec /nonexistent/program: No such file or directory"});
  cases.push_back({relative, "executable path must be absolute: platform_child"});
  cases.push_back({bad_file, "open /nonexistent/folder/log: No such file or directory"});
  for (auto& c : cases) {
    auto p = StartProcess(c.options);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.message);
  }
}

TEST(ProcessTest, PipesBothWays) {
  auto o = ChildOptions({"cat"});
  o.std_in = Stdio::Pipe();
  o.std_out = Stdio::Pipe();
  auto p = StartProcess(std::move(o));
  ASSERT_TRUE(p);
  {
    // The scope closes our write end, which gives the child its end of input; left open, the child
    // would keep reading and the loop below would never finish. The 19 bytes fit into the pipe, so
    // the write does not block although nobody reads the output yet.
    UniqueFd in = (*p)->TakeStdin();
    ASSERT_TRUE(in);
    std::string text = "first\r\nsecond\nthird";
    ASSERT_EQ(write(in.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  EXPECT_FALSE((*p)->TakeStdin());  // taken once
  LineReader reader((*p)->TakeStdout());
  std::vector<std::string> lines;
  while (true) {
    auto line = reader.ReadLine(base::Context());
    ASSERT_TRUE(line);
    // A successful result with an empty optional is the end of the output. A read error has
    // already failed the assertion above, so the two cannot be confused.
    if (!*line) break;
    lines.push_back(**line);
  }
  EXPECT_THAT(lines, ElementsAre("first", "second", "third"));
  EXPECT_TRUE((*p)->Wait(base::Context()));
}

TEST(ProcessTest, WaitHonoursContextAndKillEndsChild) {
  auto p = StartProcess(ChildOptions({"sleep", "60"}));
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->Running());
  // Running out of time ends the waiting and not the child, which must still be running
  // afterwards.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 200ms);
  auto st = (*p)->Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kDeadlineExceededCode));
  EXPECT_TRUE((*p)->Running());

  // A cancel from another thread wakes a waiter at once.
  auto [ctx2, cancel2] = base::WithCancel(base::Context());
  // The pause lets the main thread get into Wait first, so that the cancel has a waiter to wake.
  std::jthread canceller([c = cancel2] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  EXPECT_FALSE((*p)->Wait(ctx2));

  ASSERT_TRUE((*p)->Kill());
  auto done = (*p)->Wait(base::Context());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->signal, SIGKILL);
  EXPECT_EQ(done->String(), "signal: killed");
  EXPECT_FALSE((*p)->Running());
}

TEST(ProcessTest, ExitedJobChildIsNotRunningForProcessRunning) {
  auto p = StartProcess(ChildOptions({"exit", "0"}));
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait(base::Context()));
  // Kept as a zombie until the job closes, which ProcessRunning must not count.
  EXPECT_FALSE(ProcessRunning((*p)->pid()));
  // Shows that the check can say yes, so the refusals around it mean something. To kill, 0 and
  // negative numbers name process groups, so they must not pass as the id of one running process.
  EXPECT_TRUE(ProcessRunning(getpid()));
  EXPECT_FALSE(ProcessRunning(0));
  EXPECT_FALSE(ProcessRunning(-5));
  (*p)->CloseJob();
  EXPECT_FALSE((*p)->Signal(SIGTERM));  // reaped: its id may belong to someone else now
}

TEST(ProcessTest, ClosingTheJobKillsTheGrandchild) {
  TempDir dir;
  auto pidfile = dir.path() / "pids";
  auto p = StartProcess(ChildOptions({"tree", pidfile.string()}));
  ASSERT_TRUE(p);
  auto [child, grandchild] = ReadPids(pidfile);
  // Ties the file to this handle's child. The grandchild is then seen alive before the job closes,
  // without which its later absence would prove nothing.
  ASSERT_EQ(child, (*p)->pid());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ProcessRunning(grandchild));
  (*p)->CloseJob();
  EXPECT_TRUE(Eventually([&] { return !ProcessRunning(child) && !ProcessRunning(grandchild); }));
  // The status must still be there after the job has closed, when the child may have been reaped
  // already.
  auto st = (*p)->Wait(base::Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
}

// The live job keepers of this program: children of ours that the registry knows.
std::set<pid_t> OurKeepers() {
  std::set<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = 0;
    std::istringstream name(entry.path().filename().string());
    // Entries such as "self" or "meminfo" do not start with a number and are passed over.
    if (!(name >> pid) || !internal::IsJobKeeper(pid)) continue;
    std::string stat = ReadAll(entry.path() / "stat");
    // The command name stands in parentheses and may hold spaces and parentheses itself, so the
    // fields are read from behind the last one: "812 (a) b) S 700" leaves "S 700", the state and
    // the parent's id. A process that ended meanwhile gives empty text and is skipped.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == getpid()) found.insert(pid);
  }
  return found;
}

// Closing a job waits for its keeper; a Wait on another thread must not wait
// with it. A stopped keeper holds the close until it is continued, so Wait
// returning while the keeper still lives shows that the close kept no lock.
TEST(ProcessTest, WaitIsNotHeldUpByAJobThatIsClosing) {
  // Keepers that were there before the start are subtracted, so the one left over belongs to this
  // job.
  const std::set<pid_t> before = OurKeepers();
  auto p = StartProcess(ChildOptions({"sleep", "60"}));
  ASSERT_TRUE(p);
  std::vector<pid_t> fresh;
  for (pid_t k : OurKeepers()) {
    if (before.count(k) == 0) fresh.push_back(k);
  }
  ASSERT_EQ(fresh.size(), 1u);
  const std::optional<pid_t> keeper = fresh[0];
  ASSERT_EQ(kill(*keeper, SIGSTOP), 0);
  // Closes on a thread of its own, since the call cannot return while the keeper is stopped. The
  // copied handle keeps the process object alive for it.
  std::jthread closer([proc = *p] { proc->CloseJob(); });

  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  auto st = (*p)->Wait(ctx);
  // Has to be sampled before the keeper is continued; afterwards it may end at any moment and the
  // answer would say nothing about the lock.
  const bool keeper_alive = ProcessRunning(*keeper);
  // Comes before the join and before any assertion on the result. The closer waits for the keeper,
  // so joining it first would hang, and a failed assertion would leave the test with the keeper
  // still stopped and hang in the thread's destructor.
  kill(*keeper, SIGCONT);
  closer.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(keeper_alive);
  EXPECT_FALSE(internal::IsJobKeeper(*keeper));  // reaped and forgotten by the close
  EXPECT_FALSE((*p)->Signal(SIGTERM));           // the child is reaped once the keeper is gone
}

// A terminal's Ctrl-C or a service stop reaches our whole process group, the
// keepers included: they must stay and still end their job when it closes.
TEST(ProcessTest, KeeperOutlivesSignalsToOurGroupAndStillEndsTheJob) {
  TempDir dir;
  auto pidfile = dir.path() / "pids";
  const std::set<pid_t> before = OurKeepers();
  auto p = StartProcess(ChildOptions({"tree", pidfile.string()}));
  ASSERT_TRUE(p);
  auto [child, grandchild] = ReadPids(pidfile);
  ASSERT_GT(grandchild, 0);
  std::vector<pid_t> fresh;
  for (pid_t k : OurKeepers()) {
    if (before.count(k) == 0) fresh.push_back(k);
  }
  ASSERT_EQ(fresh.size(), 1u);
  // Sent to the keeper's own id and not to the group, which would hit this test program as well.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE}) {
    ASSERT_EQ(kill(fresh[0], sig), 0) << sig;
  }
  // Gives a deadly signal time to take effect; checked at once, a dying keeper could still look
  // alive.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ProcessRunning(fresh[0]));
  EXPECT_TRUE(ProcessRunning(grandchild));
  (*p)->CloseJob();
  EXPECT_TRUE(Eventually([&] { return !ProcessRunning(child) && !ProcessRunning(grandchild); }));
  EXPECT_FALSE(internal::IsJobKeeper(fresh[0]));
}

TEST(ProcessTest, DroppingTheLastHandleClosesTheJob) {
  TempDir dir;
  auto pidfile = dir.path() / "pids";
  std::pair<pid_t, pid_t> pids;
  {
    auto p = StartProcess(ChildOptions({"tree", pidfile.string()}));
    ASSERT_TRUE(p);
    // Read while the handle lives, as dropping it kills the processes that are to write the file.
    pids = ReadPids(pidfile);
  }
  EXPECT_TRUE(Eventually([&] { return !ProcessRunning(pids.first) && !ProcessRunning(pids.second); }));
}

TEST(ProcessTest, JobDiesWithItsParentKilledBySigkill) {
  TempDir dir;
  auto pidfile = dir.path() / "pids";
  auto parent = StartProcess(ChildOptions({"job-parent", pidfile.string(), "job"}));
  ASSERT_TRUE(parent);
  auto [child, grandchild] = ReadPids(pidfile);
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(ProcessRunning(child));
  ASSERT_TRUE(ProcessRunning(grandchild));

  // The tree is the job of this helper and not of the test. SIGKILL leaves the helper no chance to
  // clean up, so its job has to be ended from outside it.
  ASSERT_EQ(kill((*parent)->pid(), SIGKILL), 0);
  auto st = (*parent)->Wait(base::Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !ProcessRunning(child) && !ProcessRunning(grandchild); }));
}

TEST(ProcessTest, DetachedChildSurvivesItsParent) {
  TempDir dir;
  auto pidfile = dir.path() / "pids";
  auto parent = StartProcess(ChildOptions({"job-parent", pidfile.string(), "detached"}));
  ASSERT_TRUE(parent);
  auto [child, grandchild] = ReadPids(pidfile);
  ASSERT_GT(child, 0);
  // A session leader also leads its own process group, which is why the kill of -child further
  // down reaches the child and the grandchild together.
  ASSERT_EQ(getsid(child), child);  // a session of its own

  ASSERT_EQ(kill((*parent)->pid(), SIGKILL), 0);
  ASSERT_TRUE((*parent)->Wait(base::Context()));
  // Survival cannot be polled for, so the test waits long enough for a wrongful kill to show.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(ProcessRunning(child));
  EXPECT_TRUE(ProcessRunning(grandchild));
  kill(-child, SIGKILL);  // clean up its group
  EXPECT_TRUE(Eventually([&] { return !ProcessRunning(child) && !ProcessRunning(grandchild); }));
}

TEST(ProcessTest, DetachedHandleDropLeavesChildRunning) {
  pid_t pid = 0;
  {
    auto o = ChildOptions({"sleep", "60"});
    o.detached = true;
    auto p = StartProcess(std::move(o));
    ASSERT_TRUE(p);
    pid = (*p)->pid();
  }
  // The handle is gone by now; the pause leaves time for a kill that must not come.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(ProcessRunning(pid));
  kill(pid, SIGKILL);
  // The background reaper collects it: no zombie stays behind for long.
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(fmt::format("/proc/{}", pid)); }));
}

// A detached child that never stops writing keeps its output pipe busy; the
// handle must still go away after the drain time instead of reading forever.
TEST(ProcessTest, DroppingTheHandleOfAChattyDetachedChildReturns) {
  StartOptions o;
  o.executable = "/usr/bin/yes";
  o.detached = true;
  // Counted on another thread and so atomic, and declared before the handle because the sink
  // writes to it for as long as the child's output is read.
  std::atomic<std::size_t> bytes{0};
  o.std_out = Stdio::Writer([&](std::string_view b) { bytes += b.size(); });
  auto p = StartProcess(std::move(o));
  ASSERT_TRUE(p) << p.error().message();
  pid_t pid = (*p)->pid();
  // Makes sure that output is flowing before the drop; a quiet pipe would let the reader leave
  // early without needing the drain time.
  ASSERT_TRUE(Eventually([&] { return bytes.load() > 0; }));
  std::promise<void> dropped;
  auto done = dropped.get_future();
  // Dropped on a thread of its own, so a handle that never returns becomes a failed expectation
  // after 30 s and does not hang the test. That limit has to stay above the drain time.
  std::jthread dropper([&] {
    p->reset();
    dropped.set_value();
  });
  bool returned = done.wait_for(30s) == std::future_status::ready;
  kill(pid, SIGKILL);  // also frees a handle stuck reading
  dropper.join();
  EXPECT_TRUE(returned);
  // A zombie keeps its entry in /proc, so the missing entry shows that the child was reaped and
  // not merely killed.
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(fmt::format("/proc/{}", pid)); }));
}

TEST(RunCommandTest, CapturesOutputAndStatus) {
  auto r = RunCommand(base::Context(), kChild, {"print", "a", "b"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "a\nb\n");
  EXPECT_TRUE(r->status.Success());

  CommandOptions with_input;
  with_input.input = "fed through stdin";
  auto cat = CommandOutput(base::Context(), kChild, {"cat"}, with_input);
  ASSERT_TRUE(cat);
  EXPECT_EQ(*cat, "fed through stdin");

  // A child that never reads its input must not take us down with SIGPIPE.
  CommandOptions unread;
  // 1,048,576 bytes are far more than a pipe holds by default, so the write cannot finish into the
  // buffer and has to meet the closed read end.
  unread.input = std::string(1 << 20, 'x');
  auto ignored = RunCommand(base::Context(), kChild, {"exit", "0"}, unread);
  ASSERT_TRUE(ignored) << ignored.error().message();
  EXPECT_TRUE(ignored->status.Success());

  CommandOptions capped;
  capped.max_output_bytes = 10;
  auto cut = RunCommand(base::Context(), kChild, {"lines", "1000"}, capped);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->output, "line 1\nlin");
  EXPECT_TRUE(cut->status.Success());
}

TEST(ChildUmaskTest, ChildrenStartWithTheMaskGivenThemNotOurs) {
  // umask sets the new mask and returns the old one, which is kept for putting back at the end
  // because the mask belongs to the whole process.
  const mode_t ours = ::umask(077);
  auto child_mask = [] {
    auto out = CommandOutput(base::Context(), "/bin/sh", {"-c", "umask"});
    // An error's text takes the place of the mask, so a failed command shows its cause in the
    // comparison.
    return out ? std::string(base::TrimSpace(*out)) : out.error().message();
  };
  EXPECT_EQ(child_mask(), "0077") << "before it is set, a child inherits our mask";
  SetChildUmask(022);
  EXPECT_EQ(child_mask(), "0022");
  SetChildUmask(ours);
  ::umask(ours);
}

TEST(RunCommandTest, FailureCarriesStatusAndStderr) {
  // Text on stderr alone does not make a command fail; the exit status decides.
  auto r = CommandOutput(base::Context(), kChild, {"stderr", "no such device"});
  ASSERT_TRUE(r);  // exit 0
  auto bad = CommandOutput(base::Context(), kChild, {"exit", "2"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "exit status 2");
  // The typed failure can be taken out of the error, so callers get the code without parsing the
  // message.
  auto* failure = base::As<CommandFailure>(bad.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->status.code, 2);
}

TEST(RunCommandTest, TimeoutKillsTheCommand) {
  CommandOptions o;
  o.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = RunCommand(base::Context(), kChild, {"sleep", "60"}, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceededCode));
  EXPECT_THAT(r.error().message(), HasSubstr("command timed out after 300ms"));
  // Well below the child's 60 s, so the command was ended and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the call, and reported as a cancel and not as a timeout.
  cancel();
  auto canceled = RunCommand(ctx, kChild, {"sleep", "60"});
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::kCanceledCode));
}

TEST(LookPathTest, FindsProgramsOnPathOnly) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_TRUE(sh->is_absolute());
  auto none = LookPath("no-such-program-here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "exec: \"no-such-program-here\": executable file not found in $PATH");
  // A relative path with a slash is refused, while an absolute path to a program is accepted.
  EXPECT_FALSE(LookPath("relative/prog"));
  EXPECT_TRUE(LookPath(kChild.string()));
}

TEST(CurrentProcessTest, ExecutableAndArguments) {
  auto exe = CurrentExecutable();
  ASSERT_TRUE(exe);
  // This is the file name of the test program itself, so renaming its binary means changing it
  // here.
  EXPECT_EQ(exe->filename(), "platform_process_test");
}

}  // namespace
}  // namespace brindell::platform
