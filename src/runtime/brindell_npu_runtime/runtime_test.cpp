/*
 * Runs BrindellNPURuntime end to end, either against a fake server that the runtime starts as its
 * own process or against HTTP servers living inside the test. The fixture holds two manifest
 * models and at most one runtime, which tests get from Runtime() and which the fixture stops on
 * its way out. Tests then compare three views: what the runtime reports (records, Pids,
 * ServerPort, Status), what the server recorded, and whether the process still runs. Variables and
 * NPU data that a runtime should see from the beginning are set before it is made.
 */
#include "runtime/brindell_npu_runtime/runtime.h"

#include <gtest/gtest.h>

#include "net/client/client.h"
#include "runtime/brindell_npu_runtime/test_util.h"
#include "runtime/contract/health.h"
#include "runtime/server/start_error.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"

namespace brindell::runtime::brindell_npu_runtime {
namespace {

using base::Json;
using testutil::NPUEntry;
using testutil::NPUModel;

// The requests the fake server recorded: {"route", "body"} objects.
Json Recorded(int port) {
  // A failed request or a status other than 200 gives an empty array, so the caller's size
  // assertion fails instead of the parse.
  net::Client c;
  auto r = c.Get(base::Context(), fmt::format("http://127.0.0.1:{}/fake/requests", port));
  if (!r || r->status != 200) return Json::array();
  return Json::parse(r->body);
}

// Asks the running server for its environment, which shows what reached the process and not just
// what serverEnvironment computed. On failure the list is empty and a caller's search for an entry
// fails.
std::vector<std::string> ServerEnv(int port) {
  net::Client c;
  auto r = c.Get(base::Context(), fmt::format("http://127.0.0.1:{}/fake/env", port));
  if (!r || r->status != 200) return {};
  return Json::parse(r->body).get<std::vector<std::string>>();
}

class NPURuntimeTest : public ::testing::Test, public testutil::NPUFixture {
 protected:
  NPURuntimeTest() {
    // Locked with default_enabled false: alpha's preload must carry enable_thinking false even
    // when the start options ask for true.
    Json locked = {{"reasoning_control", {{"type", "thinking"}, {"locked", true}, {"default_enabled", false}}}};
    models_ = {NPUModel("alpha", {NPUEntry("intel", "fake", locked)}), NPUModel("beta", {NPUEntry()})};
    // The id differs from the name, so a request that used the name by mistake is noticed, and its
    // padding must be trimmed: the preload carries "beta-npu".
    models_[1].architectures[0].xpus[0].model_id = "  beta-npu  ";
  }
  ~NPURuntimeTest() override {
    // rt_ is null in tests that build their own runtimes with Make. The status is dropped because
    // a destructor has no way to hand it on.
    if (rt_) (void)rt_->Stop(base::Context());
  }
  // A second call within one test destroys the earlier runtime and leaves the reference from the
  // first call dangling.
  BrindellNPURuntime& Runtime(NPURuntimeOptions options = {}) {
    rt_ = Make(models_, std::move(options));
    return *rt_;
  }
  // Fills in the name alone, so provider, vendor and model id have to be found by the runtime in
  // its manifests.
  ModelInfo Model(const std::string& name) {
    ModelInfo m;
    m.Name = name;
    return m;
  }
  std::vector<manifest::ModelManifest> models_;
  // Destroyed before models_ and before the NPUFixture base, so the runtime ends while the
  // fixture's state still exists.
  std::unique_ptr<BrindellNPURuntime> rt_;
};

TEST_F(NPURuntimeTest, StartsOneServerAndReusesItForTheNextModel) {
  InstallFakeServer();
  auto& rt = Runtime();
  const int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(rt.StartModel(base::Context(), Model("alpha"), port, {{"enable_thinking", true}, {"temperature", 0.5}}));
  auto pids = rt.Pids();
  ASSERT_EQ(pids.size(), 1u);

  // Another port asked for the second model: the running server takes it,
  // and the records say where it really is.
  const int other = testkit::FreeLoopbackPort();
  // unknown_option must be dropped: beta's expected preload body below has only model, provider
  // and vendor.
  ASSERT_TRUE(rt.StartModel(base::Context(), Model("beta"), other, {{"unknown_option", 1}}));
  // An equal process list shows that beta was loaded into the first server and no second one was
  // started.
  EXPECT_EQ(rt.Pids(), pids);
  EXPECT_EQ(rt.ServerPort(), port);
  for (const char* name : {"alpha", "beta"}) {
    auto info = rt.GetModelInfo(name);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->RuntimeInfo.RunStatus, "running") << name;
    EXPECT_EQ(info->RuntimeInfo.Port, port) << name;
    EXPECT_FALSE(info->RuntimeInfo.StartTime.IsZero()) << name;
  }

