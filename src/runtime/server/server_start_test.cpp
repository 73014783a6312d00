/*
 * Runs StartReadyServer on small shell scripts, one for each way a start can end, and checks the
 * error's code, message and detail and that the child's process is gone. ShellPlan supplies a
 * working plan whose readiness is a fixed answer, and each case changes just what it needs. The
 * later tests cover a start that succeeds and the grace period after the limit.
 */
#include "runtime/server/server_start.h"

#include "runtime/server/start_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>

namespace brindell::runtime {
namespace {

using namespace std::chrono_literals;

// With ready false the wait can end only by an exit, the check, the context or the limit. That
// limit is 20 s, so cases meant to time out shorten it.
ServerStartPlan ShellPlan(const std::string& script, bool ready) {
  ServerStartPlan plan;
  plan.spec.executable = "/bin/sh";
  plan.spec.args = {"-c", script};
  plan.spec.dir = "/";
  plan.spec.env = {"PATH=/usr/bin:/bin"};
  plan.limit = 20s;
  plan.step = 10ms;
  plan.ready = [ready](const ServerChild&) { return ready; };
  plan.start_failed = "failed to start x";
  plan.exited = "x process exited unexpectedly";
  plan.timed_out = "timeout waiting for x";
  plan.log_tail = [] { return std::string("last words\n"); };
  return plan;
}

// Each way a start ends but ready is the kind's start error, with the child
// gone and the executable or the log tail where the kind reads them.
TEST(StartReadyServer, EveryEndButReadyIsAStartErrorAndLeavesNoChild) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
  // Derived from ctx and canceled before the cases run: the child is still launched, and the wait
  // gives up at its first poll.
  auto [ended, end] = base::WithCancel(ctx);
  end();
  // An empty message or detail_key means that the field is not compared, as for the canceled
  // start, where just the code is pinned.
  struct Case {
    const char* name;
    ServerStartPlan plan;
    const base::Context* ctx;
    std::string_view code;
    std::string message;
    std::string detail_key;
    std::string detail;
  } cases[] = {
      {"no executable",
       [] {
         auto p = ShellPlan("", false);
         p.spec.executable = "/nonexistent/x-server";
         return p;
       }(),
       &ctx, kStartProcessStartFailed, "failed to start x", "executable", "/nonexistent/x-server"},
      {"exits", ShellPlan("exit 3", false), &ctx, kStartProcessExited, "x process exited unexpectedly",
       std::string(kDetailRecentLogTail), "last words\n"},
      {"never ready",
       [] {
         auto p = ShellPlan("exec sleep 30", false);
         p.limit = 50ms;
         return p;
       }(),
       &ctx, kStartStartupTimeout, "timeout waiting for x", std::string(kDetailRecentLogTail), "last words\n"},
      {"caller gone", ShellPlan("exec sleep 30", false), &ended, kStartContextCanceled, "", "", ""},
      {"check fails",
       [] {
         auto p = ShellPlan("exec sleep 30", false);
         // The check's error must come through unchanged, with its own code and not one of the
         // start codes.
         p.check = [] { return base::Status(tl::unexpected(StartModelError{"PORT_TAKEN", "port taken"}.ToError())); };
         return p;
       }(),
       &ctx, "PORT_TAKEN", "port taken", "", ""},
      {"exit the kind explains",
       [] {
         auto p = ShellPlan("exit 3", false);
         p.explain_exit = [] { return std::optional<base::Error>(StartModelError{"OUT_OF_MEMORY", "oom"}.ToError()); };
         return p;
       }(),
       &ctx, "OUT_OF_MEMORY", "oom", "", ""},
      {"exit the kind cannot explain",
       [] {
         auto p = ShellPlan("exit 3", false);
         // An empty answer falls back to the general exit error, where the case before replaced
         // it.
         p.explain_exit = [] { return std::optional<base::Error>(); };
         return p;
       }(),
       &ctx, kStartProcessExited, "x process exited unexpectedly", "", ""},
  };
  for (auto& c : cases) {
    // Stays 0 when the process never started, since attach is then not called; the last check of
    // the loop is skipped for that case.
    pid_t pid = 0;
    // The later call with nullptr is ignored, so the pid is kept for the check after the child
    // object is gone.
    c.plan.attach = [&](ServerChild* child) {
      if (child) pid = child->pid();
    };
    auto r = StartReadyServer(*c.ctx, std::move(c.plan));
    ASSERT_FALSE(r) << c.name;
    const StartModelError* e = AsStartModelError(r.error());
    ASSERT_NE(e, nullptr) << c.name << ": " << r.error().message();
    EXPECT_EQ(e->Code, c.code) << c.name;
    if (!c.message.empty()) EXPECT_EQ(e->Message, c.message) << c.name;
    if (!c.detail_key.empty()) EXPECT_EQ(e->Detail[c.detail_key], c.detail) << c.name;
    // Signal 0 delivers nothing and only asks whether the process exists. The child was collected
    // by the waiter, so not even a zombie is left to answer.
    if (pid > 0) EXPECT_NE(::kill(pid, 0), 0) << c.name << ": the child still runs";
  }
}

TEST(StartReadyServer, AReadyServerIsHandedOverRunningAndDetached) {
  int attached = 0;
  auto plan = ShellPlan("exec sleep 30", true);
  // One call with the child and one with nullptr give 1 - 10 = -9. A missing detach would leave 1,
  // and a second one would give -19.
  plan.attach = [&](ServerChild* child) { attached += child ? 1 : -10; };
  auto r = StartReadyServer(base::Context(), std::move(plan));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(attached, -9);  // attached, then detached
  // The server must still be running when it is handed over, so the test has to end it itself.
  EXPECT_EQ(::kill((*r)->pid(), 0), 0);
  (*r)->KillAndWait();
}

}  // namespace
}  // namespace brindell::runtime

namespace brindell::runtime {
namespace {

// A server whose readiness sign never comes is ready only if it answers the
// late check within the grace after the limit.
TEST(StartReadyServer, AServerWithoutItsReadinessSignIsReadyOnlyIfItAnswersWithinTheGrace) {
  // The two rounds differ in nothing but the answer of late_ready, so that answer alone decides
  // between a running server and a timeout.
  for (bool answers : {true, false}) {
    auto plan = ShellPlan("exec sleep 30", false);
    // ready is false throughout, so the first wait always runs out after these 20 ms and the grace
    // begins.
    plan.limit = 20ms;
    int late_polls = 0;
    plan.late_ready = [&](const ServerChild&) {
      ++late_polls;
      return answers;
    };
    plan.grace = 50ms;
    // With 50 ms of grace a server that never answers is asked a few times and then reported as a
    // timeout; one that answers is accepted at the first late poll.
    plan.grace_step = 10ms;
    auto r = StartReadyServer(base::Context(), std::move(plan));
    // The second wait polls at once, so late_ready is asked even before the first grace step has
    // passed.
    EXPECT_GE(late_polls, 1) << answers;
    if (answers) {
      ASSERT_TRUE(r) << r.error().message();
      (*r)->KillAndWait();
    } else {
      ASSERT_FALSE(r);
      ASSERT_NE(AsStartModelError(r.error()), nullptr);
      EXPECT_EQ(AsStartModelError(r.error())->Code, kStartStartupTimeout);
    }
  }
}

}  // namespace
}  // namespace brindell::runtime
