#include "logger/broadcaster.h"

namespace brindell::logger {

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
  for (const auto& queue : subscribers_) queue->TryEmplace(data);  // copies the line only into a queue with room
  return base::Ok();
}

std::shared_ptr<LogBroadcaster> NewLogBroadcaster() { return std::make_shared<LogBroadcaster>(); }

std::shared_ptr<LogBroadcaster> GetLogBroadcaster() {
  // A function-local static: safe even when the first call is not on the start-up thread.
  static const std::shared_ptr<LogBroadcaster> broadcaster = NewLogBroadcaster();
  return broadcaster;
}

}  // namespace brindell::logger
