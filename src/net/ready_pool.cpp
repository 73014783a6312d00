#include "net/ready_pool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace brindell::net::detail {

namespace {
// How long a spare thread waits for work before it leaves (while another
// one of its set still waits).
constexpr int kIdleLeaveMs = 10000;
constexpr std::size_t kMaxShards = 16;
// ThreadSanitizer sees a hand-over through an epoll set only where a socket
// is added (it does not model EPOLL_CTL_MOD), and would report the thread
// that takes a re-armed socket and closes it as racing the one that armed
// it; under it, re-arming removes and adds the socket instead.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRearmByAdd = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kRearmByAdd = true;
#else
constexpr bool kRearmByAdd = false;
#endif
#else
constexpr bool kRearmByAdd = false;
#endif
// The watchdog's look while a set has no thread waiting: a serve running
// through two looks has blocked for at least this long.
constexpr std::chrono::milliseconds kWatchTick{1};
// How long the watchdog goes on ticking after it last saw a set with no
// thread waiting, before it sleeps until a serve wakes it. Under steady
// traffic a serve then never has to wake it: at one connection, a wake per
// request cost a futex call and a context switch each.
constexpr std::chrono::milliseconds kWatchLinger{20};
}  // namespace

base::Result<std::unique_ptr<ReadyPool>> ReadyPool::Create(Serve serve, std::size_t max_threads) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return tl::unexpected(base::ErrnoError("http: connection pool: eventfd", errno));
  // A set per two cores: each set's thread then has several connections to
  // take the next ready one from (with one set per core, 64 connections on
  // 14 cores slept three times as often, at 0.35 context switches per
  // request), and half the cores parse and answer far more requests than a
  // local program's clients send.
  std::size_t shards = std::clamp<std::size_t>((std::thread::hardware_concurrency() + 1) / 2, 1, kMaxShards);
  std::unique_ptr<ReadyPool> pool(new ReadyPool(wake, std::move(serve), max_threads, shards));
  for (auto& sh : pool->shards_) {
    sh->ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (sh->ep < 0) return tl::unexpected(base::ErrnoError("http: connection pool: epoll_create1", errno));
    // Level-triggered and never read: once written, it wakes every waiter.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(sh->ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
      return tl::unexpected(base::ErrnoError("http: connection pool: epoll_ctl", errno));
    }
  }
  pool->watchdog_ = std::jthread([p = pool.get()] { p->Watchdog(); });
  return pool;
}

