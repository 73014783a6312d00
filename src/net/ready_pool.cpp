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
// Sockets a set is given before the next set is used. At 16 connections,
// two a set slept between nearly every request; eight a set left two
// threads for five cores, too few on a quiet machine.
constexpr std::size_t kSocketsPerShard = 4;
// Ready sockets one wait takes at most.
constexpr int kBatch = 32;
// The watchdog's look while a set may starve: a serve running through two
// looks has blocked for at least this long.
constexpr std::chrono::milliseconds kWatchTick{1};
// How long the watchdog goes on ticking after it last saw a set that may
// starve, before it sleeps until a serve wakes it. Under steady traffic a
// serve then never has to wake it: at one connection, a wake per request
// cost a futex call and a context switch each.
constexpr std::chrono::milliseconds kWatchLinger{20};

// An item's owner: parked in the pool, a serve, or a serve that more bytes
// reached since it read last.
constexpr std::uint8_t kParked = 0;
constexpr std::uint8_t kServing = 1;
constexpr std::uint8_t kServingAgain = 2;

// Edge-triggered: a socket reports each arrival once, whoever holds it then,
// and costs no system call when its serve parks it again.
constexpr std::uint32_t kArmed = EPOLLIN | EPOLLET;
// Only a hang-up or an error, which epoll always reports.
constexpr std::uint32_t kQuiet = EPOLLET;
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
    sh->kick = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sh->kick < 0) return tl::unexpected(base::ErrnoError("http: connection pool: eventfd", errno));
    // Level-triggered and never read: once written, it wakes every waiter.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(sh->ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
      return tl::unexpected(base::ErrnoError("http: connection pool: epoll_ctl", errno));
    }
    // Edge-triggered: each write wakes one waiter.
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = sh.get();
    if (::epoll_ctl(sh->ep, EPOLL_CTL_ADD, sh->kick, &ev) != 0) {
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
    if (sh->kick >= 0) ::close(sh->kick);
  }
  ::close(wake_);
}

std::size_t ReadyPool::PickShard() const {
  std::size_t used = std::clamp<std::size_t>(sockets_.load() / kSocketsPerShard + 1, 1, shards_.size());
  std::size_t best = 0;
  std::size_t fewest = shards_[0]->sockets.load();
  for (std::size_t i = 1; i < used && fewest > 0; ++i) {
    std::size_t n = shards_[i]->sockets.load();
    if (n < fewest) {
      best = i;
      fewest = n;
    }
  }
  return best;
}

