// A whole benchmark run through the real inference manager and llama.cpp
// runtime: fake-llama-server in the normal tier, the real llama-server with
// the tiny model in the engine tier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "manager/contract/options.h"
#include "manager/launch.h"
#include "manager/manager.h"
#include "manager/modelrecord/modelrecord.h"
#include "manifest/codec.h"
#include "manifest/loader.h"
#include "manifest/platform.h"
#include "runtime/test_util.h"
#include "runtime/llama_cpp/runtime.h"
#include "service/modelbenchmark/service.h"
#include "service/modelbenchmark/test_util.h"
#include "testing/common/wait.h"
#include "testing/llama_package.h"
#include "testing/engine_tier.h"

namespace brindell::service::modelbenchmark {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// Each test builds a throwaway folder holding an installed server package, one model named "tiny"
// and its manifest, then puts a manager and a benchmark service over it. Build has to come first,
// since the other helpers use the manager, store and service it creates. A run goes in through the
// service, its record is read back from the store the two share, and the model's state is asked of
// the manager. Tests that expect the model back start it with StartAsAPerson before the run and
// compare it with ExpectRunningAsBefore afterwards.
const fs::path kFake = fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server";

// An unset variable reads as "", because building a std::string from a null pointer is undefined.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A chat model whose one file is file_name, on llama.cpp for this host.
Json ModelManifestJSON(const std::string& name, const std::string& file_name) {
  const auto p = manifest::CurrentPlatform();
  // In these braces a list of pairs that each begin with a string becomes a JSON object, while
  // {download}, {xpu} and {host} become arrays of one element.
  Json download = {{"url", "http://127.0.0.1:1/" + file_name}, {"sha_256", ""}, {"file_name", file_name}};
  Json xpu = {{"vendor", "cpu"}, {"type", "cpu"}, {"inference_engines", {"llama.cpp"}},
              {"downloads", {{"model_scope", {download}}}}};
  Json host = {{"arch", p.arch}, {"os", p.os}, {"xpus", {xpu}}, {"inference_engines", {"llama.cpp"}}};
  // The tiny model's own context, as a catalogue entry states it.
  return {{"name", name},
          {"version", "1"},
          {"type", "text-generation"},
          {"parameters", {{"context_size", 2048}}},
          {"architectures", {host}}};
}

class BenchmarkEngineTest : public ::testing::Test {
 protected:
  // A manager whose llama.cpp runtime is the installed build of exe (its
  // folder copied whole for a real build) and serves model_file as "tiny".
  void Build(const fs::path& exe, const fs::path& model_file) {
    const auto p = manifest::CurrentPlatform();
    const fs::path root = dir_.path();
    // The path kept here is that of the installed copy, so a test can put a settings file beside
    // it without touching the tools folder.
    llama_exe_ =
        testkit::InstallLlamaPackage(root / "runtimes", exe == kFake ? exe : exe.parent_path(), p.os, p.arch, "cpu").exe;
    // The variant "standard" must match the one SmallRun asks for.
    auto version = runtime::testutil::Version("b100", "http://127.0.0.1:1/none.tar.gz", "", "standard");
    runtime_manifest_ = runtime::testutil::HostManifest("llama.cpp", {version});
    const fs::path model_dir = root / "models" / "tiny" / p.os / p.arch / "cpu";
    fs::create_directories(model_dir);
    // The folders repeat the manifest's name, os, arch and cpu, and the file keeps the name the
    // manifest gives it. copy_file fails when the target exists, so Build runs once per test
    // folder.
    fs::copy_file(model_file, model_dir / model_file.filename());
    const Json mj = ModelManifestJSON("tiny", model_file.filename().string());
    fs::create_directories(root / "manifest" / "models");
    // The same JSON reaches the program by two ways: as a file for the manifest loader, and parsed
    // into model_manifest_ for the runtime. Taking both from mj keeps them in agreement.
    ASSERT_TRUE(base::WriteFileAtomic(root / "manifest" / "models" / "tiny.json", mj.dump(2)));
    auto parsed = manifest::ModelManifestFromJSON(mj);
    ASSERT_TRUE(parsed) << parsed.error().message();
    model_manifest_ = *parsed;

    manager::ManagerOptions options;
    // root is captured by value because the local ends with Build, while the manager may keep the
    // factory. The manifests are read through this, so both are filled in before the manager
    // starts.
    options.create_runtime = [this, root](const runtime::Name& kind,
                                          const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
      if (kind != runtime::kNameLlamaCpp) return base::Err("runtime builder not registered for {}", kind);
      auto args = runtime::testutil::Args((root / "runtimes").string(), runtime_manifest_, "llama.cpp",
                                          runtime::testutil::FakeHost("cpu"));
      args.model_manifests = {model_manifest_};
      args.storage.ModelsDir = (root / "models").string();
      args.storage.RuntimesDir = (root / "runtimes").string();
      auto rt = runtime::CreateInitializedRuntime(std::move(args), runtime::llama_cpp::LlamaCppRuntimeBuilder());
      // A failed creation goes back as it is, before *rt is read. The cast is needed because
      // SetTimings is called on the concrete llama.cpp type.
      if (!rt) return rt;
      auto llama = std::dynamic_pointer_cast<runtime::llama_cpp::LlamaCppRuntime>(*rt);
      runtime::llama_cpp::LlamaCppTimings t;
      t.ready_step = 100ms;
      t.graceful_wait = 5s;
      t.forced_wait = 5s;
      llama->SetTimings(t);
      return rt;
    };
    options.manifest_loader = manifest::NewManifestLoader({(root / "manifest").string()});
    options.detect_vendor = [] { return std::string("cpu"); };
    options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
    mgr_ = manager::NewInferenceManager(nullptr, nullptr, std::move(options));
    auto launch_settings = manager::modelrecord::NewFileLaunchConfigStore(root / "data");
    ASSERT_TRUE(launch_settings) << launch_settings.error().message();
    // The store is attached before any launch, so that the options StartAsAPerson uses are there
    // for the tests of kept settings.
    mgr_->Launcher().SetLaunchConfigStore(*launch_settings);
    ASSERT_TRUE(mgr_->Start(base::Context()));
    store_ = std::make_shared<Store>(root.string());
    service_ = std::make_unique<Service>(NewManagerInference(mgr_), store_);
    ASSERT_TRUE(service_->ServiceStartup(base::Context()));
  }

