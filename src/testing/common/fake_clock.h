// A Clock that moves only when the test says so: a timer, debounce or
// throttle built on it sees a window pass at Advance, not after a real wait.
#pragma once

#include "base/sync/clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace brindell::testkit {

class FakeClock final : public base::Clock {
 public:
  // Starts at the real steady time of its making.
  FakeClock();

  TimePoint Now() const override;
  // Waits as the real clock does, but the deadline is met only once Advance
  // has moved this clock to it (checked at least every millisecond).
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                 TimePoint deadline, const std::function<bool()>& pred) const override;

  // Moves the clock on by d; waiters whose deadline it reaches wake.
  void Advance(std::chrono::nanoseconds d);
  // Threads inside WaitUntil right now.
  int Waiters() const { return waiters_.load(); }
  // Calls of WaitUntil so far: a test that moved the clock sees a waiter's
  // next wait begin by this count passing what it was.
  int Waits() const { return waits_.load(); }

 private:
  const TimePoint start_;
  std::atomic<std::int64_t> elapsed_ns_{0};
  mutable std::atomic<int> waiters_{0};
  mutable std::atomic<int> waits_{0};
};

}  // namespace brindell::testkit
