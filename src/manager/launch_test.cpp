// Model launch, start options, status, stop and uninstall over fake runtimes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "manager/contract/options.h"
#include "manager/launch.h"
#include "manager/lookup.h"
#include "manager/modelrecord/modelrecord.h"
#include "manager/runtime_ops.h"
#include "manager/test_util.h"
#include "runtime/options/type_options.h"
#include "runtime/server/start_error.h"
#include "runtime/server/start_roles.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"

namespace brindell::manager {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::Harness;
using testutil::ManifestJSON;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An installed chat model of those engines.
runtime::ModelInfo Chat(const std::string& name, std::vector<std::string> engines = {"llama.cpp"}) {
  // The list must hold at least one engine, because engines[0] is read without a check. The
  // manifest names them all, while the first one is also passed on its own: Chat("multi",
  // {"whisper-cpp", "llama.cpp"}) passes whisper-cpp there.
  runtime::ModelInfo m = testutil::Model(ManifestJSON(name, engines, "text-generation"), engines[0]);
  m.InstallPath = "/models/" + name;
  return m;
}

// A manager over a llama.cpp runtime (with variants) and a speech runtime,
// with launch stores and ports handed out in order from 20001.
struct LaunchHarness {
  // Members are destroyed in reverse order, so h, which has the directory both stores were opened
  // on, outlives this struct's own pointers to them.
  Harness h;
  std::shared_ptr<testkit::FakeVariantRuntime> llama = std::make_shared<testkit::FakeVariantRuntime>("llama.cpp");
  std::shared_ptr<testkit::FakeRuntime> whisper = testutil::Fake("whisper-cpp");
  std::shared_ptr<modelrecord::FileRecordStore> records;
  std::shared_ptr<modelrecord::FileLaunchConfigStore> configs;
  // Atomic because the picker runs on whichever thread launches, and some tests launch through
  // std::async. The tests also use it as a pick counter: a second start on 20002 shows that a
  // fresh port was picked.
  std::atomic<int> next_port{20001};
  std::atomic<bool> ports_exhausted{false};

  // The llama models are set before Register. StatusTest gives whisper its model after
  // registration and therefore follows up with refreshEntry.
  explicit LaunchHarness(std::vector<runtime::ModelInfo> llama_models = {Chat("qwen")}) {
    llama->SetModels(std::move(llama_models));
    ManagerOptions options;
    // The picker captures this, so the harness has to stay where it was built. It ignores the port
    // list it is given and does not test whether the number is free, which lets a test aim a
    // launch at a port that is already held.
    options.pick_port = [this](const std::vector<int>&) -> base::Result<int> {
      if (ports_exhausted) return base::Err("无法在32256次尝试内找到可用端口");
      // The post-increment hands out 20001 and leaves 20002 for the next pick. The exhausted
      // branch above returns first, so a refused pick uses up no number.
      return next_port++;
    };
    h.Register({llama, whisper}, std::move(options));
    records = *modelrecord::NewFileRecordStore(h.dir.path());
    configs = *modelrecord::NewFileLaunchConfigStore(h.dir.path());
    // The launcher gets the same store objects the tests keep, so a test can read what a launch
    // wrote, or save settings before the launch, without reopening any file.
    h.mgr->Launcher().SetRecordStore(records);
    h.mgr->Launcher().SetLaunchConfigStore(configs);
  }

