// The manager's core: registration, start and stop, the health watch and its
// de-duplicated announcements, the event sinks and the settings.
#include "manager/catalog.h"
#include "manager/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "manager/contract/options.h"
#include "manager/contract/shared_config.h"
#include "manager/runtime_ops.h"
#include "manager/test_util.h"
#include "runtime/server/start_error.h"
#include "testing/common/wait.h"

namespace brindell::manager {
namespace {

using testutil::Fake;
using testutil::Harness;

// Builds the failure a health check returns when it can name the models it hit. The names end up
// joined ahead of the text, so {"a", "b"} with "timeout" reads "a,b: timeout". A plain base::Err
// carries no models, which is the other case the health tests cover.
base::Error HealthError(const std::string& runtime, std::vector<std::string> models, const std::string& text) {
  return runtime::RuntimeHealthError(runtime, std::move(models), base::Error(text)).ToError();
}

// Four fakes stand for the cases Start tells apart: installed, not installed, disabled, and
// installed but failing to start.
TEST(ManagerStartTest, StartsOnlyEnabledInstalledRuntimesAndSkipsKindsThatFailToBuild) {
  Harness h;
  auto installed = Fake("openai-compatible");
  auto uninstalled = Fake("sd-cpp");
  uninstalled->SetInstallStatus("uninstalled");
  auto disabled = Fake("whisper-cpp");
  disabled->SetEnabled(false);
  auto failing = Fake("mineru");
  failing->SetStartResult(base::Err("boom"));
  h.Build({installed, uninstalled, disabled, failing});

  // Start succeeds although one runtime cannot start; that failure is only logged, as the error
  // count below shows.
  ASSERT_TRUE(h.mgr->Start(base::Context()));

  EXPECT_EQ(installed->StartCalls(), 1);
  EXPECT_EQ(failing->StartCalls(), 1);
  EXPECT_EQ(uninstalled->StartCalls(), 0);
  EXPECT_EQ(disabled->StartCalls(), 0);
  EXPECT_EQ(h.logs->Count(logger::Level::kError, "启动运行时失败"), 1);
  // The other twelve kinds are absent: each is logged once and not registered.
  EXPECT_EQ(h.logs->Count(logger::Level::kWarn, "runtime factory not found for llama.cpp"), 1);
  EXPECT_EQ(h.logs->Count(logger::Level::kWarn, "runtime factory not found for edge-tts"), 1);
  // Registration does not depend on being installed, enabled or able to start, so all four fakes
  // are listed. The names come back sorted, not in the order the fakes were passed.
  EXPECT_EQ(h.mgr->sortedRuntimeNames(),
            (std::vector<std::string>{"mineru", "openai-compatible", "sd-cpp", "whisper-cpp"}));
  auto missing = h.mgr->GetRuntime("llama.cpp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "runtime not found");
  // Start returns after the warm-up of every enabled runtime, the disabled one left alone.
  EXPECT_TRUE(h.mgr->Catalog().isLoaded("openai-compatible"));
  // The warm-up goes by enabled, not by installed: sd-cpp was not started, yet its catalogue entry
  // is loaded.
  EXPECT_TRUE(h.mgr->Catalog().isLoaded("sd-cpp"));
  EXPECT_EQ(disabled->ListCalls(), 0);

  // A second Start changes nothing.
  ASSERT_TRUE(h.mgr->Start(base::Context()));
  // Still 1: the runtime is not started again while the manager is already running.
  EXPECT_EQ(installed->StartCalls(), 1);

  ASSERT_TRUE(h.mgr->Stop(base::Context()));
  EXPECT_EQ(installed->StopCalls(), 1);
  // Stop also reaches the disabled runtime, which Start had left alone.
  EXPECT_EQ(disabled->StopCalls(), 1);
}

// The manager gets null for both collaborators and a factory that refuses every kind, so each call
// below has to cope with nothing behind it.
TEST(ManagerStartTest, StopBeforeStartAndWithoutCollaboratorsSucceeds) {
  auto mgr = NewInferenceManager(nullptr, nullptr,
                                 {.create_runtime = [](const runtime::Name&, const std::string&)
                                      -> base::Result<std::shared_ptr<runtime::Runtime>> { return base::Err("no"); },
                                  .system_specs = score::SystemSpecs{}});
  // Stop comes first to show that it needs no earlier Start, and that it does not keep the Start
  // after it from succeeding.
  EXPECT_TRUE(mgr->Stop(base::Context()));
  EXPECT_TRUE(mgr->Start(base::Context()));
  // Kinds that cannot be built leave the registry empty without making Start fail.
  EXPECT_TRUE(mgr->sortedRuntimeNames().empty());
  EXPECT_EQ(mgr->GetConfig(), nullptr);
  EXPECT_EQ(mgr->Downloader(), nullptr);
  mgr->ApplyDownloadSettings(config::DownloadSettings{});  // no downloader: nothing happens
  // Without a configuration the parse mode falls back to "pipeline".
  EXPECT_EQ(mgr->MinerUDefaultParseMode(), "pipeline");
}

// The factory is asked for two different kinds, but both fakes report the type "llama.cpp". The
// registry goes by the reported type, so the second one built takes the place of the first.
TEST(ManagerStartTest, TwoKindsReportingOneTypeKeepTheLaterCreated) {
  Harness h;
  auto first = Fake("llama.cpp");
  auto second = Fake("llama.cpp");
  ManagerOptions options;
  options.create_runtime = [&](const runtime::Name& kind,
                               const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
    if (kind == "llama.cpp") return std::shared_ptr<runtime::Runtime>(first);
    if (kind == "audio.cpp") return std::shared_ptr<runtime::Runtime>(second);  // created last
    return base::Err("absent");
  };
  options.system_specs = score::SystemSpecs{};
  auto mgr = NewInferenceManager(nullptr, nullptr, std::move(options));
  ASSERT_TRUE(mgr->registerDefaultRuntimes());
  auto got = mgr->GetRuntime("llama.cpp");
  ASSERT_TRUE(got);
  // The pointers are compared because the two fakes report the same type, so the type could not
  // tell them apart.
  EXPECT_EQ(got->get(), second.get());
}

// One fake goes through a sequence of health results, and the number of announcements is followed
// from step to step.
TEST(ManagerHealthTest, RepeatedFailureIsAnnouncedOncePerModel) {
  Harness h;
  auto rt = Fake("llama.cpp");
  h.Register({rt});
  // Each call reads the event log afresh, so the counts below are running totals for the whole
  // test.
  auto errors = [&] { return h.events.Of("model_runtime_error"); };

  rt->SetHealth(base::Err(HealthError("llama.cpp", {"a", "b"}, "port 1 unavailable")));
  h.mgr->checkAllRuntimesHealth();
  h.mgr->checkAllRuntimesHealth();
  // Two checks of two models give 2 events, not 4, because the second check finds the same text
  // for each model.
  ASSERT_EQ(errors().size(), 2u);
  EXPECT_EQ(errors()[0].Data["model_name"], "a");
  EXPECT_EQ(errors()[1].Data["model_name"], "b");
  EXPECT_EQ(errors()[0].Data["runtime"], "llama.cpp");
  // Each event carries the full text with both names; only model_name says which model it is for.
  EXPECT_EQ(errors()[0].Data["error"], "a,b: port 1 unavailable");
  auto states = h.events.Of("model_state_changed");
  // The state change is held back together with the error event, so it too appears once for each
  // model.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].Data["state"], "error");
  EXPECT_EQ(states[0].Data["previous_state"], "running");
  EXPECT_EQ(states[0].Data["message"], "a,b: port 1 unavailable");

  // A different text is news; so is the same text after a passing check.
  rt->SetHealth(base::Err(HealthError("llama.cpp", {"a", "b"}, "timeout")));
  h.mgr->checkAllRuntimesHealth();
  // The new text is announced for both models: 2 + 2 = 4.
  EXPECT_EQ(errors().size(), 4u);
  rt->SetHealth({});
  // The passing check makes the manager forget the last text. Without it the "timeout" that
  // follows would count as a repeat and the total would stay at 4.
  h.mgr->checkAllRuntimesHealth();
  rt->SetHealth(base::Err(HealthError("llama.cpp", {"a", "b"}, "timeout")));
  h.mgr->checkAllRuntimesHealth();
  EXPECT_EQ(errors().size(), 6u);

  // Still starting: neither announced nor cleared.
  rt->SetHealth(base::Err(base::Error("模型正在启动中", runtime::kRuntimeStartingCode)));
  h.mgr->checkAllRuntimesHealth();
  rt->SetHealth(base::Err(HealthError("llama.cpp", {"a", "b"}, "timeout")));
  h.mgr->checkAllRuntimesHealth();
  // Staying at 6 proves both halves. Announcing the starting error would have raised the count,
  // and clearing on it would have let the repeated "timeout" through, giving 8.
  EXPECT_EQ(errors().size(), 6u);
  // Every failure refreshed the catalogue entry with notice.
  EXPECT_GE(h.events.Of("model_catalog_changed").size(), 4u);
}

// A failure that names no models still has to be de-duplicated, so it is remembered under the
// runtime itself and announced once with an empty model name.
TEST(ManagerHealthTest, FailureWithoutModelsIsKeyedByRuntimeAndClearedWithIt) {
  Harness h;
  auto rt = Fake("whisper-cpp");
  auto uninstalled = Fake("sd-cpp");
  uninstalled->SetInstallStatus("uninstalled");
  // The failing health result is there to be noticed: if the check did ask this runtime, an extra
  // error event would appear as well as a call.
  uninstalled->SetHealth(base::Err("never asked"));
  h.Register({rt, uninstalled});

  rt->SetHealth(base::Err("server gone"));
  h.mgr->checkAllRuntimesHealth();
  h.mgr->checkAllRuntimesHealth();
  auto errors = h.events.Of("model_runtime_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Data["model_name"], "");
  EXPECT_EQ(errors[0].Data["error"], "server gone");
  rt->SetHealth({});
  // The passing check drops the remembered failure, so the same "server gone" counts as new and
  // the total becomes 2.
  h.mgr->checkAllRuntimesHealth();
  rt->SetHealth(base::Err("server gone"));
  h.mgr->checkAllRuntimesHealth();
  EXPECT_EQ(h.events.Of("model_runtime_error").size(), 2u);
  // The health check passes over a runtime that is not installed.
  EXPECT_EQ(uninstalled->HealthCalls(), 0);
}

TEST(ManagerHealthTest, WatchRunsOnItsIntervalUntilStop) {
  Harness h;
  auto rt = Fake("openai-compatible");
  h.Build({rt}, {.health_interval = std::chrono::milliseconds(10)});
  // Building the manager does not start the watch; checks begin with Start.
  EXPECT_EQ(rt->HealthCalls(), 0);
  ASSERT_TRUE(h.mgr->Start(base::Context()));
  ASSERT_TRUE(testkit::Eventually([&] { return rt->HealthCalls() >= 2; }));
  ASSERT_TRUE(h.mgr->Stop(base::Context()));
  // The count is taken once Stop has returned. The 50 ms that follow would hold about five
  // intervals of 10 ms, enough for a watch still running to raise it.
  const int after_stop = rt->HealthCalls();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rt->HealthCalls(), after_stop);
}

// The manager is made by hand instead of through Harness, so that it begins without an event bus.
TEST(ManagerSinksTest, ImageProgressReachesTheBusOnlyOnceOneIsAttached) {
  auto rt = Fake("sd-cpp");
  ManagerOptions options;
  options.create_runtime = [&](const runtime::Name& kind,
                               const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
    if (kind == "sd-cpp") return std::shared_ptr<runtime::Runtime>(rt);
    return base::Err("absent");
  };
  options.system_specs = score::SystemSpecs{};
  auto mgr = NewInferenceManager(nullptr, nullptr, std::move(options));
  ASSERT_TRUE(mgr->registerDefaultRuntimes());
  // A runtime registered while there is no bus gets no progress callback.
  EXPECT_FALSE(rt->HasImageProgressCallback());

  testutil::EventLog events;
  // Attaching the bus later reaches runtimes that are already registered, so the order of
  // registration and attachment does not matter.
  mgr->SetEventManager(events.bus());
  ASSERT_TRUE(rt->HasImageProgressCallback());
  rt->EmitImageProgress({.ModelName = "z", .Runtime = "sd-cpp", .RequestID = "r1", .Phase = "sampling",
                         .Progress = 40, .Current = 4, .Total = 10, .Message = "step"});
  auto got = events.Of("image_generation_progress");
  ASSERT_EQ(got.size(), 1u);
  // The whole object is compared, so a field added to the event or left out of it fails the test
  // too.
  EXPECT_EQ(got[0].Data, (base::Json{{"model_name", "z"}, {"runtime", "sd-cpp"}, {"request_id", "r1"},
                                     {"phase", "sampling"}, {"progress", 40}, {"current", 4}, {"total", 10},
                                     {"message", "step"}}));
  // Detaching the bus takes the callback off the runtime again.
  mgr->SetEventManager(nullptr);
  EXPECT_FALSE(rt->HasImageProgressCallback());
  // The test's own shared pointer keeps the runtime alive past the manager. A catalogue callback
  // left in place would make the next line call into a destroyed object.
  mgr.reset();  // the runtime outlives the manager and no longer calls it
  rt->InvalidateCatalog();
}

// Surrounding blanks, a trailing slash and "." or ".." steps do not make two paths differ, while
// letter case does. Two blank paths count as the same, but a blank one never equals a real one.
TEST(ManagerSettingsTest, SameConfigPath) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/data/models", "/data/models", true},   {" /data/models ", "/data/models", true},
      {"/data/models/", "/data/models", true},  {"/data/./models", "/data/models", true},
      {"/data/x/../models", "/data/models", true}, {"", "  ", true},
      {"", "/data/models", false},              {"/data/Models", "/data/models", false},
      {"/data/models", "/data/other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameConfigPath(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// The braces fill the storage record by position, so the parameters follow the order of its
// fields: models, runtimes, apps, temp.
config::Config Storage(std::string models, std::string runtimes, std::string apps, std::string temp) {
  config::Config c;
  c.Storage = {std::move(models), std::move(runtimes), std::move(apps), std::move(temp)};
  return c;
}

TEST(ManagerSettingsTest, ReplaceGlobalConfigMovesRuntimesOnlyForChangedModelAndRuntimeFolders) {
  testutil::TempDir dir;
  config::Config initial = Storage("/m", "/r", "/a", "/t");
  initial.General.CacheDir = (dir.path() / "cache").string();
  initial.General.DataDir = (dir.path() / "data").string();
  // The test keeps this holder as well as handing it to the harness, so it can see a replacement
  // from outside the manager.
  auto shared = NewSharedConfig(initial);
  Harness h;
  auto a = Fake("openai-compatible");
  auto b = Fake("sd-cpp");
  h.Build({a, b}, {}, shared);
  ASSERT_TRUE(h.mgr->registerDefaultRuntimes());
  ASSERT_NE(h.mgr->Downloader(), nullptr);

  // "/m/" and " /r" only spell the current folders differently, and the apps and temp folders
  // really change. Neither is a reason to move a runtime.
  config::Config only_apps = Storage("/m/", " /r", "/a2", "/t2");
  h.mgr->ReplaceGlobalConfig(only_apps);
  EXPECT_TRUE(a->MigrateCalls().empty());
  EXPECT_EQ(shared->Get()->Storage.AppsDir, "/a2");  // every holder sees the new record

  config::Config both = Storage("/m2", "/r2", "/a2", "/t2");
  both.API.MinerUDefaultParseMode = " hybrid ";
  h.mgr->ReplaceGlobalConfig(both);
  using Calls = std::vector<std::pair<std::string, std::string>>;
  // Each runtime is told of the runtimes folder first and the models folder second, once each; the
  // comparison fixes that order.
  EXPECT_EQ(a->MigrateCalls(), (Calls{{"runtimes", "/r2"}, {"models", "/m2"}}));
  EXPECT_EQ(b->MigrateCalls(), (Calls{{"runtimes", "/r2"}, {"models", "/m2"}}));
  // The blanks around the mode are trimmed before it is matched.
  EXPECT_EQ(h.mgr->MinerUDefaultParseMode(), "hybrid");
  EXPECT_EQ(h.mgr->GetConfig()->Storage.ModelsDir, "/m2");

  // Anything but "hybrid" in lower case ends as "pipeline", including "Hybrid". The value set
  // before the loop is "hybrid", so the first round proves that the fallback really replaces it.
  for (const char* mode : {"Hybrid", "pipeline", "", "other"}) {
    both.API.MinerUDefaultParseMode = mode;
    h.mgr->ReplaceGlobalConfig(both);
    EXPECT_EQ(h.mgr->MinerUDefaultParseMode(), "pipeline") << mode;
  }
}

// A reader thread runs against 2000 replacements and counts the records whose two folders do not
// belong together.
TEST(ManagerSettingsTest, ReadersNeverSeeAHalfReplacedConfiguration) {
  auto shared = NewSharedConfig(Storage("/m0", "/r0", "", ""));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      // One Get serves both fields. Two separate calls could rightly return two different records
      // and would be counted as torn.
      auto c = shared->Get();
      // Dropping the slash and the letter leaves the shared number: "/m17" and "/r17" both give
      // "17".
      if (c->Storage.ModelsDir.substr(2) != c->Storage.RuntimesDir.substr(2)) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // The suffix varies the length as well as the text: 53 gives "53xxx", since 53 % 50 is 3.
    // Strings that grow and shrink make a mixed record easier to notice.
    const std::string n = std::to_string(i) + std::string(static_cast<std::size_t>(i % 50), 'x');
    shared->Replace(Storage("/m" + n, "/r" + n, "", ""));
  }
  // The flag has to be set before the join, since the reader loops until it sees it.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST(ManagerSettingsTest, RuntimePassthroughsOfUnknownRuntimeFail) {
  Harness h;
  auto rt = Fake("openai-compatible");
  h.Register({rt});
  const std::string name = "no-such";
  // The calls return different result types. Mapping each value to nothing turns them all into
  // base::Status, so one loop can check the lot.
  std::vector<base::Status> results = {
      h.mgr->Runtimes().GetRuntimeConfig(name).map([](auto&&) {}),
      h.mgr->Runtimes().GetRuntimeConfigWithMeta(name).map([](auto&&) {}),
      h.mgr->Runtimes().GetRuntimeConfigMetas(name).map([](auto&&) {}),
      h.mgr->Runtimes().SetRuntimeConfig(name, nullptr),
      h.mgr->Runtimes().SaveRuntimeConfig(name),
      h.mgr->Runtimes().LoadRuntimeConfig(name),
      h.mgr->Runtimes().GetRuntimeFullInfo(name).map([](auto&&) {}),
      h.mgr->Runtimes().GetRuntimeInstallStatus(name).map([](auto&&) {}),
      h.mgr->Runtimes().CheckRuntimeUpdateRequired(name).map([](auto&&) {}),
      h.mgr->Runtimes().UninstallRuntime(name),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "runtime not found");
  }
  // The same kind of call with the registered name succeeds, so the failures above come from the
  // name alone.
  auto cfg = h.mgr->Runtimes().GetRuntimeConfig("openai-compatible");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, rt->GetConfig());
}

TEST(ManagerRegistryTest, ListAllRuntimesKeepsEnabledRuntimesWhoseManifestFitsTheirPlatform) {
  Harness h;
  // Here os is the platform the manifest supports; the runtime itself stays linux, amd64 and cpu.
  // A fake made with "windows" therefore has a manifest that does not fit it. The accelerator
  // vendor "all" matches cpu.
  auto make = [](const std::string& type, const std::string& os) {
    auto rt = Fake(type);
    runtime::RuntimeInfo info;
    info.Os = "linux";
    info.Arch = "amd64";
    info.Vendor = "cpu";
    info.InstallStatus = "installed";
    manifest::RuntimeManifest m;
    m.name = type;
    manifest::Architecture a;
    a.os = os;
    a.arch = "amd64";
    manifest::XPU x;
    x.vendor = "all";
    a.xpus = std::vector<manifest::XPU>{x};
    m.architectures = std::vector<manifest::Architecture>{a};
    info.Manifest = std::make_shared<const manifest::RuntimeManifest>(m);
    rt->SetInfo(info);
    return rt;
  };
  auto fits_b = make("whisper-cpp", "linux");
  auto fits_a = make("sd-cpp", "linux");
  auto windows_only = make("mineru", "windows");
  auto disabled = make("comfyui", "linux");
  disabled->SetEnabled(false);
  // whisper-cpp is registered before sd-cpp, yet the list below has them the other way round,
  // sorted by type.
  h.Register({fits_b, fits_a, windows_only, disabled});
  auto list = h.mgr->ListAllRuntimes();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Type, "sd-cpp");
  EXPECT_EQ((*list)[1].Type, "whisper-cpp");
}

