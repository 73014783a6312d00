/*
 * Exercises record streams in the three forms a caller can get: a ready list, a producer thread
 * behind a bounded queue, and a function pulled inside Recv. Recv hands out one record and gives
 * nullopt at the end, while Collect drains the rest. Producers block in Send when the queue is
 * full, so the tests steer them by queue size, context and the moment the stream is dropped.
 * Lambdas capture test locals by reference, so the stream must be destroyed before those locals.
 */
#include "agent/model/model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace brindell::agent::model {
namespace {

using namespace std::chrono_literals;

Response Named(std::string id) {
  Response r;
  r.id = std::move(id);
  return r;
}

TEST(ResponseStreamTest, OfHandsOutTheRecordsInOrderThenEnds) {
  auto s = ResponseStream::Of({Named("a"), Named("b")});
  auto all = s.Collect();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "a");
  EXPECT_EQ(all[1].id, "b");
  EXPECT_EQ(s.Recv(), std::nullopt);
}

TEST(ResponseStreamTest, ProducerWaitsForRoomAndTheReaderGetsEverything) {
  std::atomic<int> sent{0};
  auto s = ResponseStream::Start(base::Context(), 1, [&](const base::Context& ctx, ResponseStream::Sender& out) {
    for (int i = 0; i < 5; ++i) {
      if (!out.Send(ctx, Named(std::to_string(i)))) return;
      ++sent;
    }
  });
  // One place: the producer cannot run ahead of the reader by more than one record.
  std::this_thread::sleep_for(50ms);
  // An upper bound only, so a producer thread that starts late cannot fail it.
  EXPECT_LE(sent.load(), 2);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  auto all = s.Collect(ctx);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4].id, "4");
}

TEST(ResponseStreamTest, DroppingTheStreamReleasesABlockedProducer) {
  std::atomic<bool> send_failed{false};
  std::atomic<bool> saw_cancel{false};
  {
    auto s = ResponseStream::Start(base::Context(), 1, [&](const base::Context& ctx, ResponseStream::Sender& out) {
      out.Send(ctx, Named("fills the queue"));
      // A fresh context that never ends: only dropping the stream can release this Send.
      send_failed = !out.Send(base::Context(), Named("blocks until the reader goes"));
      saw_cancel = ctx.WaitFor(10s);
    });
    // Gives the producer time to fill the queue and block in its second Send before the stream
    // goes.
    std::this_thread::sleep_for(20ms);
  }  // joins the producer: a hang here fails the test by its time limit
  EXPECT_TRUE(send_failed);
  EXPECT_TRUE(saw_cancel);
}

TEST(ResponseStreamTest, RecvReturnsWhenItsContextEnds) {
  auto s = ResponseStream::Start(base::Context(), 4, [](const base::Context& ctx, ResponseStream::Sender&) {
    ctx.WaitFor(30s);
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 50ms);
  EXPECT_EQ(s.Recv(ctx), std::nullopt);
}

TEST(ResponseStreamTest, APulledStreamMakesEachRecordInRecvAndStopsWhenDropped) {
  const std::thread::id reader = std::this_thread::get_id();
  auto [stopped, stop] = base::WithCancel(base::Context());
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  int made = 0;
  bool elsewhere = false;
  bool other_context = false;
  {
    auto s = ResponseStream::Pull(
        [&, want = ctx](const base::Context& got) -> std::optional<Response> {
          elsewhere = elsewhere || std::this_thread::get_id() != reader;
          other_context = other_context || got.Deadline() != want.Deadline();
          if (made == 2) return std::nullopt;
          return Named(std::to_string(made++));
        },
        stop);
    EXPECT_EQ(made, 0) << "a record was made before it was asked for";
    ResponseStream moved = std::move(s);
    auto all = moved.Collect(ctx);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].id, "1");
    // Ended: asked again, it neither waits nor asks for more.
    EXPECT_EQ(moved.Recv(ctx), std::nullopt);
    // Reaching the end does not call stop; leaving the block, which drops the stream, does.
    EXPECT_FALSE(stopped.Done());
  }
  EXPECT_TRUE(stopped.Done());
  EXPECT_FALSE(elsewhere);
  EXPECT_FALSE(other_context);
}

TEST(ResponseStreamTest, MovedStreamKeepsItsRecords) {
  auto a = ResponseStream::Of({Named("x")});
  ResponseStream b = std::move(a);
  // Reusing the moved-from stream must not touch the records b now holds.
  a = ResponseStream::Of({});
  EXPECT_EQ(a.Recv(), std::nullopt);
  ASSERT_EQ(b.Recv()->id, "x");
}

}  // namespace
}  // namespace brindell::agent::model
