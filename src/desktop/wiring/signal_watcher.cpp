/*
 * Turns SIGINT and SIGTERM into bytes on a pipe, so that the real work happens on an ordinary
 * thread and not in the handler. That thread drains the pipe, ends the context and calls the quit
 * function while it holds mu_.
 */
#include "desktop/wiring/signal_watcher.h"

#include "logger/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

namespace brindell::desktop {

SignalWatcher::SignalWatcher() {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
  // Without a pipe no handler is installed and no thread starts, so signals keep their previous
  // handling.
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  pipe_fd_ = fds_[1];
  struct sigaction sa {};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
  thread_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
}

SignalWatcher::~SignalWatcher() {
  if (thread_.joinable()) {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    pipe_fd_ = -1;
    thread_.request_stop();
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  cancel_();
}

void SignalWatcher::OnQuit(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  quit_ = std::move(fn);
  // Covers a signal that came before the function was set. It runs under mu_, so it must not call
  // OnQuit.
  if (signalled_ && quit_) quit_();
}

void SignalWatcher::OnSignal(int) {
  // Only an atomic load and write(), both fit for a signal handler.
  int fd = pipe_fd_.load();
  char c = 1;
  if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &c, 1);
}

void SignalWatcher::Watch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{fds_[0], POLLIN, 0};
    // The 100 ms limit bounds how long a stop request goes unnoticed.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[16];
    ssize_t n = 0;
    int count = 0;
    while ((n = ::read(fds_[0], buf, sizeof(buf))) > 0) count += static_cast<int>(n);
    std::lock_guard lock(mu_);
    // Each signal writes one byte, so two that arrive before a wake-up give count 2 and end the
    // process even though signalled_ is still false.
    if (signalled_ || count > 1) {
      logger::Warnf("second signal: ending the process without waiting for the shutdown");
      std::_Exit(1);
    }
    signalled_ = true;
    logger::Infof("signal received: shutting down");
    cancel_();
    if (quit_) quit_();
  }
}

}  // namespace brindell::desktop