TEST(ManagerRegistryTest, RefreshAllSupportedRuntimesAsksRegisteredEnabledEngines) {
  Harness h;
  auto enabled = Fake("llama.cpp");
  auto disabled = Fake("sd-cpp");
  disabled->SetEnabled(false);
  h.Register({enabled, disabled});
  // Registration may already have listed the models, so the test looks for a rise over this count
  // and not for a fixed number.
  const int before = enabled->ListCalls();
  runtime::ModelInfo m;
  m.Name = "x";
  // One engine is enabled, one disabled and one unknown to the manager; only the first may be
  // asked.
  m.InferenceEngines = {"llama.cpp", "sd-cpp", "not-registered"};
  h.mgr->refreshAllSupportedRuntimes(m);
  // The fake's rescan invalidates its catalogue entry, which is refreshed in the background.
  ASSERT_TRUE(testkit::Eventually([&] { return enabled->ListCalls() > before; }));
  EXPECT_EQ(disabled->ListCalls(), 0);
  // A model without engines leaves nothing to refresh, which is logged as a warning and is not an
  // error.
  h.mgr->refreshAllSupportedRuntimes(runtime::ModelInfo{});
  EXPECT_EQ(h.logs->Count(logger::Level::kWarn, "模型未指定推理引擎"), 1);
}

}  // namespace
}  // namespace brindell::manager
