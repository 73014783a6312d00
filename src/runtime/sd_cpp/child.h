// One image server child while a start brings it up: started with a whole
// environment and its two output streams handed to the caller's sinks, and a
// waiter that notices its end at once, so that a server that dies during its
// start fails the start instead of being waited for. A port counts as ready
// only while this child runs and holds the listening socket itself: a
// stranger, or an older server of the same model, answering on the port does
// not make this start ready.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"
#include "runtime/types.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindell::runtime::sd_cpp {

struct ServerChildSpec {
  std::string executable;  // absolute
  std::vector<std::string> args;
  std::string dir;
  std::vector<std::string> env;  // the whole environment
  std::function<void(std::string_view)> std_out;
  std::function<void(std::string_view)> std_err;
};

class ServerChild {
 public:
  static base::Result<std::unique_ptr<ServerChild>> Start(ServerChildSpec spec);
  ~ServerChild();

  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  pid_t pid() const { return proc_->pid(); }

  enum class Outcome { kReady, kExited, kCanceled, kTimedOut, kFailed };
  // Until limit passes: kExited once the child has ended (its output
  // delivered), kCanceled once ctx ends, kReady once ready() holds while the
  // child runs, kFailed when check() (run after each unready poll) returns
  // an error, which is then in *failure.
  Outcome WaitReady(const base::Context& ctx, std::chrono::milliseconds limit, std::chrono::milliseconds step,
                    const std::function<bool()>& ready, const std::function<base::Status()>& check,
                    base::Error* failure);
  // Kills the child's tree and group and waits until it has been collected.
  void KillAndWait();
  // For a child that keeps running: stops the waiter and hands the process over.
  std::shared_ptr<platform::Process> Release();

 private:
  ServerChild() = default;
  void StopWaiter();

  std::shared_ptr<platform::Process> proc_;
  base::CancelFunc cancel_waiter_;
  std::jthread waiter_;

  std::mutex exit_mu_;  // guards exited_
  std::condition_variable exit_cv_;
  bool exited_ = false;
};

// True iff a TCP connection to 127.0.0.1:port succeeds within timeout.
bool LocalPortAccepts(int port, std::chrono::milliseconds timeout);

// Whether the listening TCP socket on port belongs to process pid (one of its
// open files). Where the system's socket tables cannot be read the answer is
// true, so that readiness then rests on the connect alone.
bool PortListenerOwnedBy(pid_t pid, int port);

// One health pass over the servers recorded in infos (guarded by mu): a model
// whose server process ended (exited_text) or whose port takes no connection
// within 3 s is marked "error", the others "running", all stamped with now. A
// record that a stop removed or a start replaced meanwhile is left alone. The
// lock is not held while a port is probed.
struct ServerHealth {
  bool any = false;                // some server was recorded
  std::vector<std::string> failed;  // models whose server failed, in name order
  std::vector<std::string> texts;   // their failures, in the same order
};
ServerHealth CheckServerHealth(std::shared_mutex& mu, std::map<std::string, ModelRuntimeInfo>& infos,
                               std::string_view exited_text, base::Time now);

}  // namespace brindell::runtime::sd_cpp