  // Health probes are not part of the record, so two starts leave exactly two entries, in the
  // order of the calls.
  Json recorded = Recorded(port);
  ASSERT_EQ(recorded.size(), 2u);
  // The locked thinking control wins over the start options.
  EXPECT_EQ(recorded[0]["body"], Json({{"model", "alpha"},
                                       {"provider", "fake"},
                                       {"vendor", "intel"},
                                       {"temperature", 0.5},
                                       {"enable_thinking", false}}));
  EXPECT_EQ(recorded[1]["body"], Json({{"model", "beta-npu"}, {"provider", "fake"}, {"vendor", "intel"}}));

  // Chat goes straight to the server under the id it knows the model by.
  net::Client c;
  auto chat = c.Post(base::Context(), fmt::format("http://127.0.0.1:{}/v1/chat/completions", port), "application/json",
                     Json({{"model", rt.BrindellNPUModelIDForAPI(*rt.GetModelInfo("beta"))},
                           {"messages", {{{"role", "user"}, {"content", "hi"}}}}})
                         .dump());
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 200) << chat->body;

  auto env = ServerEnv(port);
  // The environment names intel-openvino-genai although both models were preloaded with "fake": a
  // model's own provider travels in its preload body, not in these variables.
  for (const std::string& want : std::vector<std::string>{"BRINDELL_NPU_VENDOR=intel", "BRINDELL_NPU_PROVIDER=intel-openvino-genai",
                                 "BRINDELL_NPU_DEVICE=NPU", "BRINDELL_NPU_RUNTIME_PORT=" + std::to_string(port)}) {
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
  }
}

TEST_F(NPURuntimeTest, UnloadingTheLastModelStopsTheServer) {
  InstallFakeServer();
  auto& rt = Runtime();
  // Below the ephemeral range: no outgoing connection of a parallel test can
  // take the port before the fake server binds it.
  const int port = testkit::FreeLoopbackPortPair();
  auto alpha = rt.StartModel(base::Context(), Model("alpha"), port, Json::object());
  ASSERT_TRUE(alpha) << alpha.error().message();
  auto beta = rt.StartModel(base::Context(), Model("beta"), port, Json::object());
  ASSERT_TRUE(beta) << beta.error().message();
  // Taken while the server lives, because Pids() is empty after the last unload and the number is
  // still needed to look for the process.
  const int pid = rt.Pids().at(0);

  ASSERT_TRUE(rt.StopModel(base::Context(), "alpha"));
  // beta is still loaded, so unloading alpha must leave the process alone.
  EXPECT_TRUE(runtime::ProcessRunning(pid));
  EXPECT_EQ(rt.GetModelInfo("alpha")->RuntimeInfo.RunStatus, "stopped");
  EXPECT_EQ(rt.Status(), "running");
  Json recorded = Recorded(port);
  ASSERT_EQ(recorded.size(), 3u);
  // Index 2 follows the two preloads. An unload names the model and provider but, unlike a
  // preload, no vendor.
  EXPECT_EQ(recorded[2], Json({{"route", "unload"}, {"body", {{"model", "alpha"}, {"provider", "fake"}}}}));

  ASSERT_TRUE(rt.StopModel(base::Context(), "beta"));
  // Checked without waiting, so StopModel must return only after the process has ended.
  EXPECT_FALSE(runtime::ProcessRunning(pid));
  EXPECT_TRUE(rt.Pids().empty());
  EXPECT_EQ(rt.ServerPort(), 0);
  EXPECT_EQ(rt.Status(), "stopped");
  // Nothing left to talk to: a further stop sends nothing and succeeds.
  EXPECT_TRUE(rt.StopModel(base::Context(), "beta"));
}

