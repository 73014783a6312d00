// The SSD-offload build over fake-llama-server (steered by its sidecar,
// which emulates that build's flags, dry run, memory lines and failures), a
// fake cache service and a fake machine whose GPU memory grows with the
// experts value of the running trial server.
#include "runtime/llama_cpp/runtime.h"

#include "base/text/json.h"
#include "base/text/text.h"
#include "manifest/platform.h"
#include "runtime/llama_cpp/command_line/phison_command_line.h"
#include "runtime/server/start_error.h"
#include "runtime/test_util.h"
#include "runtime/llama_cpp/variant.h"
#include "testing/common/port.h"
#include "utils/gpu/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

namespace brindell::runtime::llama_cpp {
namespace {

using base::Json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kPhisonFakeLlama = fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server";
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
const std::string kVersion = "b9204_phison";

const StartModelError& PhisonStartDetail(const base::Status& st) {
  static const StartModelError none{"", ""};
  if (st) return none;
  const StartModelError* e = AsStartModelError(st.error());
  return e ? *e : none;
}

// The arguments of the live processes running exe.
std::vector<std::vector<std::string>> RunningArgs(const fs::path& exe) {
  std::vector<std::vector<std::string>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::error_code ec2;
    if (fs::read_symlink(e.path() / "exe", ec2) != exe) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string cur;
    for (char c : all) {
      if (c == '\0') {
        args.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    out.push_back(args);
  }
  return out;
}

// The vendor service as the runtime sees it: registered by the helper, stopped by the last stop.
struct FakeService {
  std::mutex mu;  // guards every field
  bool registered = false;
  bool running = false;
  std::string bin;
  int ensures = 0;
  int stops = 0;
  bool helper_fails = false;

  PhisonServiceLayer Layer(const std::shared_ptr<FakeService>& self) {
    PhisonServiceLayer l;
    l.query = [self](const base::Context&) -> base::Result<platform::service::ServiceStatus> {
      std::lock_guard lock(self->mu);
      if (!self->registered) return base::Err("The specified service does not exist as an installed service.");
      return platform::service::ServiceStatus{self->running, self->bin};
    };
    l.process_with_image_path = [](const std::string&) -> base::Result<bool> { return false; };
    l.process_by_name = [](const std::string&) -> base::Result<bool> { return false; };
    l.prepare_install_path = [](const std::string& p) -> base::Result<std::string> { return p; };
    l.service_executable = [](const std::string& p) { return (fs::path(p) / "ada.exe").string(); };
    l.is_admin = []() -> base::Result<bool> { return false; };
    l.self_executable = []() -> base::Result<std::string> { return std::string("/opt/brindell/brindell"); };
    l.build_mode = [] { return std::string("prod"); };
    l.stop = [self](const base::Context&) -> base::Result<std::string> {
      std::lock_guard lock(self->mu);
      self->stops++;
      self->running = false;
      return std::string("STATE: STOPPED");
    };
    l.remove = [self](const base::Context&) -> base::Result<std::string> {
      std::lock_guard lock(self->mu);
      self->registered = false;
      return std::string();
    };
    l.ensure = [self](const base::Context&, const std::string&, const std::string& folder) -> base::Status {
      std::lock_guard lock(self->mu);
      self->ensures++;
      if (self->helper_fails) return base::Err("no trusted digest is known for {}/ada.exe", folder);
      self->registered = self->running = true;
      self->bin = "\"" + (fs::path(folder) / "ada.exe").string() + "\"";
      return base::Ok();
    };
    l.ready_limit = 300ms;
    l.ready_step = 20ms;
    return l;
  }
  int Ensures() {
    std::lock_guard lock(mu);
    return ensures;
  }
  int Stops() {
    std::lock_guard lock(mu);
    return stops;
  }
};

class PhisonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("llama_phison_{}_{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    models_ = dir_ / "models" / "big";
    fs::create_directories(models_);
    std::ofstream(models_ / "big.gguf") << "GGUF";
    auto p = manifest::CurrentPlatform();
    install_ = dir_ / "runtimes" / "llama.cpp" / p.os / p.arch / "cpu" / kVersion;
    fs::create_directories(install_);
    fs::copy_file(kPhisonFakeLlama, install_ / "llama-server");
    std::ofstream(install_ / "ada.exe") << "vendor service";
    exe_ = install_ / "llama-server";
    Behave(Json::object());

    auto m = testutil::HostManifest(
        "llama.cpp", {testutil::Version(kVersion, "https://example.invalid/phison.zip", "ab", "zezadi-zevevev")}, "cpu");
    auto args = testutil::Args((dir_ / "runtimes").string(), m, "llama.cpp", testutil::FakeHost("cpu"));
    args.deps.phison_aicache_status = [this] {
      utils::AICacheInfo info = EmptyAICacheInfo();
      info.Exists = aicache_;
      return info;
    };
    auto created = CreateInitializedRuntime(std::move(args), LlamaCppRuntimeBuilder());
    ASSERT_TRUE(created) << created.error().message();
    rt_ = std::dynamic_pointer_cast<LlamaCppRuntime>(*created);
    LlamaCppTimings t;
    t.ready_step = 50ms;
    t.graceful_wait = 5s;
    t.forced_wait = 5s;
    rt_->SetTimings(t);
    service_ = std::make_shared<FakeService>();
    rt_->SetPhisonServiceLayer(service_->Layer(service_));
    rt_->SetPhisonMachine(Machine(24.0));
  }
  void TearDown() override {
    rt_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Behave(const Json& sidecar) { std::ofstream(install_ / "fake-llama-server.json") << sidecar.dump(); }

  // A GPU budget of 10 GB; the committed GPU memory is 1 GiB plus 0.9 GiB per
  // GB of experts the running trial server caches.
  PhisonMachine Machine(double available_gb) {
    PhisonMachine m;
    m.memory_status = [available_gb] {
      utils::env::MemoryStatus s;
      s.total = static_cast<std::uint64_t>(32 * kGiB);
      s.available = static_cast<std::uint64_t>(available_gb * kGiB);
      s.ok = true;
      return s;
    };
    m.static_adapters = [] {
      auto map = std::make_shared<utils::gpu::AdapterMap>();
      utils::gpu::DxGPUInfo a;
      a.Name = "fake vulkan gpu";
      a.TotalDedicatedMemory = static_cast<std::uint64_t>(10 * kGiB);
      (*map)[a.Name] = a;
      return base::Result<std::shared_ptr<const utils::gpu::AdapterMap>>(map);
    };
    m.live_adapters = [exe = exe_] {
      double gb = 1;
      for (const auto& args : RunningArgs(exe)) {
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
          if (args[i] == "--vram-experts-cached-gb") gb += 0.9 * std::stoi(args[i + 1]);
        }
      }
      utils::gpu::DxGPUInfo a;
      a.SystemTotalCommitted = static_cast<std::uint64_t>(gb * kGiB);
      return base::Result<utils::gpu::AdapterMap>(utils::gpu::AdapterMap{{"fake vulkan gpu", a}});
    };
    m.system_vram_gb = [] { return 0.0; };
    m.watch_step = 50ms;
    m.dry_run_limit = 10s;
    m.probe_timeout = 15s;
    m.stall_limit = 400ms;
    m.pause = 0ms;
    return m;
  }

  ModelInfo Model(const std::string& name, bool moe = false) {
    ModelInfo m;
    m.Name = name;
    m.Type = "text-generation";
    m.InstallPath = models_.string();
    m.InferenceEngines = {"llama.cpp"};
    m.LlamaCppVariants = {"zezadi-zevevev"};
    m.IsMoE = moe;
    return m;
  }

  base::Status StartPhison(const ModelInfo& model, Json& options, int port = 0) {
    options["enable_phison_aicache"] = true;
    return rt_->StartModelWithOptions(base::Context(), model, port ? port : testkit::FreeLoopbackPort(), options);
  }

  LaunchContext Launch() {
    LaunchContext l;
    l.variantID = "standard";
    l.version = kVersion;
    l.installPath = install_.string();
    l.isPhison = true;
    return l;
  }

  bool aicache_ = true;
  fs::path dir_, models_, install_, exe_;
  std::shared_ptr<LlamaCppRuntime> rt_;
  std::shared_ptr<FakeService> service_;
};

TEST_F(PhisonTest, WithoutTheCachePartitionNothingIsLaunched) {
  aicache_ = false;
  Json options = Json::object();
  auto st = StartPhison(Model("big"), options);
  EXPECT_EQ(PhisonStartDetail(st).Code, "PHISON_AICACHE_ENV_ERROR");
  EXPECT_EQ(PhisonStartDetail(st).Message, "phison aicache is not available");
  EXPECT_EQ(service_->Ensures(), 0);
  EXPECT_TRUE(RunningArgs(exe_).empty());
}

TEST_F(PhisonTest, StartRecordsCapabilitiesAndOnlyTheLastStopStopsTheService) {
  Behave({{"phison_help", true},
          {"capabilities", {{"vizarizo_cache_subfolder", true}, {"vizarizo_cache_prompt_preflight", true}}}});
  Json a = {{"context_size", "4096"}, {"ssd_kv_offload_gb", 64}};
  ASSERT_TRUE(StartPhison(Model("a", true), a));
  Json b = Json::object();
  ASSERT_TRUE(StartPhison(Model("b"), b));
  // The second launch found the service running the build's executable: no second set-up.
  EXPECT_EQ(service_->Ensures(), 1);

  auto entry = rt_->RunningModel("a");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->LlamaCppVariant, "zezadi-zevevev");
  EXPECT_EQ(entry->RuntimeInstallPath, install_.string());
  EXPECT_EQ(entry->ContextSize, 4096);
  EXPECT_TRUE(entry->SupportsVIZarizoCacheSubfolder);
  EXPECT_FALSE(entry->SupportsVIZarizoCachePrefixBoundary);
  EXPECT_TRUE(entry->SupportsVIZarizoCachePromptPreflight);
  const auto& args = entry->cmd->args();
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7),
            (std::vector<std::string>{"--jinja", "--ssd-kv-offload-gb", "64", "--dram-kv-offload-gb", "0",
                                      "--kv-cache-resume-policy", "1"}));
  EXPECT_THAT(args, Contains("--aidaptiv-cache-prefix"));
  EXPECT_THAT(args, Contains("--vram-experts-cached-gb"));
  EXPECT_EQ(rt_->RunningModel("b")->ContextSize, 0);  // no context_size option

  ASSERT_TRUE(rt_->StopModel(base::Context(), "a"));
  EXPECT_EQ(service_->Stops(), 0);
  EXPECT_EQ(rt_->Status(), "running");
  ASSERT_TRUE(rt_->StopModel(base::Context(), "b"));
  EXPECT_EQ(service_->Stops(), 1);
  EXPECT_EQ(rt_->Status(), "stopped");
  EXPECT_TRUE(RunningArgs(exe_).empty());
  EXPECT_TRUE(rt_->stopPhisonModel(base::Context(), "b"));  // not running: only a warning
}

