// SingleFlight: one run per key at a time. While a run for a key is under
// way, a second caller for that key does not run again but waits for the
// first and shares its result, or gives up when its own context ends. The
// inference manager's launches and every kind's model starts go through one,
// so that two callers never start one model twice.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error/error.h"
#include "base/sync/context.h"

namespace brindell::runtime {

template <typename T>
class SingleFlight {
 public:
  struct Outcome {
    base::Result<T> result;
    bool joined = false;     // the result is another caller's run
    bool abandoned = false;  // this caller's context ended first; result is its error
  };

  // By default a waiter shares whatever the run it joined returned. With
  // rerun_after_cancelled_leader, a waiter whose leader failed because the
  // leader's own context ended runs again instead of taking a cancellation
  // that was not its own.
  explicit SingleFlight(bool rerun_after_cancelled_leader = false)
      : rerun_after_cancelled_leader_(rerun_after_cancelled_leader) {}

  // Runs run for key unless a run for key is under way; then calls on_join
  // (when set) and waits for that run. ctx is the caller's own.
  Outcome Run(const base::Context& ctx, const std::string& key, const std::function<base::Result<T>()>& run,
              const std::function<void()>& on_join = {}) {
    for (;;) {
      std::shared_ptr<Flight> flight;
      bool joined = false;
      {
        std::lock_guard lock(mu_);
        auto& slot = flights_[key];
        joined = slot != nullptr;
        if (!joined) slot = std::make_shared<Flight>();
        flight = slot;
      }
      if (!joined) return Outcome{lead(ctx, key, *flight, run)};
      if (on_join) on_join();
      bool leader_cancelled = false;
      Outcome out = wait(ctx, flight, leader_cancelled);
      if (out.abandoned || !leader_cancelled || !rerun_after_cancelled_leader_) return out;
    }
  }

  // True while a run for key is under way.
  bool Running(const std::string& key) const {
    std::lock_guard lock(mu_);
    return flights_.count(key) != 0;
  }

 private:
  struct Flight {
    std::mutex mu;  // guards the fields below
    std::condition_variable cv;
    bool done = false;
    bool leader_cancelled = false;  // the run failed after its caller's context ended
    base::Result<T> result = base::Err("run did not finish");
  };

  base::Result<T> lead(const base::Context& ctx, const std::string& key, Flight& flight,
                       const std::function<base::Result<T>()>& run) {
    base::Result<T> result = run();
    {
      std::lock_guard lock(mu_);
      flights_.erase(key);
    }
    {
      std::lock_guard lock(flight.mu);
      flight.done = true;
      flight.leader_cancelled = !result && ctx.Done();
      flight.result = result;
    }
    flight.cv.notify_all();
    return result;
  }

  static Outcome wait(const base::Context& ctx, const std::shared_ptr<Flight>& flight, bool& leader_cancelled) {
    // The callback holds the flight: it may still run after this wait is over.
    std::uint64_t cb = ctx.OnDone([flight] {
      std::lock_guard lock(flight->mu);
      flight->cv.notify_all();
    });
    std::unique_lock lock(flight->mu);
    flight->cv.wait(lock, [&] { return flight->done || ctx.Done(); });
    Outcome out{flight->result, true, !flight->done};
    leader_cancelled = flight->leader_cancelled;
    lock.unlock();
    ctx.RemoveCallback(cb);
    if (out.abandoned) out.result = tl::unexpected(ctx.Err().error());
    return out;
  }

  const bool rerun_after_cancelled_leader_;
  mutable std::mutex mu_;  // guards flights_
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace brindell::runtime
