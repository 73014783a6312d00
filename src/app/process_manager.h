// The one child process of a companion application. It starts detached (a
// session of its own, no death signal), because companion applications may
// outlive Brindell. For the same reason its output goes straight into the
// application's log file rather than through a pipe to us (a pipe would
// break when we exit); the file is followed to fill the recent-line ring.
// A command may name receivers of its own instead. Stop kills the process
// alone.
#pragma once

#include "app/app.h"
#include "app/log_writer.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/time.h"
#include "platform/process/process.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace brindell::app {

// A one-shot signal: raised once, waited on by any number of threads.
class DoneSignal {
 public:
  void Raise();
  bool Raised() const;
  // True once raised; false when ctx ends first.
  bool Wait(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;  // guards raised_
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

class ProcessManager {
 public:
  explicit ProcessManager(std::shared_ptr<AppLogWriter> log_writer) : logWriter_(std::move(log_writer)) {}
  // Stops waiting for the process (which keeps running) and joins the waiter.
  ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // Starts cmd; "process already running (pid=N)" while the last one lives.
  // on_exit runs on the waiter thread after the process has ended and done
  // was raised.
  base::Status Start(const Command& cmd, std::function<void(int pid)> on_exit = nullptr);
  // Kills the process and waits for it to end or for ctx to end (ctx's error).
  base::Status Stop(const base::Context& ctx);
  bool IsAlive() const;
  int GetPID() const;
  base::Time GetStartTime() const;
  // The current process's done signal; an already raised one before any start.
  std::shared_ptr<DoneSignal> Wait() const;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::shared_ptr<AppLogWriter> logWriter_;
  std::shared_ptr<platform::Process> process_;
  int pid_ = 0;
  base::Time startTime_;
  std::shared_ptr<DoneSignal> done_;
  std::jthread waiter_;
  std::jthread follower_;  // reads what the process appends to the log file
  base::CancelFunc stopWaiting_;
  base::Context waitCtx_;
};

// The health of a running application: its process alive and, when a URL
// is set, that URL answering 2xx within the time-out.
class HealthChecker {
 public:
  HealthChecker(std::shared_ptr<ProcessManager> process, std::chrono::milliseconds timeout)
      : process_(std::move(process)), timeout_(timeout) {}

  void SetURL(std::string url);
  std::string URL() const;
  base::Status Check() const;
  // Runs Check every 500 ms until it passes; "wait ready timed out: ..." when ctx ends first.
  base::Status WaitReady(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;  // guards checkURL_, written by starts while health checks read it
  std::string checkURL_;
  std::shared_ptr<ProcessManager> process_;
  std::chrono::milliseconds timeout_;
};

}  // namespace brindell::app
