/*
 * Exercises how an end travels from a context to its descendants, how deadlines and values are
 * looked up through ancestors, and when callbacks run. A cancel runs the whole chain on the
 * calling thread, so checks right after it need no wait. A deadline is normally ended by one timer
 * thread shared by the process, so those tests wait with a generous bound. Status is true while a
 * context is live, so ASSERT_FALSE on Err() means that it has ended.
 */
#include "base/sync/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace brindell::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().has_value());
  // With no state behind it, the background context sleeps out the full 1 ms and reports that it
  // did not end.
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Deadline());
}

TEST(ContextTest, CancelWakesEveryWaiterAndEveryDescendant) {
  auto [root, cancel] = WithCancel(Context());
  auto [child, child_cancel] = WithCancel(root);
  Context grandchild = WithValue(child, "k", 1);
  // A value context has no cancellation of its own, so leaf registers on child. The root's cancel
  // thus reaches leaf in two steps, through child's callback.
  auto [leaf, leaf_cancel] = WithTimeout(grandchild, 1h);

  std::atomic<int> woke{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 8; ++i) {
    Context c = (i % 2) ? leaf : root;
    waiters.emplace_back([c, &woke] {
      c.Wait();
      woke++;
    });
  }
  // Gives the waiters time to block. One that starts later still passes, since Wait returns at
  // once on an ended context.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 0);
  cancel();
  // After the joins the count is final; a missed wake-up would hang here instead of giving a low
  // number.
  waiters.clear();  // joins
  EXPECT_EQ(woke.load(), 8);
  EXPECT_TRUE(leaf.Done());
  ASSERT_FALSE(leaf.Err());
  EXPECT_TRUE(Is(leaf.Err().error(), kCanceledCode));
  (void)child_cancel;
  (void)leaf_cancel;
}

TEST(ContextTest, CancellingChildLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  child_cancel();  // twice is harmless
  EXPECT_TRUE(child.Done());
  // Ending the child only erases its callback from the parent's list.
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithTimeout(Context(), 0s);
  // The parent has ended already, so registering on it runs the callback at once, and the child
  // has the parent's error before WithCancel returns.
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err().error(), kDeadlineExceededCode));
  (void)cancel;
  (void)child_cancel;
}

TEST(ContextTest, DeadlineEndsContextAndReachesChildrenWithItsReason) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  auto [child, child_cancel] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline());
  // A context is marked done before its callbacks run, so once the child has ended, the reason in
  // ctx is settled too.
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(ctx.Err().error(), kDeadlineExceededCode));
  EXPECT_TRUE(Is(child.Err().error(), kDeadlineExceededCode));
  EXPECT_EQ(ctx.Err().error().message(), "context deadline exceeded");
  (void)cancel;
  (void)child_cancel;
}

TEST(ContextTest, APassedDeadlineIsDoneBeforeTheTimerGetsToIt) {
  // An earlier deadline's callback holds the shared timer, so the later
  // deadline passes before the timer can mark its context.
  std::atomic<bool> holding{false}, release{false};
  const auto test_thread = std::this_thread::get_id();
  auto [first, cancel_first] = WithTimeout(Context(), 50ms);
  auto [second, cancel_second] = WithTimeout(Context(), 100ms);
  // Only the timer's thread is held: on a machine slow enough that the first
  // deadline passed already, the callback runs here at once and returns.
  const bool registered = first.OnDone([&] {
    if (std::this_thread::get_id() == test_thread) return;
    holding = true;
    while (!release) std::this_thread::sleep_for(1ms);
  }) != 0;
  if (!registered) GTEST_SKIP() << "the first deadline passed before its callback was registered";
  while (!holding) std::this_thread::sleep_for(1ms);
  while (Context::Clock::now() < *second.Deadline()) std::this_thread::sleep_for(1ms);
  // Both are read while the timer thread is still held, so the answers come from comparing the
  // clock with the deadline, not from the done flag.
  const bool done = second.Done();
  const Status err = second.Err();
  // Must precede the assertions: a failing ASSERT returns from the test, and the timer thread
  // would go on reading a local that is gone.
  release = true;
  EXPECT_TRUE(done);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().code(), kDeadlineExceededCode);
  // WaitFor looks at the done flag alone, so this shows that the released timer does get to the
  // second context.
  EXPECT_TRUE(second.WaitFor(5s));
}

