#include "event/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace brindell::event {
namespace {

using namespace std::chrono_literals;

Event Numbered(int n) {
  Event e;
  e.Type = "test";
  e.Data = {{"n", n}};
  return e;
}

std::vector<int> Drain(EventQueue& q) {
  std::vector<int> out;
  while (auto e = q.TryReceive()) out.push_back(e->Data["n"].get<int>());
  return out;
}

TEST(EventManagerTest, SubscribeSizeBelowOneGivesOneSlot) {
  auto em = NewEventManager();
  for (int size : {0, -3, 1}) {
    auto sub = em->Subscribe(size);
    EXPECT_EQ(sub.queue->Capacity(), 1u) << size;
  }
  EXPECT_EQ(em->Subscribe(7).queue->Capacity(), 7u);
}

TEST(EventManagerTest, StalledSubscriberMissesEventsOthersAndEmitterGetAll) {
  auto em = NewEventManager();
  constexpr int kEvents = 500;

  std::vector<int> emitted;
  em->SetPanelEventEmit([&](const Event& e) { emitted.push_back(e.Data["n"].get<int>()); });

  auto stalled = em->Subscribe(4);  // nobody ever reads it
  auto active = em->Subscribe(kEvents);
  std::vector<int> received;
  std::jthread reader([&] {
    while (auto e = active.queue->Receive()) received.push_back(e->Data["n"].get<int>());
  });

  for (int i = 0; i < kEvents; ++i) em->Publish(Numbered(i));
  active.unsubscribe();
  reader.join();

  std::vector<int> all(kEvents);
  for (int i = 0; i < kEvents; ++i) all[i] = i;
  EXPECT_EQ(emitted, all);
  EXPECT_EQ(received, all);
  EXPECT_EQ(Drain(*stalled.queue), (std::vector<int>{0, 1, 2, 3}));
}

TEST(EventManagerTest, PublishDoesNotWaitForABlockedReader) {
  // The reader takes one event and then blocks forever on something else;
  // publishing far more than its queue holds still finishes.
  auto em = NewEventManager();
  auto sub = em->Subscribe(2);
  std::latch release(1);
  std::jthread reader([&] {
    sub.queue->Receive();
    release.wait();
  });
  for (int i = 0; i < 10000; ++i) em->Publish(Numbered(i));
  release.count_down();
  EXPECT_LE(sub.queue->Size(), 2u);
}

TEST(EventManagerTest, EmitterRunsOnPublisherThreadBeforeSubscribers) {
  auto em = NewEventManager();
  auto sub = em->Subscribe(10);
  std::thread::id emitter_thread;
  std::size_t queued_during_emit = 99;
  em->SetPanelEventEmit([&](const Event&) {
    emitter_thread = std::this_thread::get_id();
    queued_during_emit = sub.queue->Size();
  });
  em->Publish(Numbered(1));
  EXPECT_EQ(emitter_thread, std::this_thread::get_id());
  EXPECT_EQ(queued_during_emit, 0u);
  EXPECT_EQ(sub.queue->Size(), 1u);
}

TEST(EventManagerTest, EmitterMayPublishAndSubscribe) {
  auto em = NewEventManager();
  auto sub = em->Subscribe(10);
  Subscription inner;
  int depth = 0;
  em->SetPanelEventEmit([&](const Event& e) {
    if (e.Type != "test" || depth > 0) return;
    ++depth;
    inner = em->Subscribe(5);
    Event echo;
    echo.Type = "echo";
    em->Publish(echo);
    --depth;
  });
  em->Publish(Numbered(1));
  // The echo was published (and fanned out) before the outer event reached anyone.
  auto first = sub.queue->TryReceive();
  auto second = sub.queue->TryReceive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Type, "echo");
  EXPECT_EQ(second->Type, "test");
  ASSERT_TRUE(inner.queue);
  EXPECT_EQ(inner.queue->Size(), 2u);
}

TEST(EventManagerTest, RemovedEmitterIsNotCalledButSubscribersStillReceive) {
  auto em = NewEventManager();
  int calls = 0;
  em->SetPanelEventEmit([&](const Event&) { ++calls; });
  em->Publish(Numbered(1));
  em->SetPanelEventEmit(nullptr);
  auto sub = em->Subscribe(4);
  em->Publish(Numbered(2));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Drain(*sub.queue), std::vector<int>{2});
}

TEST(EventManagerTest, UnsubscribeClosesQueueAndIsIdempotent) {
  auto em = NewEventManager();
  auto sub = em->Subscribe(8);
  em->Publish(Numbered(1));
  em->Publish(Numbered(2));

  std::vector<int> received;
  std::jthread reader([&] {
    // Reads the queued events, then blocks until the close ends the loop.
    while (auto e = sub.queue->Receive()) received.push_back(e->Data["n"].get<int>());
  });
  std::this_thread::sleep_for(20ms);
  sub.unsubscribe();
  reader.join();
  EXPECT_EQ(received, (std::vector<int>{1, 2}));
  EXPECT_TRUE(sub.queue->Closed());

  sub.unsubscribe();
  em->Publish(Numbered(3));
  EXPECT_EQ(sub.queue->Size(), 0u);
  EXPECT_FALSE(sub.queue->Receive().has_value());
}