  // Returns one model's history with the oldest attempt first, so recs[0] is the first try and
  // back() the latest. A failed read marks the test as failed and yields an empty list, which the
  // size checks of the callers then catch.
  std::vector<modelrecord::ModelLaunchRecord> Records(const std::string& model) {
    auto r = records->GetRecordsByModel(model);
    EXPECT_TRUE(r);
    std::vector<modelrecord::ModelLaunchRecord> out = r ? *r : std::vector<modelrecord::ModelLaunchRecord>{};
    std::reverse(out.begin(), out.end());  // oldest first
    return out;
  }
  // Keeps the published order and filters by model name, because StatusTest has several models
  // changing state in one event log.
  std::vector<std::string> States(const std::string& model) {
    std::vector<std::string> out;
    for (const auto& e : h.events.Of("model_state_changed")) {
      if (e.Data["model_name"] == model) out.push_back(e.Data["state"].get<std::string>());
    }
    return out;
  }
};

runtime::InstallState State(std::string stage, int progress) {
  runtime::InstallState s;
  s.Stage = std::move(stage);
  s.Progress = progress;
  return s;
}

// Builds the structured error of a start that lacks its runtime variant. The variant is named both
// in the message and in the variant_id detail; the retry test expects exactly that variant to be
// installed rather than "standard".
base::Error VariantMissing(const std::string& variant) {
  runtime::StartModelError e{std::string(runtime::kStartRuntimeNotInstalled),
                             "llama.cpp variant " + variant + " is not installed"};
  e.WithDetail("variant_id", variant);
  return e.ToError();
}

TEST(LaunchTest, FirstLaunchInstallsTheRuntimeStartsAndRecordsThenTheNextReuses) {
  LaunchHarness t;
  t.llama->SetInstallStatus("uninstalled");
  // The fake starts out uninstalled, and the script below feeds two progress reports through the
  // install. Their 40 and 90 come back unscaled as updating_runtime:40 and updating_runtime:90 in
  // the stage list.
  t.llama->SetInstallMarksInstalled(true);
  t.llama->SetInstallScript({State("downloading", 40), State("extracting", 90)}, {});
  std::vector<std::string> stages;
  runtime::ModelStartOptions opts;
  // stages is captured by reference and has no lock; it is read only once LaunchModel has
  // returned.
  opts.Progress = [&](runtime::ModelStartProgress p) { stages.push_back(p.Stage + ":" + std::to_string(p.Progress)); };

  auto info = t.h.mgr->LaunchModel(base::Context(), "qwen", &opts);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Port, 20001);
  EXPECT_EQ(info->RunStatus, "running");
  EXPECT_EQ(info->InferenceEngine, "llama.cpp");
  // The launch writes into the caller's own options object, so a caller that uses it again finds
  // this flag set.
  EXPECT_TRUE(opts.AutoUpdateRuntime);
  EXPECT_EQ(t.llama->InstalledVariants(), std::vector<std::string>{"standard"});
  // ElementsAre checks both order and completeness, so an extra or repeated report fails here as
  // well.
  EXPECT_THAT(stages, ElementsAre("checking_runtime:0", "updating_runtime:40", "updating_runtime:90",
                                  "starting_model:100", "running:100"));

  // The install's events come first, then the model's states.
  std::vector<std::string> order;
  // Runs of the same type are folded into one entry: installing, installing, installed, changed,
  // changed becomes three entries. A type that came back later, such as an install event after a
  // state change, would add a fourth and fail the check.
  for (const auto& type : t.h.events.Types()) {
    if (type == "runtime_installing" || type == "runtime_installed" || type == "model_state_changed") {
      if (order.empty() || order.back() != type) order.push_back(type);
    }
  }
  EXPECT_THAT(order, ElementsAre("runtime_installing", "runtime_installed", "model_state_changed"));
  EXPECT_THAT(t.States("qwen"), ElementsAre("loading", "running"));

  // The default chat options reach the runtime and the history.
  auto starts = t.llama->ModelStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].port, 20001);
  // No settings were saved beforehand, so 4096 is the chat default. The temperature checked
  // further down is a default too, which shows that the history keeps the resolved options and not
  // just what the caller passed.
  EXPECT_EQ(starts[0].options["context_size"], 4096);
  auto recs = t.Records("qwen");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Status, "success");
  EXPECT_EQ(recs[0].Port, 20001);
  EXPECT_EQ(recs[0].InferenceEngine, "llama.cpp");
  EXPECT_EQ(recs[0].StartOptionsVersion, 3);
  EXPECT_EQ(recs[0].Options["temperature"], 0.7);
  auto saved = t.configs->GetConfig("qwen");
  // Two checks are needed: the outer one for a failed read, the inner one for a model without
  // saved settings. Only then may the value be dereferenced twice below.
  ASSERT_TRUE(saved && saved->has_value());
  EXPECT_EQ((*saved)->InferenceEngine, "llama.cpp");

  // Running: the instance is reused without a start, an event or a record.
  auto again = t.h.mgr->LaunchModel(base::Context(), "qwen");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Port, 20001);
  // These counts are the totals left by the first launch: one start, two states, one record, one
  // install. Any further work done by the second launch would raise one of them.
  EXPECT_EQ(t.llama->ModelStarts().size(), 1u);
  EXPECT_EQ(t.States("qwen").size(), 2u);
  EXPECT_EQ(t.Records("qwen").size(), 1u);
  EXPECT_EQ(t.llama->InstallCalls(), 1);
}

