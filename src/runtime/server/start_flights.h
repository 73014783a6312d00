// One start per model at a time: while a start of a model is under way, a
// second start of the same model does not launch again but waits for the
// first and shares its outcome (or gives up when its own context ends). A
// kind whose model has one server uses it so that two callers never get two
// servers on one port.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace brindell::runtime {

class StartFlights {
 public:
  // Runs start for model unless a start of model is under way; then waits
  // for that one. A waiter whose ctx ends first gets the start-context error.
  base::Status Run(const base::Context& ctx, const std::string& model, const std::function<base::Status()>& start);

 private:
  struct Flight;
  std::mutex mu_;  // guards flights_
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace brindell::runtime
