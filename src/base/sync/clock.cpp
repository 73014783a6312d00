/*
 * Provides the Clock backed by std::chrono::steady_clock, as one instance shared by all callers.
 */
#include "base/sync/clock.h"

namespace brindell::base {
namespace {

class SystemSteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                 TimePoint deadline, const std::function<bool()>& pred) const override {
    // Returns pred's value at the end, so false means the deadline or a stop request came first.
    return cv.wait_until(lock, stop, deadline, pred);
  }
};

}  // namespace

std::shared_ptr<const Clock> SteadyClock() {
  static const auto clock = std::make_shared<const SystemSteadyClock>();
  return clock;
}

}  // namespace brindell::base