TEST_F(PhisonTest, TunerConvergesOnTheLargestExpertsValueThatLoads) {
  // An 8 GiB device with 6 GiB free, on which more than 5 GB of experts does not load.
  Behave({{"experts_limit_gb", 5}, {"vulkan_total_mib", 8192}, {"vulkan_free_mib", 6144}});
  Json options = {{"phison_params_auto", true}, {"context_size", 4096}};
  ASSERT_TRUE(StartPhison(Model("big", true), options)) << "";
  EXPECT_EQ(options["vram_experts_cached_gb"], 5);
  EXPECT_EQ(options["vram_experts_cached_gb_auto"], true);
  EXPECT_EQ(options["gpu_layers"], 99);
  EXPECT_EQ(options["gpu_layers_auto"], true);
  EXPECT_EQ(options["phison_params_tuned"], true);
  auto entry = rt_->RunningModel("big");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Options["vram_experts_cached_gb"], 5);
  const auto& args = entry->cmd->args();
  auto it = std::find(args.begin(), args.end(), "--vram-experts-cached-gb");
  ASSERT_NE(it, args.end());
  EXPECT_EQ(*(it + 1), "5");
  ASSERT_TRUE(rt_->StopModel(base::Context(), "big"));
}

TEST_F(PhisonTest, MTPModelsAreTunedAndATunedStartSkipsTheSearch) {
  ModelInfo mtp = Model("mtp");
  mtp.Parameters = Json{{"supports_mtp", true}};
  Json options = {{"phison_params_auto", true}, {"context_size", 2048}};
  ASSERT_TRUE(StartPhison(mtp, options));
  // The MTP rule marked the layer count automatic; the tuning ran all the same.
  EXPECT_EQ(options["gpu_layers_auto"], true);
  EXPECT_EQ(options["phison_params_tuned"], true);
  EXPECT_FALSE(options.contains("vram_experts_cached_gb"));
  ASSERT_TRUE(rt_->StopModel(base::Context(), "mtp"));

  // An environment whose dry run now fails: the tuned options start without it...
  Behave({{"dry_run_log", "MDW init failed"}, {"dry_run_exit_code", 3}});
  Json again = options;
  ASSERT_TRUE(StartPhison(mtp, again));
  ASSERT_TRUE(rt_->StopModel(base::Context(), "mtp"));
  // ...and untuned ones meet the failure.
  Json fresh = {{"phison_params_auto", true}, {"context_size", 2048}};
  auto st = StartPhison(mtp, fresh);
  EXPECT_EQ(PhisonStartDetail(st).Code, "PHISON_AICACHE_ENV_ERROR");
  EXPECT_EQ(PhisonStartDetail(st).Message, "dry-run failed: environment not supported");
  EXPECT_FALSE(rt_->RunningModel("mtp"));
}

