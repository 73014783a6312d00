// The steady time that timers, debounces and throttles read and wait on.
// Such a component takes a Clock, so its tests can move time by hand
// (testkit::FakeClock) instead of waiting real windows out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace brindell::base {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // With lock held on cv's mutex: waits on cv until pred holds, stop is
  // requested or this clock reaches deadline, and returns pred(). pred is
  // called with lock held.
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                         TimePoint deadline, const std::function<bool()>& pred) const = 0;
};

// std::chrono::steady_clock as a Clock; one shared instance.
std::shared_ptr<const Clock> SteadyClock();

}  // namespace brindell::base
