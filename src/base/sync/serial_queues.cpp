#include "base/sync/serial_queues.h"

#include <utility>

namespace brindell::base {

SerialQueues::~SerialQueues() {
  Close();
  Join();
}

Status SerialQueues::Post(std::string_view key, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return Err("queue {} is closed", key);
  auto it = queues_.find(key);
  if (it != queues_.end()) {
    // Its task is running and takes this one in turn.
    if (it->second.size() >= limits_.per_key) {
      return Err("queue {} is full ({} waiting)", key, it->second.size());
    }
    it->second.push_back(std::move(fn));
    return Ok();
  }
  if (queues_.size() >= limits_.keys) return Err("too many busy queues ({})", queues_.size());
  it = queues_.emplace(std::string(key), std::deque<std::function<void()>>{}).first;
  it->second.push_back(std::move(fn));
  // Started under mu_, so a Post behind this one never sees the key without
  // its task. The task takes mu_ only after it has started.
  if (auto started = drains_.Spawn([this, name = it->first] { Drain(name); }); !started) {
    queues_.erase(it);
    return started;
  }
  return Ok();
}

void SerialQueues::Drain(const std::string& key) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = queues_.find(key);
    std::function<void()> fn = std::move(it->second.front());
    lock.unlock();
    fn();
    fn = nullptr;  // what it held goes before the next one runs
    lock.lock();
    it = queues_.find(key);
    it->second.pop_front();
    if (it->second.empty()) {
      queues_.erase(it);
      drained_.notify_all();
      return;
    }
  }
}

void SerialQueues::Join() {
  {
    std::unique_lock lock(mu_);
    drained_.wait(lock, [&] { return queues_.empty(); });
  }
  // The tasks have dropped their queues and are ending.
  drains_.Join();
}

void SerialQueues::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

std::size_t SerialQueues::Pending() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, queue] : queues_) n += queue.size();
  return n;
}

}  // namespace brindell::base
