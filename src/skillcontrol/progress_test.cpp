/*
 * Checks that bus events turn into the right progress updates and that those updates reach stored
 * operations. The mapping tests run tables of events through a bus and compare the update field by
 * field, while the number readers are called directly on JSON values. The last test runs the
 * collecting loop on a second thread and sees its work only through the store, so it waits for a
 * late event before it looks at the effects of earlier ones.
 */
#include "skillcontrol/progress.h"

#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace brindell::skillcontrol {
namespace {

// Events go through a real bus and come back from a subscription, as the
// collecting task receives them.
class BusRoundTrip {
 public:
  BusRoundTrip() : bus_(event::NewEventManager()), sub_(bus_->Subscribe(16)) {}
  // Receives without waiting, so it relies on Publish having queued the event by the time it
  // returns. A missing event is a non-fatal failure and yields an empty Event, which lets the
  // table go on to its next case.
  event::Event operator()(std::string type, base::Json data) {
    bus_->Publish(event::Event{.Type = std::move(type), .Data = std::move(data)});
    auto ev = sub_.queue->TryReceive();
    EXPECT_TRUE(ev);
    return ev ? *ev : event::Event{};
  }

 private:
  // Declared before sub_ because members are initialised in declaration order and sub_ is built
  // from bus_.
  std::shared_ptr<event::EventManager> bus_;
  event::Subscription sub_;
};

TEST(ProgressMapping, DownloadAndRuntimeInstallEvents) {
  BusRoundTrip bus;
  struct Case {
    const char* type;
    base::Json data;
    InstallProgressUpdate want;
    bool runtime;
  };
  // Fields left out of want must come back as defaults, so a case also shows what is ignored:
  // model_installed carries progress 3 and stage x, yet gives 100 and no stage. Model progress of
  // 40.0 or "7" reads as 0, while the runtime reader turns 55.9 into 55 and clamps the
  // twenty-digit text to INT64_MAX. "12.5" is not integer text and gives 0.
  const Case cases[] = {
      {"model_installed", {{"progress", 3}, {"stage", "x"}}, {.status = "installed", .progress = 100, .applies = true}, false},
      {"model_downloaded", {{"progress", 40}, {"speed", 2.5}, {"stage", "s"}, {"error", "e"}},
       {.status = "downloading", .stage = "s", .progress = 40, .speed = 2.5, .error = "e", .applies = true}, false},
      // Model progress is an integer; the speed any number or numeric text.
      {"model_downloaded", {{"progress", 40.0}, {"speed", 1024}}, {.status = "downloading", .speed = 1024, .applies = true}, false},
      {"model_installing", {{"progress", "7"}, {"speed", "1.5"}, {"stage", 5}},
       {.status = "installing", .speed = 1.5, .applies = true}, false},
      {"model_error", {{"error", "disk full"}, {"progress", 12}},
       {.status = "error", .progress = 12, .error = "disk full", .applies = true}, false},
      {"model_uninstalled", {{"progress", 1}}, {}, false},
      {"runtime_installed", {}, {.status = "installed", .progress = 100, .applies = true}, true},
      {"runtime_installing", {{"speed", 1048576}, {"progress", 55.9}, {"stage", "extract"}},
       {.status = "installing", .stage = "extract", .progress = 55, .speed = 1048576.0, .applies = true}, true},
      {"runtime_downloading", {{"progress", "99999999999999999999"}, {"speed", true}},
       {.status = "downloading", .progress = INT64_MAX, .applies = true}, true},
      {"runtime_error", {{"error", "bad archive"}, {"progress", "12.5"}},
       {.status = "error", .error = "bad archive", .applies = true}, true},
      {"runtime_uninstalled", {}, {}, true},
  };
  for (const auto& c : cases) {
    auto ev = bus(c.type, c.data);
    auto got = c.runtime ? runtimeInstallProgressFromEvent(ev) : downloadProgressFromEvent(ev);
    EXPECT_EQ(got.applies, c.want.applies) << c.type << " " << c.data.dump();
    EXPECT_EQ(got.status, c.want.status) << c.type;
    EXPECT_EQ(got.stage, c.want.stage) << c.type;
    EXPECT_EQ(got.progress, c.want.progress) << c.type << " " << c.data.dump();
    EXPECT_EQ(got.speed, c.want.speed) << c.type << " " << c.data.dump();
    EXPECT_EQ(got.error, c.want.error) << c.type;
  }
}

TEST(ProgressMapping, ImageGenerationPhases) {
  BusRoundTrip bus;
  struct Case {
    base::Json phase;
    base::Json progress;
    const char* stage;
    std::int64_t want;
  };
  // Sampling is held to 10 through 90, so 150 gives 90 and -5 gives 10. The model_loading results
  // fit halving toward zero with a cap of 8: 40 gives 8, 9 gives 4 and -3 gives -1. The padded
  // phase still finds its stage by trimming, but rescaling needs the exact word, so its 150 stays
  // 150.
  const Case cases[] = {
      {"sampling", 50, "generating", 50},     {"sampling", 150, "generating", 90},
      {"sampling", -5, "generating", 10},     {"model_loading", 40, "preparing_model", 8},
      {"model_loading", 9, "preparing_model", 4}, {"model_loading", -3, "preparing_model", -1},
      {"model_ready", 0, "preparing_model", 8}, {"generation_start", 77, "generating", 10},
      {"generation_complete", 0, "saving", 92}, {"generation_error", 60, "failed", 0},
      {" sampling ", 50, "generating", 50},   {" sampling ", 150, "generating", 150},
      {"warming_up", "33", "", 33},           {7, 20.7, "", 20},
  };
  for (const auto& c : cases) {
    auto ev = bus("image_generation_progress", {{"phase", c.phase}, {"progress", c.progress}});
    auto got = imageGenerationProgressFromEvent(ev);
    EXPECT_TRUE(got.applies);
    EXPECT_EQ(got.stage, c.stage) << c.phase.dump() << " " << c.progress.dump();
    EXPECT_EQ(got.progress, c.want) << c.phase.dump() << " " << c.progress.dump();
  }
  EXPECT_FALSE(imageGenerationProgressFromEvent(bus("model_downloaded", {{"phase", "sampling"}})).applies);
}

TEST(ProgressMapping, NumberReaders) {
  // The three arrays are matched by index. "1e3" separates the readers: it is no decimal integer
  // text, so 0, but as a float it is 1000.
  const base::Json values[] = {nullptr, 42, -7, 3.9, -3.9, "12", "-12", "1e3", "x", true, base::Json::array()};
  const std::int64_t ints[] = {0, 42, -7, 3, -3, 12, -12, 0, 0, 0, 0};
  const double floats[] = {0, 42, -7, 3.9, -3.9, 12, -12, 1000, 0, 0, 0};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(intValue(&values[i]), ints[i]) << values[i].dump();
    EXPECT_EQ(floatValue(&values[i]), floats[i]) << values[i].dump();
  }
  EXPECT_EQ(intValue(nullptr), 0);
  const base::Json huge_negative = "-99999999999999999999";
  EXPECT_EQ(intValue(&huge_negative), INT64_MIN);
}

