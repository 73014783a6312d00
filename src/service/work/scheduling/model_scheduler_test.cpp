// The model scheduler on a fake clock: arrival order, preemption, the idle
// delay, foreground runs, defaults, idempotent releases and closing; and the
// scheduled model wrapper's lease around each answer.
#include "service/work/scheduling/model_scheduler.h"

#include "service/work/scheduling/test_util.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/fake_clock.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace brindell::service::work {
namespace {

namespace am = agent::model;
using namespace std::chrono_literals;
using testkit::Eventually;

// These equal the scheduler's own defaults, and the grace also appears as grace_ms=2000 in a log
// line checked below.
constexpr auto kIdle = 8s;
constexpr auto kGrace = 2s;

// Time for the scheduler moves only when a test calls Advance, so the idle delay and the grace can
// be hit to the millisecond. Progress of other threads is polled in real time with Eventually.
class SchedulerTest : public ::testing::Test {
 protected:
  // The idle delay counts from creation, so a test that wants a background lease must first
  // advance the clock by kIdle.
  std::shared_ptr<workModelScheduler> Make(std::int64_t capacity = 1) {
    return newWorkModelScheduler(capacity, kIdle, kGrace, clock_);
  }
  // Whether a background lease would be granted right now: a caller whose
  // context has already ended is still granted a free place, and is turned
  // away at once otherwise.
  static bool BackgroundReady(workModelScheduler& s) {
    // With a live context a refused probe would sleep on the fake clock, which the calling thread
    // itself has to advance, and the test would hang.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel();
    auto lease = s.acquireBackground(ctx, kWorkModelTaskSummary);
    // The probe hands its place back, so it doesn't stay in the active count.
    if (lease) (*lease)->release();
    return lease.has_value();
  }
  // Blocks while no place is free, so tests that expect to wait call it on a thread of their own.
  // A failure is recorded and gives null.
  static std::shared_ptr<workModelLease> Foreground(workModelScheduler& s) {
    auto lease = s.acquireForeground(base::Context());
    EXPECT_TRUE(lease) << lease.error().message();
    return lease ? *lease : nullptr;
  }