TEST_F(NPURuntimeTest, ServerThatNeverAnswersIsKilledWithTheLogTail) {
  Json log = Json::array();
  // Each line is 38 characters, so 400 of them make 15200 without line ends, well over the 8000
  // allowed for the tail. The last line must therefore survive and the first must be cut.
  for (int i = 0; i < 400; ++i) log.push_back(fmt::format("startup line {:04d} {}", i, std::string(20, '.')));
  // The process stays up but never becomes healthy, which leads to the timeout and not to the case
  // of a server that exits early.
  InstallFakeServer({{"never_ready", true}, {"startup_log", log}});
  NPURuntimeOptions o;
  // Replaces the 15 s default, which the test would otherwise have to sit through in full.
  o.readiness_timeout = std::chrono::milliseconds(1500);
  o.readiness_interval = std::chrono::milliseconds(50);
  auto& rt = Runtime(o);
  auto st = rt.StartModel(base::Context(), Model("alpha"), testkit::FreeLoopbackPort(), Json::object());
  ASSERT_FALSE(st);
  const auto* e = AsStartModelError(st.error());
  ASSERT_NE(e, nullptr) << st.error().message();
  EXPECT_EQ(e->Code, "STARTUP_TIMEOUT");
  EXPECT_EQ(e->Message, "brindell-npu-runtime server did not become healthy");
  std::string tail = e->Detail.value("recent_log_tail", "");
  EXPECT_LE(tail.size(), 8000u);
  EXPECT_NE(tail.find("startup line 0399"), std::string::npos);
  EXPECT_EQ(tail.find("startup line 0000"), std::string::npos);
  // A start that timed out must leave neither a process nor a port behind.
  EXPECT_TRUE(rt.Pids().empty());
  EXPECT_EQ(rt.ServerPort(), 0);
}

