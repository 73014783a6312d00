/*
 * Checks fan-out through the queues a broadcaster hands out. Lines enter through Write, directly
 * or from a Logger whose TextHandler has the broadcaster as its writer. Delivery happens inside
 * Write on the calling thread, so TryReceive can read a line back at once; a second thread appears
 * just where one listener must keep pace while another stalls.
 */
#include "logger/broadcaster.h"

#include "logger/handler.h"

#include <gtest/gtest.h>

#include <thread>

namespace brindell::logger {
namespace {

using namespace std::chrono_literals;

TEST(LogBroadcasterTest, FansOutToEveryListener) {
  auto b = NewLogBroadcaster();
  auto first = b->Subscribe();
  auto second = b->Subscribe();
  EXPECT_EQ(first->Capacity(), 100u);

  Logger logger(std::make_shared<TextHandler>(b, HandlerOptions{}));
  logger.Info("hello", {{"n", 1}});
  ASSERT_TRUE(b->Write("raw line\n"));

  for (const auto& q : {first, second}) {
    auto line = q->TryReceive();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("level=INFO msg=hello n=1\n"), std::string::npos);
    EXPECT_EQ(q->TryReceive(), "raw line\n");
    EXPECT_FALSE(q->TryReceive());
  }
}

TEST(LogBroadcasterTest, FullListenerMissesLinesOthersKeepReceiving) {
  auto b = NewLogBroadcaster();
  auto stalled = b->Subscribe();
  auto reader = b->Subscribe();
  std::vector<std::string> got;
  std::jthread t([&] {
    while (auto line = reader->Receive()) got.push_back(*line);
  });
  auto wait_drained = [&] {
    for (int i = 0; i < 1000 && reader->Size() > 0; ++i) std::this_thread::sleep_for(5ms);
  };
  // Lines come in runs of 50, half a queue's room, so reader has space as long as it drains
  // between runs; stalled keeps 0 to 99 and misses 100 to 149.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(b->Write(fmt::format("{}", i)));
    if (i % 50 == 49) wait_drained();  // the reader keeps up; the stalled one cannot
  }
  // Closing the queue ends the thread's Receive loop once it is empty; got is read only after the
  // join.
  b->Unsubscribe(reader);
  t.join();
  EXPECT_EQ(stalled->Size(), 100u);
  EXPECT_EQ(stalled->TryReceive(), "0");
  EXPECT_EQ(got.size(), 150u);
}

TEST(LogBroadcasterTest, UnsubscribeClosesOnceAndOnlyOwnQueue) {
  auto b = NewLogBroadcaster();
  auto q = b->Subscribe();
  ASSERT_TRUE(b->Write("kept"));
  b->Unsubscribe(q);
  b->Unsubscribe(q);
  EXPECT_TRUE(q->Closed());
  ASSERT_TRUE(b->Write("missed"));
  EXPECT_EQ(q->Receive(), "kept");
  EXPECT_FALSE(q->Receive());
  EXPECT_FALSE(q->ReceiveFor(1ms));

  // The broadcaster here is a temporary; its queue outlives it and stays open.
  auto other = NewLogBroadcaster()->Subscribe();
  b->Unsubscribe(other);  // not b's queue
  EXPECT_FALSE(other->Closed());
}

TEST(LogBroadcasterTest, ProcessBroadcasterIsOne) { EXPECT_EQ(GetLogBroadcaster(), GetLogBroadcaster()); }

}  // namespace
}  // namespace brindell::logger
