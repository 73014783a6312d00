// The Qwen omni kind over the engine fake installed as the package's
// ov-qwen25-omni service.
#include "runtime/ov_qwen_omni/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/embed.h"
#include "base/file.h"
#include "manifest/codec.h"
#include "manifest/loader.h"
#include "manifest/platform.h"
#include "runtime/contract/health.h"
#include "runtime/server/start_error.h"
#include "runtime/test_util.h"
#include "runtime/registry.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"

#include <nlohmann/json.hpp>

namespace brindell::runtime::ov_qwen_omni {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// Script for the fake engine: it takes its port from --port, prints a readiness marker on stderr
// and answers the three routes the runtime calls. Load replies are used in order, so the first
// model gets omni-1 and the second omni-2.
Json ServiceScript(Json load_replies = {{{"json", {{"model_id", "omni-1"}, {"status", "loaded"}}}},
                                        {{"json", {{"model_id", "omni-2"}, {"status", "loaded"}}}}}) {
  return Json{{"port", {{"arg", "--port"}}},
              {"ready_console", {{{"stream", "stderr"}, {"text", "INFO:     Uvicorn running on http://127.0.0.1"}}}},
              {"routes",
               {{{"method", "GET"}, {"path", "/health"}, {"replies", {{{"json", {{"status", "ok"}}}}}}},
                {{"method", "POST"}, {"path", "/model/load"}, {"replies", std::move(load_replies)}},
                {{"method", "POST"}, {"path", "/model/unload"}, {"replies", {{{"json", {{"ok", true}}}}}}}}}};
}

// Gives "" for success and also for an error without a start code, so tests compare it with an
// expected code and not with "".
std::string Code(const base::Status& st) {
  if (st) return "";
  const StartModelError* e = AsStartModelError(st.error());
  return e ? e->Code : "";
}

// Gives each test its own folder tree, a fake service inside it and a runtime on top. A test calls
// InstallService before MakeRuntime, since a runtime made without the package reports itself as
// not installed. What the service received is read back through Records.
class OVQwenOmniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run in parallel out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("omni_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    root_ = dir_ / "runtimes";
  }
  void TearDown() override {
    // Goes first, because a service still held by the runtime runs from the folder removed next.
    rt_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path PackageDir() const {
    auto p = manifest::CurrentPlatform();
    // Kind, platform, variant and version must agree with the manifest made in MakeRuntime, where
    // the version is also 1.0.0.
    return root_ / "ov-qwen-omni" / p.os / p.arch / "cpu" / "1.0.0";
  }
  fs::path Record() const { return dir_ / "requests.jsonl"; }
  void InstallService(Json script = ServiceScript()) {
    fs::path exe = PackageDir() / std::string(kOVQwenOmniExecutable);
    fs::create_directories(exe.parent_path());
    fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", exe, fs::copy_options::overwrite_existing);
    // Added last, so a script changed by a test still records its requests where Records looks.
    script["record"] = Record().string();
    ASSERT_TRUE(base::WriteFileAtomic(exe.string() + ".fake-engine.json", script.dump()));
  }
  // Returns a borrowed pointer that rt_ keeps alive; a second call in one test replaces the
  // earlier runtime. The result is null if creation failed.
  OVQwenOmniRuntime* MakeRuntime(OVQwenOmniTimings t = {}) {
    auto m = runtime::testutil::HostManifest(
        "ov-qwen-omni", {runtime::testutil::Version("1.0.0", "https://example.invalid/omni.zip", "ab")});
    auto args = runtime::testutil::Args(root_.string(), m, "ov-qwen-omni");
    args.storage.ModelsDir = (dir_ / "models").string();
    args.deps.log_dir = (dir_ / "logs").string();
    auto created = CreateInitializedRuntime(std::move(args), OVQwenOmniRuntimeBuilder());
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
    if (!created) return nullptr;
    rt_ = *created;
    auto* rt = dynamic_cast<OVQwenOmniRuntime*>(rt_.get());
    // Cuts the default wait of 300 s to 20 s, so a service that does not come up fails the test
    // soon. A test that sets its own limit, such as 300 ms, keeps it.
    if (t.startup_limit == OVQwenOmniTimings{}.startup_limit) t.startup_limit = 20s;
    rt->SetTimings(t);
    return rt;
  }
  ModelInfo Model(const std::string& name, Json parameters = Json::object()) {
    ModelInfo m;
    m.Name = name;
    m.Type = "multimodal";
    m.InstallPath = (dir_ / "models" / name).string();
    m.Parameters = std::move(parameters);
    fs::create_directories(m.InstallPath);
    return m;
  }
  // Returns the fake engine's log entries for one event, optionally for one request path, in the
  // order they were written. A file that does not exist yet yields an empty list.
  std::vector<Json> Records(const std::string& event, const std::string& path = "") const {
    std::vector<Json> out;
    std::ifstream in(Record());
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions lets a line that is still being written be skipped.
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("event", "") != event) continue;
      if (!path.empty() && j.value("path", "") != path) continue;
      out.push_back(std::move(j));
    }
    return out;
  }

  fs::path dir_;
  fs::path root_;
  std::shared_ptr<Runtime> rt_;
};