TEST_F(NPURuntimeTest, ServerThatDiesIsReapedAndNamedByTheHealthCheck) {
  // The 1500 ms must cover both StartModel and the first CheckHealth; if the server died sooner,
  // those assertions would fail instead of the ones about its loss.
  InstallFakeServer({{"exit_after_ms", 1500}});
  auto& rt = Runtime();
  ASSERT_TRUE(rt.StartModel(base::Context(), Model("alpha"), testkit::FreeLoopbackPort(), Json::object()));
  ASSERT_TRUE(rt.CheckHealth());

  // The exit comes at its own time, hence the polling. It reads the model record and not
  // CheckHealth, because CheckHealth reports a lost server once and polling with it would use up
  // that report.
  ASSERT_TRUE(testkit::Eventually([&] { return rt.GetModelInfo("alpha")->RuntimeInfo.RunStatus == "stopped"; }));
  auto health = rt.CheckHealth();
  ASSERT_FALSE(health);
  const auto* he = base::As<RuntimeHealthError>(health.error());
  ASSERT_NE(he, nullptr) << health.error().message();
  EXPECT_EQ(he->Models, std::vector<std::string>{"alpha"});
  EXPECT_TRUE(rt.Pids().empty());
  EXPECT_EQ(rt.Status(), "stopped");
  EXPECT_EQ(rt.ServerPort(), 0);
  // Reported once; then the runtime is merely idle and installed.
  auto again = rt.CheckHealth();
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(NPURuntimeTest, FailedPreloadQuotesABoundedBodyAndKeepsTheServer) {
  // The expected 8190 comes from the order of steps: cutting the body to 8192 bytes keeps 2
  // leading spaces and 8190 x, and trimming then removes the spaces. Trimming first would leave
  // 8192 x.
  InstallFakeServer({{"preload_status", 500}, {"preload_body", "  " + std::string(10000, 'x') + "  "}});
  auto& rt = Runtime();
  auto st = rt.StartModel(base::Context(), Model("alpha"), testkit::FreeLoopbackPort(), Json::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "preload brindell-npu-runtime model alpha failed: status=500 body=" + std::string(8190, 'x'));
  // Only the preload failed, so the server stays up for a later start while alpha is not recorded
  // as running.
  EXPECT_EQ(rt.Pids().size(), 1u);
  EXPECT_EQ(rt.GetModelInfo("alpha")->RuntimeInfo.RunStatus, "stopped");
}

TEST_F(NPURuntimeTest, AStrangerOnThePortIsNotTrusted) {
  // Answers health and preload just as the expected server would, so a good health answer alone
  // must not make the runtime adopt it.
  testkit::FakeServer stranger;
  stranger.RespondJSON("GET", "/health", 200, {{"status", "ok"}});
  stranger.RespondJSON("POST", "/v1/brindell/preload", 200, {{"status", "loaded"}});
  // With an executable in place, the refusal can't be the one for a missing executable.
  InstallFakeServer();
  auto& rt = Runtime();
  auto st = rt.StartModel(base::Context(), Model("alpha"), stranger.port(), Json::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            fmt::format("brindell-npu-runtime server port {} is already in use by another program", stranger.port()));
  EXPECT_EQ(stranger.CountPath("/v1/brindell/preload"), 0u);
  EXPECT_TRUE(rt.Pids().empty());
}

TEST_F(NPURuntimeTest, ExternalServerIsUsedAndNeverStarted) {
  testkit::FakeServer external;
  external.RespondJSON("GET", "/health", 200, {{"status", "ok"}});
  external.RespondJSON("POST", "/v1/brindell/preload", 200, {{"status", "loaded"}});
  external.RespondJSON("POST", "/v1/brindell/unload", 200, {{"status", "unloaded"}});
  // The extra slashes must be stripped, or paths appended to the address would begin with several.
  SetEnv("BRINDELL_NPU_RUNTIME_URL", external.URL("//"));
  auto& rt = Runtime();
  EXPECT_EQ(rt.baseURLFromEnv(), external.URL());
  // No executable was installed in this test; the configured address alone counts as an
  // installation.
  EXPECT_EQ(rt.GetInstallStatus(), "installed");
  ASSERT_TRUE(rt.Start(base::Context()));
  EXPECT_EQ(rt.Status(), "running");
  // Start reports "running" from the configured address without sending a probe.
  EXPECT_EQ(external.CountPath("/health"), 0u);

  // Port 1 is ignored, since the outside server's address takes precedence over the port asked
  // for.
  ASSERT_TRUE(rt.StartModel(base::Context(), Model("alpha"), 1, Json::object()));
  EXPECT_TRUE(rt.Pids().empty());
  EXPECT_EQ(external.CountPath("/v1/brindell/preload"), 1u);
  ASSERT_TRUE(rt.StopModel(base::Context(), "alpha"));
  EXPECT_EQ(external.CountPath("/v1/brindell/unload"), 1u);
  EXPECT_EQ(rt.Status(), "stopped");
}

TEST_F(NPURuntimeTest, AddressesFromTheEnvironment) {
  struct Case {
    std::string value;
    std::string want;
  };
  // Surrounding spaces and all trailing slashes go, while a path stays: the second value keeps
  // "/v1". An address lacking a scheme or a host is not accepted.
  for (const auto& c : std::vector<Case>{{"http://127.0.0.1:9/", "http://127.0.0.1:9"},
                                         {"  http://npu.local:8/v1///  ", "http://npu.local:8/v1"},
                                         {"127.0.0.1:9", ""},
                                         {"http:///x", ""},
                                         {"", ""}}) {
    SetEnv("BRINDELL_NPU_RUNTIME_URL", c.value);
    auto rt = Make(models_);
    EXPECT_EQ(rt->baseURLFromEnv(), c.want) << c.value;
    // Without an accepted address the port decides, so 7 gives the loopback address on port 7;
    // with one, the port has no effect.
    EXPECT_EQ(rt->runtimeBaseURL(7), c.want.empty() ? "http://127.0.0.1:7" : c.want) << c.value;
  }
  SetEnv("BRINDELL_NPU_RUNTIME_URL", "");
  // A folder is no executable.
  SetEnv("BRINDELL_NPU_RUNTIME_EXE", dir().string());
  auto rt = Make(models_);
  EXPECT_EQ(rt->serverExecutablePath(), "");
  EXPECT_EQ(rt->GetInstallStatus(), "uninstalled");
}

TEST_F(NPURuntimeTest, RefusedStarts) {
  auto& rt = Runtime();
  struct Case {
    std::string model;
    int port;
    std::string want;
  };
  // The cases follow the order of the checks. The blocked name comes with port 0 and still gets
  // the model's message, so the name is checked before the port. Port 0 is refused before the
  // executable is looked up, and port 5 gets as far as that lookup. The blocked name matches
  // despite case and padding, yet is quoted as given.
  for (const auto& c : std::vector<Case>{
           {" DeepSeek-R1-Distill-Qwen-OGA-Hybrid ", 0,
            "model  DeepSeek-R1-Distill-Qwen-OGA-Hybrid  is temporarily disabled for brindell-npu-runtime because the "
            "current AMD OGA package generates invalid token output"},
           {"alpha", 0, "invalid brindell-npu-runtime server port: 0"},
           {"alpha", 5, "brindell-npu-runtime executable not found; set BRINDELL_NPU_RUNTIME_EXE or build "
                        "C:\\code\\brindell-npu-runtime"}}) {
    auto st = rt.StartModel(base::Context(), Model(c.model), c.port, Json::object());
    ASSERT_FALSE(st) << c.model;
    EXPECT_EQ(st.error().message(), c.want);
  }
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // Port 5 without an executable failed above with the lookup error; here the cancelled context
  // must be reported instead.
  auto st = rt.StartModel(ctx, Model("alpha"), 5, Json::object());
  ASSERT_FALSE(st);
  ASSERT_NE(AsStartModelError(st.error()), nullptr);
  EXPECT_EQ(AsStartModelError(st.error())->Code, "CONTEXT_CANCELED");
}

TEST_F(NPURuntimeTest, HealthWithoutAServerIsTheInstallation) {
  auto& rt = Runtime();
  auto st = rt.CheckHealth();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "brindell-npu-runtime is not installed");
  // Installed after the runtime was made, so CheckHealth has to look at the installation again and
  // not repeat its earlier answer.
  InstallFakeServer();
  EXPECT_TRUE(rt.CheckHealth());
  EXPECT_EQ(rt.GetInstallStatus(), "installed");
  EXPECT_EQ(rt.GetInfo().CurrentVersion, "0.1.0");
}