  std::shared_ptr<testkit::FakeClock> clock_ = std::make_shared<testkit::FakeClock>();
};

TEST_F(SchedulerTest, ForegroundCallsAreServedInArrivalOrderAtCapacityOne) {
  auto s = Make();
  auto first = Foreground(*s);
  // Guards order and held, which both caller threads fill.
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::shared_ptr<workModelLease>> held;
  auto call = [&](std::string name) {
    auto lease = s->acquireForeground(base::Context());
    ASSERT_TRUE(lease);
    std::lock_guard lock(mu);
    order.push_back(name);
    // Keeping the lease here leaves the place taken until the test releases it by hand.
    held.push_back(*lease);
  };
  std::jthread second(call, "second");
  // The second caller must be counted as waiting before the third starts, or thread timing would
  // decide the arrival order.
  ASSERT_TRUE(Eventually([&] { return s->Snapshot().foregroundWaiting == 1; }));
  std::jthread third(call, "third");
  ASSERT_TRUE(Eventually([&] { return s->Snapshot().foregroundWaiting == 2; }));

  // A caller is counted as served once its call has returned and it has
  // written its name down; the scheduler's own counts change a moment before.
  auto served = [&](std::size_t n) {
    return Eventually([&] {
      std::lock_guard lock(mu);
      return order.size() >= n;
    });
  };
  first->release();
  ASSERT_TRUE(served(1));
  {
    // Holding mu over the release keeps the third caller from adding its name until this block
    // ends, even if it is granted the place at once.
    std::lock_guard lock(mu);
    ASSERT_EQ(order, std::vector<std::string>{"second"});
    EXPECT_EQ(s->Snapshot().foregroundWaiting, 1);
    held[0]->release();
  }
  ASSERT_TRUE(served(2));
  EXPECT_EQ(s->Snapshot().foregroundWaiting, 0);
  EXPECT_EQ(s->Snapshot().active, 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(s->Snapshot().activeTask, "foreground");
}

TEST_F(SchedulerTest, ForegroundPreemptsBackgroundWhateverTheCapacity) {
  for (std::int64_t capacity : {1, 2}) {
    SCOPED_TRACE(capacity);
    auto s = Make(capacity);
    // Without this the background call below would block on the idle delay.
    clock_->Advance(kIdle);
    auto bg = s->acquireBackground(base::Context(), kWorkModelTaskMemory);
    ASSERT_TRUE(bg);
    EXPECT_EQ(s->Snapshot().activeTask, "memory");
    std::shared_ptr<workModelLease> fg;
    // A thread is needed because at capacity one the call blocks until the background lease is
    // released. It writes fg, which is read only after the join.
    std::jthread call([&] { fg = Foreground(*s); });
    // Cancelled at once, with the preempted error as the cause.
    ASSERT_TRUE(Eventually([&] { return (*bg)->context().Done(); }));
    auto cause = base::Cause((*bg)->context());
    // A cause converts to false when it carries an error.
    ASSERT_FALSE(cause);
    EXPECT_EQ(cause.error().message(), "Work background model task was preempted");
    if (capacity == 2) {
      // A free place is granted at once, beside the background lease.
      call.join();
      ASSERT_TRUE(fg);
      EXPECT_EQ(s->Snapshot().active, 2);
    } else {
      // Cancelling doesn't free the place: the preempted lease keeps it until its release, so the
      // foreground caller is still queued.
      EXPECT_EQ(s->Snapshot().foregroundWaiting, 1);
      (*bg)->release();
      call.join();
      ASSERT_TRUE(fg);
      EXPECT_EQ(s->Snapshot().active, 1);
    }
  }
}

TEST_F(SchedulerTest, BackgroundWaitsTheIdleDelayAfterCreationAndAfterForeground) {
  auto s = Make();
  // After creation: a waiter sleeps until the clock reaches the delay.
  std::optional<base::Result<std::shared_ptr<workModelLease>>> waited;
  // It doesn't matter whether this thread gets to wait before or after the first Advance, as the
  // delay runs from the scheduler's creation: 7999ms is too early, 8000ms is enough.
  std::jthread waiter([&] { waited = s->acquireBackground(base::Context(), kWorkModelTaskSummary); });
  clock_->Advance(kIdle - 1ms);
  EXPECT_FALSE(BackgroundReady(*s));
  EXPECT_EQ(s->Snapshot().active, 0);
  clock_->Advance(1ms);
  waiter.join();
  // Two checks in one: the optional was filled, and the result in it is a lease and not an error.
  ASSERT_TRUE(waited && *waited);
  (**waited)->release();

  // After a foreground release the delay starts again.
  Foreground(*s)->release();
  clock_->Advance(kIdle - 1ms);
  EXPECT_FALSE(BackgroundReady(*s));
  clock_->Advance(1ms);
  EXPECT_TRUE(BackgroundReady(*s));
}

TEST_F(SchedulerTest, ForegroundRunHoldsBackgroundBackBetweenItsCalls) {
  auto s = Make();
  clock_->Advance(kIdle);
  auto bg = s->acquireBackground(base::Context(), kWorkModelTaskSummary);
  ASSERT_TRUE(bg);
  // Beginning a run is enough to cancel the held background lease; no foreground call has to
  // arrive first.
  auto end = s->BeginForegroundRun();
  EXPECT_TRUE((*bg)->context().Done());
  (*bg)->release();
  Foreground(*s)->release();  // one model call of the run
  // Ten idle delays, 80s, change nothing while the run is open, although its one model call has
  // already been released.
  clock_->Advance(kIdle * 10);
  EXPECT_FALSE(BackgroundReady(*s));
  EXPECT_EQ(s->Snapshot().foregroundRuns, 1);
  end();
  // The delay starts when the run ends, so the 80s that passed during the run don't count towards
  // it.
  EXPECT_FALSE(BackgroundReady(*s));
  clock_->Advance(kIdle);
  EXPECT_TRUE(BackgroundReady(*s));
}

TEST_F(SchedulerTest, SettingsNotAboveZeroTakeTheDefaults) {
  // Each row gives the settings passed in and those expected back: -3, -1s and -5s become 1, 8s
  // and 2s, while a row of positive values is kept as it is.
  struct Case {
    std::int64_t capacity;
    std::chrono::nanoseconds idle, grace;
    std::int64_t want_capacity;
    std::chrono::nanoseconds want_idle, want_grace;
  } cases[] = {
      {0, 0s, 0s, 1, 8s, 2s},
      {-3, -1s, -5s, 1, 8s, 2s},
      {3, 500ms, 100ms, 3, 500ms, 100ms},
  };
  for (const auto& c : cases) {
    auto s = newWorkModelScheduler(c.capacity, c.idle, c.grace, clock_);
    EXPECT_EQ(s->Capacity(), c.want_capacity);
    EXPECT_EQ(s->IdleDelay(), c.want_idle);
    EXPECT_EQ(s->CancelGrace(), c.want_grace);
  }
}

TEST_F(SchedulerTest, SecondReleaseAndSecondEndChangeNothing) {
  auto s = Make(2);
  auto a = Foreground(*s);
  auto b = Foreground(*s);
  a->release();
  // If this counted again, active would drop to 0 and the place that b still holds would look
  // free.
  a->release();
  EXPECT_EQ(s->Snapshot().active, 1);

  auto end1 = s->BeginForegroundRun();
  auto end2 = s->BeginForegroundRun();
  end1();
  // The same rule for runs: two are open, and ending the first twice must leave the second
  // counted, 1 and not 0.
  end1();
  EXPECT_EQ(s->Snapshot().foregroundRuns, 1);
  end2();
  EXPECT_EQ(s->Snapshot().foregroundRuns, 0);
}

TEST_F(SchedulerTest, BackgroundWorkThatIgnoresCancellationIsDroppedAfterTheGrace) {
  testutil::LogCapture logs;
  auto s = Make();
  clock_->Advance(kIdle);
  testutil::Gate gate;
  base::Status ran;
  std::jthread bg([&] {
    ran = s->RunBackground(base::Context(), kWorkModelTaskSummary, [&](const base::Context& ctx) {
      // Passing false makes the gate ignore the context, so the task stays put after its
      // cancellation until the test opens the gate.
      gate.Wait(ctx, false);
      return base::Ok();  // finished "successfully" after being preempted
    });
  });
  // The task must be running before the foreground caller arrives, or there would be nothing to
  // preempt.
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  std::shared_ptr<workModelLease> fg;
  std::jthread call([&] { fg = Foreground(*s); });
  // The grace runs on the fake clock from the preemption. Advancing before the caller is queued
  // would spend the 2s too early, and the call would never be granted.
  ASSERT_TRUE(Eventually([&] { return s->Snapshot().foregroundWaiting == 1; }));
  clock_->Advance(kGrace);
  call.join();
  ASSERT_TRUE(fg);
  EXPECT_TRUE(logs.Has("work: background cancellation grace exceeded tasks=1 grace_ms=2000")) << logs.All();
  // Counts the foreground lease alone; the dropped background one has already lost its place
  // though its task still runs.
  EXPECT_EQ(s->Snapshot().active, 1);
  gate.Open();
  bg.join();
  // The task returned Ok, yet RunBackground reports the preemption, so late work isn't taken for a
  // success.
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "Work background model task was preempted");
  EXPECT_EQ(s->Snapshot().active, 1);  // the dropped lease's release counts for nothing
}

TEST_F(SchedulerTest, CloseEndsHeldLeasesAndRefusesEverythingAfter) {
  auto s = Make(2);
  auto fg = Foreground(*s);
  clock_->Advance(kIdle);
  s->CancelBackground();  // nothing held: a no-op
  // The open run keeps the background caller below waiting even though the idle delay has passed
  // and one of the two places is free.
  auto end = s->BeginForegroundRun();
  std::optional<base::Result<std::shared_ptr<workModelLease>>> waiting;
  std::jthread waiter([&] { waiting = s->acquireBackground(base::Context(), kWorkModelTaskMemory); });
  // Makes sure the caller is asleep on the clock, so that Close has to wake it and not just refuse
  // it on arrival.
  ASSERT_TRUE(Eventually([&] { return clock_->Waiters() >= 1; }));

  s->Close();
  // Closing twice is allowed and changes nothing.
  s->Close();
  ASSERT_TRUE(fg->context().Done());
  EXPECT_EQ(base::Cause(fg->context()).error().message(), "Work model scheduler is closed");
  waiter.join();
  ASSERT_TRUE(waiting && !*waiting);
  EXPECT_EQ(waiting->error().message(), "Work model scheduler is closed");
  EXPECT_FALSE(s->acquireForeground(base::Context()));

  auto base_model = std::make_shared<testkit::ScriptedModel>();
  auto wrapped = s->WrapLocal(base_model);
  auto stream = wrapped->GenerateContent(base::Context(), {});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "Work model scheduler is closed");
  // The refusal comes before the base model is called, so it has seen no request.
  EXPECT_TRUE(base_model->Requests().empty());
  // Ending a run after Close must still work, since a run may outlive the scheduler's closing.
  end();
}

