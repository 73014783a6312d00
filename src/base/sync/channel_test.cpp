/*
 * Covers the channel as a buffer and as a hand-off, then the stream that runs a producer thread on
 * top of it. Senders run on their own threads wherever a send has to wait for the reader. Most
 * waits that depend on another thread carry a time limit.
 */
#include "base/sync/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace brindell::base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BufferedSendsUpToCapacityThenWaits) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(Context(), 2));
  EXPECT_FALSE(ch.TrySend(3));
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  EXPECT_FALSE(ch.Send(ctx, 3));  // full until the deadline
  EXPECT_EQ(ch.Recv(), 1);
  // The receive above freed one of the two places.
  EXPECT_TRUE(ch.TrySend(3));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  // Closing refuses new items but keeps the queued ones, so 2 and 3 still arrive before nullopt.
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(ChannelTest, HandOffReturnsOnlyOnceTheReaderTookTheItem) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));
  std::atomic<bool> sent{false};
  auto sender = std::async(std::launch::async, [&] {
    bool ok = ch.Send(Context(), 7);
    sent = true;
    return ok;
  });
  std::this_thread::sleep_for(20ms);
  // The item is parked in the channel by now, but Send must not return before a reader takes it.
  EXPECT_FALSE(sent.load());
  auto [ctx, cancel] = WithTimeout(Context(), 5s);
  EXPECT_EQ(ch.Recv(ctx), 7);
  ASSERT_EQ(sender.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sender.get());

  // A hand-off nobody takes fails at its deadline and leaves nothing behind.
  auto [short_ctx, short_cancel] = WithTimeout(Context(), 20ms);
  // The item is queued, then taken back at the deadline, which returns the pushed count from 2 to
  // 1.
  EXPECT_FALSE(ch.Send(short_ctx, 8));
  auto [recv_ctx, recv_cancel] = WithTimeout(Context(), 20ms);
  EXPECT_EQ(ch.Recv(recv_ctx), std::nullopt);

  // ... and the hand-offs after it complete as before.
  auto next = std::async(std::launch::async, [&] { return ch.Send(Context(), 9); });
  auto [next_ctx, next_cancel] = WithTimeout(Context(), 5s);
  // This hand-off is number 2 and the receive raises the taken count to 2, so Send returns. Had
  // the failed one stayed counted, it would be number 3 and keep waiting.
  EXPECT_EQ(ch.Recv(next_ctx), 9);
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(next.get());
}

TEST(ChannelTest, AbandonReleasesAWaitingSender) {
  // The sender waits in a different place for each capacity: with 0 for its parked item to be
  // taken, with 1 for room behind the item queued first.
  for (std::size_t cap : {0u, 1u}) {
    Channel<int> ch(cap);
    if (cap == 1) {
      ASSERT_TRUE(ch.TrySend(0));
    }
    auto sender = std::async(std::launch::async, [&] { return ch.Send(Context(), 1); });
    std::this_thread::sleep_for(10ms);
    ch.Abandon();
    ASSERT_EQ(sender.wait_for(5s), std::future_status::ready) << "capacity " << cap;
    EXPECT_FALSE(sender.get());
    EXPECT_FALSE(ch.TrySend(2));
  }
}

TEST(StreamTest, DroppingTheStreamStopsAndJoinsItsProducer) {
  std::atomic<int> produced{0};
  std::atomic<bool> returned{false};
  auto dropped = std::async(std::launch::async, [&] {
    auto s = Stream<int>::Start(Context(), 0, [&](const Context& ctx, Channel<int>& out) {
      while (out.Send(ctx, produced.load())) ++produced;
      returned = true;
    });
    auto [ctx, cancel] = WithTimeout(Context(), 5s);
    // The stream is destroyed as this lambda ends, so the future becomes ready only after the
    // producer thread has been joined.
    EXPECT_EQ(s.Recv(ctx), 0);
  });
  ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(returned.load());  // joined before the stream's destructor returned
  // One receive completes one hand-off; the next send finds no reader and fails when the stream is
  // dropped.
  EXPECT_LE(produced.load(), 2);
}

TEST(StreamTest, EndsWhenTheProducerReturnsAndOfHoldsItsItems) {
  auto s = Stream<int>::Start(Context(), 4, [](const Context& ctx, Channel<int>& out) {
    for (int i = 0; i < 3; ++i) out.Send(ctx, i);
  });
  auto [ctx, cancel] = WithTimeout(Context(), 5s);
  // Collect ends because the channel is closed once the producer returns, not because of the time
  // limit.
  EXPECT_EQ(s.Collect(ctx), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Stream<int>::Of({4, 5}).Collect(), (std::vector<int>{4, 5}));
}

}  // namespace
}  // namespace brindell::base