TEST(LaunchTest, AMissingVariantIsInstalledAndTheStartRetriedOnANewPort) {
  LaunchHarness t;
  // The first start reports the missing variant and the second succeeds. Each attempt picks its
  // own port and leaves its own record, so the failed one stays in the history under 20001 and the
  // good one under 20002.
  t.llama->SetStartModelResults({tl::unexpected(VariantMissing("zezadi-zevevev")), base::Ok()});
  auto info = t.h.mgr->LaunchModel(base::Context(), "qwen");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(t.llama->InstalledVariants(), std::vector<std::string>{"zezadi-zevevev"});
  auto starts = t.llama->ModelStarts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].port, 20001);
  EXPECT_EQ(starts[1].port, 20002);
  EXPECT_EQ(info->Port, 20002);
  auto recs = t.Records("qwen");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Status, "failed");
  EXPECT_EQ(recs[0].Port, 20001);
  EXPECT_THAT(recs[0].ErrorMessage, HasSubstr("is not installed"));
  EXPECT_EQ(recs[1].Status, "success");
  EXPECT_EQ(recs[1].Port, 20002);
  // The retry does not show in the published states: there is one "loading" for both attempts and
  // no "failed" between them.
  EXPECT_THAT(t.States("qwen"), ElementsAre("loading", "running"));

  // A second report of the missing variant is final.
  LaunchHarness u;
  // Only one result is scripted although two starts are expected to fail, so the test counts on
  // the fake giving that result again.
  u.llama->SetStartModelResults({tl::unexpected(VariantMissing("zezadi-zevevev"))});
  auto failed = u.h.mgr->LaunchModel(base::Context(), "qwen");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("failed to start model: start_model[RUNTIME_NOT_INSTALLED]"));
  EXPECT_EQ(u.llama->ModelStarts().size(), 2u);
  EXPECT_EQ(u.Records("qwen").size(), 2u);
  EXPECT_THAT(u.States("qwen"), ElementsAre("loading", "failed"));
}

// The error code and message are the same for every caller; the log tail in the detail is the only
// thing that tells a bind failure from a broken model file.
base::Error ExitedBeforeReady(const std::string& log_tail) {
  runtime::StartModelError e{std::string(runtime::kStartProcessExited), "llama-server exited before ready"};
  e.WithDetail(std::string(runtime::kDetailRecentLogTail), log_tail);
  return e.ToError();
}