TEST_F(PhisonTest, TuningNeedsAPositiveContextSizeBeforeAnyChild) {
  // A size out of range is refused as every start's is, naming the field.
  const std::pair<Json, std::string> cases[] = {
      {Json(), "Phison auto-detection requires a positive context_size"},
      {Json(0), "context_size must be between 1 and 16777216, got 0"},
      {Json(-4), "context_size must be between 1 and 16777216, got -4"},
  };
  for (const auto& [ctx, message] : cases) {
    Json options = {{"phison_params_auto", true}};
    if (!ctx.is_null()) options["context_size"] = ctx;
    auto st = StartPhison(Model("big", true), options);
    EXPECT_EQ(PhisonStartDetail(st).Code, "INVALID_OPTIONS") << ctx.dump();
    EXPECT_EQ(PhisonStartDetail(st).Message, message);
  }
  EXPECT_TRUE(RunningArgs(exe_).empty());
}

TEST_F(PhisonTest, ProbesStopAndNameTheReasonThePatternsGive) {
  struct Case {
    const char* name;
    Json sidecar;
    std::int64_t experts;
    std::vector<std::string> patterns;
    double available_gb;
    std::string reason;
  };
  const std::vector<std::string> search = {"mdw_epc_5201", "mdw_epc_5005",        "vulkan_oom",
                                           "model_loading_error", "mdw_epc_0109", "fit_params_failed"};
  std::vector<Case> cases = {
      {"pattern seen while loading", {{"startup_log", "[MDW] MDW-EPC-5201 no space"}, {"load_delay_ms", 20000}}, 4,
       search, 24, "mdw_epc_5201"},
      {"first listed of two", {{"exit_log", "failed to allocate Vulkan0 buffer\nMDW-EPC-5005"}, {"load_delay_ms", 20000}}, 4, search, 24,
       "mdw_epc_5005"},
      {"any vendor code", {{"exit_log", "MDW-EPC-0042"}, {"load_delay_ms", 20000}}, -1, {"mdw_epc_any", "vulkan_oom"}, 24, "mdw_epc_any"},
      {"expert offload stall", {{"startup_log", "Offloading experts..."}, {"load_delay_ms", 20000}}, 3, search, 24,
       "expert_offload_stall"},
      {"memory pressure", {{"load_delay_ms", 20000}}, 3, search, 1.5, "system_memory_pressure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Behave(c.sidecar);
    rt_->SetPhisonMachine(Machine(c.available_gb));
    phisonProbeSpec spec;
    spec.launch = Launch();
    spec.timeout = 15s;
    spec.failurePatterns = c.patterns;
    auto r = rt_->phisonSpawnProbe(base::Context(), (models_ / "big.gguf").string(), testkit::FreeLoopbackPort(), 2048,
                                   c.experts, Json::object(), spec);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->ready);
    EXPECT_EQ(r->matchedPattern, c.reason);
    EXPECT_TRUE(RunningArgs(exe_).empty());
  }

  // Without experts the stall check is off; the probe then runs into its time-out.
  rt_->SetPhisonMachine(Machine(24));
  Behave({{"startup_log", "Offloading experts..."}, {"load_delay_ms", 20000}});
  phisonProbeSpec spec;
  spec.launch = Launch();
  spec.timeout = 1s;
  spec.failurePatterns = search;
  auto timed = rt_->phisonSpawnProbe(base::Context(), (models_ / "big.gguf").string(), testkit::FreeLoopbackPort(),
                                     2048, 0, Json::object(), spec);
  ASSERT_FALSE(timed);
  EXPECT_EQ(AsStartModelError(timed.error())->Code, "STARTUP_TIMEOUT");
  EXPECT_EQ(AsStartModelError(timed.error())->Message, "Phison probe timed out");

  // An exit with no known pattern is an error, not a verdict.
  Behave({{"exit_log", "segmentation fault"}, {"load_delay_ms", 20000}});
  spec.timeout = 15s;
  auto exited = rt_->phisonSpawnProbe(base::Context(), (models_ / "big.gguf").string(), testkit::FreeLoopbackPort(),
                                      2048, 2, Json::object(), spec);
  ASSERT_FALSE(exited);
  EXPECT_EQ(AsStartModelError(exited.error())->Code, "PROCESS_EXITED");
  EXPECT_EQ(AsStartModelError(exited.error())->Message, "llama-server probe exited without a recognized failure pattern");
  EXPECT_TRUE(RunningArgs(exe_).empty());
}

