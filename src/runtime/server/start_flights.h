// One start per model at a time: the kinds' use of SingleFlight. While a
// start of a model is under way, a second start of the same model does not
// launch again but waits for the first and shares its outcome (or gives up
// with the start-context error when its own context ends). A kind whose
// model has one server uses it so that two callers never get two servers on
// one port.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "runtime/server/single_flight.h"

#include <functional>
#include <string>

namespace brindell::runtime {

class StartFlights {
 public:
  // Runs start for model unless a start of model is under way; then calls
  // on_join (when set) and waits for that one. A waiter whose ctx ends first
  // gets the start-context error. joined, when given, says whether the
  // outcome was another caller's start.
  base::Status Run(const base::Context& ctx, const std::string& model, const std::function<base::Status()>& start,
                   const std::function<void()>& on_join = {}, bool* joined = nullptr);

 private:
  SingleFlight<void> flights_;
};

}  // namespace brindell::runtime