// A port taken between its pick and the engine's bind moves the start to
// another port; an engine that ended for any other reason is not started again.
TEST(LaunchTest, AStartWhosePortWasTakenUnderItMovesToAnotherPort) {
  // The "never binds" case returns this same text, with port 20001 in it, for starts on the
  // following ports too, and a further start is still expected. The number in the text therefore
  // need not match the port being tried.
  const std::string kCannotBind = "main: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: 20001";
  const std::string kBadModel = "llama_model_load: error loading model: tensor data is not within file bounds";
  // Either sign of a taken port is enough to move on. "held port" logs a bad model yet gets a
  // second start because the port is still occupied, while the same log on an unoccupied port ends
  // after one start. "never binds" stops after four starts; its six scripted failures outnumber
  // them, so the limit ends the launch and not the end of the script.
  struct Case {
    const char* name;
    bool held;  // the first port picked is held by someone else
    std::vector<base::Status> results;
    std::size_t starts;
    bool launched;
  } cases[] = {
      {"held port", true, {tl::unexpected(ExitedBeforeReady(kBadModel)), base::Ok()}, 2, true},
      {"the engine could not bind, the holder gone", false, {tl::unexpected(ExitedBeforeReady(kCannotBind)), base::Ok()}, 2, true},
      {"another reason", false, {tl::unexpected(ExitedBeforeReady(kBadModel)), base::Ok()}, 1, false},
      {"never binds", false, std::vector<base::Status>(6, tl::unexpected(ExitedBeforeReady(kCannotBind))), 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the launch so that the port stays occupied until the iteration ends. It is
    // opened in every case but used only where held is set.
    testkit::SilentLoopbackPort holder;
    ASSERT_NE(holder.port(), 0);
    LaunchHarness t;
    if (c.held) t.next_port = holder.port();
    // Read before the launch, since each pick advances next_port. With a first port of 20001 the
    // expected ports are 20001, 20002 and so on, one per start.
    const int first = t.next_port;
    t.llama->SetStartModelResults(c.results);
    auto info = t.h.mgr->LaunchModel(base::Context(), "qwen");
    EXPECT_EQ(static_cast<bool>(info), c.launched);
    auto starts = t.llama->ModelStarts();
    ASSERT_EQ(starts.size(), c.starts);
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i].port, first + static_cast<int>(i));
    // Both cases that launch need exactly two starts, so the running instance sits one port above
    // the first pick.
    if (info) EXPECT_EQ(info->Port, first + 1);
    if (!info) EXPECT_THAT(info.error().message(), HasSubstr("PROCESS_EXITED"));
    EXPECT_EQ(t.Records("qwen").size(), c.starts);
  }
}

TEST(LaunchTest, ConcurrentLaunchesOfOneModelStartItOnce) {
  LaunchHarness t;
  // Holding the start keeps the first launch in flight for as long as the test needs, and waiting
  // for its start to appear makes sure it leads before the second launch begins.
  t.llama->HoldStartModel(true);
  auto first = std::async(std::launch::async, [&] { return t.h.mgr->LaunchModel(base::Context(), "qwen"); });
  ASSERT_TRUE(testkit::Eventually([&] { return t.llama->ModelStarts().size() == 1; }));
  // By its alias-free name and while the first start is still held.
  auto second = std::async(std::launch::async, [&] { return t.h.mgr->LaunchModel(base::Context(), "qwen"); });
  std::this_thread::sleep_for(100ms);
  // wait_for(0s) only polls: a timeout means the second launch has not returned while the first
  // start is held. The hold has to be lifted before either get(), which would otherwise block.
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  t.llama->HoldStartModel(false);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Port, b->Port);
  EXPECT_EQ(t.llama->ModelStarts().size(), 1u);
  EXPECT_EQ(t.Records("qwen").size(), 1u);

  // A waiter whose own context ends stops waiting; the launch goes on.
  LaunchHarness u;
  u.llama->HoldStartModel(true);
  auto leader = std::async(std::launch::async, [&] { return u.h.mgr->LaunchModel(base::Context(), "qwen"); });
  ASSERT_TRUE(testkit::Eventually([&] { return u.llama->ModelStarts().size() == 1; }));
  // The deadline belongs to the waiter's context alone. The leader runs under a context of its
  // own, so it still succeeds once the hold is lifted.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 100ms);
  auto waiter = u.h.mgr->LaunchModel(ctx, "qwen");
  ASSERT_FALSE(waiter);
  u.llama->HoldStartModel(false);
  EXPECT_TRUE(leader.get());
}