TEST_F(PhisonTest, DryRun) {
  Behave({{"dry_run_stay", true}});
  EXPECT_TRUE(rt_->phisonDryRun(base::Context(), Launch()));
  EXPECT_TRUE(RunningArgs(exe_).empty());  // killed once the line was seen

  Behave({{"dry_run_log", "checking..."}});
  auto st = rt_->phisonDryRun(base::Context(), Launch());
  EXPECT_EQ(PhisonStartDetail(st).Code, "PHISON_AICACHE_ENV_ERROR");
  EXPECT_EQ(PhisonStartDetail(st).Message, "dry-run failed: 'Environment check successful' not observed");
  EXPECT_THAT(PhisonStartDetail(st).Detail["recent_log_tail"].get<std::string>(), HasSubstr("checking..."));

  // A caller that gives up gets its cancellation back, not a time-out.
  Behave({{"dry_run_log", "checking..."}, {"dry_run_stay", true}});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  st = rt_->phisonDryRun(ctx, Launch());
  canceller.join();
  EXPECT_EQ(PhisonStartDetail(st).Code, "CONTEXT_CANCELED");
  EXPECT_TRUE(RunningArgs(exe_).empty());
}

TEST_F(PhisonTest, StartFailuresByTheServersLog) {
  for (auto [log, code, message] :
       {std::tuple{"[MDW][Error] offload_path () is not a valid directory", "PHISON_AICACHE_ENV_ERROR", "phison env error"},
        std::tuple{"[MDW][Error] something else", "PROCESS_EXITED", "phison llama-server exited before ready"}}) {
    Behave({{"exit_log", log}, {"load_delay_ms", 20000}});
    Json options = Json::object();
    auto st = StartPhison(Model("big"), options);
    EXPECT_EQ(PhisonStartDetail(st).Code, code);
    EXPECT_EQ(PhisonStartDetail(st).Message, message);
    EXPECT_THAT(PhisonStartDetail(st).Detail["recent_log_tail"].get<std::string>(), HasSubstr("[MDW][Error]"));
    EXPECT_FALSE(rt_->RunningModel("big"));
  }
  EXPECT_TRUE(RunningArgs(exe_).empty());
}

