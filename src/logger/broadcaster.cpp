#include "logger/broadcaster.h"

namespace brindell::logger {

LineQueue::LineQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::optional<std::string> LineQueue::PopLocked() {
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::optional<std::string> LineQueue::Receive() {
  std::unique_lock lock(queue_mu_);
  ready_.wait(lock, [&] { return !lines_.empty() || closed_; });
  return PopLocked();
}

std::optional<std::string> LineQueue::ReceiveFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(queue_mu_);
  ready_.wait_for(lock, timeout, [&] { return !lines_.empty() || closed_; });
  return PopLocked();
}

std::optional<std::string> LineQueue::TryReceive() {
  std::lock_guard lock(queue_mu_);
  return PopLocked();
}

bool LineQueue::Closed() const {
  std::lock_guard lock(queue_mu_);
  return closed_;
}

std::size_t LineQueue::Size() const {
  std::lock_guard lock(queue_mu_);
  return lines_.size();
}

bool LineQueue::TryPush(std::string_view line) {
  {
    std::lock_guard lock(queue_mu_);
    if (closed_ || lines_.size() >= capacity_) return false;
    lines_.emplace_back(line);
  }
  ready_.notify_one();
  return true;
}

void LineQueue::Close() {
  {
    std::lock_guard lock(queue_mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::shared_ptr<LineQueue> LogBroadcaster::Subscribe() {
  auto queue = std::make_shared<LineQueue>(kQueueSize);
  std::unique_lock lock(subscribers_mu_);
  subscribers_.insert(queue);
  return queue;
}

void LogBroadcaster::Unsubscribe(const std::shared_ptr<LineQueue>& queue) {
  std::unique_lock lock(subscribers_mu_);
  if (subscribers_.erase(queue) > 0) queue->Close();
}

base::Status LogBroadcaster::Write(std::string_view data) {
  std::shared_lock lock(subscribers_mu_);
  for (const auto& queue : subscribers_) queue->TryPush(data);
  return base::Ok();
}

std::shared_ptr<LogBroadcaster> NewLogBroadcaster() { return std::make_shared<LogBroadcaster>(); }

std::shared_ptr<LogBroadcaster> GetLogBroadcaster() {
  // A function-local static: safe even when the first call is not on the start-up thread.
  static const std::shared_ptr<LogBroadcaster> broadcaster = NewLogBroadcaster();
  return broadcaster;
}

}  // namespace brindell::logger