TEST(LaunchTest, ALaunchWaitsForARunningInstallOfItsRuntimeInsteadOfInstallingAgain) {
  LaunchHarness t;
  t.llama->SetInstallStatus("uninstalled");
  t.llama->SetInstallMarksInstalled(true);
  t.llama->HoldInstall(true);
  // This call has to return while the install is still held, so the install goes on in the
  // background and the launch below meets it in progress.
  ASSERT_TRUE(t.h.mgr->Runtimes().InstallRuntimeVariant("llama.cpp", "standard", true));
  ASSERT_TRUE(testkit::Eventually([&] { return t.llama->InstallCalls() == 1; }));
  // Set from the launching thread and read by the test thread, hence atomic. The install is
  // released only after the launch has reported that it is preparing the runtime, which guarantees
  // that the two overlap.
  std::atomic<bool> waiting{false};
  runtime::ModelStartOptions opts;
  opts.Progress = [&](runtime::ModelStartProgress p) {
    if (p.Stage == "updating_runtime" && p.RuntimeStage == "preparing") waiting = true;
  };
  auto launch = std::async(std::launch::async, [&] { return t.h.mgr->LaunchModel(base::Context(), "qwen", &opts); });
  ASSERT_TRUE(testkit::Eventually([&] { return waiting.load(); }));
  t.llama->HoldInstall(false);
  auto info = launch.get();
  ASSERT_TRUE(info) << info.error().message();
  // The single call is the install started by the test itself; a launch that installed again would
  // make it two.
  EXPECT_EQ(t.llama->InstallCalls(), 1);

  // An install of another variant in progress fails the launch.
  LaunchHarness u;
  u.llama->SetInstallStatus("uninstalled");
  u.llama->HoldInstall(true);
  ASSERT_TRUE(u.h.mgr->Runtimes().InstallRuntimeVariant("llama.cpp", "zezadi-zevevev", true));
  ASSERT_TRUE(testkit::Eventually([&] { return u.llama->InstallCalls() == 1; }));
  // This launch runs on the test's own thread while the install is held, so the refusal must come
  // without waiting for that install to end. The hold is lifted only afterwards.
  auto refused = u.h.mgr->LaunchModel(base::Context(), "qwen");
  u.llama->HoldInstall(false);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr("runtime llama.cpp is installing variant zezadi-zevevev; cannot update variant standard"));
  EXPECT_THAT(refused.error().message(), HasSubstr("start_model[RUNTIME_INSTALL_FAILED]"));
}

TEST(LaunchTest, FailuresBeforeTheStartAreRecordedWithoutStateEvents) {
  // The model "absent" keeps the install path that Chat gave it; only its Status differs, so the
  // status alone makes the launch refuse it.
  LaunchHarness t({Chat("qwen"), [] {
                     auto m = Chat("absent");
                     m.Status = "uninstalled";
                     return m;
                   }()});
  // The cases share one harness and run in order: the second one clears the port exhaustion set by
  // the first. recorded_engine is the engine the history should name, which is the requested one
  // even if the model does not declare it, and empty when the model is not installed.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string model;
    std::string engine;
    const char* want;
    const char* recorded_engine;
  } cases[] = {
      {"no free port", [&] { t.ports_exhausted = true; }, "qwen", "", "failed to pick a free port: ", "llama.cpp"},
      {"engine not declared", [&] { t.ports_exhausted = false; }, "qwen", "whisper-cpp",
       "inference engine whisper-cpp does not support model qwen", "whisper-cpp"},
      {"model not installed", [] {}, "absent", "", "model is not installed: absent", ""},
  };
  for (const auto& c : cases) {
    c.arrange();
    runtime::ModelStartOptions opts;
    opts.InferenceEngine = c.engine;
    auto r = t.h.mgr->LaunchModel(base::Context(), c.model, &opts);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want)) << c.name;
    auto recs = t.Records(c.model);
    ASSERT_FALSE(recs.empty()) << c.name;
    // back() is the newest record. The second case needs this, because the record of the first
    // case for the same model is still in the list.
    EXPECT_EQ(recs.back().Status, "failed") << c.name;
    EXPECT_EQ(recs.back().Port, 0) << c.name;
    EXPECT_EQ(recs.back().InferenceEngine, c.recorded_engine) << c.name;
    EXPECT_TRUE(t.States(c.model).empty()) << c.name;
  }
  EXPECT_TRUE(t.llama->ModelStarts().empty());

  auto unknown = t.h.mgr->LaunchModel(base::Context(), "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "failed to get model info: can't find model [nobody]");

  // Explicit options of another model type, and a skipped history.
  runtime::ModelStartOptions embed;
  embed.Options = std::make_shared<runtime::EmbeddingModelOptions>(runtime::NewEmbeddingModelOptions());
  embed.SkipLaunchHistory = true;
  auto mismatch = t.h.mgr->LaunchModel(base::Context(), "qwen", &embed);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "options type embedding does not match model type text-generation");
  // The two records come from the first two cases above. The mismatch would have added a third
  // without SkipLaunchHistory.
  EXPECT_EQ(t.Records("qwen").size(), 2u);
}

