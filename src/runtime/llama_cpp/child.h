// One llama-server child while the runtime brings it up: started hidden in
// its install folder with the fixed child environment, its output logged
// through the runtime's logger and also kept in a ring of its own, and a
// waiter that notices its end at once. The regular start and the trial
// launches of the GPU-layer probe both run their children through it; a
// failed start is classified from this child's own lines only, never from
// what an earlier or parallel launch left in the runtime's log.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "logger/logger.h"
#include "platform/process.h"
#include "runtime/logcapture.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  // Starts the child; standard output is logged at info level and standard
  // error at error level through log. The error is the process layer's.
  static base::Result<std::unique_ptr<LlamaServerChild>> Start(ChildSpec spec, std::shared_ptr<logger::Logger> log);
  // Stops the waiter; the child itself ends with the last process handle.
  ~LlamaServerChild();

  LlamaServerChild(const LlamaServerChild&) = delete;
  LlamaServerChild& operator=(const LlamaServerChild&) = delete;

  pid_t pid() const { return proc_->pid(); }
  const std::shared_ptr<platform::Process>& process() const { return proc_; }
  // This child's output lines so far, oldest first, joined with "\n".
  std::string LogText() const;

  enum class Outcome { kReady, kExited, kCanceled, kTimedOut };
  // Every step, until limit has passed: returns kExited as soon as the child
  // has ended (its output delivered), kCanceled as soon as ctx ends, and
  // otherwise asks ready(), returning kReady when it answers true.
  Outcome WaitReady(const base::Context& ctx, std::chrono::milliseconds limit, std::chrono::milliseconds step,
                    const std::function<bool()>& ready);
  // How the child ended, once WaitReady reported kExited or KillAndWait returned.
  std::optional<platform::ExitStatus> Exit() const;
  // Kills the child's process tree and its group and returns once the
  // waiter has seen it end; nothing of it is left running afterwards.
  void KillAndWait();
  // For a child that keeps running: stops the waiter and hands the process over.
  std::shared_ptr<platform::Process> Release();

 private:
  LlamaServerChild() = default;
  void StopWaiter();

  std::shared_ptr<platform::Process> proc_;
  std::shared_ptr<RecentLogLinesBuffer> lines_;
  base::CancelFunc cancel_waiter_;
  std::jthread waiter_;

  mutable std::mutex exit_mu_;  // guards exited_ and exit_
  std::condition_variable exit_cv_;
  bool exited_ = false;
  std::optional<platform::ExitStatus> exit_;
};

}  // namespace brindell::runtime::llama_cpp
