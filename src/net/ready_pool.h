// Internal to the server: the threads that serve kept-alive connections. A
// connection waiting for its next request is parked here, costing no
// thread; when its socket turns readable a pool thread takes it and runs
// blocking code for it until it parks again. The sockets are spread over one
// epoll set per two cores (threads sharing one set queue on its lock in the
// kernel), and each set is served by one thread while its requests are
// quick, so that a thread that finishes a request finds the next ready
// connection without sleeping, as an event loop would. A serve that blocks
// (a stream, a WebSocket, a slow handler) is seen by a watchdog after a
// tick or two and its set gets another thread; spare threads leave again.
#pragma once

#include "base/error/error.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brindell::net::detail {

class ReadyPool {
 public:
  // Runs for a parked item whose socket turned readable or hung up; the
  // item is no longer parked while it runs (it may Park itself again).
  using Serve = std::function<void(void* item)>;

  // Fails when the kernel gives no epoll or eventfd descriptor. Each set
  // has at most max_threads threads, started as its sockets need them.
  static base::Result<std::unique_ptr<ReadyPool>> Create(Serve serve, std::size_t max_threads);
  // Stops (see Stop).
  ~ReadyPool();
  ReadyPool(const ReadyPool&) = delete;
  ReadyPool& operator=(const ReadyPool&) = delete;

  // Parks item until fd turns readable: serve(item) then runs once on one
  // thread. The first Park of an fd registers it; fd must stay open until
  // Forget, which every fd parked first needs, even when Park failed. False
  // when the kernel refused the registration or no thread could be started.
  bool Park(int fd, void* item, bool first);
  // Drops fd before it is closed (a duplicate descriptor of the same socket
  // would otherwise keep it registered).
  void Forget(int fd);

  // Wakes every waiting thread and joins them all, after the serve calls in
  // flight have returned. Parked items are not served again.
  void Stop();

 private:
  struct Shard {
    int ep = -1;
    // Threads in, or about to enter, the wait for a ready item.
    std::atomic<std::size_t> waiting{0};
    // Serves begun; the watchdog sees a serve blocking when this stands still.
    std::atomic<std::uint64_t> serves{0};
    std::uint64_t seen = 0;  // serves at the watchdog's last look (watchdog only)
    std::mutex mu;  // guards threads, exited, sockets and changes of count
    std::list<std::jthread> threads;
    std::list<std::jthread> exited;
    std::atomic<std::size_t> count{0};  // threads started and not yet exited
    std::size_t sockets = 0;  // registered and not yet forgotten (mu)
  };

  ReadyPool(int wake, Serve serve, std::size_t max_threads, std::size_t shards);
  Shard& ShardOf(int fd) { return *shards_[static_cast<std::size_t>(fd) % shards_.size()]; }
  void Loop(Shard& sh, std::list<std::jthread>::iterator self);
  // Starts one more waiting thread when the cap allows. Holds sh.mu.
  void GrowLocked(Shard& sh);
  // Joins the threads that left. Holds sh.mu.
  static void JoinExitedLocked(Shard& sh);
  // Gives a set whose every thread has been in one serve since the last
  // tick another thread; sleeps while every set has a thread waiting.
  void Watchdog();
  // Moves the calling thread to the exited list. Holds sh.mu.
  static void LeaveLocked(Shard& sh, std::list<std::jthread>::iterator self);

  int wake_ = -1;
  Serve serve_;
  std::size_t max_threads_;
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<Shard>> shards_;
  std::mutex watch_mu_;  // pairs with watch_cv_
  std::condition_variable watch_cv_;
  // The watchdog sleeps without a tick; a set losing its last waiting
  // thread must wake it.
  std::atomic<bool> watch_idle_{false};
  std::jthread watchdog_;
};

}  // namespace brindell::net::detail
