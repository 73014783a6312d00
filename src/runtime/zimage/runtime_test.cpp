// ZImageRuntime over the fake engine installed as the package's Z-Image
// server: its environment, an early exit, a generation with its events, the
// server's own failures, and a cancelled request that stops the model.
#include "runtime/zimage/runtime.h"

#include "runtime/sd_cpp/test_util.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"
#include "utils/env/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace brindell::runtime::zimage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sd_cpp::testutil::StartErr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::Eventually;

// Describes one endpoint of the fake server. Its replies are used up in order, one for each
// request.
json Route(const std::string& method, const std::string& path, json replies) {
  return {{"method", method}, {"path", path}, {"replies", std::move(replies)}};
}

// Gives each test a folder, a fake engine and a runtime of its own. Tests call Serve to script the
// fake and start the model, then compare the events collected by the callback through TakeEvents.
class ZImageRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sd_cpp::testutil::TestDir("zimage_runtime");
    fake_ = testkit::InstallFakeEngine(dir_ / "runtimes", "zimage-ov", "zimage-turbo-api/zimage-api");
    model_dir_ = dir_ / "models" / "zimage";
    fs::create_directories(model_dir_);
    auto args = runtime::testutil::Args(fake_.root.string(), sd_cpp::testutil::Manifest("zimage-ov"), "zimage-ov");
    args.deps.log_dir = (dir_ / "logs").string();  // the runtime's own log keeps the recent lines
    auto created = CreateInitializedRuntime(std::move(args), ZImageRuntimeBuilder());
    ASSERT_TRUE(created) << created.error().message();
    rt_ = std::dynamic_pointer_cast<ZImageRuntime>(*created);
    // Only the start is made quicker; the limit on a generation keeps its default of 30 minutes.
    ZImageTimings t;
    t.ready_step = 50ms;
    t.ready_limit = 20s;
    rt_->SetTimings(t);
    // Events may arrive on another thread, hence the lock. Each becomes one line of phase, model,
    // request, percent and step/total; an empty request id shows as two spaces in a row.
    rt_->SetImageGenerationProgressCallback([this](const ImageGenerationProgressEvent& e) {
      std::lock_guard lock(events_mu_);
      events_.push_back(fmt::format("{} {} {} {} {}/{}", e.Phase, e.ModelName, e.RequestID, e.Progress, e.Current,
                                    e.Total));
    });
  }
  void TearDown() override {
    // rt_ is null if SetUp stopped early. The order matters: the server is stopped and the runtime
    // released before the folder with their files is deleted, and while events_ still exists for
    // the callback.
    if (rt_) (void)rt_->StopModel(base::Context(), "");
    rt_.reset();
    fs::remove_all(dir_);
  }
  ModelInfo Model() {
    ModelInfo m;
    m.Name = "zimage";
    m.Type = "image-generation";
    m.InstallPath = model_dir_.string();
    return m;
  }
  // The routes are a vector, not a json: a braced list of one json is an
  // array on g++ but a copy on clang.
  void Serve(std::vector<json> routes, json extra = json::object()) {
    // The fake reads its port from API_PORT, the variable that the runtime sets, so a start
    // succeeds only if that variable is right. Keys in extra replace those given here.
    json s = {{"port", {{"env", "API_PORT"}}}, {"routes", json(std::move(routes))}};
    s.update(extra);
    fake_.Script(s);
    // Kept for the test, because GenerateImage finds the model by this port.
    port_ = testkit::FreeLoopbackPort();
    ASSERT_TRUE(rt_->StartModel(base::Context(), Model(), port_, json::object()));
  }
  std::vector<std::string> TakeEvents() {
    // Waits for events still on their way; without it a comparison could miss the last ones. The
    // exchange empties the list, so each call returns only what came since the one before.
    EXPECT_TRUE(rt_->Progress()->Flush());
    std::lock_guard lock(events_mu_);
    return std::exchange(events_, {});
  }

  fs::path dir_;
  testkit::FakeEngineInstall fake_;
  fs::path model_dir_;
  std::shared_ptr<ZImageRuntime> rt_;
  int port_ = 0;
  std::mutex events_mu_;  // guards events_
  std::vector<std::string> events_;
};