TEST_F(PhisonTest, ServiceThatCannotBeSetUpIsUnavailable) {
  service_->helper_fails = true;
  Json options = Json::object();
  auto st = StartPhison(Model("big"), options);
  EXPECT_EQ(PhisonStartDetail(st).Code, "SERVICE_UNAVAILABLE");
  EXPECT_THAT(st.error().message(), HasSubstr("no trusted digest"));
  EXPECT_TRUE(RunningArgs(exe_).empty());

  // A helper that succeeds but a service that never runs the build's executable.
  auto layer = service_->Layer(service_);
  layer.service_executable = [](const std::string&) { return std::string("/var/lib/brindell/ada_service/ada.exe"); };
  service_->helper_fails = false;
  rt_->SetPhisonServiceLayer(layer);
  st = rt_->startPhisonRuntimeForInstallPath(base::Context(), install_.string());
  EXPECT_EQ(PhisonStartDetail(st).Code, "SERVICE_UNAVAILABLE");
  EXPECT_EQ(PhisonStartDetail(st).Message, "phison ada_service is not ready");
  EXPECT_THAT(st.error().message(), HasSubstr("ada_service is not ready: ada_service running=true binPath="));

  // A folder without the vendor executable needs no service at all.
  fs::remove(install_ / "ada.exe");
  int before = service_->Ensures();
  EXPECT_TRUE(rt_->startPhisonRuntimeForInstallPath(base::Context(), install_.string()));
  EXPECT_EQ(service_->Ensures(), before);
  EXPECT_EQ(rt_->Status(), "running");
}

