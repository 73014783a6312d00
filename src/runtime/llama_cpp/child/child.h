// One llama-server child while the runtime brings it up: started hidden in
// its install folder with the fixed child environment, its output logged
// through the runtime's logger and also kept in a ring of its own, and a
// waiter that notices its end at once. The regular start and the trial
// launches of the GPU-layer probe both run their children through it; a
// failed start is classified from this child's own lines only, never from
// what an earlier or parallel launch left in the runtime's log.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "logger/logger.h"
#include "platform/process/process.h"
#include "runtime/server/logcapture.h"
#include "runtime/server/server_child.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindell::runtime::llama_cpp {

struct ChildSpec {
  std::string executable;  // absolute
  std::vector<std::string> args;
  std::string dir;
  std::vector<std::string> env;  // the whole environment
};

class LlamaServerChild {
 public:
  // Starts the child with llama-server's level marks on; standard output is
  // logged at info level and standard error at the level of each line's
  // mark through log (see log_levels.h). The error is the process layer's.
  static base::Result<std::unique_ptr<LlamaServerChild>> Start(ChildSpec spec, std::shared_ptr<logger::Logger> log);

  LlamaServerChild(const LlamaServerChild&) = delete;
  LlamaServerChild& operator=(const LlamaServerChild&) = delete;

  pid_t pid() const { return child_->pid(); }
  const std::shared_ptr<platform::Process>& process() const { return child_->process(); }

  // This child's output lines so far, oldest first, joined with "\n".
  std::string LogText() const;

  using Outcome = ServerChild::Outcome;
  // See ServerChild::WaitReady; without a check, kFailed never comes. The
  // first poll comes after one step: llama.cpp's readiness is an HTTP answer
  // on the port, and until this child has had the time to bind it (or to
  // fail to), another server that holds the port could answer instead.
  Outcome WaitReady(const base::Context& ctx, std::chrono::milliseconds limit, std::chrono::milliseconds step,
                    const std::function<bool()>& ready) {
    return child_->WaitReady(ctx, limit, step, ready, {}, nullptr, false);
  }
  std::optional<platform::ExitStatus> Exit() const { return child_->Exit(); }
  void KillAndWait() { child_->KillAndWait(); }
  std::shared_ptr<platform::Process> Release() { return child_->Release(); }

 private:
  LlamaServerChild() = default;

  std::unique_ptr<ServerChild> child_;
  std::shared_ptr<RecentLogLinesBuffer> lines_;
};

}  // namespace brindell::runtime::llama_cpp