TEST_F(ZImageRuntimeTest, GeneratesAnImageAddressWithEvents) {
  // b.zip is written first, yet a.zip is expected below: the name decides, not the age.
  std::ofstream(model_dir_ / "b.zip") << "z";
  std::ofstream(model_dir_ / "a.zip") << "z";
  // The bar writes two updates parted by a carriage return, and each must become an event. The
  // delay of 300 ms lets them arrive before the answer ends the generation.
  Serve({Route("POST", "/generate/url",
               {{{"console", {{{"stream", "stderr"}, {"text", " 45%|████▌     | 4/9\r100%|██████████| 9/9 [00:30<00:00]"}}}},
                 {"delay_ms", 300},
                 {"json", {{"success", true}, {"image_url", "/images/a.png"}}}}})});
  auto starts = fake_.Records("start");
  ASSERT_EQ(starts.size(), 1u);
  // The whole environment is compared in order, so an additional or missing variable fails as
  // well.
  std::vector<std::string> want = utils::env::GetMustEnvs();
  for (std::string e : {"API_PORT=" + std::to_string(port_), std::string("DEVICE=GPU"),
                        "ZIMAGE_RESOURCE_DIR=" + model_dir_.string(), std::string("ZIMAGE_RESOURCE_FILENAME=a.zip")}) {
    want.push_back(e);
  }
  EXPECT_EQ(starts[0]["env"].get<std::vector<std::string>>(), want);
  EXPECT_TRUE(starts[0]["args"].empty());
  EXPECT_EQ(fs::path(starts[0]["cwd"].get<std::string>()), fake_.install);
  EXPECT_THAT(TakeEvents(), ElementsAre("model_ready zimage  100 1/1"));

  ImageGenerationParams p;
  p.RequestID = "r1";
  p.Prompt = "a cat";
  // The width is unreadable and falls back to 512, while the height of 640 is used. The negative
  // seed and the CfgScale set below must not show up in the body.
  p.Size = "abcx640";
  p.SeedSet = true;
  p.Seed = -1;
  p.CfgScale = 3;
  p.CfgScaleSet = true;
  auto images = rt_->GenerateImage(base::Context(), port_, p);
  ASSERT_TRUE(images) << images.error().message();
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].URL, "/images/a.png");
  EXPECT_EQ((*images)[0].B64JSON, "");
  // The percentage is taken from the bar's text, not worked out: 4/9 would be 44, but the bar says
  // 45.
  EXPECT_THAT(TakeEvents(), ElementsAre("generation_start zimage r1 0 0/9", "sampling zimage r1 45 4/9",
                                        "sampling zimage r1 100 9/9", "generation_complete zimage r1 100 9/9"));
  auto reqs = fake_.Records("request", "/generate/url");
  ASSERT_EQ(reqs.size(), 1u);
  // The body is compared as text, which fixes the order of its keys too.
  EXPECT_EQ(reqs[0]["body"], R"({"prompt":"a cat","height":640,"width":512,"num_inference_steps":9})");

  EXPECT_EQ(rt_->ImageToImage(base::Context(), port_, {}).error().message(),
            "image-to-image not supported by this runtime");
  EXPECT_EQ(rt_->EditImage(base::Context(), port_, {}).error().message(),
            "image editing not supported by this runtime");
  // Still one request, so the two refused calls never reached the server.
  EXPECT_EQ(fake_.Records("request").size(), 1u);
}

TEST_F(ZImageRuntimeTest, ServerFailuresBecomeErrorEvents) {
  Serve({Route("POST", "/generate/url",
               {{{"json", {{"success", false}, {"message", "out of memory"}}}}, {{"status", 500}, {"body", "boom"}}})});
  (void)TakeEvents();
  ImageGenerationParams p;
  // Only SeedSet is given, so the seed is 0, and the body below shows that 0 is sent and not taken
  // for unset.
  p.SeedSet = true;
  EXPECT_EQ(rt_->GenerateImage(base::Context(), port_, p).error().message(), "generation failed: out of memory");
  EXPECT_EQ(fake_.Records("request", "/generate/url").back()["body"],
            R"({"prompt":"","height":512,"width":512,"num_inference_steps":9,"seed":0})");
  EXPECT_EQ(rt_->GenerateImage(base::Context(), port_, p).error().message(), "backend returned status 500: boom");
  auto events = TakeEvents();
  // Each of the two generations leaves a start event and an error event, so the errors are at 1
  // and 3.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], "generation_error zimage  0 0/9");
  EXPECT_EQ(events[3], "generation_error zimage  0 0/9");
}

TEST_F(ZImageRuntimeTest, CancelStopsTheModel) {
  // The answer is held back for 30 s and the cancel comes after 300 ms, so the request is sure to
  // be still waiting.
  Serve({Route("POST", "/generate/url", {{{"delay_ms", 30000}, {"json", {{"success", true}}}}})});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto r = rt_->GenerateImage(ctx, port_, ImageGenerationParams{});
  ASSERT_FALSE(r);
  // The cancel surfaces as a failed request, hence the wording about the connection.
  EXPECT_THAT(r.error().message(), HasSubstr("failed to connect to backend"));
  // The server is stopped before GenerateImage returns, so record and status can be checked at
  // once. The process itself may take a moment longer to vanish, so that check is repeated until
  // it holds.
  EXPECT_FALSE(rt_->RunningModel("zimage"));
  EXPECT_EQ(rt_->Status(), "stopped");
  EXPECT_TRUE(Eventually([&] { return testkit::ProcessesRunning(fake_.exe).empty(); }));
}

TEST_F(ZImageRuntimeTest, StartFailures) {
  // The fake prints a line and exits after 100 ms; the load delay of 60 s keeps it from being
  // ready first.
  fake_.Script({{"port", {{"env", "API_PORT"}}},
                {"console", {{{"text", "loading resource failed"}}}},
                {"exit", {{"after_ms", 100}, {"code", 1}}},
                {"load_delay_ms", 60000}});
  auto st = rt_->StartModel(base::Context(), Model(), testkit::FreeLoopbackPort(), json::object());
  EXPECT_EQ(StartErr(st).Code, "PROCESS_EXITED");
  // The line printed by the child has to come back in the error's details, through the recent log.
  EXPECT_THAT(StartErr(st).Detail.value("recent_log_tail", ""), HasSubstr("loading resource failed"));
  EXPECT_FALSE(rt_->RunningModel("zimage"));

  // Only the package's sub-folder holds the server.
  fs::rename(fake_.exe, fake_.install / "zimage-api");
  // The executable now lies directly in the install folder, and the start must not find it there.
  st = rt_->StartModel(base::Context(), Model(), testkit::FreeLoopbackPort(), json::object());
  EXPECT_EQ(StartErr(st).Code, "EXECUTABLE_MISSING");
  EXPECT_EQ(StartErr(st).Message, "zimage-api.exe not found");
  // This test puts no zip in the model folder, so the default name is returned.
  EXPECT_EQ(ZImageResourceFilename(model_dir_.string()), "Z-Image-Turbo26227.zip");
}

}  // namespace
}  // namespace brindell::runtime::zimage
