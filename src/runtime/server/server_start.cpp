/*
 * Starts a server child, waits until the plan calls it ready, and otherwise kills it and turns the
 * outcome into an error. The plan's callbacks supply the readiness, the early failures and the
 * texts, while the order of start, attach, wait, detach and cleanup is fixed here.
 */
#include "runtime/server/server_start.h"

#include "runtime/server/start_error.h"

namespace brindell::runtime {

namespace {

base::Error WithLogTail(std::string_view code, const std::string& message, const ServerStartPlan& plan, bool tail) {
  StartModelError e{std::string(code), message};
  if (tail && plan.log_tail) e.WithDetail(std::string(kDetailRecentLogTail), plan.log_tail());
  return e.ToError();
}

}  // namespace

// The connect goes first, so the socket tables and the child's descriptors are searched only once
// something answers. It may hold a poll for up to 500 ms.
std::function<bool(const ServerChild& child)> ReadyWhenItsPortAccepts(int port) {
  return [port](const ServerChild& child) {
    return LocalPortAccepts(port, std::chrono::milliseconds(500)) && PortListenerOwnedBy(child.pid(), port);
  };
}

base::Result<std::unique_ptr<ServerChild>> StartReadyServer(const base::Context& ctx, ServerStartPlan plan) {
  // Copied out because the spec is moved into Start and the failure below still needs the path.
  const std::string executable = plan.spec.executable;
  auto started = ServerChild::Start(std::move(plan.spec));
  if (!started) {
    StartModelError e{std::string(kStartProcessStartFailed), plan.start_failed};
    e.WithDetail("executable", executable);
    e.WithCause(started.error());
    return tl::unexpected(e.ToError());
  }
  std::unique_ptr<ServerChild> child = std::move(*started);
  if (plan.attach) plan.attach(child.get());
  base::Error failure("");
  auto outcome =
      child->WaitReady(ctx, plan.limit, plan.step, [&] { return plan.ready(*child); }, plan.check, &failure);
  // The second wait has its own time budget and passes no check, so only readiness, an exit or the
  // context can end it early.
  if (outcome == ServerChild::Outcome::kTimedOut && plan.late_ready) {
    outcome = child->WaitReady(ctx, plan.grace, plan.grace_step, [&] { return plan.late_ready(*child); });
  }
  // Detached before any branch kills the child or hands it over, so the other thread's pointer is
  // withdrawn while the child still exists.
  if (plan.attach) plan.attach(nullptr);
  switch (outcome) {
    case ServerChild::Outcome::kReady:
      return child;
    case ServerChild::Outcome::kExited:
      // The server itself has ended, but processes it started may remain. The cleanup also comes
      // before explain_exit and the log tail are asked.
      child->KillAndWait();
      if (plan.explain_exit) {
        if (auto explained = plan.explain_exit()) return tl::unexpected(std::move(*explained));
      }
      return tl::unexpected(WithLogTail(kStartProcessExited, plan.exited, plan, true));
    case ServerChild::Outcome::kCanceled:
      child->KillAndWait();
      return tl::unexpected(ErrStartModelContext(ctx.Err().error()));
    case ServerChild::Outcome::kFailed:
      child->KillAndWait();
      return tl::unexpected(std::move(failure));
    case ServerChild::Outcome::kTimedOut:
      break;
  }
  child->KillAndWait();
  return tl::unexpected(WithLogTail(kStartStartupTimeout, plan.timed_out, plan, plan.tail_on_timeout));
}

}  // namespace brindell::runtime