// The collecting task on a real subscription feeds the store.
TEST(ProgressCollector, UpdatesStoredOperationsFromTheBus) {
  testkit::TempDir dir;
  auto bus = event::NewEventManager();
  auto store = newOperationStore(dir.path(), nullptr);
  auto sub = bus->Subscribe(128);
  std::jthread collector([&] { collectOperationProgress(*sub.queue, *store); });

  auto [download, d_created] = store->startDownload("qwen3");
  auto [install, i_created] = store->startRuntimeInstall("llama.cpp", "");
  // Two operations for the same model, so only the request id can tell them apart; the second must
  // stay queued.
  auto image = store->startMedia("image_generate", "sd");
  auto other = store->startMedia("image_generate", "sd");
  auto status = [&](const std::string& id) { return store->list({id}).at(0); };

  bus->PublishModelUninstalled("qwen3", "llama.cpp");  // another type: nothing
  bus->Publish({.Type = "image_generation_progress",
                .Data = {{"request_id", "  "}, {"phase", "sampling"}, {"progress", 50}}});  // no id: nothing
  bus->PublishModelDownloaded("qwen3", "llama.cpp", 40, 2048.0);
  // The operation was started as llama.cpp, so this also needs the runtime name matched without
  // regard to case.
  bus->PublishRuntimeInstalling("LLAMA.CPP", "extract", 70, 1048576, "mirror");
  bus->PublishImageGenerationProgress("sd", "sd-cpp", image.op.ID, "sampling", 50, 5, 10, "");
  // The image event was published last and one thread takes the events in order, so its progress
  // showing up means the download and install updates are already stored.
  ASSERT_TRUE(testkit::Eventually([&] { return status(image.op.ID).Progress == 50; }));

  auto d = status(download.ID);
  EXPECT_EQ(d.Status, "running");
  EXPECT_EQ(d.Stage, "downloading");
  EXPECT_EQ(d.Progress, 40);
  EXPECT_EQ(d.SpeedBPS, 2048.0);
  auto i = status(install.ID);
  EXPECT_EQ(i.Stage, "extract");
  EXPECT_EQ(i.Progress, 70);
  EXPECT_EQ(i.SpeedBPS, 1048576.0);
  EXPECT_EQ(status(image.op.ID).Stage, "generating");
  EXPECT_EQ(status(other.op.ID).Stage, "queued");

  bus->PublishModelInstalled("qwen3", "llama.cpp");
  bus->PublishRuntimeError("llama.cpp", "bad archive");
  ASSERT_TRUE(testkit::Eventually([&] { return status(install.ID).Status == "failed"; }));
  EXPECT_EQ(status(download.ID).Status, "completed");
  EXPECT_EQ(status(install.ID).Error, "bad archive");

  // Must come before the join: the collecting loop returns only once its queue is closed.
  sub.unsubscribe();
  collector.join();
}

}  // namespace
}  // namespace brindell::skillcontrol
