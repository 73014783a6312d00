// LlamaCppRuntime over fake-llama-server installed as the runtime's package
// (steered by its sidecar in the install folder), and, in the engine tier,
// over the real llama-server with the tiny model.
#include "runtime/llama_cpp/runtime.h"

#include "base/text/json.h"
#include "manifest/platform.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/server/start_error.h"
#include "runtime/test_util.h"
#include "runtime/llama_cpp/variant.h"
#include "runtime/llama_cpp/command_line/command_line.h"
#include "runtime/server/option_bounds.h"
#include "platform/hardware/perf.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"
#include "testing/llama_package.h"
#include "testing/engine_tier.h"
#include "testing/fake_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

// POSIX leaves this variable for the program to declare. OwnerKilledLeavesNoServer copies it entry
// by entry to give the owner process the test's own environment plus three variables.
extern char** environ;

namespace brindell::runtime::llama_cpp {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Eventually;

const fs::path kFake = fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server";

// An unset variable reads as an empty one, because a std::string must not be built from the null
// that getenv returns then.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A success and an error of another kind both give the empty error, so a comparison with a start
// code fails for either. The empty one is static because the function returns a reference;
// otherwise the result may point into st's error, so it is used only while st lives.
const StartModelError& Start(const base::Status& st) {
  static const StartModelError none{"", ""};
  if (st) return none;
  const StartModelError* e = AsStartModelError(st.error());
  return e ? *e : none;
}

// A missing or non-string detail reads as "". A negative check alone would therefore pass on a
// missing log tail; the plain case of the early-exit test pairs it with a substring that must be
// there.
std::string Detail(const base::Status& st, const char* key) {
  const Json& d = Start(st).Detail;
  return d.is_object() && d.contains(key) && d[key].is_string() ? d[key].get<std::string>() : "";
}

// A runtimes folder holding one llama.cpp build for this host.
using Installed = testkit::InstalledLlamaPackage;
// The system and architecture come from the platform the test runs on, so the package matches the
// host and its server can be launched.
Installed InstallPackage(const fs::path& root, const fs::path& source, const std::string& vendor) {
  auto p = manifest::CurrentPlatform();
  return testkit::InstallLlamaPackage(root, source, p.os, p.arch, vendor);
}

// processor_limit: the program's, where a test runs a real engine; by
// default every processor of the machine, whatever this test may use.
std::shared_ptr<LlamaCppRuntime> MakeRuntime(const fs::path& root, const std::string& vendor,
                                             ProcessorLimitFunc processor_limit = nullptr) {
  // The manifest lists one version under a reserved domain that does not resolve. The tests put
  // the package into the folder beforehand, so nothing has to be fetched.
  auto m = testutil::HostManifest(
      "llama.cpp", {testutil::Version("b100", "https://example.invalid/llama-b100.tar.gz", "ab")}, vendor);
  BaseRuntimeArgs args = testutil::Args(root.string(), m, "llama.cpp", testutil::FakeHost(vendor));
  if (processor_limit) args.deps.processor_limit = std::move(processor_limit);
  auto created = CreateInitializedRuntime(std::move(args), LlamaCppRuntimeBuilder());
  EXPECT_TRUE(created) << (created ? "" : created.error().message());
  if (!created) return nullptr;
  // The builder hands out a more general pointer, while the tests need members of the concrete
  // class such as SetTimings and RunningModel.
  auto rt = std::dynamic_pointer_cast<LlamaCppRuntime>(*created);
  // Readiness is polled every 100 ms instead of 500, and each stop phase waits 5 s instead of 10.
  // ready_limit keeps its ten minutes, so a start that a test holds in loading for 60 s does not
  // run into it.
  LlamaCppTimings t;
  t.ready_step = 100ms;
  t.graceful_wait = 5s;
  t.forced_wait = 5s;
  rt->SetTimings(t);
  return rt;
}

// No model file is named here or in the start options, so a start takes the first "*.gguf" by
// name. That is why each model folder of these tests holds just one.
ModelInfo Model(const std::string& name, const fs::path& dir) {
  ModelInfo m;
  m.Name = name;
  m.Type = "text-generation";
  m.InstallPath = dir.string();
  m.InferenceEngines = {"llama.cpp"};
  return m;
}

// Build comes first in a test, since Behave, Stray and StartNamed use the package and runtime it
// sets. Behave then steers launches that follow it, which lets one test run servers of different
// behaviour side by side.
class LlamaRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs apart. Ids are reused in time, so
    // whatever an earlier run left under the same name is removed before the folder is filled.
    dir_ = fs::temp_directory_path() / fmt::format("llama_runtime_{}_{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    models_ = dir_ / "models" / "tiny";
    fs::create_directories(models_);
    std::ofstream(models_ / "tiny.gguf") << "GGUF";
  }
  void TearDown() override {
    // The runtime goes first, since its destructor ends the children it still holds and they run
    // from this folder. The removal takes an error code so that a failure does not throw out of
    // the teardown.
    rt_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The same vendor goes to the package and to the runtime's host, so the installed build suits
  // the machine the runtime believes it is on. "cpu" keeps layer probing out; the probe tests ask
  // for "nvidia".
  void Build(const std::string& vendor = "cpu") {
    pkg_ = InstallPackage(dir_ / "runtimes", kFake, vendor);
    rt_ = MakeRuntime(pkg_.root, vendor);
    ASSERT_TRUE(rt_);
  }
  // The whole file is replaced, so no setting of an earlier call carries over. The temporary
  // stream closes at the end of the statement, which puts the full text on disk before the next
  // launch.
  void Behave(const Json& sidecar) { std::ofstream(pkg_.install / "fake-llama-server.json") << sidecar.dump(); }
  // The options are taken by value because StartModelWithOptions writes its prepared values into
  // them; the caller's table stays as it was.
  base::Status StartNamed(const std::string& name, int port, Json options = Json::object()) {
    return rt_->StartModelWithOptions(base::Context(), Model(name, models_), port, options);
  }
  // A llama-server of the package that the runtime did not start.
  std::shared_ptr<platform::Process> Stray() {
    // It runs the package's own executable, which makes it count in ProcessesRunning(pkg_.exe) and
    // makes it a target for the sweep of a forced stop.
    platform::StartOptions o;
    o.executable = pkg_.exe;
    // Port 0: the fake takes one of the system's, so no parallel test can
    // have taken it first and made the stray exit at once.
    o.args = {"-m", (models_ / "tiny.gguf").string(), "--port", "0"};
    o.dir = pkg_.install;
    auto p = platform::StartProcess(std::move(o));
    // An ASSERT would need a function returning void, so a failed launch is recorded here and
    // comes back as null, which the callers assert on.
    EXPECT_TRUE(p);
    return p ? *p : nullptr;
  }

  fs::path dir_;
  fs::path models_;
  Installed pkg_;
  std::shared_ptr<LlamaCppRuntime> rt_;
};

TEST_F(LlamaRuntimeTest, StartShowsRunningWithItsPortAndStopLeavesNoProcess) {
  Build();
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("tiny", port));
  auto entry = rt_->RunningModel("tiny");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->RunStatus, "running");
  EXPECT_EQ(entry->Port, port);
  EXPECT_EQ(entry->LlamaCppVariant, "standard");
  EXPECT_EQ(entry->RuntimeInstallPath, pkg_.install.string());
  // No context was asked for: the engine took the model's own, and says so.
  EXPECT_EQ(entry->ContextSize, 2048);
  EXPECT_THAT(entry->cmd->args(), ::testing::Contains(std::to_string(port)));
  EXPECT_EQ(rt_->Status(), "running");
  // The request has a deadline of its own, so a server that accepts the connection but stays
  // silent fails the test after 5 s.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  auto health = net::DefaultClient().Get(ctx, fmt::format("http://127.0.0.1:{}/health", port));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // The fake, like llama-server, has no shutdown route: the stop forces.
  ASSERT_TRUE(rt_->StopModel(base::Context(), "tiny"));
  // The entry is a copy that shares the process object, so it can still be asked after the table
  // has forgotten the model. TryWait does not block: a result here shows that StopModel returned
  // only once the server had ended.
  auto exit = entry->cmd->TryWait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGKILL);
  EXPECT_TRUE(testkit::ProcessesRunning(pkg_.exe).empty());
  EXPECT_FALSE(rt_->RunningModel("tiny"));
  EXPECT_EQ(rt_->Status(), "stopped");
  // An unknown model is only a warning.
  EXPECT_TRUE(rt_->StopModel(base::Context(), "tiny"));
}

