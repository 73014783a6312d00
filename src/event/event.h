// The in-process event bus. Long-running work (installs, downloads, model
// start and stop, migrations, apps, boot) publishes small typed events; the
// web-panel emitter and any number of queued subscribers receive them. A
// publisher never waits on a slow subscriber: a full queue misses the event.
#pragma once

#include "base/error/error.h"
#include "base/sync/bounded_queue.h"
#include "base/sync/context.h"
#include "base/text/time.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace brindell::event {

// Names the kind of an event ("model_installed", "boot_progress", ...).
using EventType = std::string;

// The payload of an event: a JSON object whose keys depend on the type.
// Every receiver of one event sees the same entries and treats them as read-only.
using EventData = nlohmann::json;

// The types this package publishes through its typed helpers.
inline constexpr std::string_view kEventModelInstalled = "model_installed";
inline constexpr std::string_view kEventModelUninstalled = "model_uninstalled";
inline constexpr std::string_view kEventModelDownloaded = "model_downloaded";
inline constexpr std::string_view kEventModelInstalling = "model_installing";
inline constexpr std::string_view kEventModelError = "model_error";
inline constexpr std::string_view kEventModelRuntimeError = "model_runtime_error";
inline constexpr std::string_view kEventModelCatalogChanged = "model_catalog_changed";
inline constexpr std::string_view kEventModelStateChanged = "model_state_changed";
inline constexpr std::string_view kEventImageGenerationProgress = "image_generation_progress";
inline constexpr std::string_view kEventRuntimeInstalled = "runtime_installed";
inline constexpr std::string_view kEventRuntimeUninstalled = "runtime_uninstalled";
inline constexpr std::string_view kEventRuntimeDownloading = "runtime_downloading";
inline constexpr std::string_view kEventRuntimeInstalling = "runtime_installing";
inline constexpr std::string_view kEventRuntimeError = "runtime_error";
inline constexpr std::string_view kEventConfigUpdated = "config_updated";
inline constexpr std::string_view kEventConfigError = "config_error";
inline constexpr std::string_view kEventMigrateStart = "migrate_start";
inline constexpr std::string_view kEventMigrateProgress = "migrate_progress";
inline constexpr std::string_view kEventMigrateSuccess = "migrate_success";
inline constexpr std::string_view kEventMigrateError = "migrate_error";
inline constexpr std::string_view kEventAppInstalling = "app_installing";
inline constexpr std::string_view kEventAppStarted = "app_started";
inline constexpr std::string_view kEventAppStopped = "app_stopped";
inline constexpr std::string_view kEventAppInstalled = "app_installed";
inline constexpr std::string_view kEventAppUninstalled = "app_uninstalled";
inline constexpr std::string_view kEventAppStarting = "app_starting";
inline constexpr std::string_view kEventAppError = "app_error";
inline constexpr std::string_view kEventAppHealthChange = "app_health_change";
inline constexpr std::string_view kEventBootProgress = "boot_progress";

struct Event {
  std::string ID;            // stamped by Publish
  EventType Type;
  base::Time Timestamp;      // moment of publication, stamped by Publish
  EventData Data = EventData::object();
};

// {"id", "type", "timestamp" (RFC 3339 with fraction and offset), "data"}, in
// that order. Only the ordered JSON type keeps that order, so there is no
// overload for nlohmann::json, which would sort the keys.
void to_json(nlohmann::ordered_json& j, const Event& e);

// The receive side of one subscriber's bounded FIFO queue. The bus fills it
// without ever waiting and closes it when the subscriber unsubscribes; events
// already queued can still be received after the close. The receive members
// are the base queue's: Receive() blocks (nullopt once closed and empty),
// ReceiveFor and Receive(ctx) also give up at a time-out or when ctx ends,
// TryReceive never waits.
class EventQueue : private base::BoundedQueue<Event> {
 public:
  using base::BoundedQueue<Event>::BoundedQueue;
  using base::BoundedQueue<Event>::Receive;
  using base::BoundedQueue<Event>::ReceiveFor;
  using base::BoundedQueue<Event>::TryReceive;
  using base::BoundedQueue<Event>::Closed;
  using base::BoundedQueue<Event>::Size;
  using base::BoundedQueue<Event>::Capacity;

 private:
  friend class EventManager;  // the only one that pushes and closes
};

// What Subscribe hands out: the queue to read and the function that leaves
// the bus (closing the queue). Calling unsubscribe again does nothing.
struct Subscription {
  std::shared_ptr<EventQueue> queue;
  std::function<void()> unsubscribe;
};

using PanelEventEmitFunc = std::function<void(const Event&)>;

class EventManager {
 public:
  // Prefer NewEventManager. The bus logs nothing, so it takes no logger and
  // sits below the logging libraries.
  EventManager();
  // Closes every queue still subscribed, so no receive loop outlives the bus.
  ~EventManager();
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  // A new queue of size events (1 when size <= 0) and its unsubscribe function.
  Subscription Subscribe(int size);

  // Installs the web-panel emitter; an empty function removes it. The emitter
  // runs on the publishing thread before subscribers are offered the event,
  // with no lock of the bus held, so it may publish or subscribe itself.
  void SetPanelEventEmit(PanelEventEmitFunc fn);

  // Stamps a new timestamp and an identifier made from the same clock reading
  // over whatever the event holds, calls the emitter, then offers the event
  // to every subscriber without waiting.
  void Publish(Event event);