TEST(ContextTest, ChildCannotExtendParentDeadline) {
  auto [parent, cancel] = WithTimeout(Context(), 50ms);
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  // The parent's 50 ms comes before the child's hour, so the child gets no deadline or timer entry
  // of its own; Deadline() finds the parent's by walking up.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  (void)cancel;
  (void)child_cancel;
}

TEST(ContextTest, EndedContextsLeaveNoTimerEntries) {
  // The timer is shared by the whole process, so the counts are taken relative to what it already
  // holds.
  std::size_t before = detail::PendingDeadlines();
  {
    std::vector<std::pair<Context, CancelFunc>> many;
    for (int i = 0; i < 1000; ++i) many.push_back(WithTimeout(Context(), 1h));
    EXPECT_EQ(detail::PendingDeadlines(), before + 1000);
    // Cancelling erases the timer entry at once; otherwise each would stay queued for its full
    // hour.
    for (auto& [ctx, cancel] : many) cancel();
  }
  EXPECT_EQ(detail::PendingDeadlines(), before);
  // A parent's cancel reaches the child's timer entry too.
  auto [parent, cancel] = WithCancel(Context());
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  cancel();
  EXPECT_EQ(detail::PendingDeadlines(), before);
  (void)child_cancel;
}

TEST(ContextTest, ValuesAreFoundThroughAncestorsAndShadowed) {
  Context a = WithValue(Context(), "user", std::string("ann"));
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, "user", std::string("bob"));
  ASSERT_NE(b.ValueAs<std::string>("user"), nullptr);
  EXPECT_EQ(*b.ValueAs<std::string>("user"), "ann");
  EXPECT_EQ(*c.ValueAs<std::string>("user"), "bob");
  EXPECT_EQ(c.Value("missing"), nullptr);
  // any_cast on a pointer gives null for a wrong type instead of throwing.
  EXPECT_EQ(c.ValueAs<int>("user"), nullptr);
  // A value context follows its ancestor's cancellation.
  cancel();
  EXPECT_TRUE(c.Done());
}

TEST(ContextTest, CallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> ran{0}, removed{0};
  ctx.OnDone([&] { ran++; });
  auto id = ctx.OnDone([&] { removed++; });
  EXPECT_TRUE(ctx.RemoveCallback(id));
  cancel();
  cancel();
  // The first cancel takes the callbacks out under the lock and the second returns early, so the
  // count stays 1.
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  // Registering after the end runs at once.
  EXPECT_EQ(ctx.OnDone([&] { ran++; }), 0u);
  EXPECT_EQ(ran.load(), 2);
}

TEST(ContextTest, UnsharedOnlyWhileNothingElseCouldTellItFromAFreshOne) {
  auto [parent, parent_cancel] = WithCancel(Context());
  {
    auto [ctx, cancel] = WithCancel(parent);
    // The use count is exactly 2, one for ctx and one for cancel; the callback on the parent holds
    // only a weak reference.
    EXPECT_TRUE(Unshared(ctx, cancel));
    {
      Context copy = ctx;  // a handler kept it
      EXPECT_FALSE(Unshared(ctx, cancel));
    }
    EXPECT_TRUE(Unshared(ctx, cancel));
    {
      auto [child, child_cancel] = WithCancel(ctx);
      EXPECT_FALSE(Unshared(ctx, cancel));
      // Destroying a child leaves its callback in ctx's list. Cancelling it first erases that
      // callback, which the next check outside this scope relies on.
      child_cancel();
    }
    EXPECT_TRUE(Unshared(ctx, cancel));
    auto id = ctx.OnDone([] {});
    EXPECT_FALSE(Unshared(ctx, cancel));
    EXPECT_TRUE(ctx.RemoveCallback(id));
    EXPECT_TRUE(Unshared(ctx, cancel));
    auto [other, other_cancel] = WithCancel(parent);
    EXPECT_FALSE(Unshared(ctx, other_cancel));  // two different contexts
    cancel();
    // The use count is still 2 here; it is the done flag that rules the context out.
    EXPECT_FALSE(Unshared(ctx, cancel));
  }
  {
    auto [ctx, cancel] = WithTimeout(parent, std::chrono::hours(1));
    EXPECT_FALSE(Unshared(ctx, cancel));  // its timer would end it
  }
  {
    // Reused, it still ends with its parent.
    auto [ctx, cancel] = WithCancel(parent);
    ASSERT_TRUE(Unshared(ctx, cancel));
    // Unshared changes nothing, so the registration on the parent still stands and carries this
    // cancel down.
    parent_cancel();
    EXPECT_TRUE(ctx.Done());
    EXPECT_FALSE(Unshared(ctx, cancel));
  }
}

