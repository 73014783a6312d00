/*
 * Runs real shell children through ServerChild and checks which outcome WaitReady gives when the
 * child exits, the check fails, the context ends, the limit passes or another thread calls Wake.
 * The limits are generous where another event should end the wait, so a missed event shows as a
 * wrong outcome.
 */
#include "runtime/server/server_child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brindell::runtime {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<ServerChild> StartShell(const std::string& script) {
  ServerChildSpec spec;
  spec.executable = "/bin/sh";
  spec.args = {"-c", script};
  spec.dir = "/";
  spec.env = {"PATH=/usr/bin:/bin"};
  auto child = ServerChild::Start(std::move(spec));
  EXPECT_TRUE(child) << child.error().message();
  return child ? std::move(*child) : nullptr;
}

TEST(ServerChild, WaitEndsAtTheFirstOfExitFailedCheckAndCancel) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
  auto never = [] { return false; };

  auto exits = StartShell("exit 3");
  ASSERT_TRUE(exits);
  EXPECT_EQ(exits->WaitReady(ctx, 20s, 10ms, never), ServerChild::Outcome::kExited);
  ASSERT_TRUE(exits->Exit());
  EXPECT_EQ(exits->Exit()->code, 3);

  // exec replaces the shell, so the process started is the sleep itself and not a parent of it.
  auto fails = StartShell("exec sleep 30");
  ASSERT_TRUE(fails);
  base::Error failure("", "");
  EXPECT_EQ(fails->WaitReady(ctx, 20s, 10ms, never, [] { return base::Status(base::Err("port taken")); }, &failure),
            ServerChild::Outcome::kFailed);
  EXPECT_EQ(failure.message(), "port taken");
  fails->KillAndWait();
  EXPECT_TRUE(fails->Exit());

  auto waits = StartShell("exec sleep 30");
  ASSERT_TRUE(waits);
  auto [short_ctx, short_cancel] = base::WithCancel(ctx);
  short_cancel();
  // The context ended before the call, yet the child is untouched: the next line waits on the same
  // child again and runs into its limit.
  EXPECT_EQ(waits->WaitReady(short_ctx, 20s, 10ms, never), ServerChild::Outcome::kCanceled);
  EXPECT_EQ(waits->WaitReady(ctx, 50ms, 10ms, never), ServerChild::Outcome::kTimedOut);
  waits->KillAndWait();
}

TEST(ServerChild, AWakeMakesTheWaitAskAgainBeforeItsStepIsOver) {
  auto child = StartShell("exec sleep 30");
  ASSERT_TRUE(child);
  std::atomic<bool> ready{false};
  std::jthread reporter([&] {
    std::this_thread::sleep_for(100ms);
    ready = true;
    child->Wake();
  });
  // The step is far longer than the context: only the wake-up can give kReady.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  // The first poll comes at once and finds ready still false; the wait then sleeps until Wake
  // arrives after about 100 ms.
  EXPECT_EQ(child->WaitReady(ctx, 120s, 60s, [&] { return ready.load(); }), ServerChild::Outcome::kReady);
  reporter.join();
  child->KillAndWait();
}

}  // namespace
}  // namespace brindell::runtime
