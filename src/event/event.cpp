#include "event/event.h"

#include <fmt/format.h>

#include <utility>

namespace brindell::event {

namespace {

}  // namespace

void to_json(nlohmann::ordered_json& j, const Event& e) {
  j = nlohmann::ordered_json::object();
  j["id"] = e.ID;
  j["type"] = e.Type;
  j["timestamp"] = e.Timestamp.FormatRFC3339Nano();
  j["data"] = nlohmann::ordered_json(e.Data);
}

// ---- EventQueue ----

EventQueue::EventQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::optional<Event> EventQueue::PopLocked() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<Event> EventQueue::Receive() {
  std::unique_lock lock(queue_mu_);
  ready_.wait(lock, [&] { return !events_.empty() || closed_; });
  return PopLocked();
}

std::optional<Event> EventQueue::ReceiveFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(queue_mu_);
  ready_.wait_for(lock, timeout, [&] { return !events_.empty() || closed_; });
  return PopLocked();
}

std::optional<Event> EventQueue::Receive(const base::Context& ctx) {
  // The callback holds the queue alive while it runs and takes the lock before
  // waking, so a waiter between its check and its wait cannot miss it.
  std::weak_ptr<EventQueue> weak = weak_from_this();
  std::uint64_t id = ctx.OnDone([weak] {
    if (auto q = weak.lock()) {
      std::lock_guard lock(q->queue_mu_);
      q->ready_.notify_all();
    }
  });
  std::optional<Event> out;
  {
    std::unique_lock lock(queue_mu_);
    ready_.wait(lock, [&] { return !events_.empty() || closed_ || ctx.Done(); });
    out = PopLocked();
  }
  if (id != 0) ctx.RemoveCallback(id);
  return out;
}

std::optional<Event> EventQueue::TryReceive() {
  std::lock_guard lock(queue_mu_);
  return PopLocked();
}

bool EventQueue::Closed() const {
  std::lock_guard lock(queue_mu_);
  return closed_;
}

std::size_t EventQueue::Size() const {
  std::lock_guard lock(queue_mu_);
  return events_.size();
}

bool EventQueue::TryPush(const Event& e) {
  {
    std::lock_guard lock(queue_mu_);
    if (closed_ || events_.size() >= capacity_) return false;
    events_.push_back(e);
  }
  ready_.notify_one();
  return true;
}

void EventQueue::Close() {
  {
    std::lock_guard lock(queue_mu_);
    closed_ = true;
  }
  ready_.notify_all();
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
