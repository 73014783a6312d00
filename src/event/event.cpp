#include "event/event.h"

#include <fmt/format.h>

#include <utility>

namespace brindell::event {

void to_json(nlohmann::ordered_json& j, const Event& e) {
  j = nlohmann::ordered_json::object();
  j["id"] = e.ID;
  j["type"] = e.Type;
  j["timestamp"] = e.Timestamp.FormatRFC3339Nano();
  j["data"] = nlohmann::ordered_json(e.Data);
}

// ---- EventManager ----

EventManager::EventManager() : subscribers_(std::make_shared<Subscribers>()) {}

EventManager::~EventManager() {
  std::unique_lock lock(subscribers_->subscribers_mu);
  for (const auto& queue : subscribers_->queues) queue->Close();
  subscribers_->queues.clear();
}

std::shared_ptr<EventManager> NewEventManager() { return std::make_shared<EventManager>(); }

Subscription EventManager::Subscribe(int size) {
  auto queue = std::make_shared<EventQueue>(size <= 0 ? 1 : static_cast<std::size_t>(size));
  {
    std::unique_lock lock(subscribers_->subscribers_mu);
    subscribers_->queues.insert(queue);
  }
  std::weak_ptr<Subscribers> weak_set = subscribers_;
  std::weak_ptr<EventQueue> weak_queue = queue;
  auto unsubscribe = [weak_set, weak_queue] {
    auto set = weak_set.lock();
    auto q = weak_queue.lock();
    if (!set || !q) return;
    std::unique_lock lock(set->subscribers_mu);
    if (set->queues.erase(q) > 0) q->Close();
  };
  return Subscription{std::move(queue), std::move(unsubscribe)};
}

void EventManager::SetPanelEventEmit(PanelEventEmitFunc fn) {
  std::unique_lock lock(panel_emit_mu_);
  panel_event_emit_ = std::move(fn);
}

void EventManager::emitPanel(const Event& event) {
  PanelEventEmitFunc emit;
  {
    std::shared_lock lock(panel_emit_mu_);
    emit = panel_event_emit_;
  }
  if (emit) emit(event);
}

std::string FormatEventID(const base::Time& t) {
  base::Time local = t.Local();
  return fmt::format("{}.{:06d}", local.Format("%Y%m%d%H%M%S"), local.Nanosecond() / 1000);
}

void EventManager::Publish(Event event) {
  // One clock reading for both, so that the identifier names the same moment.
  const base::Time now = base::Time::Now();
  event.Timestamp = now;
  event.ID = FormatEventID(now);
  emitPanel(event);
  std::shared_lock lock(subscribers_->subscribers_mu);
  for (const auto& queue : subscribers_->queues) {
    queue->TryPush(event);  // a full queue misses the event; nothing records it
  }
}

void EventManager::PublishData(std::string_view type, EventData data) {
  Event e;
  e.Type = std::string(type);
  e.Data = std::move(data);
  Publish(std::move(e));
}

}  // namespace brindell::event