TEST(OVQwenOmniRegistry, OnlyAManifestUnderItsProperNameRegistersTheKind) {
  manifest::RuntimeManifest m = runtime::testutil::HostManifest(
      "ov-qwen-omni", {runtime::testutil::Version("1.0.0", "https://example.invalid/omni.zip", "ab")});
  const std::string text = manifest::EncodeRuntimeManifest(m);
  RuntimeBuilders builders{{"ov-qwen-omni", OVQwenOmniRuntimeBuilder()}};
  fs::path root = fs::temp_directory_path() / ("omni_registry_" + std::to_string(::getpid()));
  {
    base::EmbeddedTree disabled({{"runtimes/ov-qwen-omni.json.bak", text}});
    manifest::Loader loader(disabled, {});
    auto reg = GetRuntimeFactoryManager(loader, runtime::testutil::FakeHost().Deps(), config::StorageConfig{}, builders);
    EXPECT_EQ(reg->Factory("ov-qwen-omni"), nullptr);
    EXPECT_FALSE(reg->CreateRuntime("ov-qwen-omni", root.string()));
  }
  base::EmbeddedTree enabled({{"runtimes/ov-qwen-omni.json", text}});
  manifest::Loader loader(enabled, {});
  auto reg = GetRuntimeFactoryManager(loader, runtime::testutil::FakeHost().Deps(), config::StorageConfig{}, builders);
  ASSERT_NE(reg->Factory("ov-qwen-omni"), nullptr);
  auto made = reg->CreateRuntime("ov-qwen-omni", root.string());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_NE(dynamic_cast<OVQwenOmniRuntime*>(made->get()), nullptr);
  // Destroyed before its root folder is deleted.
  made->reset();
  fs::remove_all(root);
}

// Server start is reported before the service can answer, so that line must not count as ready.
TEST(OVQwenOmniReadiness, MarkersInTheServiceOutput) {
  EXPECT_TRUE(IsReadinessLine("INFO:     Uvicorn running on http://127.0.0.1:8000 (Press CTRL+C to quit)"));
  EXPECT_TRUE(IsReadinessLine("INFO:     Application startup complete."));
  EXPECT_FALSE(IsReadinessLine("INFO:     Started server process [42]"));
}

