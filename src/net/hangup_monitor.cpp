#include "net/hangup_monitor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace brindell::net::detail {

HangupMonitor::HangupMonitor() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
  thread_ = std::jthread([this] { Loop(); });
}

HangupMonitor::~HangupMonitor() {
  stop_ = true;
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(ep_);
  ::close(wake_);
}

void HangupMonitor::Watch(std::uint64_t id, int fd, std::shared_ptr<HangupTarget> target) {
  {
    std::lock_guard lock(watched_mu_);
    watched_[id] = std::move(target);
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLET;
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
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == 0) continue;
      if (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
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