TEST_F(SchedulerTest, CallerWhoseContextEndsLeavesTheQueue) {
  auto s = Make();
  auto held = Foreground(*s);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::optional<base::Result<std::shared_ptr<workModelLease>>> got;
  // The context is copied into the lambda by name, as it comes from a structured binding. The
  // result is read only after the join.
  std::jthread call([&, ctx = ctx] { got = s->acquireForeground(ctx); });
  ASSERT_TRUE(Eventually([&] { return s->Snapshot().foregroundWaiting == 1; }));
  cancel();
  call.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().code(), base::kCanceledCode);
  // The place is still held, so the caller left by its cancellation alone and no longer counts as
  // waiting.
  EXPECT_EQ(s->Snapshot().foregroundWaiting, 0);
}

class ScheduledModelTest : public SchedulerTest {
 protected:
  // The base class's clock_ is built before this member, so Make can already use it here.
  std::shared_ptr<workModelScheduler> s_ = Make();
  std::shared_ptr<testkit::ScriptedModel> base_ = std::make_shared<testkit::ScriptedModel>("tiny");
};

TEST_F(ScheduledModelTest, HoldsTheLeaseUntilTheAnswerIsRead) {
  base_->ThenText("hello");
  auto m = s_->WrapLocal(base_);
  EXPECT_EQ(m->Info().name, "tiny");
  auto stream = m->GenerateContent(base::Context(), {});
  ASSERT_TRUE(stream);
  // The lease is taken by GenerateContent itself, before anything of the answer has been read.
  EXPECT_EQ(s_->Snapshot().active, 1);
  auto out = stream->Collect();
  // The scripted text arrives as three responses, the last of which carries the whole message.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.back().choices[0].message.content, "hello");
  EXPECT_EQ(s_->Snapshot().active, 0);
}