// Follows one service through its life: launched by the first model, shared by a second, kept when
// the guest stops, and ended with its owner.
TEST_F(OVQwenOmniTest, LoadsLaterModelsIntoTheRunningServiceAndStopsThemWithIt) {
  InstallService();
  auto* rt = MakeRuntime();
  const int port = testkit::FreeLoopbackPort();
  ModelInfo first = Model("qwen2.5-omni-7b", Json{{"device", "GPU"}, {"speaker", "Chelsie"}});
  // The empty device option must not hide the model's own parameter, so GPU is expected both in
  // the launch arguments and in the load request.
  ASSERT_TRUE(rt->StartModel(base::Context(), first, port, Json{{"device", ""}}));
  auto starts = Records("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["args"], (Json{"--host", "127.0.0.1", "--port", std::to_string(port), "--device", "GPU",
                                     "--log-level", "INFO"}));
  EXPECT_EQ(starts[0]["cwd"], PackageDir().string());
  EXPECT_THAT(starts[0]["env"], Contains("PYTHONUTF8=1"));
  EXPECT_THAT(starts[0]["env"], Contains("HF_HUB_OFFLINE=1"));
  auto loads = Records("request", "/model/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(Json::parse(loads[0]["body"].get<std::string>()),
            (Json{{"model_path", first.InstallPath}, {"model_type", "omni_instruct"}, {"device", "GPU"},
                  {"speaker", "Chelsie"}, {"use_audio_in_video", true}, {"compress_weights", true}}));
  EXPECT_EQ(rt->LoadedModelID(first.Name), "omni-1");
  EXPECT_EQ(rt->LoadedModel(first.Name)->Port, port);
  EXPECT_EQ(rt->Status(), "running");
  const int pid = starts[0]["pid"];

  // A second model goes into the same service, on its port, whatever port was asked for.
  ModelInfo second = Model("omni-small");
  ASSERT_TRUE(rt->StartModel(base::Context(), second, port + 7, Json{{"device", "NPU"}}));
  // Still one start event, so no second process was launched.
  EXPECT_EQ(Records("start").size(), 1u);
  EXPECT_EQ(rt->LoadedModel(second.Name)->Port, port);
  EXPECT_EQ(rt->ServiceOwner(second.Name), first.Name);
  // NPU reaches the load request although the process was launched with GPU: the device is sent
  // per model.
  EXPECT_EQ(Json::parse(Records("request", "/model/load")[1]["body"].get<std::string>())["device"], "NPU");

  // Stopping the guest unloads it alone; the service stays.
  ASSERT_TRUE(rt->StopModel(base::Context(), second.Name));
  auto unloads = Records("request", "/model/unload");
  ASSERT_EQ(unloads.size(), 1u);
  // The guest's id alone is sent; omni-1 stays loaded.
  EXPECT_EQ(Json::parse(unloads[0]["body"].get<std::string>()), (Json{{"model_id", "omni-2"}}));
  EXPECT_FALSE(rt->LoadedModel(second.Name));
  EXPECT_TRUE(ProcessRunning(pid));

  // Stopping the owner unloads everything it holds and ends the service.
  ASSERT_TRUE(rt->StartModel(base::Context(), second, port, Json::object()));
  ASSERT_TRUE(rt->StopModel(base::Context(), first.Name));
  unloads = Records("request", "/model/unload");
  // One unload from the guest's own stop, plus two now for the owner and the guest loaded again.
  ASSERT_EQ(unloads.size(), 3u);
  // The process may take a moment to disappear after it is killed, hence the wait.
  EXPECT_TRUE(testkit::Eventually([&] { return !ProcessRunning(pid); }));
  EXPECT_EQ(rt->TrackedModels(), 0u);
  EXPECT_EQ(rt->Status(), "stopped");
  EXPECT_TRUE(rt->Pids().empty());
  // Stopping an unknown model is a success that changes nothing.
  EXPECT_TRUE(rt->StopModel(base::Context(), "never-started"));
}

// The first reply has HTTP status 200 but says "loading", which must count as a failed load. The
// service stays up without a loaded model, and the second reply serves the model that follows.
TEST_F(OVQwenOmniTest, AFailedLoadLeavesTheServiceButNoLoadedModel) {
  InstallService(ServiceScript({{{"json", {{"model_id", "x"}, {"status", "loading"}}}},
                                {{"json", {{"model_id", "omni-2"}, {"status", "loaded"}}}}}));
  auto* rt = MakeRuntime();
  const int port = testkit::FreeLoopbackPort();
  base::Status st = rt->StartModel(base::Context(), Model("broken"), port, Json::object());
  ASSERT_EQ(Code(st), "PROCESS_START_FAILED");
  EXPECT_THAT(st.error().message(), HasSubstr("failed to load model to service"));
  EXPECT_THAT(st.error().message(), HasSubstr("model not loaded, status: loading"));
  // The slot exists because it holds the process, but it has no record, so the model does not show
  // as loaded.
  EXPECT_FALSE(rt->LoadedModel("broken"));
  const int pid = Records("start").at(0)["pid"];
  EXPECT_TRUE(ProcessRunning(pid));

  // The next model loads into that service, on that service's port.
  ASSERT_TRUE(rt->StartModel(base::Context(), Model("good"), port + 3, Json::object()));
  EXPECT_EQ(Records("start").size(), 1u);
  EXPECT_EQ(rt->LoadedModel("good")->Port, port);
  EXPECT_TRUE(rt->CheckHealth());

  // The failed model still owns the service: stopping it ends it, and the guest with it.
  ASSERT_TRUE(rt->StopModel(base::Context(), "broken"));
  EXPECT_TRUE(testkit::Eventually([&] { return !ProcessRunning(pid); }));
  EXPECT_FALSE(rt->LoadedModel("good"));
  EXPECT_EQ(rt->Status(), "stopped");
}

