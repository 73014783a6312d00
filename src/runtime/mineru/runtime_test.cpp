/*
 * Runs MinerURuntime against a fake engine program installed in a temporary folder, so the child
 * processes and health requests are real while the replies follow a script. A test first calls
 * Script on fake_ and then StartModel; the fake's records tell how often it was launched and with
 * what. The fixture creates the runtime through its builder and shortens the waits. Some tests run
 * starts on other threads to pin down joining, giving up and stopping.
 */
#include "runtime/mineru/runtime.h"

#include "base/text/text.h"
#include "runtime/mineru/test_util.h"
#include "runtime/test_util.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

namespace brindell::runtime::mineru {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testutil::StartErr;

// extra is merged at the top level and wins over equal keys, so one that contains "routes" would
// replace the health route instead of adding to it.
json HealthScript(json replies, json extra = json::object()) {
  json s = {{"routes", json::array({{{"method", "GET"}, {"path", "/healthz"}, {"replies", std::move(replies)}}})}};
  s.update(extra);
  return s;
}

class MinerURuntimeTest : public ::testing::Test {
 protected:
  // 1.0.0 lies above the 0.1.7 that Model asks for by default, so the check of the installed
  // version passes unless a test changes one of them.
  void SetUp() override { Build("1.0.0"); }

  // Can be called again inside a test when another version or a new manifests_ is wanted, since
  // both are taken in when the runtime is created. The old runtime is stopped and released before
  // its folder and fake are replaced.
  void Build(const std::string& version) {
    if (rt_) (void)rt_->StopModel(base::Context(), "");
    rt_.reset();
    dir_ = testutil::TestDir("mineru_runtime");
    fake_ = testkit::InstallFakeEngine(dir_ / "runtimes", "mineru", std::string(kMinerUExecutable), version);
    model_dir_ = dir_ / "models" / "minerU";
    // The start looks only for the presence of these files, so no model content is needed.
    for (std::string_view f : kMinerURequiredFiles) testutil::Touch(model_dir_ / f);
    auto args = runtime::testutil::Args(fake_.root.string(), testutil::Manifest("mineru", version), "mineru");
    args.model_manifests = manifests_;
    args.deps.log_dir = (dir_ / "logs").string();
    auto created = CreateInitializedRuntime(std::move(args), MinerURuntimeBuilder());
    ASSERT_TRUE(created) << created.error().message();
    rt_ = std::dynamic_pointer_cast<MinerURuntime>(*created);
    ASSERT_TRUE(rt_);
    MinerUTimings t;
    t.ready_step = 50ms;
    t.ready_limit = 20s;
    rt_->SetTimings(t);
  }
  // The child runs out of dir_, so it is stopped before the folder is removed.
  void TearDown() override {
    if (rt_) (void)rt_->StopModel(base::Context(), "");
    rt_.reset();
    fs::remove_all(dir_);
  }

  ModelInfo Model(const std::string& required = "0.1.7") {
    ModelInfo m;
    m.Name = "minerU";
    m.Type = "ocr";
    m.InstallPath = model_dir_.string();
    m.Parameters = {{"parse_mode", "pipeline"}, {"execution_provider", "directml"}, {"dpi", "200"}};
    m.Manifest = testutil::ModelManifestNeeding("minerU", required);
    return m;
  }
  std::size_t Launches() { return fake_.Records("start").size(); }

