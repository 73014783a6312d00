// Internal to the server: the threads that serve kept-alive connections. A
// connection waiting for its next request is parked here, costing no
// thread; when bytes reach its socket a pool thread takes it and runs
// blocking code for it until it parks again. The sockets are spread over one
// epoll set per two cores (threads sharing one set queue on its lock in the
// kernel), and each set is served by one thread while its requests are
// quick, so that a thread that finishes a request finds the next ready
// connection without sleeping, as an event loop would. A serve that blocks
// (a stream, a WebSocket, a slow handler) is seen by a watchdog after a
// tick or two and its set gets another thread; spare threads leave again,
// but while a set's serves stream (their requests come together, each
// holding a thread) they stay waiting, up to one for each other socket, so
// that the next streams need no thread started for them. A thread that takes
// one of the sockets a wait left queued wakes the next waiting thread.
//
// A new socket goes to the set with the fewest among the first sets that
// hold a few sockets each: a set's thread that serves several connections
// finds the next request ready more often than one that serves two, which
// sleeps between nearly every request (16 connections spread over eight
// sets), and at many connections every set is in use as before.
//
// A socket is registered once, edge-triggered, and its item carries who owns
// it (parked, or a serve running, or a serve running that more bytes reached
// meanwhile): parking after a request is then a compare-and-swap instead of
// a system call, and one wait takes every ready socket of its set at once.
#pragma once

#include "base/error/error.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brindell::net::detail {

class ReadyPool {
 public:
  // What the pool hands out. Its memory must stay valid as long as the pool
  // runs, even after Forget: a wait may have taken an edge of the socket
  // just before it was forgotten, and looks at the item afterwards (a reused
  // item then gets a serve that finds nothing to read, which it must bear).
  class Item {
   public:
    Item() = default;
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

   private:
    friend class ReadyPool;
    // Owned by its maker until Add parks it.
    std::atomic<std::uint8_t> state_{1};
    // Its socket's edges are off. Written by its serve, and by Add, which a
    // stale serve of a reused item may still overlap.
    std::atomic<bool> quiet_{false};
    // The set its socket is registered with, from Add to Forget. Atomic: a
    // wait of the set it had before may still serve it once (see above).
    std::atomic<std::size_t> shard_{0};
  };

  // Runs for an item whose socket received bytes or a hang-up since it was
  // parked; the item is no longer parked while it runs (it may Park itself
  // again). It may also run once with nothing to read (see Item).
  using Serve = std::function<void(Item* item)>;

  // Fails when the kernel gives no epoll or eventfd descriptor. Each set
  // has at most max_threads threads, started as its sockets need them.
  static base::Result<std::unique_ptr<ReadyPool>> Create(Serve serve, std::size_t max_threads);
  // Stops (see Stop).
  ~ReadyPool();
  ReadyPool(const ReadyPool&) = delete;
  ReadyPool& operator=(const ReadyPool&) = delete;

  // Registers fd, parked: serve(item) runs once bytes are there (at once
  // when they already are). fd must stay open until Forget, which every fd
  // added needs, even when Add failed. False when the kernel refused the
  // registration or no thread could be started.
  bool Add(int fd, Item* item);
  // Parks the item of the running serve again, which has read every byte
  // that its socket held. False when more reached the socket since the
  // serve began (or since its last failed Park): the serve must read them
  // first, then Park again.
  bool Park(int fd, Item* item);
  // Turns fd's edges off while its serve reads the socket itself for long
  // (a body, a taken-over socket), so that its bytes wake no other thread;
  // Park turns them on again. Only the running serve calls it.
  void Quiet(int fd, Item* item);
  // Told by the running serve of item that it will hold its thread for long
  // (a streamed answer, a taken-over socket): when the set has other
  // sockets and fewer threads waiting than sockets ready behind this serve,
  // plus one, they start now instead of one at each of the watchdog's
  // second looks, so that those requests do not queue behind it.
  void Holding(Item* item);
  // Drops fd, added with item, before it is closed (a duplicate descriptor
  // of the same socket would otherwise keep it registered).
  void Forget(int fd, Item* item);

  // Wakes every waiting thread and joins them all, after the serve calls in
  // flight have returned. Parked items are not served again.
  void Stop();

 private:
  static constexpr std::int64_t kNeverHeld = INT64_MIN / 2;
  struct Shard {
    int ep = -1;
    // Written when items wait in ready while another thread waits in ep.
    int kick = -1;
    // Threads in, or about to enter, the wait for a ready item.
    std::atomic<std::size_t> waiting{0};
    // Serves begun; the watchdog sees a serve blocking when this stands still.
    std::atomic<std::uint64_t> serves{0};
    std::uint64_t seen = 0;  // serves at the watchdog's last look (watchdog only)
    std::mutex mu;  // guards threads, exited and changes of count
    std::list<std::jthread> threads;
    std::list<std::jthread> exited;
    std::atomic<std::size_t> count{0};  // threads started and not yet exited
    std::atomic<std::size_t> sockets{0};  // added and not yet forgotten
    // Items a wait took beyond the one its thread serves, owned by the set
    // until a thread of it takes them.
    std::mutex ready_mu;  // guards ready
    std::deque<Item*> ready;
    std::atomic<std::size_t> queued{0};  // ready.size(), read without the lock
    // When a serve of the set last said it holds its thread (steady clock,
    // nanoseconds): while its serves stream, what a wait leaves queued gets
    // threads at once rather than waiting behind them.
    std::atomic<std::int64_t> held_at{kNeverHeld};
  };

  ReadyPool(int wake, Serve serve, std::size_t max_threads, std::size_t shards);
  Shard& ShardOf(const Item& item) { return *shards_[item.shard_.load(std::memory_order_acquire)]; }
  // The set a new socket joins: the one with the fewest sockets among the
  // first ones that the pool's sockets fill a few at a time.
  std::size_t PickShard() const;
  void Loop(Shard& sh, std::list<std::jthread>::iterator self);
  // The next item the set's waits took and no thread serves yet, or null.
  static Item* TakeReady(Shard& sh);
  // Takes item for a serve; false when a serve runs already (it is then
  // told that bytes came).
  static bool Claim(Item& item);
  // Whether a set may have a connection to serve and no thread waiting for it.
  static bool Starved(const Shard& sh);
  // Whether a thread that has served should stay waiting beside the others.
  static bool KeepSpare(const Shard& sh);
  // Wakes the watchdog when it sleeps without a tick and sh starves.
  void WakeWatchdogFor(const Shard& sh);
  // Starts one more waiting thread when the cap allows. Holds sh.mu.
  void GrowLocked(Shard& sh);
  // Joins the threads that left. Holds sh.mu.
  static void JoinExitedLocked(Shard& sh);
  // Gives a set whose every thread has been in one serve since the last
  // tick another thread; sleeps while no set can starve.
  void Watchdog();
  // Moves the calling thread to the exited list. Holds sh.mu.
  static void LeaveLocked(Shard& sh, std::list<std::jthread>::iterator self);

  int wake_ = -1;
  Serve serve_;
  std::size_t max_threads_;
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> sockets_{0};  // added and not yet forgotten, in every set
  std::mutex watch_mu_;  // pairs with watch_cv_
  std::condition_variable watch_cv_;
  // The watchdog sleeps without a tick; a set that may starve must wake it.
  std::atomic<bool> watch_idle_{false};
  std::jthread watchdog_;
};

}  // namespace brindell::net::detail
