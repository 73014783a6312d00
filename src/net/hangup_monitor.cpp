/*
 * Maps epoll events to the targets to cancel, by the id stored with each socket. Watch and Unwatch
 * may be called while Loop runs on its own thread, and watched_ under watched_mu_ is what they
 * share. Id 0 stands for the eventfd, through which the destructor wakes the loop.
 */
#include "net/hangup_monitor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace brindell::net::detail {

base::Result<std::unique_ptr<HangupMonitor>> HangupMonitor::Create() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return tl::unexpected(base::ErrnoError("http: hang-up monitor: epoll_create1", errno));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(ep);
    return tl::unexpected(base::ErrnoError("http: hang-up monitor: eventfd", err));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    int err = errno;
    ::close(ep);
    ::close(wake);
    return tl::unexpected(base::ErrnoError("http: hang-up monitor: epoll_ctl", err));
  }
  return std::unique_ptr<HangupMonitor>(new HangupMonitor(ep, wake));
}

HangupMonitor::HangupMonitor(int ep, int wake) : ep_(ep), wake_(wake) {
  thread_ = std::jthread([this] { Loop(); });
}

HangupMonitor::~HangupMonitor() {
  // Set before the write, so that the woken loop sees it; without the write, epoll_wait could
  // block for ever and the join with it.
  stop_ = true;
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(ep_);
  ::close(wake_);
}

void HangupMonitor::Watch(std::uint64_t id, int fd, std::shared_ptr<HangupTarget> target) {
  {
    // Stored before the socket is added: with edge triggering, a hang-up that found no entry would
    // not be reported again.
    std::lock_guard lock(watched_mu_);
    watched_[id] = std::move(target);
  }
  epoll_event ev{};
  // EPOLLRDHUP reports the peer's FIN; EPOLLHUP and EPOLLERR (a reset) are
  // always reported. Edge-triggered without EPOLLIN, so arriving request
  // bytes never wake the loop.
  ev.events = EPOLLET | EPOLLRDHUP;
  ev.data.u64 = id;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
}

void HangupMonitor::Unwatch(std::uint64_t id, int fd) {
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lock(watched_mu_);
  watched_.erase(id);
}

void HangupMonitor::Loop() {
  epoll_event evs[64];
  while (!stop_) {
    int n = ::epoll_wait(ep_, evs, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // cannot happen with a valid descriptor; never spin on it
    }
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == 0) continue;
      if (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        // A copy keeps the target alive if Unwatch erases it meanwhile, and lets HangUp run
        // without watched_mu_ held.
        std::shared_ptr<HangupTarget> t;
        {
          std::lock_guard lock(watched_mu_);
          if (auto it = watched_.find(evs[i].data.u64); it != watched_.end()) t = it->second;
        }
        if (t) t->HangUp();
      }
    }
  }
}

}  // namespace brindell::net::detail