  std::vector<manifest::ModelManifest> manifests_;
  fs::path dir_;
  testkit::FakeEngineInstall fake_;
  fs::path model_dir_;
  std::shared_ptr<MinerURuntime> rt_;
};

TEST_F(MinerURuntimeTest, ChecksRunInOrderBeforeAnyLaunch) {
  fake_.Script(HealthScript({{{"json", json::object()}}}));
  struct Case {
    const char* name;
    std::function<void(ModelInfo&)> change;
    std::string code, message;
    std::pair<std::string, json> detail;
  };
  const fs::path dict = model_dir_ / "onnx/ppocrv6_dict.txt";
  // In the first three cases one property is wrong and the rest is in order. The last deletes two
  // files that stay gone for the rest of the test, so it has to come last; the error names the
  // fourth file, as it stands earlier in kMinerURequiredFiles.
  const Case cases[] = {
      {"other type", [](ModelInfo& m) { m.Type = "chat"; m.Capabilities = {"ocr"}; }, "INVALID_MODEL_TYPE",
       "mineru runtime uses a document-parse model", {"type", "chat"}},
      {"model folder", [&](ModelInfo& m) { m.InstallPath = (dir_ / "nowhere").string(); }, "MODEL_PATH_MISSING",
       "model path does not exist", {"path", (dir_ / "nowhere").string()}},
      {"provider", [](ModelInfo& m) { m.Parameters["execution_provider"] = "cuda"; }, "INVALID_OPTIONS",
       "unsupported mineru execution provider", {"execution_provider", "cuda"}},
      {"fourth and seventh file missing",
       [&](ModelInfo&) {
         fs::remove(dict);
         fs::remove(model_dir_ / "MFR/unimernet_hf_small_2503/tokenizer.json");
       },
       "MODEL_FILE_MISSING", "required mineru model file missing", {"path", dict.string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelInfo m = Model();
    c.change(m);
    auto st = rt_->StartModel(base::Context(), m, testkit::FreeLoopbackPort(), json::object());
    ASSERT_FALSE(st);
    EXPECT_EQ(StartErr(st).Code, c.code);
    EXPECT_EQ(StartErr(st).Message, c.message);
    EXPECT_EQ(testutil::Detail(st, c.detail.first), c.detail.second);
  }
  // The two model files are still missing, yet the executable is reported, since it is checked
  // first.
  fs::remove(fake_.exe);
  auto st = rt_->StartModel(base::Context(), Model(), testkit::FreeLoopbackPort(), json::object());
  EXPECT_EQ(StartErr(st).Code, "EXECUTABLE_MISSING");
  EXPECT_EQ(StartErr(st).Message, "brindell-mineru.exe not found");
  EXPECT_EQ(Launches(), 0u);
}

TEST_F(MinerURuntimeTest, AcceptsDocumentModelsByTypeOrCapability) {
  fake_.Script(HealthScript({{{"json", json::object()}}}));
  ModelInfo by_capability = Model();
  by_capability.Type = "image";
  by_capability.Capabilities = {"document-parse"};
  // Capital letters and a trailing blank in the provider must not matter.
  by_capability.Parameters["execution_provider"] = "DirectML ";
  ASSERT_TRUE(rt_->StartModel(base::Context(), by_capability, testkit::FreeLoopbackPort(), json::object()));
  ModelInfo cpu = Model();
  cpu.Name = "minerU-cpu";
  cpu.Vendor = "CPU";
  cpu.Parameters["execution_provider"] = "cuda";  // the vendor decides
  EXPECT_TRUE(rt_->StartModel(base::Context(), cpu, testkit::FreeLoopbackPort(), json::object()));
}

TEST_F(MinerURuntimeTest, StartsTheServiceWithItsCommandLineAndEnvironment) {
  // The reported version equals the required one, the lowest that passes.
  fake_.Script(HealthScript({{{"json", {{"version", "0.1.7"}}}}}));
  const int port = testkit::FreeLoopbackPort();
  const json options = {{"parse_mode", "hybrid"}};
  auto st = rt_->StartModel(base::Context(), Model(), port, options);
  ASSERT_TRUE(st) << st.error().message();

  auto starts = fake_.Records("start");
  ASSERT_EQ(starts.size(), 1u);
  // Compared as a whole, so the options, here parse_mode, must not appear on the command line.
  EXPECT_EQ(starts[0]["args"], json({"server", "--host", "127.0.0.1", "--port", std::to_string(port), "--models-dir",
                                     model_dir_.string()}));
  EXPECT_EQ(starts[0]["cwd"], fake_.install.string());
  // With two PATH entries it would be unclear which one the child uses, so exactly one is allowed
  // and the install folder must lead it.
  int paths = 0;
  for (const auto& e : starts[0]["env"]) {
    std::string entry = e.get<std::string>();
    if (base::HasPrefix(entry, "PATH=")) {
      ++paths;
      EXPECT_TRUE(base::HasPrefix(entry, "PATH=" + fake_.install.string() + ":")) << entry;
    }
  }
  EXPECT_EQ(paths, 1);

  auto info = rt_->RunningModel("minerU");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->RunStatus, "running");
  EXPECT_EQ(info->InferenceEngine, "mineru");
  EXPECT_EQ(info->InstallStatus, "installed");
  EXPECT_EQ(info->Port, port);
  EXPECT_EQ(info->Options, options);
  EXPECT_EQ(rt_->Status(), "running");
  EXPECT_TRUE(rt_->Pids().empty());

  // Running: a second start launches nothing and keeps the first options.
  ASSERT_TRUE(rt_->StartModel(base::Context(), Model(), port + 1, json::object()));
  EXPECT_EQ(Launches(), 1u);
  // The other port asked for by the second start is ignored.
  EXPECT_EQ(rt_->RunningModel("minerU")->Port, port);
  // The checks still come first for a running model.
  fs::remove(model_dir_ / "onnx/unimernet_encoder.onnx");
  EXPECT_EQ(StartErr(rt_->StartModel(base::Context(), Model(), port, json::object())).Code, "MODEL_FILE_MISSING");

  EXPECT_TRUE(rt_->CheckHealth());
  ASSERT_TRUE(rt_->StopModel(base::Context(), ""));
  EXPECT_FALSE(rt_->RunningModel("minerU"));
  EXPECT_EQ(rt_->Status(), "stopped");
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::ProcessesRunning(fake_.exe).empty(); }));
}

