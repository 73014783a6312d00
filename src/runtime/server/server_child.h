// One engine server child while a runtime brings it up: started with a whole
// environment and its two output streams handed to the caller's sinks, and a
// waiter that notices its end at once, so that a server that dies during its
// start fails the start instead of being waited for. Every kind that runs a
// local server starts it through this, and so do the trial launches of the
// llama.cpp probes.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "platform/process/process.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brindell::runtime {

struct ServerChildSpec {
  std::string executable;  // absolute
  std::vector<std::string> args;
  std::string dir;
  std::vector<std::string> env;  // the whole environment
  bool inherit_env = false;      // env unused: the child gets this process's environment
  std::function<void(std::string_view)> std_out;
  std::function<void(std::string_view)> std_err;
};

class ServerChild {
 public:
  // The error is the process layer's.
  static base::Result<std::unique_ptr<ServerChild>> Start(ServerChildSpec spec);
  // Stops the waiter; the child itself ends with the last process handle.
  ~ServerChild();

  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  pid_t pid() const { return proc_->pid(); }
  const std::shared_ptr<platform::Process>& process() const { return proc_; }

  enum class Outcome { kReady, kExited, kCanceled, kTimedOut, kFailed };
  // Polls at once (or, without poll_at_once, first after one step) and then
  // every step until limit has passed: kExited as
  // soon as the child has ended (its output delivered), kCanceled as soon as
  // ctx ends, kReady once ready() holds while the child still runs, kFailed
  // when check (run after each unready poll, may be empty) returns an error,
  // which is then in *failure.
  Outcome WaitReady(const base::Context& ctx, std::chrono::milliseconds limit, std::chrono::milliseconds step,
                    const std::function<bool()>& ready, const std::function<base::Status()>& check = {},
                    base::Error* failure = nullptr, bool poll_at_once = true);
  // Makes a WaitReady under way ask ready() again at once, for a readiness
  // that another thread learns of (a line in the child's output).
  void Wake();
  // How the child ended, once WaitReady reported kExited or KillAndWait returned.
  std::optional<platform::ExitStatus> Exit() const;
  // Kills the child's process tree and its group and returns once the
  // waiter has seen it end; nothing of it is left running afterwards.
  void KillAndWait();
  // For a child that keeps running: stops the waiter and hands the process over.
  std::shared_ptr<platform::Process> Release();

 private:
  ServerChild() = default;
  void StopWaiter();

  std::shared_ptr<platform::Process> proc_;
  base::CancelFunc cancel_waiter_;
  std::jthread waiter_;

  mutable std::mutex exit_mu_;  // guards exited_, woken_ and exit_
  std::condition_variable exit_cv_;
  bool exited_ = false;
  bool woken_ = false;
  std::optional<platform::ExitStatus> exit_;
};

// True iff a TCP connection to 127.0.0.1:port succeeds within timeout.
bool LocalPortAccepts(int port, std::chrono::milliseconds timeout);

// Whether the listening TCP socket on port belongs to process pid (one of its
// open files). Where the system's socket tables cannot be read the answer is
// true, so that readiness then rests on the connect alone.
bool PortListenerOwnedBy(pid_t pid, int port);

}  // namespace brindell::runtime