TEST_F(NPURuntimeTest, VendorRule) {
  utils::gpu::NPUInfo none = utils::gpu::EmptyNPUInfo();
  utils::gpu::NPUInfo detecting = none;
  detecting.Detecting = true;
  utils::gpu::NPUInfo amd = testutil::IntelNPU();
  amd.Vendor = "amd";
  utils::gpu::NPUInfo unsupported = testutil::IntelNPU();
  unsupported.NPURuntimeSupported = false;
  // The shipped manifest describes a build for another system only.
  manifest::RuntimeManifest elsewhere = testutil::NPURuntimeManifest();
  elsewhere.architectures.pop_back();
  struct Case {
    const char* what;
    utils::gpu::NPUInfo npu;
    bool host_build;
    bool enabled;
  };
  // A detected NPU decides by its vendor and support flag, even against a host build: the last two
  // rows are disabled. With no NPU the manifest's host build decides, and unfinished detection
  // counts as enabled.
  for (const auto& c : std::vector<Case>{{"intel NPU", testutil::IntelNPU(), true, true},
                                         {"no NPU, host build", none, true, true},
                                         {"no NPU, no host build", none, false, false},
                                         {"still detecting", detecting, false, true},
                                         {"amd NPU", amd, true, false},
                                         {"unsupported NPU", unsupported, true, false}}) {
    SetNPU(c.npu);
    auto rt = Make(models_, {}, c.host_build ? testutil::NPURuntimeManifest() : elsewhere);
    EXPECT_EQ(rt->IsEnabled(), c.enabled) << c.what;
    // Holds for the "amd" NPU too: an unsupported vendor is not passed on, and "intel" is the
    // fallback.
    EXPECT_EQ(rt->CurrentPlatformVendor(), "intel") << c.what;
  }
}

TEST_F(NPURuntimeTest, SettingsAreRegisteredWithTheirDefaults) {
  auto& rt = Runtime();
  auto metas = rt.GetConfigMetas();
  for (const char* key : {"openvino_dir", "openvino_genai_dir", "openvino_lib_dir", "openvino_tokenizers_lib_dir"}) {
    // Has to come before metas[key], which would insert an empty entry for an absent key.
    ASSERT_TRUE(metas.count(key)) << key;
    EXPECT_EQ(metas[key].Type, "text");
    EXPECT_EQ(rt.GetConfig()->Get(key), "");
  }
  ASSERT_TRUE(metas.count("device"));
  EXPECT_EQ(metas["device"].Type, "select");
  // Stops the test before index 3 is read from a shorter list.
  ASSERT_EQ(metas["device"].Options.size(), 4u);
  EXPECT_EQ(metas["device"].Options[3].Value, "AUTO");
  EXPECT_EQ(rt.GetConfig()->Get("device"), "NPU");
}

}  // namespace
}  // namespace brindell::runtime::brindell_npu_runtime