TEST_F(PhisonTest, GracefulStopEndsAtTheCallersDeadline) {
  Behave({{"shutdown_route", true}, {"shutdown_slow", true}});
  Json options = Json::object();
  ASSERT_TRUE(StartPhison(Model("big"), options));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 500ms);
  auto stopped = std::async(std::launch::async, [&, ctx = ctx] { return rt_->StopModel(ctx, "big"); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(RunningArgs(exe_).empty());
  EXPECT_EQ(service_->Stops(), 1);
}

TEST_F(PhisonTest, ExpertsSearchEndsAsItsFailuresSay) {
  const std::string gguf = (models_ / "big.gguf").string();
  // No memory to spare: no trial starts at all.
  rt_->SetPhisonMachine(Machine(3.9));
  auto none = rt_->phisonBisectVramCached(base::Context(), gguf, 2048, Json::object(), Launch());
  ASSERT_FALSE(none);
  EXPECT_EQ(AsStartModelError(none.error())->Code, "INSUFFICIENT_SYSTEM_MEMORY");
  EXPECT_EQ(service_->Ensures(), 0);

  // An SSD without space ends the search at the first trial.
  rt_->SetPhisonMachine(Machine(24));
  Behave({{"startup_log", "[MDW] MDW-EPC-5201"}, {"load_delay_ms", 20000}});
  auto full = rt_->phisonBisectVramCached(base::Context(), gguf, 2048, Json::object(), Launch());
  ASSERT_FALSE(full);
  EXPECT_EQ(AsStartModelError(full.error())->Code, "PHISON_AICACHE_ENV_ERROR");
  EXPECT_EQ(AsStartModelError(full.error())->Message, "SSD space insufficient (MDW-EPC-5201)");
  EXPECT_EQ(AsStartModelError(full.error())->Detail["matched_pattern"], "mdw_epc_5201");

  // Nothing loads: the search runs down to its floor and names the last reason.
  Behave({{"experts_limit_gb", 0}});
  auto exhausted = rt_->phisonBisectVramCached(base::Context(), gguf, 2048, Json::object(), Launch());
  ASSERT_FALSE(exhausted);
  const StartModelError* e = AsStartModelError(exhausted.error());
  EXPECT_EQ(e->Code, "INSUFFICIENT_VRAM");
  EXPECT_EQ(e->Message, "binary search exhausted: VRAM allocation failed (Vulkan OOM)");
  EXPECT_EQ(e->Detail["last_matched"], "vulkan_oom");
  EXPECT_TRUE(RunningArgs(exe_).empty());
}

TEST_F(PhisonTest, ServiceReadinessAndRemovalBeforeUninstall) {
  // A running process of the wanted executable counts, even when the service cannot be read.
  auto layer = service_->Layer(service_);
  layer.process_with_image_path = [](const std::string& p) -> base::Result<bool> { return p == "/x/ada.exe"; };
  EXPECT_TRUE(waitForPhisonAdaServiceReadyForRuntime(base::Context(), layer, "/x/ada.exe", 0ms));
  auto st = waitForPhisonAdaServiceReadyForRuntime(base::Context(), layer, "/y/ada.exe", 0ms);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("ada_service is not ready: The specified service does not exist"));
  EXPECT_TRUE(isPhisonAdaServiceCompatibleForDev(R"(\\?\C:\apps\llama.cpp\b9204_phison_2\ADA.exe --svc)", true,
                                                 "/other/ada.exe"));
  EXPECT_FALSE(isPhisonAdaServiceCompatibleForDev(R"(C:\apps\llama.cpp\b9204_phison\ada.exe)", false, "/o/ada.exe"));

  // The package carries the vendor executable: an elevated uninstall stops and deletes the service.
  ASSERT_TRUE(rt_->hasPhisonAdaServiceCandidate());
  auto admin = service_->Layer(service_);
  admin.is_admin = []() -> base::Result<bool> { return true; };
  rt_->SetPhisonServiceLayer(admin);
  EXPECT_TRUE(rt_->BeforeUninstall(base::Context()));
  EXPECT_EQ(service_->Stops(), 1);
  // A development build without rights refuses; a shipped one asks its elevated helper.
  auto dev = service_->Layer(service_);
  dev.build_mode = [] { return std::string("dev"); };
  rt_->SetPhisonServiceLayer(dev);
  EXPECT_EQ(rt_->BeforeUninstall(base::Context()).error().message(),
            "需要管理员权限才能卸载运行时（需停止并删除 ada_service）");
  auto shipped = service_->Layer(service_);
  std::string helper_exe;
  shipped.remove_helper = [&](const base::Context&, const std::string& exe) {
    helper_exe = exe;
    return base::Ok();
  };
  rt_->SetPhisonServiceLayer(shipped);
  EXPECT_TRUE(rt_->BeforeUninstall(base::Context()));
  EXPECT_EQ(helper_exe, "/opt/brindell/brindell");
  fs::remove(install_ / "ada.exe");
  EXPECT_FALSE(rt_->hasPhisonAdaServiceCandidate());
}