TEST_F(MinerURuntimeTest, ListingCarriesTheLiveRecord) {
  manifest::ModelManifest m = runtime::testutil::HostModel(
      "minerU", {{"model_scope", {runtime::testutil::File("a.onnx", 1)}}}, "cpu", {"mineru"});
  m.type = "ocr";
  // Set before Build, because the manifests are passed to the runtime when it is created.
  manifests_ = {m};
  Build("1.0.0");
  fake_.Script(HealthScript({{{"json", json::object()}}}));
  auto before = rt_->ListModels(base::Context(), ModelFilter{});
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0].RuntimeInfo.RunStatus, "stopped");

  const int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(rt_->StartModel(base::Context(), Model(), port, json::object()));
  auto after = rt_->ListModels(base::Context(), ModelFilter{});
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].RuntimeInfo.RunStatus, "running");
  EXPECT_EQ((*after)[0].RuntimeInfo.Port, port);
  EXPECT_EQ((*after)[0].RuntimeInfo.InferenceEngine, "mineru");
}

TEST_F(MinerURuntimeTest, ConcurrentStartsShareOneLaunch) {
  // The delay keeps the first start waiting for 600 ms, long enough for the second to find it in
  // progress.
  fake_.Script(HealthScript({{{"json", json::object()}}}, {{"load_delay_ms", 600}}));
  const int port = testkit::FreeLoopbackPort();
  auto first = std::async(std::launch::async, [&] { return rt_->StartModel(base::Context(), Model(), port, {}); });
  auto second = std::async(std::launch::async, [&] { return rt_->StartModel(base::Context(), Model(), port, {}); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(Launches(), 1u);
  EXPECT_EQ(testkit::ProcessesRunning(fake_.exe).size(), 1u);
}

TEST_F(MinerURuntimeTest, JoinedStartsShareTheFailureAndAWaiterMayGiveUp) {
  // The service answers 503 and exits after 700 ms, so the start fails by the exit and not by the
  // 20 s limit.
  fake_.Script(HealthScript({{{"status", 503}}}, {{"exit", {{"after_ms", 700}, {"code", 3}}}}));
  const int port = testkit::FreeLoopbackPort();
  auto first = std::async(std::launch::async, [&] { return rt_->StartModel(base::Context(), Model(), port, {}); });
  // Waiting for the launch makes the next two calls join it.
  ASSERT_TRUE(testkit::Eventually([&] { return Launches() == 1; }));
  auto second = std::async(std::launch::async, [&] { return rt_->StartModel(base::Context(), Model(), port, {}); });
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
  // Its 100 ms run out well before the exit at 700 ms; giving up ends this caller's wait and
  // leaves the shared launch to the others.
  auto impatient = rt_->StartModel(ctx, Model(), port, {});
  EXPECT_EQ(StartErr(impatient).Code, "CONTEXT_CANCELED");
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(StartErr(a).Code, "PROCESS_EXITED");
  EXPECT_EQ(StartErr(a).Message, "mineru document service exited unexpectedly");
  ASSERT_FALSE(b);
  // Both callers get the very same error, not two of equal content.
  EXPECT_TRUE(a.error().SameAs(b.error()));
  EXPECT_EQ(Launches(), 1u);
}

TEST_F(MinerURuntimeTest, VersionGateActsBeforeTheLaunch) {
  // Below the 0.1.7 asked for, so the start is refused from the installed version alone and
  // nothing is launched.
  Build("0.1.6");
  fake_.Script(HealthScript({{{"json", json::object()}}}));
  auto st = rt_->StartModel(base::Context(), Model("0.1.7"), testkit::FreeLoopbackPort(), {});
  EXPECT_EQ(StartErr(st).Code, "RUNTIME_NOT_INSTALLED");
  EXPECT_EQ(StartErr(st).Message, "mineru runtime version is too old; update runtime before starting");
  EXPECT_EQ(testutil::Detail(st, "current_version"), "0.1.6");
  EXPECT_EQ(testutil::Detail(st, "required_version"), "0.1.7");
  EXPECT_EQ(testutil::Detail(st, "installed_versions"), json({"0.1.6"}));
  EXPECT_EQ(Launches(), 0u);
  // A model that names no version passes the gate.
  EXPECT_TRUE(rt_->StartModel(base::Context(), Model(""), testkit::FreeLoopbackPort(), {}));
}

TEST_F(MinerURuntimeTest, VersionGateActsOnWhatTheServiceReports) {
  // The installed 1.0.0 passes the first check; the service then reports 0.1.6. The delay of 200
  // ms leaves time for probes to fail before that, and those must not end the wait.
  fake_.Script(HealthScript({{{"json", {{"version", "0.1.6"}}}}}, {{"load_delay_ms", 200}}));
  auto st = rt_->StartModel(base::Context(), Model("0.1.7"), testkit::FreeLoopbackPort(), {});
  EXPECT_EQ(StartErr(st).Code, "RUNTIME_NOT_INSTALLED");
  EXPECT_EQ(StartErr(st).Message, "mineru runtime version is too old; update runtime before starting");
  EXPECT_EQ(testutil::Detail(st, "current_version"), "0.1.6");
  EXPECT_EQ(testutil::Detail(st, "required_version"), "0.1.7");
  ASSERT_TRUE(StartErr(st).Cause);
  EXPECT_EQ(StartErr(st).Cause->message(), "mineru runtime version 0.1.6 is older than required 0.1.7");
  // Unlike with the check before the launch, one process was started here. It must be gone again
  // when the call returns, so no polling is used below.
  EXPECT_EQ(Launches(), 1u);
  EXPECT_FALSE(rt_->RunningModel("minerU"));
  EXPECT_TRUE(testkit::ProcessesRunning(fake_.exe).empty());
}

TEST_F(MinerURuntimeTest, HealthAsksTheRouteThatAnsweredReadiness) {
  // Only /health is scripted, so readiness has to come through the fallback route, and the later
  // CheckHealth has to succeed through it too.
  json s = {{"routes", json::array({{{"method", "GET"}, {"path", "/health"}, {"replies", {{{"json", json::object()}}}}}})}};
  fake_.Script(s);
  ASSERT_TRUE(rt_->StartModel(base::Context(), Model(), testkit::FreeLoopbackPort(), {}));
  EXPECT_TRUE(rt_->CheckHealth());
  EXPECT_EQ(rt_->RunningModel("minerU")->RunStatus, "running");
}

TEST_F(MinerURuntimeTest, HealthPassMarksFailuresAndAFreshStartReplacesTheChild) {
  // The first reply makes the start succeed and the second fails the health check. A new child
  // begins with the first reply again, which is why the second start succeeds.
  fake_.Script(HealthScript({{{"json", json::object()}}, {{"status", 500}}}));
  ASSERT_TRUE(rt_->StartModel(base::Context(), Model(), testkit::FreeLoopbackPort(), {}));
  const auto old_pids = testkit::ProcessesRunning(fake_.exe);
  ASSERT_EQ(old_pids.size(), 1u);

  auto st = rt_->CheckHealth();
  ASSERT_FALSE(st);
  const auto* health = base::As<RuntimeHealthError>(st.error());
  ASSERT_NE(health, nullptr);
  EXPECT_EQ(health->Runtime, "mineru");
  EXPECT_EQ(health->Models, std::vector<std::string>{"minerU"});
  EXPECT_EQ(health->Err.message(), "health check returned status 500");
  EXPECT_EQ(rt_->RunningModel("minerU")->RunStatus, "error");
  EXPECT_EQ(rt_->RunningModel("minerU")->HealthError, "health check returned status 500");
  EXPECT_EQ(rt_->Status(), "error");

  // A model in the error state is not treated as running: the start launches anew and the old
  // child is gone, leaving one process with another pid.
  ASSERT_TRUE(rt_->StartModel(base::Context(), Model(), testkit::FreeLoopbackPort(), {}));
  EXPECT_EQ(Launches(), 2u);
  EXPECT_EQ(rt_->RunningModel("minerU")->RunStatus, "running");
  auto now = testkit::ProcessesRunning(fake_.exe);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], old_pids[0]);

  ::kill(now[0], SIGKILL);
  // Just after the signal the child may still seem alive, so the check repeats until the error
  // text changes to the one for an exited service.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto h = rt_->CheckHealth();
    return !h && rt_->RunningModel("minerU")->HealthError == "mineru document service exited";
  }));
}