  void TearDown() override {
    // The service goes first, so it no longer uses the manager while models are being stopped. The
    // manager is null when a test ended before Build created it.
    service_.reset();
    if (mgr_) (void)mgr_->StopAllRunningModels(base::Context());
  }

  // Starts "tiny" as a person would, with options of their own; the instance.
  runtime::ModelRuntimeInfo StartAsAPerson() {
    runtime::ModelStartOptions opts;
    auto chat = std::make_shared<runtime::ChatModelOptions>(runtime::NewChatModelOptions("text-generation"));
    // Both values differ from SmallRun's 512 and 2, so a check can tell the person's settings from
    // the benchmark's.
    chat->ContextSize = 1024;
    chat->Threads = 1;
    opts.Options = chat;
    auto info = mgr_->LaunchModel(base::Context(), "tiny", &opts);
    // The helper returns a value, which rules out the ASSERT macros; failures are recorded with
    // EXPECT and an empty record is returned.
    EXPECT_TRUE(info) << info.error().message();
    // The instance is read with the same call ExpectRunningAsBefore uses, so the two records
    // compare like with like.
    auto where = mgr_->GetModelRuntimeInfo("tiny");
    EXPECT_TRUE(where);
    return where ? *where : runtime::ModelRuntimeInfo{};
  }

  // The model runs again as it ran before the benchmark.
  void ExpectRunningAsBefore(const runtime::ModelRuntimeInfo& before) {
    EXPECT_EQ(mgr_->GetRunningModelStatus("tiny"), "running");
    auto now = mgr_->GetModelRuntimeInfo("tiny");
    ASSERT_TRUE(now) << now.error().message();
    EXPECT_EQ(now->RunStatus, "running");
    EXPECT_EQ(now->InferenceEngine, before.InferenceEngine);
    EXPECT_EQ(now->LlamaCppVariant, before.LlamaCppVariant);
    EXPECT_EQ(now->Options, before.Options);
    // The fixed number backs up the comparison above: a model left at the benchmark's 512 fails
    // here.
    EXPECT_EQ(now->ContextSize, 1024);
  }

  RunConfig SmallRun() {
    RunConfig c;
    c.ModelName = "tiny";
    c.Variants = {"standard"};
    // One variant and one size make one case. Two sizes, as some tests set, make two cases in the
    // order given.
    c.ContextSizes = {512};
    // One repeat sends two requests, hence the two samples and the progress total of 2 expected
    // below.
    c.RepeatCount = 1;
    // These win over the settings the model keeps; tests that want the kept ones measured clear
    // this map.
    c.SharedParams = {{"threads", 2}, {"threads_batch", 2}, {"gpu_layers", 0}};
    c.Request.UserPrompt = "Write one short sentence about the sea.";
    c.Request.MaxTokens = 16;
    c.Request.Temperature = 0.1;
    c.Request.TimeoutSeconds = 120;
    return c;
  }