TEST(EventManagerTest, DestroyingTheBusEndsReceiveLoopsAndLeavesUnsubscribeHarmless) {
  Subscription sub;
  {
    auto em = NewEventManager();
    sub = em->Subscribe(1);
    em->Publish(Numbered(1));
  }
  EXPECT_TRUE(sub.queue->Closed());
  EXPECT_TRUE(sub.queue->Receive().has_value());  // queued before the end
  EXPECT_FALSE(sub.queue->Receive().has_value());
  sub.unsubscribe();
}

TEST(EventManagerTest, PublishStampsNewIdAndTimeButKeepsTypeAndData) {
  auto em = NewEventManager();
  auto sub = em->Subscribe(1);
  Event e;
  e.ID = "caller-id";
  e.Type = "custom_type";
  e.Timestamp = base::Time::FromUnix(1000);
  e.Data = {{"k", "v"}, {"n", 3}};
  base::Time before = base::Time::Now();
  em->Publish(e);
  base::Time after = base::Time::Now();

  auto got = sub.queue->TryReceive();
  ASSERT_TRUE(got);
  EXPECT_NE(got->ID, "caller-id");
  EXPECT_EQ(got->ID.size(), 21u);
  EXPECT_EQ(got->ID[14], '.');
  EXPECT_GE(got->Timestamp, before);
  EXPECT_LE(got->Timestamp, after);
  EXPECT_EQ(got->Timestamp.OffsetSeconds(), base::Time::Now().OffsetSeconds());
  EXPECT_EQ(got->Type, "custom_type");
  EXPECT_EQ(got->Data, e.Data);
}

// The identifier and the time stamp come from one clock reading: two readings
// a few nanoseconds apart straddle a microsecond now and then, which a few
// thousand events are all but sure to hit.
TEST(EventManagerTest, IdNamesTheSameMomentAsTheTimestamp) {
  auto em = NewEventManager();
  int mismatches = 0;
  em->SetPanelEventEmit([&](const Event& e) {
    if (e.ID != FormatEventID(e.Timestamp)) ++mismatches;
  });
  for (int i = 0; i < 5000; ++i) em->Publish(Numbered(i));
  EXPECT_EQ(mismatches, 0);
}

TEST(EventManagerTest, EventIdIsLocalTimeWithMicroseconds) {
  base::Time t = base::Time::FromUnix(1700000000, 123456789);
  base::Time local = t.Local();
  EXPECT_EQ(FormatEventID(t), local.Format("%Y%m%d%H%M%S") + ".123456");
  EXPECT_EQ(FormatEventID(base::Time::FromUnix(1700000000, 999)).substr(14), ".000000");
}

TEST(EventManagerTest, EventsFromOnePublisherArriveInOrderUnderConcurrency) {
  auto em = NewEventManager();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  auto sub = em->Subscribe(kThreads * kPerThread);
  std::atomic<bool> stop{false};
  std::jthread churn([&] {
    // Subscribers come and go while the publishers fan out.
    while (!stop) {
      auto s = em->Subscribe(3);
      s.unsubscribe();
    }
  });
  {
    std::vector<std::jthread> publishers;
    for (int t = 0; t < kThreads; ++t) {
      publishers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          Event e;
          e.Type = "test";
          e.Data = {{"t", t}, {"i", i}};
          em->Publish(std::move(e));
        }
      });
    }
  }
  stop = true;
  std::vector<int> next(kThreads, 0);
  int total = 0;
  while (auto e = sub.queue->TryReceive()) {
    int t = e->Data["t"].get<int>();
    EXPECT_EQ(e->Data["i"].get<int>(), next[t]);
    next[t] = e->Data["i"].get<int>() + 1;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kPerThread);
}

TEST(EventQueueTest, ReceiveWithContextEndsWhenContextEnds) {
  auto em = NewEventManager();
  auto sub = em->Subscribe(1);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::optional<Event> got = Numbered(0);
  std::jthread reader([&, ctx = ctx] { got = sub.queue->Receive(ctx); });
  std::this_thread::sleep_for(20ms);
  cancel();
  reader.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(sub.queue->Closed());

  em->Publish(Numbered(5));
  auto again = sub.queue->Receive(base::Context());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Data["n"], 5);
  EXPECT_FALSE(sub.queue->ReceiveFor(10ms).has_value());
}

TEST(EventTest, OrderedJsonHasKeysInOrderWithNanosecondTimestamp) {
  Event e;
  e.ID = "20240102030405.000001";
  e.Type = "model_installed";
  e.Timestamp = base::Time::FromUnix(1704164645, 1500, 8 * 3600);
  e.Data = {{"model_name", "m"}};
  nlohmann::ordered_json j = e;
  EXPECT_EQ(j.dump(),
            R"({"id":"20240102030405.000001","type":"model_installed",)"
            R"("timestamp":"2024-01-02T11:04:05.0000015+08:00","data":{"model_name":"m"}})");
}

}  // namespace
}  // namespace brindell::event
