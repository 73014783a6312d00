#include "runtime/server/start_flights.h"

#include "runtime/server/start_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace brindell::runtime {
namespace {

TEST(StartFlights, AStartUnderWayHoldsBackOnlyItsOwnModel) {
  StartFlights flights;
  std::atomic<int> runs{0};
  std::promise<void> entered, release;
  auto first = std::async(std::launch::async, [&] {
    return flights.Run(base::Context(), "m", [&] {
      ++runs;
      entered.set_value();
      release.get_future().wait();
      return base::Status(base::Err("port taken"));
    });
  });
  entered.get_future().wait();

  // A waiter whose context ends gives up; the start goes on.
  auto [gone, cancel] = base::WithCancel(base::Context());
  cancel();
  auto quit = flights.Run(gone, "m", [&] { ++runs; return base::Ok(); });
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().code(), kStartContextCanceled);

  // Another model is not held up.
  EXPECT_TRUE(flights.Run(base::Context(), "other", [&] { return base::Ok(); }));

  release.set_value();
  auto a = first.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "port taken");
  EXPECT_EQ(runs.load(), 1);

  // Once it is over, the next start runs again.
  EXPECT_TRUE(flights.Run(base::Context(), "m", [&] { ++runs; return base::Ok(); }));
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace brindell::runtime

namespace brindell::runtime {
namespace {

// A leader whose own context ended hands its waiters no cancellation of
// theirs: with rerun set they run once more on their own; without it they
// share the leader's failure as they share any other.
TEST(SingleFlight, AWaiterOfACancelledLeaderRunsAgainOnlyWhenAsked) {
  for (bool rerun : {true, false}) {
    SingleFlight<int> flights(rerun);
    std::atomic<int> runs{0};
    std::promise<void> entered, release;
    auto [leader_ctx, cancel_leader] = base::WithCancel(base::Context());
    auto leader = std::async(std::launch::async, [&, ctx = leader_ctx] {
      return flights.Run(ctx, "m", [&]() -> base::Result<int> {
        ++runs;
        entered.set_value();
        release.get_future().wait();
        return base::Err("context canceled");
      });
    });
    entered.get_future().wait();
    std::promise<void> joined;
    auto waiter = std::async(std::launch::async, [&] {
      return flights.Run(
          base::Context(), "m", [&]() -> base::Result<int> { ++runs; return 7; }, [&] { joined.set_value(); });
    });
    joined.get_future().wait();
    cancel_leader();
    release.set_value();
    EXPECT_FALSE(leader.get().result) << rerun;
    auto out = waiter.get();
    EXPECT_FALSE(out.abandoned) << rerun;
    if (rerun) {
      ASSERT_TRUE(out.result);
      EXPECT_EQ(*out.result, 7);
      EXPECT_FALSE(out.joined);
      EXPECT_EQ(runs.load(), 2);
    } else {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().message(), "context canceled");
      EXPECT_TRUE(out.joined);
      EXPECT_EQ(runs.load(), 1);
    }
  }
}

}  // namespace
}  // namespace brindell::runtime
