/*
 * Runs model starts through the single flight, turning a waiter's ended context into a start
 * error.
 */
#include "runtime/server/start_flights.h"

#include "runtime/server/start_error.h"

namespace brindell::runtime {

base::Status StartFlights::Run(const base::Context& ctx, const std::string& model,
                               const std::function<base::Status()>& start, const std::function<void()>& on_join,
                               bool* joined) {
  auto out = flights_.Run(ctx, model, start, on_join);
  if (joined != nullptr) *joined = out.joined;
  // Only the waiter's own ending is wrapped; a shared failure passes on unchanged.
  if (out.abandoned) return base::Err(ErrStartModelContext(out.result.error()));
  return out.result;
}

}  // namespace brindell::runtime
