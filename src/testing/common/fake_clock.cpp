#include "testing/common/fake_clock.h"

namespace brindell::testkit {

FakeClock::FakeClock() : start_(std::chrono::steady_clock::now()) {}

FakeClock::TimePoint FakeClock::Now() const {
  return start_ + std::chrono::nanoseconds(elapsed_ns_.load());
}

bool FakeClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                          TimePoint deadline, const std::function<bool()>& pred) const {
  ++waiters_;
  ++waits_;
  // Advance cannot notify cv (it does not know it), so the wait looks at the
  // clock again every millisecond of real time.
  while (!pred() && !stop.stop_requested() && Now() < deadline) {
    cv.wait_for(lock, stop, std::chrono::milliseconds(1), pred);
  }
  --waiters_;
  return pred();
}

void FakeClock::Advance(std::chrono::nanoseconds d) { elapsed_ns_ += d.count(); }

}  // namespace brindell::testkit
