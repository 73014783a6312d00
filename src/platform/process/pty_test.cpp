#include "platform/process/pty.h"

#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

namespace brindell::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

PtyOptions Bash(std::string script) {
  PtyOptions o;
  o.executable = "/bin/bash";
  o.args = {"-c", std::move(script)};
  return o;
}

// Reads the master until done(text so far) holds or 20 s pass.
std::string ReadUntil(const PtyProcess& p, const std::function<bool(const std::string&)>& done) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done(text) && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{p.master(), POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(p.master(), buf, sizeof buf);
    if (n <= 0) break;  // EIO: the terminal has no holder left
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Fields 5 and 6 of /proc/<pid>/stat: the process group and the session.
std::pair<long, long> GroupAndSession(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  rest >> state >> ppid >> pgrp >> session;
  return {pgrp, session};
}

TEST(PtyTest, ChildOwnsATerminalSessionOfTheFixedSize) {
  auto p = StartPty(Bash("tty; stty size; read x"));
  ASSERT_TRUE(p) << p.error().message();
  std::string out = ReadUntil(**p, [](const std::string& t) { return t.find(" 80") != std::string::npos; });
  EXPECT_THAT(out, MatchesRegex("/dev/pts/[0-9]+\r\n24 80\r\n"));
  auto [pgrp, session] = GroupAndSession((*p)->pid());
  EXPECT_EQ(pgrp, (*p)->pid());
  EXPECT_EQ(session, (*p)->pid());
  EXPECT_FALSE((*p)->TryWait().has_value());
}

TEST(PtyTest, InputWrittenToTheMasterReachesTheChildAndIsEchoed) {
  auto p = StartPty(Bash("cat"));
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(::write((*p)->master(), "ping\n", 5), 5);
  // Once as the terminal's echo, once as cat's output.
  std::string out = ReadUntil(**p, [](const std::string& t) { return t == "ping\r\nping\r\n"; });
  EXPECT_EQ(out, "ping\r\nping\r\n");
  ASSERT_TRUE((*p)->SignalGroup(SIGTERM));
  auto st = (*p)->Wait(base::Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
}

TEST(PtyTest, ExitStatusAndEnvironmentAndFolder) {
  testkit::TempDir dir;
  PtyOptions o = Bash("echo \"$PTY_TEST_VALUE:$PWD\"; exit 3");
  o.env = std::vector<std::string>{"PTY_TEST_VALUE=v1"};
  o.dir = dir.path();
  auto p = StartPty(o);
  ASSERT_TRUE(p) << p.error().message();
  auto st = (*p)->Wait(base::Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(ReadUntil(**p, [](const std::string&) { return false; }), "v1:" + dir.str() + "\r\n");
}

TEST(PtyTest, StartFailuresNameTheStep) {
  PtyOptions bad_dir = Bash("true");
  bad_dir.dir = "/nonexistent-pty-folder";
  auto p = StartPty(bad_dir);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), HasSubstr("chdir /nonexistent-pty-folder"));

  PtyOptions bad_exe;
  bad_exe.executable = "/nonexistent-pty-program";
  p = StartPty(bad_exe);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), HasSubstr("fork/exec /nonexistent-pty-program"));

  bad_exe.executable = "relative";
  EXPECT_FALSE(StartPty(bad_exe));
}

TEST(PtyTest, WaitEndsWithTheContextAndDestroyingKillsTheGroup) {
  auto p = StartPty(Bash("sleep 300 & echo $!; wait"));
  ASSERT_TRUE(p) << p.error().message();
  std::string out = ReadUntil(**p, [](const std::string& t) { return t.find('\n') != std::string::npos; });
  pid_t child = static_cast<pid_t>(std::stol(out));
  pid_t leader = (*p)->pid();

  auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
  EXPECT_FALSE((*p)->Wait(ctx));

  p->reset();
  EXPECT_TRUE(testkit::Eventually([&] { return kill(child, 0) != 0 && kill(leader, 0) != 0; }));
}

}  // namespace
}  // namespace brindell::platform
