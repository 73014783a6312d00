/*
 * Exercises the queue first on one thread, for order, capacity and closing, and then with
 * receivers blocked on others. Blocked receives are started with std::async, so their results come
 * back through futures that can be waited on with a limit. The last two tests cover a cancellation
 * racing with the queue's destruction and several producers pushing at once.
 */
#include "base/sync/bounded_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

namespace brindell::base {
namespace {

using namespace std::chrono_literals;

// Every wait in these tests ends: a receive that never returns fails the test.
constexpr auto kDeadline = 10s;

TEST(BoundedQueueTest, KeepsOrderRefusesWhenFullAndDrainsAfterClose) {
  BoundedQueue<std::string> q(2);
  EXPECT_TRUE(q.TryPush("a"));
  // The arguments go to the item's constructor, so this queues std::string(1, 'b'), which is "b".
  EXPECT_TRUE(q.TryEmplace(1, 'b'));
  EXPECT_FALSE(q.TryPush("c"));  // full: the producer is never held up
  EXPECT_EQ(q.Size(), 2u);
  q.Close();
  // The second call checks that closing twice does no harm.
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.TryPush("d"));
  EXPECT_EQ(q.Receive(), "a");
  // The hour is never waited out, because an item is already queued.
  EXPECT_EQ(q.ReceiveFor(1h), "b");
  // Empty and closed, so this returns at once; on an open queue it would block for good.
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

TEST(BoundedQueueTest, ZeroCapacityHoldsOne) {
  BoundedQueue<int> q(0);
  EXPECT_EQ(q.Capacity(), 1u);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_FALSE(q.TryPush(2));
}

TEST(BoundedQueueTest, ReceiveForGivesUpAfterItsTimeout) {
  BoundedQueue<int> q(1);
  EXPECT_EQ(q.ReceiveFor(10ms), std::nullopt);
  // A timeout and a closed queue both give nullopt; Closed() tells them apart.
  EXPECT_FALSE(q.Closed());
}

TEST(BoundedQueueTest, CloseWakesEveryBlockedReceiver) {
  BoundedQueue<int> q(4);
  std::vector<std::future<std::optional<int>>> receivers;
  // The lambdas use q by reference, so q is declared before the futures, whose destructors wait
  // for the tasks.
  for (int i = 0; i < 3; ++i) receivers.push_back(std::async(std::launch::async, [&] { return q.Receive(); }));
  auto [ctx, cancel] = WithCancel(Context());
  auto with_ctx = std::async(std::launch::async, [&, ctx = ctx] { return q.Receive(ctx); });
  std::this_thread::sleep_for(20ms);  // let them block; the outcome is the same if they have not
  q.Close();
  for (auto& r : receivers) {
    ASSERT_EQ(r.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(r.get(), std::nullopt);
  }
  ASSERT_EQ(with_ctx.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(with_ctx.get(), std::nullopt);
}

TEST(BoundedQueueTest, ReceiveWithContextEndsWhenContextEndsAndStillHandsOutQueuedItems) {
  BoundedQueue<int> q(4);
  auto [ctx, cancel] = WithCancel(Context());
  auto blocked = std::async(std::launch::async, [&, ctx = ctx] { return q.Receive(ctx); });
  // Gives the receiver time to block, though cancelling before it waits leads to the same nullopt.
  std::this_thread::sleep_for(20ms);
  cancel();
  ASSERT_EQ(blocked.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(blocked.get(), std::nullopt);
  EXPECT_FALSE(q.Closed());

  ASSERT_TRUE(q.TryPush(7));
  // The context has already ended, but the receive pops whatever is queued before it reports
  // nothing.
  EXPECT_EQ(q.Receive(ctx), 7);  // an item beats an ended context
  EXPECT_EQ(q.Receive(ctx), std::nullopt);

  auto [timed, timed_cancel] = WithTimeout(Context(), 10ms);
  EXPECT_EQ(q.Receive(timed), std::nullopt);
}

TEST(BoundedQueueTest, ContextEndingAsTheQueueGoesAwayIsSafe) {
  // The wake-up may run on the cancelling thread after the receive has
  // returned and the queue is gone (AddressSanitizer catches a slip).
  for (int i = 0; i < 200; ++i) {
    auto q = std::make_unique<BoundedQueue<int>>(1);
    auto [ctx, cancel] = WithCancel(Context());
    // Declared after q and ctx, so it is joined first at the end of each round, and cancel() may
    // still be running when the queue is reset below.
    std::jthread canceller([cancel = cancel] { cancel(); });
    EXPECT_EQ(q->Receive(ctx), std::nullopt);
    q.reset();
  }
}

TEST(BoundedQueueTest, ItemsPushedFromManyThreadsArriveOnceEach) {
  constexpr int kProducers = 4, kEach = 500;
  // Room for all 2000 items, so no push may be refused even if the consumer has not started.
  BoundedQueue<int> q(kProducers * kEach);
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Each producer has its own range of values: producer 2 pushes 1000 to 1499, so its item 7
      // is 1007.
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(q.TryPush(p * kEach + i));
    });
  }
  std::vector<int> seen(kProducers * kEach, 0);
  for (int n = 0; n < kProducers * kEach; ++n) {
    auto v = q.ReceiveFor(kDeadline);
    ASSERT_TRUE(v);
    seen[static_cast<std::size_t>(*v)]++;
  }
  // A 0 would be a lost item and a 2 one delivered twice; the order between producers is left
  // open.
  for (int c : seen) EXPECT_EQ(c, 1);
}

}  // namespace
}  // namespace brindell::base