TEST(ContextTest, ConcurrentCancelAndDeriveIsSafe) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = WithCancel(Context());
    std::atomic<int> ended{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([root, &ended] {
        for (int i = 0; i < 20; ++i) {
          auto [c, cc] = WithCancel(root);
          // Seven of the 20 children (i = 0, 3, ... 18) cancel themselves, so removals from the
          // root's list race with the root's own cancel.
          if (i % 3 == 0) cc();
          if (c.WaitFor(std::chrono::microseconds(50)) || c.Done()) ended++;
        }
      });
    }
    // Runs while children register: one added before the root ends is called by this cancel, one
    // added after it ends within WithCancel.
    std::jthread canceller([cancel = cancel] { cancel(); });
    threads.clear();
    canceller.join();
    // Both joins are over, so the root has surely ended, whatever the interleaving was.
    auto [late, late_cancel] = WithCancel(root);
    EXPECT_TRUE(late.Done());
    (void)late_cancel;
  }
}

TEST(ContextTest, CancelCauseReachesDescendantsWhileErrStaysCanceled) {
  auto [root, cancel] = WithCancelCause(Context());
  Context valued = WithValue(root, "k", 1);
  auto [child, child_cancel] = WithCancel(valued);
  EXPECT_TRUE(Cause(child));  // live: no cause yet
  const Error why("scheduler preempted the lease");
  cancel(why);
  // Cancel returns at its done check before storing anything, so the first cause stays.
  cancel(Error("a later cause is ignored"));
  // valued reads the root's state directly, while child holds its own copy of the error and cause,
  // handed down by the callback.
  for (const Context& c : {root, valued, child}) {
    ASSERT_FALSE(c.Err());
    EXPECT_TRUE(Is(c.Err().error(), kCanceledCode));
    ASSERT_FALSE(Cause(c));
    EXPECT_TRUE(Is(Cause(c).error(), why));
  }
  // A context ended without a cause reports its error as the cause.
  auto [plain, plain_cancel] = WithCancel(Context());
  plain_cancel();
  ASSERT_FALSE(Cause(plain));
  EXPECT_TRUE(Is(Cause(plain).error(), ErrCanceled()));
  auto [late, late_cancel] = WithCancel(root);  // born ended, inherits the cause
  EXPECT_TRUE(Is(Cause(late).error(), why));
  (void)child_cancel;
  (void)late_cancel;
}

TEST(ContextTest, WithoutCancelKeepsValuesButNotTheEnd) {
  auto [root, cancel] = WithTimeout(WithValue(Context(), "user", std::string("u1")), 1h);
  Context detached = WithoutCancel(root);
  auto [below, below_cancel] = WithCancel(detached);
  cancel();
  EXPECT_TRUE(root.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(below.Done());
  // The walk up the ancestors stops at the detached context; otherwise it would find the root's
  // one-hour deadline.
  EXPECT_FALSE(detached.Deadline());
  // The value lookup does not stop there, so it still reaches "user" above the root.
  ASSERT_NE(below.ValueAs<std::string>("user"), nullptr);
  EXPECT_EQ(*below.ValueAs<std::string>("user"), "u1");
  below_cancel();  // its own children still end
  EXPECT_TRUE(below.Done());
  EXPECT_FALSE(detached.Done());
}

TEST(ContextTest, SleepForReturnsEarlyWithTheReason) {
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // The cancel wakes the wait after about 10 ms instead of an hour, and the status then comes from
  // Err().
  Status s = SleepFor(ctx, 1h);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrCanceled()));
  EXPECT_TRUE(SleepFor(Context(), 1ms));
}

}  // namespace
}  // namespace brindell::base
