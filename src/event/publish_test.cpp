/*
 * Pins down what the publishing helpers put on the bus, using a table of calls paired with the
 * event type and data they must produce. A fixture owns a manager and runs one call at a time
 * against a short-lived subscription, handing back the event received. Separate tests cover what
 * the table cannot show: the JSON number kinds, and how an error code is picked out of free text.
 */
#include "event/event.h"

#include <gtest/gtest.h>

#include <functional>

namespace brindell::event {
namespace {

// One table row: a call to run against the manager and the event it must lead to. A new helper, or
// a new optional key, is covered by adding a row.
struct HelperCase {
  const char* name;
  // std::function lets lambdas of different types share one vector. The manager comes in as an
  // argument, so a row does not depend on the fixture.
  std::function<void(EventManager&)> publish;
  const char* type;
  // Compared as a whole, so an extra key fails the row just as a missing one does.
  EventData data;
};

// GoogleTest builds a new fixture object for each test, so tests do not share a manager. Calls
// within one test do share it, which is why PublishOne ends its subscription before returning.
class PublishHelpersTest : public ::testing::Test {
 protected:
  // Publishes through fn and returns the one event a subscriber receives.
  Event PublishOne(const std::function<void(EventManager&)>& fn) {
    // The subscription is opened before fn runs, so the event finds a queue waiting for it.
    auto sub = em_->Subscribe(4);
    fn(*em_);
    // Nothing waits here: the check relies on the event being in the queue by the time fn returns.
    auto e = sub.queue->TryReceive();
    // EXPECT is used because GoogleTest's ASSERT macros need a function that returns void. After a
    // failure the code therefore runs on to the return below.
    EXPECT_TRUE(e.has_value());
    // A second event would mean a helper published twice, for instance one that forwards to
    // another helper and also publishes by itself.
    EXPECT_FALSE(sub.queue->TryReceive().has_value());
    sub.unsubscribe();
    // value_or keeps a missing event from being read out of an empty optional; the caller then
    // compares a default Event and reports the mismatch as well.
    return e.value_or(Event{});
  }
  std::shared_ptr<EventManager> em_ = NewEventManager();
};

// Optional keys get rows for both outcomes: byte counts of 0 and 0 against 0 and 100, an error
// with and without a code, and boot progress with and without a message key. Object comparison
// goes by keys and values, so the order in which a row lists its keys does not matter.
TEST_F(PublishHelpersTest, EveryHelperPublishesItsTypeAndExactKeys) {
  // Holds one key that neither metadata helper sets and one, "path", that
  // PublishRuntimeInstalledWithMeta does set. The same object therefore tests replacing in that
  // helper, where "/rt" gives way to "/override", and plain adding in
  // PublishRuntimeInstallingWithMeta, which has no path of its own.
  const EventData meta = {{"version", "b1234"}, {"path", "/override"}};
  // Two rows capture meta by reference, so it must be declared before the table and outlive it.
  const std::vector<HelperCase> cases = {
      {"ModelInstalled", [](EventManager& m) { m.PublishModelInstalled("qwen", "llamacpp"); }, "model_installed",
       {{"model_name", "qwen"}, {"runtime", "llamacpp"}}},
      {"ModelUninstalled", [](EventManager& m) { m.PublishModelUninstalled("qwen", "llamacpp"); },
       "model_uninstalled", {{"model_name", "qwen"}, {"runtime", "llamacpp"}}},
      {"ModelDownloaded", [](EventManager& m) { m.PublishModelDownloaded("qwen", "llamacpp", 42, 1.5); },
       "model_downloaded", {{"model_name", "qwen"}, {"runtime", "llamacpp"}, {"progress", 42}, {"speed", 1.5}}},
      {"ModelDownloadedWithBytesZero",
       [](EventManager& m) { m.PublishModelDownloadedWithBytes("qwen", "llamacpp", 1, 2.5, 0, 0); },
       "model_downloaded", {{"model_name", "qwen"}, {"runtime", "llamacpp"}, {"progress", 1}, {"speed", 2.5}}},
      {"ModelDownloadedWithBytesTotalOnly",
       [](EventManager& m) { m.PublishModelDownloadedWithBytes("qwen", "llamacpp", 1, 2.5, 0, 100); },
       "model_downloaded",
       {{"model_name", "qwen"},
        {"runtime", "llamacpp"},
        {"progress", 1},
        {"speed", 2.5},
        {"downloaded_bytes", 0},
        {"total_bytes", 100}}},
      {"ModelInstalling", [](EventManager& m) { m.PublishModelInstalling("qwen", "llamacpp", "extract", 70); },
       "model_installing", {{"model_name", "qwen"}, {"runtime", "llamacpp"}, {"stage", "extract"}, {"progress", 70}}},
      {"ModelErrorWithCode",
       [](EventManager& m) { m.PublishModelError("qwen", "llamacpp", "failed: start_model[GPU_OOM] out of memory"); },
       "model_error",
       {{"model_name", "qwen"},
        {"runtime", "llamacpp"},
        {"error", "failed: start_model[GPU_OOM] out of memory"},
        {"code", "GPU_OOM"}}},
      {"ModelErrorLowerCaseHasNoCode", [](EventManager& m) { m.PublishModelError("q", "r", "start_model[gpu]"); },
       "model_error", {{"model_name", "q"}, {"runtime", "r"}, {"error", "start_model[gpu]"}}},
      {"ModelRuntimeError", [](EventManager& m) { m.PublishModelRuntimeError("q", "r", "crashed"); },
       "model_runtime_error", {{"model_name", "q"}, {"runtime", "r"}, {"error", "crashed"}}},
      {"ModelCatalogChanged", [](EventManager& m) { m.PublishModelCatalogChanged("llamacpp", "import"); },
       "model_catalog_changed", {{"runtime", "llamacpp"}, {"reason", "import"}}},
      {"ModelStateChanged",
       [](EventManager& m) { m.PublishModelStateChanged("q", "r", "running", "starting", 100, "ok"); },
       "model_state_changed",
       {{"model_name", "q"},
        {"runtime", "r"},
        {"state", "running"},
        {"previous_state", "starting"},
        {"progress", 100},
        {"message", "ok"}}},
      {"ImageGenerationProgress",
       [](EventManager& m) { m.PublishImageGenerationProgress("sd", "comfy", "req1", "sampling", 50, 10, 20, "m"); },
       "image_generation_progress",
       {{"model_name", "sd"},
        {"runtime", "comfy"},
        {"request_id", "req1"},
        {"phase", "sampling"},
        {"progress", 50},
        {"current", 10},
        {"total", 20},
        {"message", "m"}}},
      {"RuntimeInstalled", [](EventManager& m) { m.PublishRuntimeInstalled("llamacpp", "/rt"); },
       "runtime_installed", {{"runtime_name", "llamacpp"}, {"path", "/rt"}}},
      {"RuntimeInstalledWithMetaReplacesPath",
       [&meta](EventManager& m) { m.PublishRuntimeInstalledWithMeta("llamacpp", "/rt", meta); }, "runtime_installed",
       {{"runtime_name", "llamacpp"}, {"path", "/override"}, {"version", "b1234"}}},
      {"RuntimeUninstalled", [](EventManager& m) { m.PublishRuntimeUninstalled("llamacpp"); }, "runtime_uninstalled",
       {{"runtime_name", "llamacpp"}}},
      {"RuntimeDownloading", [](EventManager& m) { m.PublishRuntimeDownloading("llamacpp", 30); },
       "runtime_downloading", {{"runtime_name", "llamacpp"}, {"progress", 30}}},
      {"RuntimeInstalling",
       [](EventManager& m) { m.PublishRuntimeInstalling("llamacpp", "download", 30, 2048, "modelscope"); },
       "runtime_installing",
       {{"runtime_name", "llamacpp"},
        {"stage", "download"},
        {"progress", 30},
        {"speed", 2048},
        {"source", "modelscope"}}},
      {"RuntimeInstallingWithMeta",
       [&meta](EventManager& m) { m.PublishRuntimeInstallingWithMeta("llamacpp", "download", 30, 2048, "hf", meta); },
       "runtime_installing",
       {{"runtime_name", "llamacpp"},
        {"stage", "download"},
        {"progress", 30},
        {"speed", 2048},
        {"source", "hf"},
        {"version", "b1234"},
        {"path", "/override"}}},
      {"RuntimeError", [](EventManager& m) { m.PublishRuntimeError("llamacpp", "boom"); }, "runtime_error",
       {{"runtime_name", "llamacpp"}, {"error", "boom"}}},
      {"RuntimeErrorWithCode",
       [](EventManager& m) { m.PublishRuntimeError("llamacpp", "SHA256 verification failed", "runtime_checksum_mismatch"); },
       "runtime_error",
       {{"runtime_name", "llamacpp"}, {"error", "SHA256 verification failed"}, {"code", "runtime_checksum_mismatch"}}},
      {"ConfigUpdated", [](EventManager& m) { m.PublishConfigUpdated({{"api", {{"port", 8080}}}}); },
       "config_updated", {{"config", {{"api", {{"port", 8080}}}}}}},
      {"ConfigError", [](EventManager& m) { m.PublishConfigError("bad yaml"); }, "config_error",
       {{"error", "bad yaml"}}},
      {"MigrateStart", [](EventManager& m) { m.PublishMigrateStart("models", "/a", "/b"); }, "migrate_start",
       {{"domain", "models"}, {"source_path", "/a"}, {"target_path", "/b"}}},
      {"MigrateProgress", [](EventManager& m) { m.PublishMigrateProgress("models", 40, "copying"); },
       "migrate_progress", {{"domain", "models"}, {"progress", 40}, {"message", "copying"}}},
      {"MigrateSuccess", [](EventManager& m) { m.PublishMigrateSuccess("models", "/a", "/b"); }, "migrate_success",
       {{"domain", "models"}, {"source_path", "/a"}, {"target_path", "/b"}}},
      {"MigrateError", [](EventManager& m) { m.PublishMigrateError("models", "/a", "/b", "disk full"); },
       "migrate_error", {{"domain", "models"}, {"source_path", "/a"}, {"target_path", "/b"}, {"error", "disk full"}}},
      {"StorageMigrationEvent",
       [](EventManager& m) { m.PublishStorageMigrationEvent("migrate_progress", "mig1", "copy", "/a", "/b", 5, "", ""); },
       "migrate_progress",
       {{"domain", "storage"},
        {"migration_id", "mig1"},
        {"phase", "copy"},
        {"source_path", "/a"},
        {"target_path", "/b"},
        {"progress", 5},
        {"message", ""},
        {"error", ""}}},
      {"AppInstalling", [](EventManager& m) { m.PublishAppInstalling("sillytavern", "download", 10, 512); },
       "app_installing", {{"app_name", "sillytavern"}, {"stage", "download"}, {"progress", 10}, {"speed", 512}}},
      {"AppStarted", [](EventManager& m) { m.PublishAppStarted("sillytavern", "http://127.0.0.1:8000"); },
       "app_started", {{"app_name", "sillytavern"}, {"ui_endpoint", "http://127.0.0.1:8000"}}},
      {"AppStopped", [](EventManager& m) { m.PublishAppStopped("a"); }, "app_stopped", {{"app_name", "a"}}},
      {"AppInstalled", [](EventManager& m) { m.PublishAppInstalled("a"); }, "app_installed", {{"app_name", "a"}}},
      {"AppUninstalled", [](EventManager& m) { m.PublishAppUninstalled("a"); }, "app_uninstalled",
       {{"app_name", "a"}}},
      {"AppStarting", [](EventManager& m) { m.PublishAppStarting("a"); }, "app_starting", {{"app_name", "a"}}},
      {"AppErrorWithError", [](EventManager& m) { m.PublishAppError("a", base::Error("port busy")); }, "app_error",
       {{"app_name", "a"}, {"error", "port busy"}}},
      {"AppErrorWithoutError", [](EventManager& m) { m.PublishAppError("a", std::nullopt); }, "app_error",
       {{"app_name", "a"}, {"error", ""}}},
      {"AppHealthChange", [](EventManager& m) { m.PublishAppHealthChange("a", false, "no answer"); },
       "app_health_change", {{"app_name", "a"}, {"healthy", false}, {"message", "no answer"}}},
      {"BootProgress", [](EventManager& m) { m.PublishBootProgress("runtimes", 20, "starting"); }, "boot_progress",
       {{"stage", "runtimes"}, {"progress", 20}, {"message", "starting"}}},
      {"BootProgressLocalizedEmpty",
       [](EventManager& m) { m.PublishBootProgressLocalized("runtimes", 20, "starting", "", {}); }, "boot_progress",
       {{"stage", "runtimes"}, {"progress", 20}, {"message", "starting"}}},
      {"BootProgressLocalizedFull",
       [](EventManager& m) {
         // The inner braces build a map with one entry here, while the same braces in the expected
         // data build a JSON object; the row passes if the map is converted to that object.
         m.PublishBootProgressLocalized("api", 55, "listening", "boot.api", {{"port", "8080"}});
       },
       "boot_progress",
       {{"stage", "api"},
        {"progress", 55},
        {"message", "listening"},
        {"message_key", "boot.api"},
        {"message_params", {{"port", "8080"}}}}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failures raised in this pass, including those inside PublishOne,
    // whose own line numbers are the same for all rows.
    SCOPED_TRACE(c.name);
    // Rows run on one manager, one after the other, each with its own subscription, so an event
    // from an earlier row cannot show up in a later one.
    Event e = PublishOne(c.publish);
    EXPECT_EQ(e.Type, c.type);
    EXPECT_EQ(e.Data, c.data) << e.Data.dump();
  }
}

// nlohmann::json treats 2 and 2.0 as equal when comparing, so the table above would not notice a
// number that changed its kind. The kinds are checked directly here.
TEST_F(PublishHelpersTest, NumbersKeepTheirKinds) {
  // The speed is a whole number on purpose: 2.0 must stay a float in the JSON although an integer
  // could hold it.
  Event e = PublishOne([](EventManager& m) { m.PublishModelDownloaded("q", "r", 3, 2.0); });
  EXPECT_TRUE(e.Data["progress"].is_number_integer());
  EXPECT_TRUE(e.Data["speed"].is_number_float());
  e = PublishOne([](EventManager& m) { m.PublishAppHealthChange("a", true, ""); });
  EXPECT_TRUE(e.Data["healthy"].is_boolean());
}

// Covers the ways a candidate can fail: lower-case text, empty brackets, a space before the
// bracket and a missing closing bracket. Two rows hold two markers: the first wins when it is well
// formed, as with "A1" before "B2", and is passed over when it is not.
TEST(ModelErrorCodeTest, FirstWellFormedMatchWins) {
  struct Case {
    const char* text;
    // An empty string stands for no code found, matching what ModelErrorCode returns then.
    const char* code;
  } cases[] = {
      {"start_model[GPU_OOM]", "GPU_OOM"},
      {"x start_model[A1] y start_model[B2]", "A1"},
      {"start_model[gpu] then start_model[OK_2]", "OK_2"},
      {"start_model[gpu]", ""},
      {"start_model[]", ""},
      {"start_model [GPU]", ""},
      {"start_model[GPU", ""},
      {"no pattern here", ""},
      {"restart_model[PORT]", "PORT"},
  };
  // The input text is printed on failure, since these rows have no names.
  for (const auto& c : cases) EXPECT_EQ(ModelErrorCode(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace brindell::event