TEST_F(LlamaRuntimeTest, GracefulStopEndsTheServerItselfAndSweepsNothing) {
  Build();
  // With the route present the shutdown request is accepted, and the stop gives the server up to
  // the 5 s of graceful_wait to leave by itself.
  Behave({{"shutdown_route", true}});
  ASSERT_TRUE(StartNamed("tiny", testkit::FreeLoopbackPort()));
  auto stray = Stray();
  ASSERT_TRUE(stray);
  // Taken before the stop, because afterwards the table has no entry to read it from.
  auto cmd = rt_->RunningModel("tiny")->cmd;
  ASSERT_TRUE(rt_->StopModel(base::Context(), "tiny"));
  auto exit = cmd->TryWait();
  ASSERT_TRUE(exit);
  // A clean exit tells the graceful path from the forced one, which would show a signal. The stray
  // below still runs because sweeping belongs to the forced path.
  EXPECT_TRUE(exit->Success()) << exit->String();
  EXPECT_TRUE(stray->Running());
}

TEST_F(LlamaRuntimeTest, ForcedStopSweepsStraysButSparesEveryLiveChild) {
  Build();
  ASSERT_TRUE(StartNamed("a", testkit::FreeLoopbackPort()));
  ASSERT_TRUE(StartNamed("b", testkit::FreeLoopbackPort()));
  auto stray = Stray();
  ASSERT_TRUE(stray);
  // Written once a and b have answered, so their starts are not slowed. The 60 s outlast the
  // checks below, which keeps c in loading while a is stopped: a child without a table entry that
  // the sweep must still spare.
  Behave({{"load_delay_ms", 60000}});
  auto [loading_ctx, cancel_loading] = base::WithCancel(base::Context());
  // The context is copied through an init capture because C++17 does not let a lambda capture a
  // structured binding by name.
  auto loading = std::async(std::launch::async, [&, ctx = loading_ctx] {
    Json opts = Json::object();
    return rt_->StartModelWithOptions(ctx, Model("c", models_), testkit::FreeLoopbackPort(), opts);
  });
  // a, b and the stray, plus the child of c that is still loading.
  ASSERT_TRUE(Eventually([&] { return testkit::ProcessesRunning(pkg_.exe).size() == 4; }));
  auto a = rt_->RunningModel("a")->cmd;
  auto b = rt_->RunningModel("b")->cmd;

  ASSERT_TRUE(rt_->StopModel(base::Context(), "a"));
  // The stray is a child of the test itself, so waiting for it yields the signal that ended it;
  // SIGKILL shows that the sweep did it.
  auto st = stray->Wait(base::Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(a->Running());
  EXPECT_TRUE(b->Running());
  EXPECT_EQ(testkit::ProcessesRunning(pkg_.exe).size(), 2u);  // b and the loading c
  EXPECT_EQ(rt_->Status(), "running");

  // Cancelling ends c's start and its child. With b stopped next, the final count of zero also
  // proves that the failed start left nothing behind.
  cancel_loading();
  EXPECT_EQ(Start(loading.get()).Code, kStartContextCanceled);
  ASSERT_TRUE(rt_->StopModel(base::Context(), "b"));
  EXPECT_TRUE(testkit::ProcessesRunning(pkg_.exe).empty());
}

TEST_F(LlamaRuntimeTest, CancelDuringLoadingLeavesNoProcess) {
  Build();
  Behave({{"load_delay_ms", 60000}});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto start = std::async(std::launch::async, [&, c = ctx] {
    Json opts = Json::object();
    return rt_->StartModelWithOptions(c, Model("tiny", models_), testkit::FreeLoopbackPort(), opts);
  });
  // The cancel must fall into the loading phase, so it waits until the child exists.
  ASSERT_TRUE(Eventually([&] { return !testkit::ProcessesRunning(pkg_.exe).empty(); }));
  cancel();
  // Loading would take 60 s, so a result within 5 s can come only from the cancel, not from a
  // server that became ready.
  ASSERT_EQ(start.wait_for(5s), std::future_status::ready);
  base::Status st = start.get();
  EXPECT_EQ(Start(st).Code, kStartContextCanceled);
  EXPECT_TRUE(testkit::ProcessesRunning(pkg_.exe).empty());
  EXPECT_FALSE(rt_->RunningModel("tiny"));
}

TEST_F(LlamaRuntimeTest, EarlyExitsAreClassifiedFromThatChildsOwnLog) {
  Build();
  // An empty in_tail or not_in_tail demands nothing. In the "cache" case the fake accepts only f16
  // while the options ask for q4_0, so its complaint has to surface as invalid options instead of
  // a plain exit.
  struct Case {
    const char* name;
    Json sidecar;
    Json options;
    std::string_view code;
    std::string in_tail;
    std::string not_in_tail;
  };
  const std::string oom = "ggml_vulkan: vk::Device::allocateMemory: ErrorOutOfDeviceMemory";
  // The plain exit follows the out-of-memory one: its start must not read the earlier child's lines.
  const Case cases[] = {
      {"oom", {{"exit_log", oom}}, Json::object(), kStartInsufficientVRAM, oom, ""},
      {"plain", {{"exit_log", "fatal: the last words"}}, Json::object(), kStartProcessExited, "the last words", oom},
      {"cache", {{"cache_types", {"f16"}}}, {{"cache_type_k", "q4_0"}}, kStartInvalidOptions, "Unsupported", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Behave(c.sidecar);
    base::Status st = StartNamed("tiny", testkit::FreeLoopbackPort(), c.options);
    ASSERT_FALSE(st);
    EXPECT_EQ(Start(st).Code, c.code) << st.error().message();
    EXPECT_THAT(Detail(st, "recent_log_tail"), HasSubstr(c.in_tail));
    if (!c.not_in_tail.empty()) {
      EXPECT_THAT(Detail(st, "recent_log_tail"), Not(HasSubstr(c.not_in_tail)));
    }
    if (c.code == kStartProcessExited) {
      EXPECT_EQ(Start(st).Message, "llama-server exited before ready");
    }
    EXPECT_TRUE(testkit::ProcessesRunning(pkg_.exe).empty());
    EXPECT_FALSE(rt_->RunningModel("tiny"));
  }
}

TEST_F(LlamaRuntimeTest, AKilledServerIsStoppedAtOnceAndCollected) {
  Build();
  ASSERT_TRUE(StartNamed("a", testkit::FreeLoopbackPort()));
  ASSERT_TRUE(StartNamed("b", testkit::FreeLoopbackPort()));
  EXPECT_TRUE(rt_->CheckHealth());
  auto a = rt_->RunningModel("a")->cmd;
  const pid_t a_pid = a->pid(), b_pid = rt_->RunningModel("b")->cmd->pid();
  // The test lets go of its share of the process object and keeps only the number, so collecting
  // the dead child is left to the runtime.
  a.reset();
  ::kill(a_pid, SIGKILL);
  // Without waiting for a health pass: the model leaves the table as soon
  // as its server is gone, and the dead child is not left a zombie.
  ASSERT_TRUE(Eventually([&] { return !rt_->RunningModel("a"); }));
  // A zombie keeps its /proc entry until its parent has waited for it, so the entry's
  // disappearance proves the collection, which the missing table entry alone would not.
  EXPECT_TRUE(Eventually([&] { return !fs::exists("/proc/" + std::to_string(a_pid)); }));
  EXPECT_TRUE(Eventually([&] { return rt_->Pids() == std::vector<int>{b_pid}; }));
  EXPECT_EQ(rt_->RunningModel("b")->RunStatus, "running");
  EXPECT_EQ(rt_->Status(), "running");
  // The health pass succeeds although a server died, because the model was already dropped as
  // stopped and is no longer among those checked.
  EXPECT_TRUE(rt_->CheckHealth());
  // Started again, it gets a server of its own.
  ASSERT_TRUE(StartNamed("a", testkit::FreeLoopbackPort()));
  EXPECT_NE(rt_->RunningModel("a")->cmd->pid(), a_pid);
  ASSERT_TRUE(rt_->StopModel(base::Context(), "a"));
  ASSERT_TRUE(rt_->StopModel(base::Context(), "b"));
  EXPECT_TRUE(testkit::ProcessesRunning(pkg_.exe).empty());
}

TEST_F(LlamaRuntimeTest, ASecondStartOfAStartingModelJoinsIt) {
  Build();
  Behave({{"load_delay_ms", 1500}});
  int first_port = testkit::FreeLoopbackPort();
  auto first = std::async(std::launch::async, [&] { return StartNamed("tiny", first_port); });
  // The first child has to exist before the second start is made; otherwise the second could
  // become the leading start and its port the one in use. The load delay of 1.5 s leaves time for
  // the join.
  ASSERT_TRUE(Eventually([&] { return !testkit::ProcessesRunning(pkg_.exe).empty(); }));
  auto second = std::async(std::launch::async, [&] { return StartNamed("tiny", testkit::FreeLoopbackPort()); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(testkit::ProcessesRunning(pkg_.exe).size(), 1u);
  // The joining start brought a port of its own, which goes unused: callers of a joined start find
  // the model on the first one's port.
  EXPECT_EQ(rt_->RunningModel("tiny")->Port, first_port);
  ASSERT_TRUE(rt_->StopModel(base::Context(), "tiny"));
}

TEST_F(LlamaRuntimeTest, UninstallEndsEveryServerAndStops) {
  Build();
  ASSERT_TRUE(StartNamed("tiny", testkit::FreeLoopbackPort()));
  // The model is left running on purpose, so the uninstall has to end its server before the
  // package folder can go.
  EXPECT_TRUE(rt_->Uninstall(base::Context()));
  EXPECT_TRUE(testkit::ProcessesRunning(pkg_.exe).empty());
  EXPECT_FALSE(rt_->RunningModel("tiny"));
  EXPECT_EQ(rt_->Status(), "stopped");
  EXPECT_FALSE(fs::exists(pkg_.install));
}

// The help text of a build that cannot choose its own layer count.
const Json kExplicitLayersOnly = {{"help", "-ngl,   --gpu-layers N    number of layers to store in VRAM\n"}};

TEST_F(LlamaRuntimeTest, TheLayerProbeSettlesOnTheLargestCountThatLoads) {
  Build("nvidia");
  // The restricted help is what brings the trials about: with a build that offers to choose the
  // count itself, the suggestion leaves gpu_layers out and launches nothing. With a limit of 30,
  // halving goes from 99 over 49 to 24, which loads; climbing by one then reaches 30 and ends when
  // 31 fails.
  Json sidecar = kExplicitLayersOnly;
  sidecar["max_gpu_layers"] = 30;
  Behave(sidecar);
  Json options = Json::object();
  auto r = rt_->SuggestHardwareAdaptedChatOptions(base::Context(), Model("tiny", models_), "", 4096, "", "", "Q8_0",
                                                  "", &options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["gpu_layers"], 30);
  EXPECT_EQ((*r)["gpu_layers_auto"], true);
  EXPECT_EQ((*r)["context_size"], 4096);
  // The type was given as "Q8_0" for the keys and left blank for the values: it comes back in
  // lower case, and the values follow the keys.
  EXPECT_EQ((*r)["cache_type_k"], "q8_0");
  EXPECT_EQ((*r)["cache_type_v"], "q8_0");
  EXPECT_EQ((*r)["enable_thinking"], false);
  // The caller's own table is changed too: it was empty and now holds the normalised GPU settings.
  EXPECT_EQ(options["gpu_device_mode"], "auto");
  EXPECT_TRUE(testkit::ProcessesRunning(pkg_.exe).empty());
}

TEST_F(LlamaRuntimeTest, TheLayerProbeEndsOnADeathThatIsNotMemory) {
  Build("nvidia");
  Json sidecar = kExplicitLayersOnly;
  // Fewer layers would not cure a broken model, so only running out of memory may lower the count.
  // Any such other death has to end the probe with an error, not with 0 layers.
  sidecar["exit_log"] = "main: exiting due to model loading error";
  Behave(sidecar);
  auto r = rt_->SuggestHardwareAdaptedChatOptions(base::Context(), Model("tiny", models_), "", 2048, "", "", "", "",
                                                  nullptr);
  ASSERT_FALSE(r);
  // Start reads a Status, so the error of the Result is wrapped into one first.
  EXPECT_EQ(Start(base::Status(tl::unexpected(r.error()))).Code, kStartProcessExited);
  EXPECT_THAT(r.error().message(), HasSubstr("llama-server exited during ngl probe"));
}

TEST_F(LlamaRuntimeTest, LayerCountsWithoutTrialLaunches) {
  // Any trial launch would fail: the fake dies at once.
  const Json dies = {{"exit_log", "fatal"}};
  {
    SCOPED_TRACE("cpu vendor");
    Build("cpu");
    Behave(dies);
    auto r = rt_->SuggestHardwareAdaptedChatOptions(base::Context(), Model("tiny", models_), "", 2048, "", "", "", "",
                                                    nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["gpu_layers"], 0);
    EXPECT_EQ((*r)["gpu_layers_auto"], true);
    // Neither the install folder nor the model file exists, so a count of 0 can come back only if
    // the vendor is looked at before anything is launched.
    ProbeDescription nowhere;
    nowhere.launch.installPath = (dir_ / "missing").string();
    auto n = rt_->probeNglByStartingLlamaServer(base::Context(), "x.gguf", 2048, "", Json::object(), nowhere);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
  }
  // The runtime is released before its folder is removed, and the second part installs a package
  // for the other vendor from scratch.
  rt_.reset();
  fs::remove_all(dir_ / "runtimes");
  {
    SCOPED_TRACE("build chooses its own count");
    Build("nvidia");
    Behave(dies);  // its --help still prints the real help, which offers "auto" and "all"
    auto r = rt_->SuggestHardwareAdaptedChatOptions(base::Context(), Model("tiny", models_), "", 2048, "", "", "", "",
                                                    nullptr);
    ASSERT_TRUE(r) << r.error().message();
    // Absent differs from 0 here: without the option llama-server picks the count, while 0 would
    // keep the model off the GPU.
    EXPECT_FALSE(r->contains("gpu_layers"));
    // The mode in the options outweighs the machine's vendor: on the same "nvidia" host "cpu"
    // gives 0.
    Json cpu_mode = {{"gpu_device_mode", "cpu"}};
    r = rt_->SuggestHardwareAdaptedChatOptions(base::Context(), Model("tiny", models_), "", 2048, "", "", "", "",
                                               &cpu_mode);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["gpu_layers"], 0);
  }
}

// ---- the owner of the runtime dies ----

// Runs in a child copy of this test binary: builds the runtime over the
// prepared folder, starts the model, writes the server's id and waits to be killed.
TEST(EngineRuntimeOwner, Run) {
  // In an ordinary run of the binary the variable is unset and the test skips itself; only
  // OwnerKilledLeavesNoServer sets it.
  std::string root = Env("BRINDELL_LLAMA_OWNER_ROOT");
  if (root.empty()) GTEST_SKIP() << "runs only as the helper of the owner tests";
  auto rt = MakeRuntime(root, "cpu");
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->StartModel(base::Context(), Model("tiny", Env("BRINDELL_LLAMA_OWNER_MODEL")), testkit::FreeLoopbackPort(),
                             Json::object()));
  {
    // The id is written under another name and renamed once the inner block has closed the stream.
    // A rename within a folder is atomic, so the waiting test cannot see the file before the id is
    // complete.
    std::ofstream out(Env("BRINDELL_LLAMA_OWNER_PIDFILE") + ".tmp");
    out << rt->RunningModel("tiny")->cmd->pid();
  }
  fs::rename(Env("BRINDELL_LLAMA_OWNER_PIDFILE") + ".tmp", Env("BRINDELL_LLAMA_OWNER_PIDFILE"));
  // Longer than the 60 s the other side waits for the id file, yet bounded, so an owner that
  // nobody kills still ends.
  std::this_thread::sleep_for(120s);
}

// The owner is killed with SIGKILL while its model runs: no server outlives it.
void OwnerKilledLeavesNoServer(const fs::path& source, const fs::path& model_dir, const fs::path& work) {
  Installed pkg = InstallPackage(work / "runtimes", source, "cpu");
  fs::path pidfile = work / "server.pid";
  // The owner has to be a separate process that can be killed, so the test binary runs itself
  // again with a filter that selects just the helper.
  auto self = platform::CurrentExecutable();
  ASSERT_TRUE(self);
  platform::StartOptions o;
  o.executable = *self;
  o.args = {"--gtest_filter=EngineRuntimeOwner.Run"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("BRINDELL_LLAMA_OWNER_ROOT=" + pkg.root.string());
  env.push_back("BRINDELL_LLAMA_OWNER_MODEL=" + model_dir.string());
  env.push_back("BRINDELL_LLAMA_OWNER_PIDFILE=" + pidfile.string());
  o.env = env;
  auto owner = platform::StartProcess(std::move(o));
  ASSERT_TRUE(owner);
  // The wait also ends when the owner dies early, which saves the full 60 s; the next line then
  // tells the two outcomes apart by the file.
  ASSERT_TRUE(Eventually([&] { return fs::exists(pidfile) || !(*owner)->Running(); }, 60s));
  ASSERT_TRUE(fs::exists(pidfile)) << "the owner ended before its model ran";
  // A failed read leaves 0, which is rejected before the number is used as a process id.
  pid_t server = 0;
  std::ifstream(pidfile) >> server;
  ASSERT_GT(server, 0);
  // Without this check a server that had already died by itself would make the test pass.
  ASSERT_TRUE(platform::ProcessRunning(server));
  ::kill((*owner)->pid(), SIGKILL);
  // SIGKILL cannot be caught, so the owner's destructor does not run and cannot be what ends the
  // server. The server is no child of this process and cannot be waited for, hence the polling, by
  // id and by executable.
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessRunning(server) && testkit::ProcessesRunning(pkg.exe).empty(); }, 10s));
}

