// The shared end of a kind's model start: its server child started, waited
// for until ready, and every other outcome turned into the kind's start
// error with the child gone. The kind keeps what is its own: the install
// and model-file checks, the command line, what "ready" means and the
// record of the started model.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "runtime/server/server_child.h"

namespace brindell::runtime {

struct ServerStartPlan {
  ServerChildSpec spec;
  std::chrono::milliseconds limit{0};  // for readiness
  std::chrono::milliseconds step{0};   // between polls
  // True once the server serves; polled while the child runs.
  std::function<bool(const ServerChild& child)> ready;
  // When set, a server not ready within limit gets grace more, polled every
  // grace_step with late_ready: one that answers it by then counts as ready
  // (a readiness line that never came, but a port that listens).
  std::function<bool(const ServerChild& child)> late_ready;
  std::chrono::milliseconds grace{0};
  std::chrono::milliseconds grace_step{0};
  // Run after each poll that found the server not ready (may be empty): an
  // error ends the start with that very error.
  std::function<base::Status()> check;
  // What an exit means when the kind can tell from what the server said
  // (may be empty, or give nullopt): that error instead of PROCESS_EXITED.
  std::function<std::optional<base::Error>()> explain_exit;
  // Called with the child before the wait and with nullptr after it, for a
  // readiness learned on another thread (the child's output) that must not
  // reach the child once the start is over. May be empty.
  std::function<void(ServerChild* child)> attach;
  // The messages of the three failures, e.g. "failed to start X",
  // "X process exited unexpectedly" and "timeout waiting for X".
  std::string start_failed;
  std::string exited;
  std::string timed_out;
  // When set, the exit (and the timeout, unless tail_on_timeout is unset)
  // carries its text as the recent log tail.
  std::function<std::string()> log_tail;
  bool tail_on_timeout = true;
};

// The readiness of a server that listens on port: the port takes a
// connection and its listener is the child itself, not another program
// that holds the port.
std::function<bool(const ServerChild& child)> ReadyWhenItsPortAccepts(int port);

// The running child of plan's server once it is ready. Otherwise the child
// is killed and waited for, and the error is a start error:
// PROCESS_START_FAILED (with the executable and the process layer's cause),
// PROCESS_EXITED (or what explain_exit says), the start-context error when
// ctx ends, the check's error, or STARTUP_TIMEOUT.
base::Result<std::unique_ptr<ServerChild>> StartReadyServer(const base::Context& ctx, ServerStartPlan plan);

}  // namespace brindell::runtime