// Without a marker the wait runs to its limit of 300 ms, and then the open port is accepted.
TEST_F(OVQwenOmniTest, AServiceWithoutMarkerIsAcceptedByItsPortAfterTheWait) {
  Json script = ServiceScript();
  script.erase("ready_console");
  InstallService(script);
  OVQwenOmniTimings t;
  t.startup_limit = 300ms;
  // Also shortens each port probe to 50 ms, since a probe lasts the smaller of this step and 500
  // ms.
  t.port_step = 50ms;
  auto* rt = MakeRuntime(t);
  ASSERT_TRUE(rt->StartModel(base::Context(), Model("m"), testkit::FreeLoopbackPort(), Json::object()));
  EXPECT_EQ(rt->LoadedModelID("m"), "omni-1");
}

// Covers three failures in turn: no package installed, a service that exits during startup, and an
// executable removed after installation.
TEST_F(OVQwenOmniTest, FailedLaunchesGiveTheirCodes) {
  {
    auto* rt = MakeRuntime();
    EXPECT_EQ(Code(rt->StartModel(base::Context(), Model("m"), 9000, Json::object())), "RUNTIME_NOT_INSTALLED");
  }
  Json dying = ServiceScript();
  dying.erase("ready_console");
  dying["load_delay_ms"] = 5000;
  // The 9000 characters exceed the 8000-byte tail, so finding the stderr line proves that the end
  // of the log is kept and not its beginning.
  dying["console"] = {{{"text", std::string(9000, 'x')}}, {{"stream", "stderr"}, {"text", "fatal: no weights"}}};
  // The exit at 100 ms comes well within the delay of 5000 ms, so the process dies before it
  // becomes ready.
  dying["exit"] = {{"after_ms", 100}, {"code", 1}};
  InstallService(dying);
  auto* rt = MakeRuntime();
  base::Status st = rt->StartModel(base::Context(), Model("m"), testkit::FreeLoopbackPort(), Json::object());
  ASSERT_EQ(Code(st), "PROCESS_EXITED");
  const std::string tail = AsStartModelError(st.error())->Detail.value("recent_log_tail", "");
  EXPECT_LE(tail.size(), 8000u);
  EXPECT_THAT(tail, HasSubstr("fatal: no weights"));
  // A failed launch returns before a slot is written, unlike a failed load.
  EXPECT_EQ(rt->TrackedModels(), 0u);

  // The folder remains and the runtime still counts as installed, so the start gets as far as the
  // check for the executable.
  fs::remove(PackageDir() / std::string(kOVQwenOmniExecutable));
  EXPECT_EQ(Code(rt->StartModel(base::Context(), Model("m"), 9000, Json::object())), "EXECUTABLE_MISSING");
}

TEST_F(OVQwenOmniTest, HealthMarksTheModelsOfADeadService) {
  InstallService();
  auto* rt = MakeRuntime();
  // With no service there is nothing to probe, and the check passes.
  EXPECT_TRUE(rt->CheckHealth());
  ASSERT_TRUE(rt->StartModel(base::Context(), Model("m"), testkit::FreeLoopbackPort(), Json::object()));
  EXPECT_TRUE(rt->CheckHealth());
  const int pid = Records("start").at(0)["pid"];
  ::kill(pid, SIGKILL);
  // While it dies the probe may meet a reset connection first; once gone it is the exit.
  ASSERT_TRUE(testkit::Eventually([&] {
    // Waits for the exact exit message, not merely for a failure, because an early probe can fail
    // with a connection error instead.
    return !rt->CheckHealth() && rt->LoadedModel("m")->HealthError == "ov-qwen25-omni process exited";
  }));
  EXPECT_EQ(rt->Status(), "error");
  EXPECT_EQ(rt->LoadedModel("m")->RunStatus, "error");
  // Stopping still works when the process is already dead: the unload request fails with a log
  // line and the runtime leaves the error state.
  ASSERT_TRUE(rt->StopModel(base::Context(), "m"));
  EXPECT_EQ(rt->Status(), "stopped");
}

}  // namespace
}  // namespace brindell::runtime::ov_qwen_omni
