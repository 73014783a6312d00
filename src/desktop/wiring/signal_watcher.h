// Interrupt and terminate for the desktop run: the first ends the signal
// context and quits the event loop, so that the ordered shutdown runs; a
// second one during the shutdown ends the process at once.
#pragma once

#include "base/sync/context.h"

#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace brindell::desktop {

class SignalWatcher {
 public:
  // Installs the handlers; the previous ones come back on destruction.
  SignalWatcher();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Ends on the first signal.
  const base::Context& ctx() const { return ctx_; }
  // What a signal asks of the running application; set once it exists.
  void OnQuit(std::function<void()> fn);

 private:
  static void OnSignal(int);
  void Watch(std::stop_token stop);

  static inline std::atomic<int> pipe_fd_{-1};
  int fds_[2] = {-1, -1};
  struct sigaction old_int_ {}, old_term_ {};
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;  // guards quit_ and signalled_
  std::function<void()> quit_;
  bool signalled_ = false;
  std::jthread thread_;
};

}  // namespace brindell::desktop