// Only a folder is prepared, because the runtime under test lives in the owner process. The engine
// tests reuse it and build their runtime themselves.
class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / fmt::format("llama_owner_{}_{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    fs::create_directories(work_ / "models");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }
  fs::path work_;
};

TEST_F(OwnerTest, TheFakeServerDiesWithItsKilledOwner) {
  std::ofstream(work_ / "models" / "tiny.gguf") << "GGUF";
  OwnerKilledLeavesNoServer(kFake, work_ / "models", work_);
}

// ---- the real llama-server ----

class EngineRuntime : public OwnerTest {
 protected:
  void SetUp() override {
    exe_ = Env("BRINDELL_TEST_LLAMA_SERVER");
    model_ = Env("BRINDELL_TEST_TINY_MODEL");
    // Skipping comes before the folder is made. The teardown then finds work_ empty, and removing
    // an empty path does nothing.
    BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe_, model_);
    OwnerTest::SetUp();
    fs::copy_file(model_, work_ / "models" / "tiny-llama.gguf");
  }
  fs::path exe_;
  fs::path model_;
};

TEST_F(EngineRuntime, StartsWithTheDefaultCommandLineChatsAndStops) {
  Installed pkg = InstallPackage(work_ / "runtimes", exe_.parent_path(), "cpu");
  // The processors this test was given are the program's: the engine's pool is sized to them.
  auto rt = MakeRuntime(pkg.root, "cpu", platform::ProcessorLimit);
  ASSERT_TRUE(rt);
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(rt->StartModel(base::Context(), Model("tiny", work_ / "models"), port, Json::object()));
  auto entry = rt->RunningModel("tiny");
  ASSERT_TRUE(entry);
  const auto& args = entry->cmd->args();
  // The count is asserted before args[2] is read below, so a shorter command line ends the test
  // instead of being read past its end.
  ASSERT_EQ(args.size(), 17u) << base::Json(args).dump();
  // The model folder is reached through a fresh link to it.
  EXPECT_TRUE(fs::equivalent(args[2], work_ / "models" / "tiny-llama.gguf")) << args[2];
  const std::string threads = "1";  // a small model takes one thread (one per 32 MiB of its file)
  // The link's path differs from run to run, so the model argument is taken from the actual line;
  // the equivalence check above has already tied it to the right file.
  std::vector<std::string> want = {"--jinja", "-m", args[2], "--alias", "tiny", "--port", std::to_string(port),
                                   "--cache-ram", "8192", "-np", "1", "--threads", threads, "--threads-batch", threads,
                                   "--cache-reuse", "256"};
  EXPECT_EQ(args, want);
  EXPECT_EQ(entry->cmd->executable(), pkg.exe);
  // Started without a context, the engine runs at the model's own.
  EXPECT_EQ(entry->ContextSize, 2048);

  // One limit of 60 s covers the health request and the chat together; four tokens at temperature
  // 0 keep the answer short.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto health = net::DefaultClient().Get(ctx, fmt::format("http://127.0.0.1:{}/health", port));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto chat = net::DefaultClient().Post(ctx, fmt::format("http://127.0.0.1:{}/v1/chat/completions", port),
                                        "application/json",
                                        R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4,"temperature":0})");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 200) << chat->body;
  auto body = base::ParseJSON(chat->body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["object"], "chat.completion");
  // The answer carries the name passed with "--alias", not the file's name, so clients see the
  // model under the name it was started with.
  EXPECT_EQ((*body)["model"], "tiny");
  EXPECT_TRUE(rt->CheckHealth());

  ASSERT_TRUE(rt->StopModel(base::Context(), "tiny"));
  EXPECT_TRUE(testkit::ProcessesRunning(pkg.exe).empty());
  EXPECT_EQ(rt->Status(), "stopped");
}

TEST_F(EngineRuntime, NoServerOutlivesItsKilledOwner) {
  OwnerKilledLeavesNoServer(exe_.parent_path(), work_ / "models", work_);
}

}  // namespace
}  // namespace brindell::runtime::llama_cpp
