// Glue between command actions and the command root: an action returns a
// Status, and a failure travels to the root as a CommandError, which prints it
// (or exits with the status an ExitStatus detail names).
#pragma once

#include "base/error/error.h"

#include <functional>
#include <utility>

namespace brindell::base {

struct CommandError {
  Error error;
};

// Wraps fn as a command callback: a failing Status is thrown as CommandError.
inline std::function<void()> CommandAction(std::function<Status()> fn) {
  return [fn = std::move(fn)] {
    if (Status s = fn(); !s) throw CommandError{s.error()};
  };
}

}  // namespace brindell::base
