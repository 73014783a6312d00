/*
 * Runs a child process whose two output streams feed one locked log, and stops it on destruction.
 * A failed start leaves proc_ null, which the destructor and WaitExit check before use.
 */
#include "testing/child_server.h"

#include "base/sync/context.h"

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <utility>

namespace brindell::testkit {

ChildServer::ChildServer(platform::StartOptions opts, int port, std::function<void(std::string_view)> tee)
    : port_(port), tee_(std::move(tee)) {
  // The callback holds this, so the object must stay where it is.
  opts.std_out = platform::Stdio::Writer([this](std::string_view data) {
    {
      std::lock_guard lock(log_mu_);
      log_.append(data);
    }
    // Called outside the lock, so tee may itself call Log().
    if (tee_) tee_(data);
  });
  opts.std_err = platform::Stdio::SameAsStdout();
  auto proc = platform::StartProcess(std::move(opts));
  if (proc) proc_ = std::move(*proc);
  start_error_ = proc ? "" : proc.error().message();
}

ChildServer::~ChildServer() {
  if (!proc_) return;
  (void)proc_->Signal(SIGTERM);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  // A child still running after ten seconds has its whole job closed rather than holding up the
  // test.
  if (!proc_->Wait(ctx)) proc_->CloseJob();
}

std::string ChildServer::URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::string ChildServer::Log() {
  std::lock_guard lock(log_mu_);
  return log_;
}

std::optional<platform::ExitStatus> ChildServer::WaitExit(std::chrono::milliseconds deadline) {
  if (!proc_) return std::nullopt;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), deadline);
  auto st = proc_->Wait(ctx);
  if (!st) return std::nullopt;
  return *st;
}

}  // namespace brindell::testkit