TEST_F(ScheduledModelTest, AbandonedOrCutOffAnswersGiveTheLeaseBackAndDrainTheBase) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "scheduler closed" : "reader gone");
    // Each round needs its own scheduler because a closed one refuses all later calls.
    auto s = Make();
    auto m = s->WrapLocal(base_);
    base_->ThenEndless();
    {
      auto stream = m->GenerateContent(base::Context(), {});
      ASSERT_TRUE(stream);
      ASSERT_TRUE(stream->Recv());
      if (close) {
        s->Close();
        // The scripted answer has no end of its own, so this loop finishes only because Close cuts
        // the stream off. In the other round the stream is simply destroyed after one response.
        while (stream->Recv()) {
        }
      }
    }
    // The base may stop a little after the reader has gone, so its count is polled.
    EXPECT_TRUE(Eventually([&] { return base_->Running() == 0; }));
    EXPECT_EQ(s->Snapshot().active, 0);
  }
}

TEST_F(ScheduledModelTest, IteratorFormHoldsTheLeaseUntilTheSequenceEnds) {
  auto m = std::dynamic_pointer_cast<scheduledWorkModel>(s_->WrapLocal(base_));
  ASSERT_TRUE(m);
  // Queues two answers in order: the first call gets the finite one, the second the endless one.
  base_->ThenText("whole").ThenEndless();
  auto whole = m->GenerateContentIter(base::Context(), {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(s_->Snapshot().active, 1);
  int seen = 0;
  (*whole)([&](am::Response) { return ++seen > 0; });
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(s_->Snapshot().active, 0);

  auto endless = m->GenerateContentIter(base::Context(), {});
  ASSERT_TRUE(endless);
  seen = 0;
  (*endless)([&](am::Response) { return ++seen < 2; });
  // The callback returns true to go on: 1 < 2 continues, 2 < 2 stops, so exactly two responses are
  // seen. Stopping early must give the lease back just as reading to the end does.
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(s_->Snapshot().active, 0);
  EXPECT_TRUE(Eventually([&] { return base_->Running() == 0; }));
}

// Wrapping is idempotent within one scheduler, while another scheduler makes a wrapper of its own.
// Null passes through both functions, and unwrapping a model that was never wrapped returns it
// unchanged.
TEST_F(ScheduledModelTest, WrapLocalAndUnwrap) {
  EXPECT_EQ(s_->WrapLocal(nullptr), nullptr);
  auto wrapped = s_->WrapLocal(base_);
  ASSERT_NE(wrapped, base_);
  EXPECT_EQ(s_->WrapLocal(wrapped), wrapped);  // already this scheduler's
  auto other = Make();
  auto rewrapped = other->WrapLocal(wrapped);
  EXPECT_NE(rewrapped, wrapped);
  EXPECT_EQ(unwrapWorkModel(wrapped), base_);
  EXPECT_EQ(unwrapWorkModel(base_), base_);
  EXPECT_EQ(unwrapWorkModel(nullptr), nullptr);
}

// An idle snapshot has no activeTask key at all, rather than an empty string. Keys come out in
// alphabetical order, whatever the order of the fields.
TEST(SchedulerSnapshotTest, JSONLeavesOutAnEmptyTask) {
  EXPECT_EQ(base::Json(workModelSchedulerSnapshot{}).dump(), R"({"active":0,"foregroundRuns":0,"foregroundWaiting":0})");
  EXPECT_EQ(base::Json(workModelSchedulerSnapshot{.foregroundWaiting = 2, .foregroundRuns = 1, .active = 1,
                                                  .activeTask = "summary"})
                .dump(),
            R"({"active":1,"activeTask":"summary","foregroundRuns":1,"foregroundWaiting":2})");
}

}  // namespace
}  // namespace brindell::service::work