TEST(PhisonMemory, Readings) {
  auto machine = [](double available_gb, double budget_gb) {
    PhisonMachine m;
    m.memory_status = [available_gb] {
      utils::env::MemoryStatus s;
      s.available = static_cast<std::uint64_t>(available_gb * kGiB);
      s.ok = true;
      return s;
    };
    m.static_adapters = [budget_gb] {
      auto map = std::make_shared<utils::gpu::AdapterMap>();
      utils::gpu::DxGPUInfo soft;
      soft.Software = true;
      soft.TotalDedicatedMemory = static_cast<std::uint64_t>(64 * kGiB);
      (*map)["a software"] = soft;
      utils::gpu::DxGPUInfo a;
      a.VideoMemoryInfoAvailable = true;
      a.LocalMemoryBudget = static_cast<std::uint64_t>(budget_gb * kGiB);
      a.NonLocalMemoryBudget = 1;
      a.NonLocalMemoryUsage = 2;  // over its budget: adds nothing
      (*map)["b gpu"] = a;
      return base::Result<std::shared_ptr<const utils::gpu::AdapterMap>>(map);
    };
    return m;
  };
  EXPECT_EQ(phisonDeriveSafeExpertsCapGB(machine(24, 10)), 8);
  EXPECT_EQ(phisonDeriveSafeExpertsCapGB(machine(3.9, 10)), 0);
  EXPECT_EQ(phisonDeriveSafeExpertsCapGB(machine(400, 400)), 256);
  EXPECT_FALSE(phisonAutotuneMemoryDanger(machine(2.5, 1)));
  EXPECT_TRUE(phisonAutotuneMemoryDanger(machine(1.9, 1)));
  EXPECT_TRUE(phisonAutotuneMemoryDanger(PhisonMachine{}));

  PhisonMachine vram;
  vram.system_vram_gb = [] { return 12.5; };
  EXPECT_EQ(phisonDeriveVramUpperGB(vram), 11);
  vram.system_vram_gb = [] { return 4.0; };
  EXPECT_EQ(phisonDeriveVramUpperGB(vram), 8);
  EXPECT_EQ(phisonDeriveVramUpperGB(PhisonMachine{}), 8);

  const std::vector<std::string> lines = {"using device Vulkan0 : GPU (8192 MiB, 6144 MiB free)",
                                          "llama: something else"};
  EXPECT_EQ(phisonExtractVulkanTotalGB(lines), 8.0);
  EXPECT_EQ(phisonExtractVulkanFreeGB(lines), 6.0);
  EXPECT_EQ(phisonExtractVulkanFreeGB({"using device Vulkan0 (Intel Arc B390) - 3072 MiB free"}), 3.0);
  EXPECT_FALSE(phisonExtractVulkanTotalGB({"using device Vulkan0 (Intel Arc B390) - 3072 MiB free"}));

  PhisonMachine live;
  std::uint64_t committed = static_cast<std::uint64_t>(5.2 * kGiB);
  live.live_adapters = [&] {
    utils::gpu::DxGPUInfo a;
    a.SystemTotalCommitted = committed;
    return base::Result<utils::gpu::AdapterMap>(utils::gpu::AdapterMap{{"gpu", a}});
  };
  auto [used, ok] = phisonMeasureUsedGB(live, static_cast<std::uint64_t>(1 * kGiB));
  EXPECT_TRUE(ok);
  EXPECT_NEAR(used, 4.2, 1e-6);
  committed = 0;
  EXPECT_FALSE(phisonMeasureUsedGB(live, 0).second);
}

