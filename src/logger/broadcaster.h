// LogBroadcaster: a writer that fans every log line out to in-process
// listeners, each with its own bounded queue. Logging never waits on a
// listener; a full queue misses the line.
#pragma once

#include "logger/writer.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>

namespace brindell::logger {

// One listener's queue of lines. Only the broadcaster fills and closes it;
// lines already queued can still be received after the close.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity);

  // Blocks until a line is available; nullopt once closed and empty.
  std::optional<std::string> Receive();
  // As Receive, also nullopt when timeout passes first.
  std::optional<std::string> ReceiveFor(std::chrono::steady_clock::duration timeout);
  std::optional<std::string> TryReceive();
  bool Closed() const;
  std::size_t Size() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  friend class LogBroadcaster;
  bool TryPush(std::string_view line);
  void Close();
  std::optional<std::string> PopLocked();

  const std::size_t capacity_;
  mutable std::mutex queue_mu_;  // guards lines_ and closed_
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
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