bool ReadyPool::Add(int fd, Item* item) {
  item->shard_.store(PickShard(), std::memory_order_release);
  Shard& sh = ShardOf(*item);
  {
    std::lock_guard lock(sh.mu);
    // Counted whatever happens next: the caller forgets every fd it added.
    sh.sockets.fetch_add(1);
    sockets_.fetch_add(1);
    if (sh.count == 0) GrowLocked(sh);
    if (sh.count == 0) return false;
  }
  WakeWatchdogFor(sh);
  item->quiet_ = false;
  // Parked before the socket is registered: its first edge may come at once.
  item->state_.store(kParked, std::memory_order_release);
  epoll_event ev{};
  ev.events = kArmed;
  ev.data.ptr = item;
  return ::epoll_ctl(sh.ep, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool ReadyPool::Park(int fd, Item* item) {
  if (item->quiet_) {
    // The modification reports the socket at once if bytes came while its
    // edges were off: the swap below then fails, or a wait takes it.
    epoll_event ev{};
    ev.events = kArmed;
    ev.data.ptr = item;
    if (::epoll_ctl(ShardOf(*item).ep, EPOLL_CTL_MOD, fd, &ev) != 0) return false;
    item->quiet_ = false;
  }
  std::uint8_t s = kServing;
  if (item->state_.compare_exchange_strong(s, kParked, std::memory_order_acq_rel)) return true;
  // Bytes came while it ran; nobody else touches a serving-again item.
  item->state_.store(kServing, std::memory_order_relaxed);
  return false;
}

void ReadyPool::Quiet(int fd, Item* item) {
  if (item->quiet_) return;
  epoll_event ev{};
  ev.events = kQuiet;
  ev.data.ptr = item;
  if (::epoll_ctl(ShardOf(*item).ep, EPOLL_CTL_MOD, fd, &ev) == 0) item->quiet_ = true;
}

namespace {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long a set counts as serving streams after one said it holds its thread.
constexpr std::int64_t kHeldForNs = 1'000'000'000;

}  // namespace

bool ReadyPool::KeepSpare(const Shard& sh) {
  // While the set's serves stream, its requests come together and each
  // holds a thread: one already waiting takes the next at once, where a
  // thread started for it would first have to be made.
  return NowNs() - sh.held_at.load(std::memory_order_relaxed) < kHeldForNs && sh.waiting.load() + 1 < sh.sockets.load();
}

void ReadyPool::Holding(Item* item) {
  Shard& sh = ShardOf(*item);
  sh.held_at.store(NowNs(), std::memory_order_relaxed);
  // One waiting thread for each socket that a wait took and left queued
  // behind this serve, and one for the next that turns ready.
  auto short_of_threads = [&] {
    return sh.sockets.load() > sh.count.load() && sh.waiting.load() < sh.queued.load() + 1;
  };
  if (!short_of_threads()) return;
  std::lock_guard lock(sh.mu);
  while (!stop_ && short_of_threads()) {
    std::size_t before = sh.count.load();
    GrowLocked(sh);
    if (sh.count.load() == before) break;  // at the cap, or no thread could start
  }
}

void ReadyPool::Forget(int fd, Item* item) {
  Shard& sh = ShardOf(*item);
  ::epoll_ctl(sh.ep, EPOLL_CTL_DEL, fd, nullptr);
  for (auto* count : {&sh.sockets, &sockets_}) {
    std::size_t n = count->load();
    while (n > 0 && !count->compare_exchange_weak(n, n - 1)) {
    }
  }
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

bool ReadyPool::Starved(const Shard& sh) {
  std::size_t count = sh.count.load();
  std::size_t waiting = sh.waiting.load();
  if (count == 0 || waiting != 0) return false;
  // Every thread serves. When each of the set's sockets has its own, no
  // other one can be kept waiting (one connection, one serve): no need to
  // tick for it until a socket is added.
  return sh.sockets.load() > count || sh.queued.load() > 0;
}

void ReadyPool::WakeWatchdogFor(const Shard& sh) {
  if (watch_idle_.load() && Starved(sh)) {
    std::lock_guard lock(watch_mu_);
    watch_idle_ = false;
    watch_cv_.notify_all();
  }
}

void ReadyPool::Watchdog() {
  std::unique_lock lock(watch_mu_);
  auto last_starved = std::chrono::steady_clock::now();
  while (!stop_) {
    bool any = false;
    for (auto& sh : shards_) {
      if (!Starved(*sh)) continue;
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
    // wakes this thread (see WakeWatchdogFor).
    watch_idle_ = true;
    for (auto& sh : shards_) any = any || Starved(*sh);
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

ReadyPool::Item* ReadyPool::TakeReady(Shard& sh) {
  if (sh.queued.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard lock(sh.ready_mu);
  if (sh.ready.empty()) return nullptr;
  Item* item = sh.ready.front();
  sh.ready.pop_front();
  sh.queued.store(sh.ready.size(), std::memory_order_release);
  return item;
}

bool ReadyPool::Claim(Item& item) {
  std::uint8_t s = item.state_.load(std::memory_order_acquire);
  for (;;) {
    if (s == kParked) {
      if (item.state_.compare_exchange_weak(s, kServing, std::memory_order_acq_rel)) return true;
    } else if (s == kServing) {
      if (item.state_.compare_exchange_weak(s, kServingAgain, std::memory_order_acq_rel)) return false;
    } else {
      return false;
    }
  }
}

void ReadyPool::Loop(Shard& sh, std::list<std::jthread>::iterator self) {
  epoll_event evs[kBatch];
  for (;;) {
    Item* item = TakeReady(sh);
    if (item == nullptr) {
      int n = ::epoll_wait(sh.ep, evs, kBatch, kIdleLeaveMs);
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
        if (sh.queued.load() > 0) continue;
        // Leave while another thread still waits, or when the set has no
        // socket left (the next one starts a thread again).
        bool leave = sh.sockets.load() == 0;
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
      for (int i = 0; i < n; ++i) {
        void* p = evs[i].data.ptr;
        if (p == nullptr) continue;
        if (p == &sh) {
          std::uint64_t v;
          (void)!::read(sh.kick, &v, sizeof v);
          continue;
        }
        auto* it = static_cast<Item*>(p);
        if (!Claim(*it)) continue;
        if (item == nullptr) {
          item = it;
          continue;
        }
        std::lock_guard lock(sh.ready_mu);
        sh.ready.push_back(it);
        sh.queued.store(sh.ready.size(), std::memory_order_release);
      }
      if (item == nullptr) continue;
    }
    if (std::size_t left = sh.queued.load(); left > 0) {
      if (sh.waiting.load() > 1) {
        // Another thread of the set waits and would not look at the items
        // left over until its own socket wakes it. Each thread that takes
        // one wakes the next, however many a wait left.
        std::uint64_t one = 1;
        (void)!::write(sh.kick, &one, sizeof one);
      } else if (NowNs() - sh.held_at.load(std::memory_order_relaxed) < kHeldForNs) {
        // This serve may well stream too: the ones left queued get threads
        // of their own now instead of one per look of the watchdog.
        std::lock_guard lock(sh.mu);
        for (std::size_t i = 0; i < left && !stop_; ++i) {
          std::size_t before = sh.count.load();
          GrowLocked(sh);
          if (sh.count.load() == before) break;
        }
      }
    }
    sh.serves.fetch_add(1);
    sh.waiting.fetch_sub(1);
    WakeWatchdogFor(sh);
    serve_(item);
    if (sh.waiting.load() > 0 && sh.count.load() > 1 && sh.queued.load() == 0 && !KeepSpare(sh)) {
      // Another thread waits already: two taking turns would each sleep
      // between requests, where one finds the next one ready.
      std::lock_guard lock(sh.mu);
      if (!stop_ && sh.waiting.load() > 0 && sh.count.load() > 1 && sh.queued.load() == 0) {
        LeaveLocked(sh, self);
        return;
      }
    }
    sh.waiting.fetch_add(1);
  }
  sh.waiting.fetch_sub(1);
}

}  // namespace brindell::net::detail
