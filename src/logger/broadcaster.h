// LogBroadcaster: a writer that fans every log line out to in-process
// listeners, each with its own bounded queue. Logging never waits on a
// listener; a full queue misses the line.
#pragma once

#include "base/sync/bounded_queue.h"
#include "logger/writer.h"

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>

namespace brindell::logger {

// One listener's queue of lines. Only the broadcaster fills and closes it;
// lines already queued can still be received after the close. The receive
// members are the base queue's: Receive() blocks (nullopt once closed and
// empty), ReceiveFor and Receive(ctx) also give up at a time-out or when ctx
// ends, TryReceive never waits.
class LineQueue : private base::BoundedQueue<std::string> {
 public:
  using base::BoundedQueue<std::string>::BoundedQueue;
  using base::BoundedQueue<std::string>::Receive;
  using base::BoundedQueue<std::string>::ReceiveFor;
  using base::BoundedQueue<std::string>::TryReceive;
  using base::BoundedQueue<std::string>::Closed;
  using base::BoundedQueue<std::string>::Size;
  using base::BoundedQueue<std::string>::Capacity;

 private:
  friend class LogBroadcaster;  // the only one that pushes and closes
};

class LogBroadcaster : public Writer {
 public:
  static constexpr std::size_t kQueueSize = 100;

  // A new listener queue of kQueueSize lines.
  std::shared_ptr<LineQueue> Subscribe();
  // Removes and closes queue if it is still subscribed; otherwise does nothing.
  void Unsubscribe(const std::shared_ptr<LineQueue>& queue);
  // Offers data as one line to every queue without waiting; always succeeds.
  base::Status Write(std::string_view data) override;

 private:
  std::shared_mutex subscribers_mu_;  // guards subscribers_; writes hold it shared
  std::unordered_set<std::shared_ptr<LineQueue>> subscribers_;
};

std::shared_ptr<LogBroadcaster> NewLogBroadcaster();
// The one broadcaster of the process, created on first use.
std::shared_ptr<LogBroadcaster> GetLogBroadcaster();

}  // namespace brindell::logger
