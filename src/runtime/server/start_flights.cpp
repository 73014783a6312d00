#include "runtime/server/start_flights.h"

#include "runtime/server/start_error.h"

#include <condition_variable>

namespace brindell::runtime {

struct StartFlights::Flight {
  std::mutex mu;  // guards done and result
  std::condition_variable cv;
  bool done = false;
  base::Status result;
};

base::Status StartFlights::Run(const base::Context& ctx, const std::string& model,
                               const std::function<base::Status()>& start) {
  std::shared_ptr<Flight> flight;
  bool joined = false;
  {
    std::lock_guard lock(mu_);
    auto& slot = flights_[model];
    joined = slot != nullptr;
    if (!joined) slot = std::make_shared<Flight>();
    flight = slot;
  }
  if (joined) {
    std::uint64_t cb = ctx.OnDone([flight] {
      std::lock_guard lock(flight->mu);
      flight->cv.notify_all();
    });
    std::unique_lock lock(flight->mu);
    flight->cv.wait(lock, [&] { return flight->done || ctx.Done(); });
    const bool done = flight->done;
    base::Status result = flight->result;
    lock.unlock();
    ctx.RemoveCallback(cb);
    if (!done) return base::Err(ErrStartModelContext(ctx.Err().error()));
    return result;
  }
  base::Status st = start();
  {
    std::lock_guard lock(mu_);
    flights_.erase(model);
  }
  {
    std::lock_guard lock(flight->mu);
    flight->done = true;
    flight->result = st;
  }
  flight->cv.notify_all();
  return st;
}

}  // namespace brindell::runtime