  // One small run to its end; the stored record.
  RunRecord RunToEnd(std::chrono::seconds limit) { return RunToEnd(SmallRun(), limit); }
  RunRecord RunToEnd(const RunConfig& c, std::chrono::seconds limit) {
    auto run = service_->StartRunConfig(base::Context(), c);
    EXPECT_TRUE(run) << run.error().message();
    if (!run) return {};
    EXPECT_TRUE(testkit::Eventually(
        [&] {
          auto r = store_->Get(run->ID);
          // Any other status ends the wait, a failed run included; judging the outcome is left to
          // the caller.
          return r && r->Status != "queued" && r->Status != "running";
        },
        limit));
    // The final status can be stored while the service is still at work, so the record and the
    // model's state are looked at after this.
    service_->Wait();
    return *store_->Get(run->ID);
  }

  // The run's figures are plausible; the model, stopped before, is stopped.
  void ExpectPlausible(const RunRecord& r, bool stopped = true) {
    // The size is asserted first because Cases[0] is read next.
    ASSERT_EQ(r.Cases.size(), 1u);
    const CaseResult& c = r.Cases[0];
    EXPECT_EQ(r.Status, "succeeded") << r.ErrorMessage << " / " << c.Error;
    EXPECT_EQ(c.Status, "succeeded") << c.Error;
    EXPECT_GT(c.PredictedTokensTPS, 0);
    EXPECT_GT(c.PromptTokensTPS, 0);
    EXPECT_GT(c.TTFTMSAvg, 0);
    EXPECT_GT(c.OutputTokens, 0);
    EXPECT_GT(c.Port, 0);
    EXPECT_EQ(c.EffectiveLaunchParams.at("context_size"), 512);
    EXPECT_EQ(c.Samples.size(), 2u);
    // Callers pass false when the model was running before the run, as it should then be running
    // again.
    if (stopped) EXPECT_EQ(mgr_->GetRunningModelStatus("tiny"), "stopped");

    auto exported = service_->ExportRun(base::Context(), r.ID);
    ASSERT_TRUE(exported);
    // The export prints two decimals, so a speed of 41.5 is looked for as "41.50".
    const std::string decode = fmt::format("{:.2f}", c.PredictedTokensTPS);
    EXPECT_THAT(exported->Markdown, ::testing::HasSubstr("| tiny | standard | 512 | succeeded |"));
    EXPECT_THAT(exported->Markdown, ::testing::HasSubstr(decode));
    EXPECT_THAT(exported->CSV, ::testing::HasSubstr("tiny,standard,512,succeeded,"));
    // The log folders go by model, variant and context size, then by request and attempt.
    const fs::path case_dir = fs::path(r.LogDir) / "tiny" / "standard" / "ctx_512";
    EXPECT_TRUE(fs::exists(case_dir / "effective_launch_options.json"));
    EXPECT_TRUE(fs::exists(case_dir / "02_second_pair_01" / "attempt_01" / "response_stream.sse"));
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the manager,
  // store and service that use files under it.
  testutil::TempDir dir_;
  fs::path llama_exe_;
  std::shared_ptr<manager::InferenceManager> mgr_;
  manifest::RuntimeManifest runtime_manifest_;
  manifest::ModelManifest model_manifest_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Service> service_;
};

TEST_F(BenchmarkEngineTest, FakeServerRunThroughTheManager) {
  const fs::path model = dir_.path() / "tiny.gguf";
  // Four bytes are enough for the fake server. The temporary stream closes at the end of the
  // statement, so the file is complete before Build copies it.
  std::ofstream(model) << "GGUF";
  Build(kFake, model);
  ExpectPlausible(RunToEnd(60s));
}

// The model a person was using runs again after the benchmark, with the
// options they started it with.
TEST_F(BenchmarkEngineTest, FakeServerRunGivesTheRunningModelBack) {
  const fs::path model = dir_.path() / "tiny.gguf";
  std::ofstream(model) << "GGUF";
  Build(kFake, model);
  const runtime::ModelRuntimeInfo before = StartAsAPerson();
  ExpectPlausible(RunToEnd(60s), false);
  ExpectRunningAsBefore(before);
}

// A run canceled while a request streams puts the model back too; until
// then the run says which case it is at and what it does.
TEST_F(BenchmarkEngineTest, FakeServerCanceledRunShowsProgressAndGivesTheModelBack) {
  const fs::path model = dir_.path() / "tiny.gguf";
  std::ofstream(model) << "GGUF";
  Build(kFake, model);
  // Sixteen tokens at four a second: the first request streams for seconds.
  std::string slow;
  // The reply has 64 words, more than the 16 tokens a request may produce, so the token limit
  // decides the length: 16 at 4 a second is about four seconds.
  for (int i = 0; i < 64; ++i) slow += "sea ";
  std::ofstream(llama_exe_.parent_path() / "fake-llama-server.json")
      << nlohmann::json{{"reply", slow}, {"tokens_per_second", 4}}.dump();
  const runtime::ModelRuntimeInfo before = StartAsAPerson();
  RunConfig c = SmallRun();
  // The second size gives the progress a total of 2 and leaves a case outstanding when the cancel
  // arrives.
  c.ContextSizes = {512, 768};
  auto run = service_->StartRunConfig(base::Context(), c);
  ASSERT_TRUE(run) << run.error().message();
  std::optional<RunProgress> seen;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        auto r = service_->GetRun(base::Context(), run->ID);
        // Progress is absent outside a run and passes through other stages, so the first record at
        // "request" is copied out for the checks below.
        if (r && r->Progress && r->Progress->Stage == "request") seen = r->Progress;
        return seen.has_value();
      },
      60s));
  EXPECT_EQ(seen->CaseIndex, 1);
  EXPECT_EQ(seen->TotalCases, 2);
  EXPECT_EQ(seen->ContextSize, 512);
  EXPECT_GE(seen->Request, 1);  // a busy machine may first be seen at the second
  EXPECT_EQ(seen->Requests, 2);
  ASSERT_TRUE(service_->CancelRun(base::Context(), run->ID));
  // Cancelling does not wait for the run to wind down; this does, so the model is back before it
  // is checked.
  service_->Wait();
  auto r = store_->Get(run->ID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "canceled");
  EXPECT_FALSE(r->Progress);
  ExpectRunningAsBefore(before);
}

