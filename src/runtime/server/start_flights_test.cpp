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
