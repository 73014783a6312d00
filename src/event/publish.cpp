// The typed publishing helpers: one fixed set of data keys per event type.

#include "event/event.h"

namespace brindell::event {

namespace {

// Copies the viewed text into an owned string, so the event data does not depend on the caller's
// buffer after the call.
std::string S(std::string_view v) { return std::string(v); }

// Compares plain ASCII ranges, so the locale has no effect and a lower-case letter ends a code.
bool IsCodeChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Adds every entry of metadata (an object) to data, replacing same-key entries.
void Merge(EventData& data, const EventData& metadata) {
  // Null or other non-object metadata adds nothing and leaves data as it was.
  if (!metadata.is_object()) return;
  for (const auto& [key, value] : metadata.items()) data[key] = value;
}

}  // namespace

// Scans from left to right and returns the first bracketed, non-empty run of code characters, or
// an empty string when there is none. In "start_model[gpu] then start_model[OK_2]" the first
// candidate stops at 'g' with an empty run, so the scan goes on and returns "OK_2". The prefix may
// sit inside a longer word: "restart_model[PORT]" gives "PORT".
std::string ModelErrorCode(std::string_view error) {
  constexpr std::string_view kPrefix = "start_model[";
  for (std::size_t pos = error.find(kPrefix); pos != std::string_view::npos;
       pos = error.find(kPrefix, pos + 1)) {
    std::size_t begin = pos + kPrefix.size();
    std::size_t end = begin;
    while (end < error.size() && IsCodeChar(error[end])) ++end;
    // The bound is checked before error[end] is read, because an unclosed "start_model[GPU" leaves
    // end at the size of the text. The run must also stop exactly at ']', so "start_model[GPU-1]"
    // is rejected at the '-'.
    if (end > begin && end < error.size() && error[end] == ']') return S(error.substr(begin, end - begin));
  }
  return {};
}

// nlohmann::json reads a list of pairs that start with a string as an object, which is how the
// nested braces in these helpers become key and value entries.
void EventManager::PublishModelInstalled(std::string_view model_name, std::string_view runtime) {
  PublishData(kEventModelInstalled, {{"model_name", S(model_name)}, {"runtime", S(runtime)}});
}

void EventManager::PublishModelUninstalled(std::string_view model_name, std::string_view runtime) {
  PublishData(kEventModelUninstalled, {{"model_name", S(model_name)}, {"runtime", S(runtime)}});
}

// Passes zero for both byte counts, which makes the shared helper leave the byte keys out.
void EventManager::PublishModelDownloaded(std::string_view model_name, std::string_view runtime,
                                          std::int64_t progress, double speed) {
  PublishModelDownloadedWithBytes(model_name, runtime, progress, speed, 0, 0);
}

void EventManager::PublishModelDownloadedWithBytes(std::string_view model_name, std::string_view runtime,
                                                   std::int64_t progress, double speed,
                                                   std::int64_t downloaded_bytes, std::int64_t total_bytes) {
  // progress stays an integer and speed a floating-point number in the JSON, because the parameter
  // types decide the number kind. Neither is clamped or checked here.
  EventData data = {
      {"model_name", S(model_name)}, {"runtime", S(runtime)}, {"progress", progress}, {"speed", speed}};
  // One positive count is enough to add both keys, so a subscriber finds both or neither. With 0
  // of 100 bytes the event carries downloaded_bytes 0 and total_bytes 100; with 0 and 0 it carries
  // no byte keys.
  if (downloaded_bytes > 0 || total_bytes > 0) {
    data["downloaded_bytes"] = downloaded_bytes;
    data["total_bytes"] = total_bytes;
  }
  PublishData(kEventModelDownloaded, std::move(data));
}

void EventManager::PublishModelInstalling(std::string_view model_name, std::string_view runtime,
                                          std::string_view stage, std::int64_t progress) {
  PublishData(kEventModelInstalling, {{"model_name", S(model_name)},
                                      {"runtime", S(runtime)},
                                      {"stage", S(stage)},
                                      {"progress", progress}});
}

void EventManager::PublishModelError(std::string_view model_name, std::string_view runtime, std::string_view error) {
  EventData data = {{"model_name", S(model_name)}, {"runtime", S(runtime)}, {"error", S(error)}};
  // The code is an extra taken out of the error text, which itself stays whole. "failed:
  // start_model[GPU_OOM] out of memory" adds the code "GPU_OOM"; text without a well-formed marker
  // adds no key, so subscribers must treat "code" as optional.
  if (std::string code = ModelErrorCode(error); !code.empty()) data["code"] = std::move(code);
  PublishData(kEventModelError, std::move(data));
}

// Unlike PublishModelError, this does not look for a code, so a marker in the text stays part of
// "error".
void EventManager::PublishModelRuntimeError(std::string_view model_name, std::string_view runtime,
                                            std::string_view error) {
  PublishData(kEventModelRuntimeError, {{"model_name", S(model_name)}, {"runtime", S(runtime)}, {"error", S(error)}});
}

void EventManager::PublishModelCatalogChanged(std::string_view runtime, std::string_view reason) {
  PublishData(kEventModelCatalogChanged, {{"runtime", S(runtime)}, {"reason", S(reason)}});
}

// Both states are passed on as given. Nothing here compares them or checks the transition, so a
// call with equal states is handed to PublishData too.
void EventManager::PublishModelStateChanged(std::string_view model_name, std::string_view runtime,
                                            std::string_view state, std::string_view previous_state,
                                            std::int64_t progress, std::string_view message) {
  PublishData(kEventModelStateChanged, {{"model_name", S(model_name)},
                                        {"runtime", S(runtime)},
                                        {"state", S(state)},
                                        {"previous_state", S(previous_state)},
                                        {"progress", progress},
                                        {"message", S(message)}});
}

// progress, current and total are independent inputs: 10 of 20 does not produce a progress of 50
// by itself, so the caller must keep the three in step.
void EventManager::PublishImageGenerationProgress(std::string_view model_name, std::string_view runtime,
                                                  std::string_view request_id, std::string_view phase,
                                                  std::int64_t progress, std::int64_t current, std::int64_t total,
                                                  std::string_view message) {
  PublishData(kEventImageGenerationProgress, {{"model_name", S(model_name)},
                                              {"runtime", S(runtime)},
                                              {"request_id", S(request_id)},
                                              {"phase", S(phase)},
                                              {"progress", progress},
                                              {"current", current},
                                              {"total", total},
                                              {"message", S(message)}});
}

void EventManager::PublishRuntimeInstalled(std::string_view runtime_name, std::string_view path) {
  PublishData(kEventRuntimeInstalled, {{"runtime_name", S(runtime_name)}, {"path", S(path)}});
}

void EventManager::PublishRuntimeInstalledWithMeta(std::string_view runtime_name, std::string_view path,
                                                   const EventData& metadata) {
  EventData data = {{"runtime_name", S(runtime_name)}, {"path", S(path)}};
  // Merging after the fixed keys lets metadata win: a path of "/rt" with metadata {"path":
  // "/override"} is published as "/override".
  Merge(data, metadata);
  PublishData(kEventRuntimeInstalled, std::move(data));
}

void EventManager::PublishRuntimeUninstalled(std::string_view runtime_name) {
  PublishData(kEventRuntimeUninstalled, {{"runtime_name", S(runtime_name)}});
}

void EventManager::PublishRuntimeDownloading(std::string_view runtime_name, std::int64_t progress) {
  PublishData(kEventRuntimeDownloading, {{"runtime_name", S(runtime_name)}, {"progress", progress}});
}

// Forwards an empty object as metadata, so the merge adds nothing and the five fixed keys go out
// alone.
void EventManager::PublishRuntimeInstalling(std::string_view runtime_name, std::string_view stage,
                                            std::int64_t progress, std::int64_t speed, std::string_view source) {
  PublishRuntimeInstallingWithMeta(runtime_name, stage, progress, speed, source, EventData::object());
}

void EventManager::PublishRuntimeInstallingWithMeta(std::string_view runtime_name, std::string_view stage,
                                                    std::int64_t progress, std::int64_t speed,
                                                    std::string_view source, const EventData& metadata) {
  EventData data = {{"runtime_name", S(runtime_name)},
                    {"stage", S(stage)},
                    {"progress", progress},
                    {"speed", speed},
                    {"source", S(source)}};
  Merge(data, metadata);
  PublishData(kEventRuntimeInstalling, std::move(data));
}

void EventManager::PublishRuntimeError(std::string_view runtime_name, std::string_view error,
                                       std::string_view code) {
  EventData data = {{"runtime_name", S(runtime_name)}, {"error", S(error)}};
  // The code comes from the caller and is not searched for in the error text, as PublishModelError
  // does. An empty one leaves the key out instead of publishing an empty string.
  if (!code.empty()) data["code"] = S(code);
  PublishData(kEventRuntimeError, std::move(data));
}

// The configuration is nested under one key rather than merged, so its own keys cannot clash with
// others in the event, and a value that is not an object is carried as it is.
void EventManager::PublishConfigUpdated(const EventData& config) {
  EventData data = EventData::object();
  data["config"] = config;
  PublishData(kEventConfigUpdated, std::move(data));
}

void EventManager::PublishConfigError(std::string_view error) {
  PublishData(kEventConfigError, {{"error", S(error)}});
}

void EventManager::PublishMigrateStart(std::string_view domain, std::string_view source_path,
                                       std::string_view target_path) {
  PublishData(kEventMigrateStart,
              {{"domain", S(domain)}, {"source_path", S(source_path)}, {"target_path", S(target_path)}});
}

void EventManager::PublishMigrateProgress(std::string_view domain, std::int64_t progress, std::string_view message) {
  PublishData(kEventMigrateProgress, {{"domain", S(domain)}, {"progress", progress}, {"message", S(message)}});
}

void EventManager::PublishMigrateSuccess(std::string_view domain, std::string_view source_path,
                                         std::string_view target_path) {
  PublishData(kEventMigrateSuccess,
              {{"domain", S(domain)}, {"source_path", S(source_path)}, {"target_path", S(target_path)}});
}

void EventManager::PublishMigrateError(std::string_view domain, std::string_view source_path,
                                       std::string_view target_path, std::string_view error) {
  PublishData(kEventMigrateError, {{"domain", S(domain)},
                                   {"source_path", S(source_path)},
                                   {"target_path", S(target_path)},
                                   {"error", S(error)}});
}

// event_type comes from the caller, so one helper can serve several event types with the same base
// keys. message and error are present even when empty, unlike the optional code in
// PublishRuntimeError.
void EventManager::PublishStorageMigrationEvent(std::string_view event_type, std::string_view migration_id,
                                                std::string_view phase, std::string_view source_path,
                                                std::string_view target_path, std::int64_t progress,
                                                std::string_view message, std::string_view error,
                                                const EventData& fields) {
  EventData data = {{"domain", "storage"},
                    {"migration_id", S(migration_id)},
                    {"phase", S(phase)},
                    {"source_path", S(source_path)},
                    {"target_path", S(target_path)},
                    {"progress", progress},
                    {"message", S(message)},
                    {"error", S(error)}};
  // fields can replace any key above, including the fixed "storage" domain.
  Merge(data, fields);
  PublishData(event_type, std::move(data));
}

void EventManager::PublishAppInstalling(std::string_view app_name, std::string_view stage, std::int64_t progress,
                                        std::int64_t speed) {
  PublishData(kEventAppInstalling,
              {{"app_name", S(app_name)}, {"stage", S(stage)}, {"progress", progress}, {"speed", speed}});
}

void EventManager::PublishAppStarted(std::string_view app_name, std::string_view ui_endpoint) {
  PublishData(kEventAppStarted, {{"app_name", S(app_name)}, {"ui_endpoint", S(ui_endpoint)}});
}

void EventManager::PublishAppStopped(std::string_view app_name) {
  PublishData(kEventAppStopped, {{"app_name", S(app_name)}});
}

void EventManager::PublishAppInstalled(std::string_view app_name) {
  PublishData(kEventAppInstalled, {{"app_name", S(app_name)}});
}

void EventManager::PublishAppUninstalled(std::string_view app_name) {
  PublishData(kEventAppUninstalled, {{"app_name", S(app_name)}});
}

void EventManager::PublishAppStarting(std::string_view app_name) {
  PublishData(kEventAppStarting, {{"app_name", S(app_name)}});
}

// An absent error is published as an empty string, so the "error" key is there in both cases and a
// subscriber cannot tell no error from an error with an empty message.
void EventManager::PublishAppError(std::string_view app_name, const std::optional<base::Error>& error) {
  PublishData(kEventAppError, {{"app_name", S(app_name)}, {"error", error ? error->message() : std::string()}});
}

void EventManager::PublishAppHealthChange(std::string_view app_name, bool healthy, std::string_view message) {
  PublishData(kEventAppHealthChange, {{"app_name", S(app_name)}, {"healthy", healthy}, {"message", S(message)}});
}

// Passes an empty key and no parameters, so the event has just stage, progress and message.
void EventManager::PublishBootProgress(std::string_view stage, std::int64_t progress, std::string_view message) {
  PublishBootProgressLocalized(stage, progress, message, "", {});
}

// message is published even when a message key is given, so a subscriber that does not translate
// still has text to show.
void EventManager::PublishBootProgressLocalized(std::string_view stage, std::int64_t progress,
                                                std::string_view message, std::string_view message_key,
                                                const std::map<std::string, std::string>& message_params) {
  EventData data = {{"stage", S(stage)}, {"progress", progress}, {"message", S(message)}};
  // The two optional keys are tested separately: parameters without a message key are still
  // published.
  if (!message_key.empty()) data["message_key"] = S(message_key);
  if (!message_params.empty()) data["message_params"] = message_params;
  PublishData(kEventBootProgress, std::move(data));
}

}  // namespace brindell::event