// A model the person has started is measured with the settings it keeps for
// its next start, and a size above its context is skipped with the reason.
void ExpectTheKeptSettingsMeasured(const RunRecord& r) {
  ASSERT_EQ(r.Cases.size(), 2u) << r.ErrorMessage;
  const CaseResult& run = r.Cases[0];
  EXPECT_EQ(run.Status, "succeeded") << run.Error;
  EXPECT_EQ(run.Case.ContextSize, 512);
  EXPECT_EQ(run.EffectiveLaunchParams.at("context_size"), 512);
  // This is StartAsAPerson's thread count; SmallRun's would be 2. The context of 512 comes from
  // the run, not from the kept 1024.
  EXPECT_EQ(run.EffectiveLaunchParams.at("threads"), 1);
  // The person set neither of these, so they must not turn up among the launch parameters.
  EXPECT_FALSE(run.EffectiveLaunchParams.count("gpu_layers"));
  EXPECT_FALSE(run.EffectiveLaunchParams.count("batch_size"));
  EXPECT_TRUE(run.KeptLaunchSettings);
  const CaseResult& skipped = r.Cases[1];
  EXPECT_EQ(skipped.Case.ContextSize, 4096);
  EXPECT_EQ(skipped.Status, "skipped");
  // The 2048 is the context_size that ModelManifestJSON states.
  EXPECT_EQ(skipped.Error, "context size 4096 exceeds the 2048-token context of model \"tiny\"");
  // A skipped case does not make the run a failure.
  EXPECT_EQ(r.Status, "succeeded");
}

TEST_F(BenchmarkEngineTest, FakeServerMeasuresTheKeptLaunchSettingsAndSkipsASizeAboveTheContext) {
  const fs::path model = dir_.path() / "tiny.gguf";
  std::ofstream(model) << "GGUF";
  Build(kFake, model);
  StartAsAPerson();
  // The launch served to leave settings behind; the run then begins with the model stopped.
  ASSERT_TRUE(mgr_->StopModel("tiny"));
  RunConfig c = SmallRun();
  c.SharedParams.clear();
  c.ContextSizes = {512, 4096};
  ExpectTheKeptSettingsMeasured(RunToEnd(c, 60s));
}

TEST_F(BenchmarkEngineTest, EngineRealServerMeasuresTheKeptLaunchSettingsAndSkipsASizeAboveTheContext) {
  const fs::path exe = Env("BRINDELL_TEST_LLAMA_SERVER");
  const fs::path model = Env("BRINDELL_TEST_TINY_MODEL");
  // The check stands before Build, which would otherwise copy from paths that may be empty.
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  Build(exe, model);
  StartAsAPerson();
  ASSERT_TRUE(mgr_->StopModel("tiny"));
  RunConfig c = SmallRun();
  c.SharedParams.clear();
  c.ContextSizes = {512, 4096};
  ExpectTheKeptSettingsMeasured(RunToEnd(c, 240s));
}

TEST_F(BenchmarkEngineTest, EngineRealServerRunHasPlausibleSpeedsAndGivesTheModelBack) {
  const fs::path exe = Env("BRINDELL_TEST_LLAMA_SERVER");
  const fs::path model = Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  Build(exe, model);
  // This run comes before the person's start because it expects the model stopped at its end; the
  // second expects it running.
  ExpectPlausible(RunToEnd(240s));
  const runtime::ModelRuntimeInfo before = StartAsAPerson();
  ExpectPlausible(RunToEnd(240s), false);
  ExpectRunningAsBefore(before);
}

}  // namespace
}  // namespace brindell::service::modelbenchmark
