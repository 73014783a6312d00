#include "net/ready_pool.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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
// Ticks a set may stand still while every thread of it runs (or waits for a
// core) before it gets another one all the same: a handler computing for
// this long holds up the other connections of its set no longer.
constexpr int kBusyTicks = 10;
// How long the watchdog goes on ticking after it last saw a set with no
// thread waiting, before it sleeps until a serve wakes it. Under steady
// traffic a serve then never has to wake it: at one connection, a wake per
// request cost a futex call and a context switch each.
constexpr std::chrono::milliseconds kWatchLinger{20};

// The processors this process may run on: a server pinned to a few cores
// gets as many sets as those cores can keep busy.
std::size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The scheduler's state letter of thread tid of this process ('R' running
// or runnable, 'S' asleep, 'D' in an uninterruptible wait, ...), or 0.
char ThreadState(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // "tid (name) S ...": the name may hold anything, so the last ')' ends it.
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') return 0;
  return close[2];
}
}  // namespace

base::Result<std::unique_ptr<ReadyPool>> ReadyPool::Create(Serve serve, std::size_t max_threads) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return tl::unexpected(base::ErrnoError("http: connection pool: eventfd", errno));
  // A set per core the process may run on. The machine's core count gave
  // a server pinned to five of eleven cores six sets; half the usable cores
  // (three sets there) slept less at 16 connections but left cores idle at
  // 64, and served fewer requests at both on a busy machine (28-47 k
  // requests/s against 38-79 k with five sets, load 13-20). With one set per
  // core of a 14-core machine that the server did not own, 64 connections
  // slept 0.35 times per request.
  std::size_t shards = std::clamp<std::size_t>(UsableCores(), 1, kMaxShards);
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
    std::list<Worker> all;
    {
      std::lock_guard lock(sh->mu);
      all.splice(all.end(), sh->threads);
      all.splice(all.end(), sh->exited);
    }
    for (auto& w : all) {
      if (w.thread.joinable()) w.thread.join();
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
    it->thread = std::jthread([this, &sh, it] { Loop(sh, it); });
  } catch (const std::system_error&) {
    // Under a thread or memory limit: the threads there serve on.
    sh.threads.erase(it);
    --sh.count;
    sh.waiting.fetch_sub(1);
  }
}

void ReadyPool::LeaveLocked(Shard& sh, std::list<Worker>::iterator self) {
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
      if (!starved(*sh)) {
        sh->running_ticks = 0;
        continue;
      }
      any = true;
      std::uint64_t s = sh->serves.load();
      if (s != sh->seen) {
        sh->running_ticks = 0;
      } else {
        // A serve that only waits for a core (the machine is busy) is not
        // blocked: another thread would wait for the same cores, and
        // threads started and leaving again at every such tick cost more
        // than the wait.
        std::lock_guard shard_lock(sh->mu);
        if (!stop_ && sh->waiting.load() == 0 && (AnyAsleepLocked(*sh) || ++sh->running_ticks >= kBusyTicks)) {
          sh->running_ticks = 0;
          GrowLocked(*sh);
        }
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

bool ReadyPool::AnyAsleepLocked(const Shard& sh) {
  for (const Worker& w : sh.threads) {
    pid_t tid = w.tid.load();
    // A thread that has not told its id yet is just starting: not asleep.
    if (tid == 0) continue;
    // Where /proc cannot be read every serve counts as running, and a set
    // behind a blocked one waits kBusyTicks instead of a tick or two.
    char state = ThreadState(tid);
    if (state != 0 && state != 'R') return true;
  }
  return false;
}

void ReadyPool::JoinExitedLocked(Shard& sh) {
  for (auto& w : sh.exited) {
    if (w.thread.joinable()) w.thread.join();
  }
  sh.exited.clear();
}

void ReadyPool::Loop(Shard& sh, std::list<Worker>::iterator self) {
  self->tid = static_cast<pid_t>(::gettid());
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