  // Typed helpers: each builds a fresh data object and publishes its type.
  void PublishModelInstalled(std::string_view model_name, std::string_view runtime);
  void PublishModelUninstalled(std::string_view model_name, std::string_view runtime);
  void PublishModelDownloaded(std::string_view model_name, std::string_view runtime, std::int64_t progress,
                              double speed);
  // "downloaded_bytes" and "total_bytes" are present only when either is above 0.
  void PublishModelDownloadedWithBytes(std::string_view model_name, std::string_view runtime, std::int64_t progress,
                                       double speed, std::int64_t downloaded_bytes, std::int64_t total_bytes);
  void PublishModelInstalling(std::string_view model_name, std::string_view runtime, std::string_view stage,
                              std::int64_t progress);
  // Adds "code" from the first start_model[CODE] (capitals, digits, "_") in the text.
  void PublishModelError(std::string_view model_name, std::string_view runtime, std::string_view error);
  void PublishModelRuntimeError(std::string_view model_name, std::string_view runtime, std::string_view error);
  void PublishModelCatalogChanged(std::string_view runtime, std::string_view reason);
  void PublishModelStateChanged(std::string_view model_name, std::string_view runtime, std::string_view state,
                                std::string_view previous_state, std::int64_t progress, std::string_view message);
  void PublishImageGenerationProgress(std::string_view model_name, std::string_view runtime,
                                      std::string_view request_id, std::string_view phase, std::int64_t progress,
                                      std::int64_t current, std::int64_t total, std::string_view message);
  void PublishRuntimeInstalled(std::string_view runtime_name, std::string_view path);
  // Metadata entries are added last and replace same-key entries.
  void PublishRuntimeInstalledWithMeta(std::string_view runtime_name, std::string_view path,
                                       const EventData& metadata);
  void PublishRuntimeUninstalled(std::string_view runtime_name);
  void PublishRuntimeDownloading(std::string_view runtime_name, std::int64_t progress);
  void PublishRuntimeInstalling(std::string_view runtime_name, std::string_view stage, std::int64_t progress,
                                std::int64_t speed, std::string_view source);
  void PublishRuntimeInstallingWithMeta(std::string_view runtime_name, std::string_view stage, std::int64_t progress,
                                        std::int64_t speed, std::string_view source, const EventData& metadata);
  // code, when given, is the stable code of why it failed (the panel words
  // it); the event then carries it as "code" beside the text.
  void PublishRuntimeError(std::string_view runtime_name, std::string_view error, std::string_view code = {});
  // "config" holds the given object itself.
  void PublishConfigUpdated(const EventData& config);
  void PublishConfigError(std::string_view error);
  void PublishMigrateStart(std::string_view domain, std::string_view source_path, std::string_view target_path);
  void PublishMigrateProgress(std::string_view domain, std::int64_t progress, std::string_view message);
  void PublishMigrateSuccess(std::string_view domain, std::string_view source_path, std::string_view target_path);
  void PublishMigrateError(std::string_view domain, std::string_view source_path, std::string_view target_path,
                           std::string_view error);
  // Publishes the given type with "domain" "storage" and all eight keys
  // present; the entries of fields are added last and replace same-key ones.
  void PublishStorageMigrationEvent(std::string_view event_type, std::string_view migration_id,
                                    std::string_view phase, std::string_view source_path,
                                    std::string_view target_path, std::int64_t progress, std::string_view message,
                                    std::string_view error, const EventData& fields = EventData::object());
  void PublishAppInstalling(std::string_view app_name, std::string_view stage, std::int64_t progress,
                            std::int64_t speed);
  void PublishAppStarted(std::string_view app_name, std::string_view ui_endpoint);
  void PublishAppStopped(std::string_view app_name);
  void PublishAppInstalled(std::string_view app_name);
  void PublishAppUninstalled(std::string_view app_name);
  void PublishAppStarting(std::string_view app_name);
  // "error" is the error's message, empty without an error.
  void PublishAppError(std::string_view app_name, const std::optional<base::Error>& error);
  void PublishAppHealthChange(std::string_view app_name, bool healthy, std::string_view message);
  void PublishBootProgress(std::string_view stage, std::int64_t progress, std::string_view message);
  // "message_key" only when not empty; "message_params" only when it has entries.
  void PublishBootProgressLocalized(std::string_view stage, std::int64_t progress, std::string_view message,
                                    std::string_view message_key,
                                    const std::map<std::string, std::string>& message_params);

 private:
  // The subscriber set lives apart so unsubscribe functions stay valid
  // whatever happens to the manager.
  struct Subscribers {
    std::shared_mutex subscribers_mu;  // guards queues; fan-outs hold it shared
    std::unordered_set<std::shared_ptr<EventQueue>> queues;
  };

  void emitPanel(const Event& event);
  void PublishData(std::string_view type, EventData data);

  std::shared_mutex panel_emit_mu_;  // guards panel_event_emit_
  PanelEventEmitFunc panel_event_emit_;
  std::shared_ptr<Subscribers> subscribers_;
};

// The one bus of the process is built with this at start-up.
std::shared_ptr<EventManager> NewEventManager();

// The event identifier for t: local time as YYYYMMDDhhmmss.uuuuuu (21 characters).
std::string FormatEventID(const base::Time& t);

// The "code" a model error text carries: the part between the brackets of the
// first start_model[...] holding only capitals, digits and "_"; empty when none.
std::string ModelErrorCode(std::string_view error);

}  // namespace brindell::event