TEST(LaunchTest, AFailedStartIsPublishedRecordedAndKeepsTheSavedSettings) {
  LaunchHarness t;
  modelrecord::LaunchConfig cfg{.ModelName = "qwen",
                                .ModelType = "text-generation",
                                .InferenceEngine = "llama.cpp",
                                .Options = {{"context_size", 8192}, {"_scratch", 1}}};
  ASSERT_TRUE(t.configs->SaveConfig(&cfg));
  // A plain error carries no structured start code, so neither the variant retry nor the port
  // retry applies and one start is expected.
  t.llama->SetStartModelResults({base::Err("out of memory")});
  auto r = t.h.mgr->LaunchModel(base::Context(), "qwen");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to start model: out of memory");
  EXPECT_THAT(t.States("qwen"), ElementsAre("loading", "failed"));
  // The saved settings were used and stay as they were.
  auto starts = t.llama->ModelStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].options["context_size"], 8192);
  auto saved = t.configs->GetConfig("qwen");
  ASSERT_TRUE(saved && saved->has_value());
  // Comparing the time stamp shows that the settings were not written again; comparing the options
  // would miss a rewrite with equal values. It relies on SaveConfig, which takes a pointer,
  // leaving the stored stamp in cfg.
  EXPECT_EQ((*saved)->UpdatedAt, cfg.UpdatedAt);
}

TEST(LaunchTest, SavedSettingsAreReusedOnlyWhileTheyFit) {
  // Each saved config holds 8192 where the default is 4096, so the context size seen by the
  // runtime tells which source was used. An empty ModelType does not count as a mismatch, but a
  // different one does. The cache flag stands for a variant of its own, so it fits only when the
  // model's allowed list contains that variant; an empty list does not.
  struct Case {
    const char* name;
    modelrecord::LaunchConfig saved;
    std::string wanted_variant;
    std::vector<std::string> allowed_variants;
    bool reused;
  } cases[] = {
      {"same engine and variant", {.ModelName = "qwen", .InferenceEngine = "llama.cpp", .Options = {{"context_size", 8192}}},
       "", {}, true},
      {"phison flag, variant allowed",
       {.ModelName = "qwen", .InferenceEngine = "llama.cpp",
        .Options = {{"context_size", 8192}, {"enable_phison_aicache", true}}},
       "", {"standard", "zezadi-zevevev"}, true},
      {"phison flag, variant not allowed",
       {.ModelName = "qwen", .InferenceEngine = "llama.cpp",
        .Options = {{"context_size", 8192}, {"enable_phison_aicache", true}}},
       "", {}, false},
      {"standard saved, other variant wanted",
       {.ModelName = "qwen", .InferenceEngine = "llama.cpp", .Options = {{"context_size", 8192}}},
       "zezadi-zevevev", {"standard", "zezadi-zevevev"}, false},
      {"another model type", {.ModelName = "qwen", .ModelType = "embedding", .InferenceEngine = "llama.cpp",
                              .Options = {{"context_size", 8192}}},
       "", {}, false},
  };
  for (const auto& c : cases) {
    auto model = Chat("qwen");
    // Must be set before the harness is built, as the harness takes a copy of the model.
    model.LlamaCppVariants = c.allowed_variants;
    LaunchHarness t({model});
    modelrecord::LaunchConfig cfg = c.saved;
    ASSERT_TRUE(t.configs->SaveConfig(&cfg));
    runtime::ModelStartOptions opts;
    opts.LlamaCppVariant = c.wanted_variant;
    auto info = t.h.mgr->LaunchModel(base::Context(), "qwen", &opts);
    ASSERT_TRUE(info) << c.name << ": " << info.error().message();
    auto starts = t.llama->ModelStarts();
    ASSERT_EQ(starts.size(), 1u) << c.name;
    // Settings that do not fit are no failure: the launch still succeeds and falls back to the
    // defaults.
    EXPECT_EQ(starts[0].options["context_size"], c.reused ? 8192 : 4096) << c.name;
  }

  // A saved engine that is no longer enabled is passed over.
  LaunchHarness t({Chat("multi", {"whisper-cpp", "llama.cpp"})});
  modelrecord::LaunchConfig cfg{.ModelName = "multi", .InferenceEngine = "whisper-cpp"};
  ASSERT_TRUE(t.configs->SaveConfig(&cfg));
  EXPECT_EQ(t.h.mgr->Launcher().latestCompatibleSuccessfulEngine("multi", nullptr, Chat("multi", {"whisper-cpp"})),
            "whisper-cpp");
  t.whisper->SetEnabled(false);
  // The saved settings are the same as in the call above and only the runtime was switched off, so
  // the empty answer comes from the enabled check.
  EXPECT_EQ(t.h.mgr->Launcher().latestCompatibleSuccessfulEngine("multi", nullptr, Chat("multi", {"whisper-cpp"})), "");
}