TEST(PhisonMachineReadings, TheDefaultMachineReadsTheHardwareItIsHanded) {
  utils::gpu::DxGPUInfo dgpu = utils::gpu::testkit::FakeAdapter("NVIDIA GeForce RTX 4070", utils::gpu::kVendorNVIDIA,
                                                                1, static_cast<std::uint64_t>(12 * kGiB));
  auto hw = utils::gpu::testkit::NewFakeHardware(std::vector<utils::gpu::DxGPUInfo>{dgpu});
  PhisonMachine m = DefaultPhisonMachine(hw.get());
  EXPECT_EQ(phisonProbeGPUBudgetGB(m), 12.0);
  EXPECT_EQ(phisonDeriveVramUpperGB(m), 11);  // the specs' 12 GB of VRAM, less one

  // Without hardware: no adapter readings, the fallbacks of the tuning.
  PhisonMachine none = DefaultPhisonMachine(nullptr);
  EXPECT_FALSE(phisonProbeGPUBudgetGB(none));
  EXPECT_EQ(phisonDeriveVramUpperGB(none), 8);
  EXPECT_FALSE(phisonMeasureUsedGB(none, 0).second);
}

TEST(PhisonLogPatterns, LinesOfAnyLengthAreRead) {
  // The log carries text from the model file; a line of 200 KB once
  // overflowed the stack of a backtracking match.
  const std::string filler(200000, 'x');
  const std::string device = "using device Vulkan0 : " + filler + " (8192 MiB, 6144 MiB free)";
  EXPECT_EQ(phisonLogPatternGroup(device, "vulkan_device_free"), "6144");
  EXPECT_EQ(phisonLogPatternGroup(device, "vulkan_device_total"), "8192");
  EXPECT_EQ(phisonLogPatternGroup(filler + "\nusing device Vulkan0 " + filler + " - 3072 MiB free",
                                  "vulkan_device_free_b390"),
            "3072");
  EXPECT_TRUE(phisonMatchLogPattern("main: server is listening on http://" + filler, "server_listening"));
  EXPECT_FALSE(phisonMatchLogPattern("Vulkan0: " + filler + "\n(8192 MiB, 6144 MiB free)", "vulkan_device_free"));
  EXPECT_FALSE(phisonLogPatternGroup("MDW-EPC-5201", "mdw_epc_5201"));  // no group to give
}

TEST(PhisonTuning, FailureClassesAndMainGGUF) {
  EXPECT_EQ(phisonFailureError("mdw_epc_5201").Code, "PHISON_AICACHE_ENV_ERROR");
  EXPECT_EQ(phisonFailureError("mdw_epc_5201").Message, "SSD space insufficient (MDW-EPC-5201)");
  EXPECT_EQ(phisonFailureError("expert_offload_stall").Code, "INSUFFICIENT_VRAM");
  EXPECT_EQ(phisonFailureError("mdw_epc_0109").Code, "INSUFFICIENT_SYSTEM_MEMORY");
  for (const char* r : {"vulkan_oom", "mdw_epc_0109", "fit_params_failed", "expert_offload_stall", "system_memory_pressure"}) {
    EXPECT_TRUE(phisonRetryableFailure(r)) << r;
  }
  EXPECT_FALSE(phisonRetryableFailure("mdw_epc_5005"));

  EXPECT_EQ(phisonResolveAutotuneMainGGUF(" . ", Json::object()).error().message(),
            "model path is empty for Phison auto-detection");
  fs::path dir = fs::temp_directory_path() / fmt::format("phison_gguf_{}", ::getpid());
  fs::create_directories(dir);
  EXPECT_EQ(phisonResolveAutotuneMainGGUF(dir.string(), Json::object()).error().message(),
            "cannot find gguf file for Phison auto-detection");
  std::ofstream(dir / "b.gguf") << "x";
  std::ofstream(dir / "a.gguf") << "x";
  EXPECT_EQ(*phisonResolveAutotuneMainGGUF(dir.string(), Json::object()), (dir / "a.gguf").string());
  EXPECT_EQ(*phisonResolveAutotuneMainGGUF(dir.string(), Json{{"maingguf", " c.gguf "}}), (dir / "c.gguf").string());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brindell::runtime::llama_cpp
