// SerialQueues: work that must happen in the order it was asked for, per key
// (the events of one login, one run, one session), without making the caller
// wait for it. Each key has a queue of its own, drained by at most one task at
// a time; different keys go ahead side by side. A key has a queue and a task
// only while it has work, the queues are bounded, and the destructor waits for
// everything queued.
#pragma once

#include "base/error/error.h"
#include "base/sync/task_group.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace brindell::base {

class SerialQueues {
 public:
  struct Limits {
    std::size_t per_key = 256;  // work waiting behind one key
    std::size_t keys = 256;     // keys with work at once: each has a task running
  };

  SerialQueues() : SerialQueues(Limits{}) {}
  explicit SerialQueues(Limits limits) : limits_(limits) {}
  // Refuses new work and waits for the work already queued.
  ~SerialQueues();
  SerialQueues(const SerialQueues&) = delete;
  SerialQueues& operator=(const SerialQueues&) = delete;

  // Queues fn behind the work already queued under key; it runs after all of
  // it and before anything queued later, on a task owned here. fn must not
  // throw. Never waits for other work, so it may be called under the caller's
  // own locks. Fails, and fn never runs, once Close has been called, when the
  // key's queue or the number of busy keys is at its limit, or when no task
  // can start.
  Status Post(std::string_view key, std::function<void()> fn);

  // Waits until every queue is empty, including work queued while this waits.
  void Join();
  // Refuses later Posts; what is queued still runs.
  void Close();

  // Work queued and not finished, over all keys.
  std::size_t Pending() const;

 private:
  // Runs the key's work in order until its queue is empty, then drops the queue.
  void Drain(const std::string& key);

  const Limits limits_;
  mutable std::mutex mu_;  // guards queues_ and closed_; taken before the task group's
  std::condition_variable drained_;
  // The work of each busy key; the front is the one running or about to.
  std::map<std::string, std::deque<std::function<void()>>, std::less<>> queues_;
  bool closed_ = false;
  TaskGroup drains_;  // last: joined before the queues go
};

}  // namespace brindell::base