ReadyPool::ReadyPool(int wake, Serve serve, std::size_t max_threads, std::size_t shards)
    : wake_(wake), serve_(std::move(serve)), max_threads_(max_threads < 1 ? 1 : max_threads) {
  for (std::size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
}

ReadyPool::~ReadyPool() {
  Stop();
  for (auto& sh : shards_) {
    if (sh->ep >= 0) ::close(sh->ep);
  }
  ::close(wake_);
}

bool ReadyPool::Park(int fd, void* item, bool first) {
  Shard& sh = ShardOf(fd);
  if (first) {
    std::lock_guard lock(sh.mu);
    // Counted whatever happens next: the caller forgets every fd it parked.
    ++sh.sockets;
    if (sh.count == 0) GrowLocked(sh);
    if (sh.count == 0) return false;
  }
  epoll_event ev{};
  // One-shot: the item goes to exactly one thread, and its socket reports
  // nothing more until it is parked again.
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = item;
  if (!first && kRearmByAdd) {
    ::epoll_ctl(sh.ep, EPOLL_CTL_DEL, fd, nullptr);
    first = true;
  }
  return ::epoll_ctl(sh.ep, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
}

void ReadyPool::Forget(int fd) {
  Shard& sh = ShardOf(fd);
  ::epoll_ctl(sh.ep, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lock(sh.mu);
  if (sh.sockets > 0) --sh.sockets;
}

void ReadyPool::Stop() {
  if (!stop_.exchange(true)) {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  {
    std::lock_guard lock(watch_mu_);
    watch_cv_.notify_all();
  }
  if (watchdog_.joinable()) watchdog_.join();
  for (auto& sh : shards_) {
    std::list<std::jthread> all;
    {
      std::lock_guard lock(sh->mu);
      all.splice(all.end(), sh->threads);
      all.splice(all.end(), sh->exited);
    }
    for (auto& t : all) {
      if (t.joinable()) t.join();
    }
  }
}

void ReadyPool::GrowLocked(Shard& sh) {
  JoinExitedLocked(sh);
  if (stop_ || sh.count >= max_threads_) return;
  auto it = sh.threads.emplace(sh.threads.end());
  ++sh.count;
  sh.waiting.fetch_add(1);
  try {
    *it = std::jthread([this, &sh, it] { Loop(sh, it); });
  } catch (const std::system_error&) {
    // Under a thread or memory limit: the threads there serve on.
    sh.threads.erase(it);
    --sh.count;
    sh.waiting.fetch_sub(1);
  }
}

void ReadyPool::LeaveLocked(Shard& sh, std::list<std::jthread>::iterator self) {
  --sh.count;
  sh.exited.splice(sh.exited.end(), sh.threads, self);
}

void ReadyPool::Watchdog() {
  std::unique_lock lock(watch_mu_);
  auto starved = [&](Shard& sh) { return sh.count.load() > 0 && sh.waiting.load() == 0; };
  auto last_starved = std::chrono::steady_clock::now();
  while (!stop_) {
    bool any = false;
    for (auto& sh : shards_) {
      if (!starved(*sh)) continue;
      any = true;
      std::uint64_t s = sh->serves.load();
      if (s == sh->seen) {
        std::lock_guard shard_lock(sh->mu);
        if (!stop_ && sh->waiting.load() == 0) GrowLocked(*sh);
      }
      sh->seen = s;
    }
    auto now = std::chrono::steady_clock::now();
    if (any) last_starved = now;
    if (any || now - last_starved < kWatchLinger) {
      watch_cv_.wait_for(lock, kWatchTick);
      continue;
    }
    // Announced before the last look, so that a set starving after it
    // wakes this thread (see Loop).
    watch_idle_ = true;
    for (auto& sh : shards_) any = any || starved(*sh);
    if (any) {
      watch_idle_ = false;
      continue;
    }
    watch_cv_.wait(lock, [&] { return stop_ || !watch_idle_; });
  }
}

void ReadyPool::JoinExitedLocked(Shard& sh) {
  for (auto& t : sh.exited) {
    if (t.joinable()) t.join();
  }
  sh.exited.clear();
}

void ReadyPool::Loop(Shard& sh, std::list<std::jthread>::iterator self) {
  for (;;) {
    epoll_event ev{};
    int n = ::epoll_wait(sh.ep, &ev, 1, kIdleLeaveMs);
    if (stop_) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with a valid descriptor; never spin on it
    }
    if (n == 0) {
      std::lock_guard lock(sh.mu);
      // Stop may have taken the list already; it joins this thread then.
      if (stop_) break;
      JoinExitedLocked(sh);
      // Leave while another thread still waits, or when the set has no
      // socket left (the next one starts a thread again).
      bool leave = sh.sockets == 0;
      if (leave) {
        sh.waiting.fetch_sub(1);
      } else {
        std::size_t w = sh.waiting.load();
        while (w > 1 && !sh.waiting.compare_exchange_weak(w, w - 1)) {
        }
        leave = w > 1;
      }
      if (leave) {
        LeaveLocked(sh, self);
        return;
      }
      continue;
    }
    if (ev.data.ptr == nullptr) continue;
    sh.serves.fetch_add(1);
    if (sh.waiting.fetch_sub(1) == 1 && watch_idle_.load()) {
      std::lock_guard lock(watch_mu_);
      watch_idle_ = false;
      watch_cv_.notify_all();
    }
    serve_(ev.data.ptr);
    if (sh.waiting.load() > 0 && sh.count.load() > 1) {
      // Another thread waits already: two taking turns would each sleep
      // between requests, where one finds the next one ready.
      std::lock_guard lock(sh.mu);
      if (!stop_ && sh.waiting.load() > 0 && sh.count.load() > 1) {
        LeaveLocked(sh, self);
        return;
      }
    }
    sh.waiting.fetch_add(1);
  }
  sh.waiting.fetch_sub(1);
}

}  // namespace brindell::net::detail