TEST_F(MinerURuntimeTest, TimeoutReportsTheLastProbeError) {
  // No route is scripted, so the probes find no health endpoint; the console line is there to be
  // found in the log tail.
  fake_.Script({{"console", {{{"text", "loading layout model"}}}}});
  MinerUTimings t;
  t.ready_step = 50ms;
  t.ready_limit = 800ms;
  rt_->SetTimings(t);
  auto st = rt_->StartModel(base::Context(), Model(), testkit::FreeLoopbackPort(), {});
  EXPECT_EQ(StartErr(st).Code, "STARTUP_TIMEOUT");
  EXPECT_EQ(StartErr(st).Message, "timeout waiting for mineru document service");
  EXPECT_EQ(testutil::Detail(st, "last_health_error"), "mineru health endpoint not found");
  EXPECT_NE(testutil::Detail(st, "recent_log_tail").get<std::string>().find("loading layout model"), std::string::npos);
  EXPECT_TRUE(testkit::ProcessesRunning(fake_.exe).empty());
}

TEST_F(MinerURuntimeTest, StopEndsAStartStillWaiting) {
  fake_.Script(HealthScript({{{"status", 503}}}));
  auto start = std::async(std::launch::async,
                          [&] { return rt_->StartModel(base::Context(), Model(), testkit::FreeLoopbackPort(), {}); });
  // A recorded request proves the start has launched and is probing, so the stop meets it in the
  // middle of its wait.
  ASSERT_TRUE(testkit::Eventually([&] { return !fake_.Records("request").empty(); }));
  ASSERT_TRUE(rt_->StopModel(base::Context(), "minerU"));
  // Shorter than the 20 s ready_limit, so a start that merely ran into its limit would fail here.
  ASSERT_EQ(start.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(StartErr(start.get()).Code, "CONTEXT_CANCELED");
  EXPECT_FALSE(rt_->RunningModel("minerU"));
  EXPECT_TRUE(testkit::ProcessesRunning(fake_.exe).empty());
}

}  // namespace
}  // namespace brindell::runtime::mineru