TEST(StartOptionsTest, TypedRecordsByModelTypeAndEngine) {
  auto model = [](std::string type) {
    runtime::ModelInfo m;
    m.Name = "m";
    m.Type = std::move(type);
    return m;
  };
  auto chat = optionsFromMap("llama.cpp", Json::object(), model("text-generation"));
  ASSERT_TRUE(chat);
  EXPECT_EQ((*chat)->ToMap()["context_size"], 4096);
  EXPECT_EQ((*chat)->ToMap()["top_k"], 40);
  auto mm = optionsFromMap("llama.cpp", {{"context_size", 2048}}, model("multimodal"));
  ASSERT_TRUE(mm);
  EXPECT_EQ((*mm)->GetType(), "multimodal");
  EXPECT_EQ((*mm)->ToMap()["context_size"], 2048);
  // Speech synthesis outside audio.cpp always takes the fixed defaults.
  auto tts = optionsFromMap("sherpa-onnx", {{"speed", 2.0}}, model("tts"));
  ASSERT_TRUE(tts);
  // The reference cast throws std::bad_cast if the record has another type, so this line checks
  // the type as well as the value. The 2.0 from the table has no effect.
  EXPECT_EQ(dynamic_cast<runtime::TTSModelOptions&>(**tts).Speed, 1.0);
  auto audio = optionsFromMap("audio.cpp", Json::object(), model("tts"));
  ASSERT_TRUE(audio);
  EXPECT_NE(dynamic_cast<runtime::AudioCppModelOptions*>(audio->get()), nullptr);
  auto gen = optionsFromMap("sherpa-onnx", Json::object(), model("audio-generation"));
  // The engine decides here: sherpa-onnx is accepted for "tts" above but refused for
  // "audio-generation".
  ASSERT_FALSE(gen);
  EXPECT_EQ(gen.error().message(), "audio-generation model requires audio.cpp");
  auto other = optionsFromMap("x", Json::object(), model("weird"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "unsupported model type: weird");
  auto comfy = optionsFromMap("comfyui", Json::object(), model("image-generation"));
  ASSERT_TRUE(comfy);
  EXPECT_NE(dynamic_cast<runtime::ComfyUIModelOptions*>(comfy->get()), nullptr);

  runtime::ModelStartOptions phison;
  phison.Options = std::make_shared<runtime::ChatModelOptions>(runtime::NewChatModelOptions("text-generation"));
  dynamic_cast<runtime::ChatModelOptions&>(*phison.Options).EnablePhisonAICache = true;
  // No variant is set on the options, so the answer comes from the cache flag in the typed record.
  // Without options it is "standard".
  EXPECT_EQ(runtime::VariantForStart(&phison), "zezadi-zevevev");
  EXPECT_EQ(runtime::VariantForStart(nullptr), "standard");
  runtime::ModelInfo intel = model("text-generation");
  // Vendor is still empty here, so the platform text decides; the same model with a different
  // vendor set gives false below.
  EXPECT_TRUE(runtime::modelUsesIntelLaunchPlatform("Intel", intel));
  intel.Vendor = "nvidia";
  EXPECT_FALSE(runtime::modelUsesIntelLaunchPlatform("intel", intel));
  runtime::RemoteStartRole remote;
  runtime::TraitsStartRole local({});
  // All three calls pass the same model, so only the role makes the difference.
  EXPECT_FALSE(modelRequiresInstallPath(&remote, intel));
  EXPECT_TRUE(modelRequiresInstallPath(&local, intel));
  EXPECT_TRUE(modelRequiresInstallPath(nullptr, intel));
}

TEST(StatusTest, RunStateStopAndStopAll) {
  LaunchHarness t({Chat("qwen"), Chat("phi")});
  t.whisper->SetModels({Chat("voice", {"whisper-cpp"})});
  // The whisper runtime was registered without models, so the manager has to read its list again
  // before "voice" can be launched.
  t.h.mgr->Catalog().refreshEntry(base::Context(), "whisper-cpp", false);
  EXPECT_EQ(t.h.mgr->GetRunningModelStatus("qwen"), "stopped");
  // An unknown model and a stopped one have the same status text. GetModelRuntimeInfo is what
  // separates them: it succeeds for the stopped model and returns an error for the unknown one.
  EXPECT_EQ(t.h.mgr->GetRunningModelStatus("nobody"), "stopped");
  auto stopped_info = t.h.mgr->GetModelRuntimeInfo("qwen");
  ASSERT_TRUE(stopped_info);
  EXPECT_NE(stopped_info->RunStatus, "running");
  EXPECT_EQ(t.h.mgr->GetModelRuntimeInfo("nobody").error().message(), "model [nobody] is not running");

  ASSERT_TRUE(t.h.mgr->LaunchModel(base::Context(), "qwen"));
  ASSERT_TRUE(t.h.mgr->LaunchModel(base::Context(), "voice"));
  EXPECT_EQ(t.h.mgr->GetRunningModelStatus("qwen"), "running");
  auto running = t.h.mgr->GetModelRuntimeInfo("qwen");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->Port, 20001);
  auto target = t.h.mgr->GetTargetRuntimeModelStatus(base::Context(), "qwen");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->status, "running");
  EXPECT_EQ(target->info->Port, 20001);

  // Stopping a running model announces it once; stopping it again only asks the runtime.
  ASSERT_TRUE(t.h.mgr->StopModel("qwen"));
  EXPECT_EQ(t.h.mgr->GetRunningModelStatus("qwen"), "stopped");
  ASSERT_TRUE(t.h.mgr->StopModel("qwen"));
  EXPECT_EQ(t.llama->ModelStops().size(), 2u);
  EXPECT_THAT(t.States("qwen"), ElementsAre("loading", "running", "stopped"));

  // Stop-all goes on past a failure and reports it.
  ASSERT_TRUE(t.h.mgr->LaunchModel(base::Context(), "phi"));
  // Only the llama runtime is made to fail, while "phi" and "voice" are both running. "voice" on
  // the other runtime must still end up stopped, and "phi" keeps counting as running because its
  // stop did not succeed.
  t.llama->SetStopModelResult(base::Err("stuck"));
  auto all = t.h.mgr->StopAllRunningModels(base::Context());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "stuck");
  EXPECT_EQ(t.h.mgr->GetRunningModelStatus("voice"), "stopped");
  EXPECT_EQ(t.h.mgr->GetRunningModelStatus("phi"), "running");
}

TEST(StatusTest, UninstallStopsARunningModelFirstAndKeepsItWhenTheStopFails) {
  LaunchHarness t;
  ASSERT_TRUE(t.h.mgr->LaunchModel(base::Context(), "qwen"));
  t.llama->SetStopModelResult(base::Err("stuck"));
  auto refused = t.h.mgr->UninstallModel("qwen");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "stuck");
  // The failed stop ends the uninstall before anything is announced, so the model can be
  // uninstalled by a later call once the stop works.
  EXPECT_TRUE(t.h.events.Of("model_uninstalled").empty());

  t.llama->SetStopModelResult(base::Ok());
  ASSERT_TRUE(t.h.mgr->UninstallModel("qwen"));
  auto gone = t.h.events.Of("model_uninstalled");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Data["model_name"], "qwen");
  EXPECT_EQ(gone[0].Data["runtime"], "llama.cpp");
  // A single "stopped" covers both attempts, so the refused uninstall published no state of its
  // own.
  EXPECT_THAT(t.States("qwen"), ElementsAre("loading", "running", "stopped"));
  EXPECT_EQ(t.h.mgr->UninstallModel("nobody").error().message(), "model not found: nobody");
}

}  // namespace
}  // namespace brindell::manager
