#include "service/runtime/runtime_service.h"
#include "manager/contract/options.h"

#include <gtest/gtest.h>

#include "base/error/invalid_request.h"
#include "base/file.h"
#include "base/text/text.h"
#include "config/build_mode.h"
#include "config/openrouter.h"
#include "manager/runtime_ops.h"
#include "platform/keyring.h"
#include "service/runtime/panel.h"
#include "service/runtime/test_util.h"
#include "shell/bridge/binding.h"
#include "shell/bridge/bridge.h"
#include "shell/bridge/services.h"
#include "testing/common/wait.h"

namespace brindell::service::runtimesvc {
namespace {

using nlohmann::json;
using testutil::Harness;
namespace fs = std::filesystem;

// The desktop application's side of the bridge: its event hub, and the text
// every page would receive.
struct FakeShell {
  shell::EventHub hub;
  std::mutex mu;  // guards wire
  std::vector<std::string> wire;

  // The sink keeps this, so the object has to stay where it was built; the mutex member already
  // rules out copying and moving it.
  FakeShell() {
    hub.AddSink([this](const shell::FrontendEvent& ev) {
      std::lock_guard lock(mu);
      wire.push_back(shell::BridgeEventText(ev));
    });
  }
  // The returned function also holds this, so a FakeShell must outlive the service that was given
  // it. The tests declare the shell before the Harness, which makes it the later one to be
  // destroyed.
  PanelEmitFunc Emitter() {
    // The payload stays an OrderedJson up to the hub. A plain nlohmann::json would sort its keys
    // and put "data" ahead of "id", and the exact text comparisons below would fail.
    return [this](const std::string& name, const base::OrderedJson& payload) { hub.EmitOrdered(name, payload); };
  }
  // Gives back a copy taken under the lock, so a caller can index it without holding mu.
  std::vector<std::string> Wire() {
    std::lock_guard lock(mu);
    return wire;
  }
};

TEST(RuntimeServiceBridgeTest, BusEventsReachThePanelInOrderOnlyWhileStarted) {
  FakeShell shell;
  Harness h;
  RuntimeServiceOptions opts;
  opts.panel_emit = shell.Emitter();
  h.Build({}, {}, std::move(opts));
  // Published before ServiceStartup: the harness records it, but no bridge is on the bus yet, so
  // the wire stays empty.
  h.events.bus()->PublishModelInstalled("early", "llama.cpp");
  EXPECT_TRUE(shell.Wire().empty());

  ASSERT_TRUE(h.svc->ServiceStartup(base::Context()));
  h.events.bus()->PublishModelInstalled("qwen", "llama.cpp");
  auto published = h.events.Of("model_installed");
  // Both "early" and "qwen" were recorded, while only "qwen" was forwarded; hence index 1 here
  // matches index 0 on the wire.
  ASSERT_EQ(published.size(), 2u);
  const event::Event& e = published[1];
  ASSERT_EQ(shell.Wire().size(), 1u);
  // ID and timestamp are made when the event is published, so the expected text takes them from
  // the recorded event. The last two braces close the inner "data" object and the whole message.
  EXPECT_EQ(shell.Wire()[0], R"({"kind":"event","name":"brindell:event","data":{"id":")" + e.ID +
                                 R"(","type":"model_installed","timestamp":")" + e.Timestamp.FormatRFC3339Nano() +
                                 R"(","data":)" + e.Data.dump() + "}}");

  ASSERT_TRUE(h.svc->ServiceShutdown(base::Context()));
  h.events.bus()->PublishModelInstalled("late", "llama.cpp");
  // Still one message: "late" reached the bus after ServiceShutdown had removed the bridge.
  EXPECT_EQ(shell.Wire().size(), 1u);
}

// Calls forwardBrindellEvent directly, without ServiceStartup, so that the event's ID and time can
// be chosen by the test.
TEST(RuntimeServiceBridgeTest, TimestampTextAndCopiedData) {
  FakeShell shell;
  Harness h;
  RuntimeServiceOptions opts;
  opts.panel_emit = shell.Emitter();
  h.Build({}, {}, std::move(opts));
  // Nanoseconds since 1970. The LL suffixes keep the product, 1.7e18, in 64 bits. In the cases,
  // trailing zeros of the fraction go (120000000 ns gives ".12"), a whole second has no fraction,
  // and the offset in seconds moves the clock: 22:13:20 at +08:00 is 06:13:20 on the next day.
  const std::int64_t at = 1700000000LL * 1000000000LL;  // 2023-11-14T22:13:20Z
  struct Case {
    base::Time time;
    std::string want;
  } cases[] = {
      {base::Time::FromUnixNano(at), "2023-11-14T22:13:20Z"},
      {base::Time::FromUnixNano(at + 120000000), "2023-11-14T22:13:20.12Z"},
      {base::Time::FromUnixNano(at + 1, 8 * 3600), "2023-11-15T06:13:20.000000001+08:00"},
      {base::Time::FromUnixNano(at + 500000000, -(5 * 3600 + 30 * 60)), "2023-11-14T16:43:20.5-05:30"},
  };
  for (const auto& c : cases) {
    // "b" is written before "a", yet the expected text has "a" first: the event's Data is a
    // sorting json, while the envelope around it keeps its own order.
    event::Event e{"20231114221320.000000", "migrate_progress", c.time, json{{"b", 1}, {"a", {{"n", 2}}}}};
    h.svc->forwardBrindellEvent(e);
    // An assertion rather than an expectation, since back() on an empty vector is undefined. The
    // cases share one shell, so the newest message is the one to compare.
    ASSERT_FALSE(shell.Wire().empty());
    EXPECT_EQ(shell.Wire().back(), R"({"kind":"event","name":"brindell:event","data":{"id":"20231114221320.000000",)"
                                   R"("type":"migrate_progress","timestamp":")" +
                                       c.want + R"(","data":{"a":{"n":2},"b":1}}})");
  }
}

TEST(RuntimeServiceBridgeTest, WithoutTheApplicationEventsAreDropped) {
  Harness h;
  h.Build();
  ASSERT_TRUE(h.svc->ServiceStartup(base::Context()));
  h.events.bus()->PublishModelInstalled("qwen", "llama.cpp");
  // The bus still reaches its subscribers.
  EXPECT_EQ(h.events.Of("model_installed").size(), 1u);
  ASSERT_TRUE(h.svc->ServiceShutdown(base::Context()));
}

TEST(RuntimeServiceBindingTest, PublicMethodsBindAndAnswerThroughTheShell) {
  Harness h;
  h.Build();
  // This local hides the namespace alias fs for the rest of the test.
  auto fs = NewRuntimeFrontendService(h.svc);
  shell::ServiceRegistry registry;
  ASSERT_TRUE(registry.Register(fs));
  // Added after the service was registered, and still found by the call below. Its status
  // "installing" must answer false, as only "installed" counts.
  h.AddRuntime("whisper-cpp")->SetInstallStatus("installing");

  auto endpoint = registry.Call(base::Context(), "RuntimeService", "GetEndpoint", json::array());
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  // No server at hand: the configured port.
  EXPECT_EQ(*endpoint, (json{{"endpoint", "http://localhost:8080"}, {"port", 8080}, {"listening", true}}));
  auto installed = registry.Call(base::Context(), "RuntimeService", "IsRuntimeInstalled", json::array({"whisper-cpp"}));
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(*installed, json(false));
  // The outermost braces are the argument list, so the method gets one argument, the patch
  // {"api":{"port":9090}}.
  auto updated = registry.Call(base::Context(), "RuntimeService", "UpdateSystemConfig",
                               json::array({{{"api", {{"port", 9090}}}}}));
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ((*updated)["config"]["api"]["port"], 9090);
  auto empty = registry.Call(base::Context(), "RuntimeService", "UninstallRuntime", json::array({""}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "runtime name is empty");
}

// The configured port is taken, so the server listens on another: the
// endpoint and its change event carry the port in use, and no port at all
// while the server listens nowhere.
TEST(RuntimeServiceEndpointTest, AnswersThePortTheServerListensOnAndTellsWhenItMoves) {
  std::atomic<int> listening{0};  // outlives the service
  Harness h;
  RuntimeServiceOptions options;
  // Reads the atomic at each call, so the loop can move the port without building the service
  // again.
  options.api_listening_port = [&] { return listening.load(); };
  // The configured 8080 is in none of the expected answers, so a fall back to the configuration
  // would show. The second 0 case checks that a port once used is not remembered.
  h.Build([](config::Config& c) { c.API.Port = 8080; }, {}, std::move(options));
  const json idle{{"endpoint", ""}, {"port", 0}, {"listening", false}};
  struct Case {
    int port;
    json want;
  } cases[] = {
      {0, idle},
      {8081, {{"endpoint", "http://localhost:8081"}, {"port", 8081}, {"listening", true}}},
      {0, idle},
      {9123, {{"endpoint", "http://localhost:9123"}, {"port", 9123}, {"listening", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    listening = c.port;
    auto got = h.svc->GetEndpoint(base::Context());
    ASSERT_TRUE(got) << got.error().message();
    // Parsed again into a plain json so that the comparison ignores the key order of the
    // OrderedJson answer.
    EXPECT_EQ(json::parse(got->dump()), c.want);
    h.svc->PublishAPIEndpoint();
    auto told = h.events.Of(std::string(kEventAPIEndpointChanged));
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().Data, c.want);
  }
  // One event for each PublishAPIEndpoint call, those with no port included; GetEndpoint itself
  // publishes nothing.
  EXPECT_EQ(h.events.Of(std::string(kEventAPIEndpointChanged)).size(), std::size(cases));
}

// Some rows carry two faults at once to fix the order of the checks: an ended context with an
// empty name must answer "context canceled", not the name's error.
TEST(RuntimeServiceTest, CallsCheckTheTokenTheManagerAndTheirArgumentsFirst) {
  Harness h;
  h.Build();
  h.AddRuntime("whisper-cpp");
  auto [cancelled, cancel] = base::WithCancel(base::Context());
  cancel();
  RuntimeService bare(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  struct Case {
    const char* name;
    // Calls that return a Result drop their value through map, so that all rows fit one Status
    // signature.
    std::function<base::Status()> call;
    std::string want;
  } cases[] = {
      {"cancelled before the name check", [&] { return h.svc->UninstallRuntime(cancelled, ""); }, "context canceled"},
      {"cancelled before the manager check", [&] { return bare.ListRuntimes(cancelled).map([](auto&&) {}); },
       "context canceled"},
      {"no manager", [&] { return bare.SelectRuntimeVariant(base::Context(), "llama.cpp", "x"); },
       "inference manager not ready"},
      {"no manager for the endpoint", [&] { return bare.GetEndpoint(base::Context()).map([](auto&&) {}); },
       "inference manager not ready"},
      {"empty name", [&] { return h.svc->StartRuntimeInstall(base::Context(), ""); }, "runtime name is empty"},
      {"empty variant", [&] { return h.svc->StartRuntimeVariantInstall(base::Context(), "whisper-cpp", ""); },
       "variant id is empty"},
      {"empty variant to select", [&] { return h.svc->SelectRuntimeVariant(base::Context(), "whisper-cpp", ""); },
       "variant id is empty"},
      {"no variants", [&] { return h.svc->SelectRuntimeVariant(base::Context(), "whisper-cpp", "v1"); },
       "runtime whisper-cpp does not support variants"},
      {"nothing to cancel", [&] { return h.svc->CancelRuntimeInstall(base::Context(), "whisper-cpp"); },
       "runtime is not being installed"},
      {"unknown runtime", [&] { return h.svc->IsRuntimeInstalled(base::Context(), "nope").map([](auto&&) {}); },
       "runtime not found"},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
}

TEST(RuntimeServiceTest, InstallStartsInTheBackgroundBeyondTheCallersToken) {
  Harness h;
  h.Build();
  auto rt = h.AddRuntime("whisper-cpp");
  rt->SetInstallStatus("uninstalled");
  // Keeps the install running, so the checks between start and cancel don't race with its end.
  rt->HoldInstall(true);
  {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    ASSERT_TRUE(h.svc->StartRuntimeInstall(ctx, "whisper-cpp"));
    cancel();  // the panel call is over; the install goes on
  }
  ASSERT_TRUE(testkit::Eventually([&] { return rt->InstallCalls() == 1; }));
  EXPECT_TRUE(h.mgr->Runtimes().IsRuntimeInstalling("whisper-cpp"));
  auto installed = h.svc->IsRuntimeInstalled(base::Context(), "whisper-cpp");
  ASSERT_TRUE(installed);
  EXPECT_FALSE(*installed);
  ASSERT_TRUE(h.svc->CancelRuntimeInstall(base::Context(), "whisper-cpp"));
  // CancelRuntimeInstall can return before the install has wound down, so the end is polled for.
  ASSERT_TRUE(testkit::Eventually([&] { return !h.mgr->Runtimes().IsRuntimeInstalling("whisper-cpp"); }));
}

// The defaults, false and 4, are also what a refused change has to leave in place.
std::shared_ptr<brindell::runtime::Config> SettingsWithTwoKeys() {
  auto cfg = std::make_shared<brindell::runtime::Config>();
  cfg->RegisterConfig({.Key = "flag", .Type = "bool", .DefaultValue = false});
  cfg->RegisterConfig({.Key = "threads", .Type = "number", .DefaultValue = 4});
  return cfg;
}

TEST(RuntimeServiceConfigTest, OneInvalidValueChangesNothing) {
  Harness h;
  h.Build();
  auto rt = h.AddRuntime("whisper-cpp");
  ASSERT_TRUE(rt->SetConfig(SettingsWithTwoKeys()));
  // Each refusal is the caller's mistake (400), naming the key, with a code
  // the page words.
  struct Case {
    json values;
    std::string error;
    std::string code;
  } cases[] = {
      {{{"flag", true}, {"threads", "many"}}, "config key threads must be a number", "setting_wrong_type"},
      {{{"flag", "yes"}}, "config key flag must be a boolean", "setting_wrong_type"},
      // A key the runtime does not describe is refused the same way.
      {{{"flag", true}, {"thread", 8}}, "unknown setting thread", "setting_unknown"},
      {{{"Flag", true}}, "unknown setting Flag", "setting_unknown"},
  };
  // In the first case "flag" is valid and only "threads" is wrong. Storing values one by one would
  // leave flag true, so reading false afterwards shows that checking comes before storing. "Flag"
  // is refused because keys are matched by exact case.
  for (const Case& c : cases) {
    auto st = h.svc->SetRuntimeConfig(base::Context(), "whisper-cpp", c.values);
    ASSERT_FALSE(st) << c.values.dump();
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(base::ClientFaultStatus(st.error()), 400) << c.values.dump();
    EXPECT_TRUE(base::Is(st.error(), c.code)) << c.values.dump();
    EXPECT_EQ(rt->GetConfig()->Get("flag"), json(false));
    EXPECT_EQ(rt->GetConfig()->Get("threads"), json(4));
    EXPECT_FALSE(rt->GetConfig()->GetAll().contains("thread"));
  }

  ASSERT_TRUE(h.svc->SetRuntimeConfig(base::Context(), "whisper-cpp", {{"flag", true}, {"threads", 8}}));
  EXPECT_EQ(rt->GetConfig()->Get("flag"), json(true));
  EXPECT_EQ(rt->GetConfig()->Get("threads"), json(8));
  auto got = h.svc->GetRuntimeConfig(base::Context(), "whisper-cpp");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["config"]["threads"]["value"], 8);
  EXPECT_EQ((*got)["config"]["threads"]["meta"]["type"], "number");
}

TEST(RuntimeServiceConfigTest, LlamaCppSettingsWithoutTheRuntimeUseTheFileUnderTheRuntimesFolder) {
  Harness h;
  h.Build();
  const fs::path file = h.dir.path() / "data" / "runtimes" / "llama.cpp" / "config.json";
  ASSERT_TRUE(base::MakeDirs(file.parent_path()));
  ASSERT_TRUE(base::WriteFileAtomic(file, R"({"gpu_device_mode":"cpu"})"));

  auto got = h.svc->GetRuntimeConfig(base::Context(), "llama.cpp");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["config"]["gpu_device_mode"]["value"], "cpu");
  // A key the file lacks shows its registered default.
  ASSERT_TRUE((*got)["config"].contains("gpu_split_mode"));
  // Compared with the default in the key's own description, so the test holds whatever that
  // default is.
  EXPECT_EQ((*got)["config"]["gpu_split_mode"]["value"], (*got)["config"]["gpu_split_mode"]["meta"]["default_value"]);

  ASSERT_TRUE(h.svc->SetRuntimeConfig(base::Context(), "llama.cpp", {{"gpu_device_mode", "auto"}}));
  // Nothing is written until the panel saves.
  EXPECT_EQ(*base::ReadFile(file), R"({"gpu_device_mode":"cpu"})");
  // Setting and saving are separate calls, so the service must keep the same fallback settings
  // between them. Reading the file afresh here would write "cpu" back.
  ASSERT_TRUE(h.svc->SaveRuntimeConfig(base::Context(), "llama.cpp"));
  EXPECT_EQ(json::parse(*base::ReadFile(file))["gpu_device_mode"], "auto");

  auto other = h.svc->GetRuntimeConfig(base::Context(), "whisper-cpp");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "runtime not found");
  // Descriptions come from the runtime alone, so the settings file is no help here, even for
  // llama.cpp.
  auto metas = h.svc->GetRuntimeConfigMetas(base::Context(), "llama.cpp");
  ASSERT_FALSE(metas);
  EXPECT_EQ(metas.error().message(), "runtime not found");
}

TEST(RuntimeServiceConfigTest, WithoutARuntimesFolderThereIsNoFallback) {
  Harness h;
  h.Build();
  h.mgr->ReplaceGlobalConfig([&] {
    config::Config c = *h.mgr->GetConfig();
    // A single space: a blank path counts as no folder, just as an empty one would.
    c.Storage.RuntimesDir = " ";
    return c;
  }());
  auto got = h.svc->GetRuntimeConfig(base::Context(), "llama.cpp");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "runtime not found");
  auto saved = h.svc->SaveRuntimeConfig(base::Context(), "llama.cpp");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "runtime not found");
}

TEST(RuntimeServiceSystemInfoTest, RefreshesTheNPUModelsOnlyWhenTheFactsChange) {
  Harness h;
  utils::gpu::NPUInfo npu{.Present = true, .Vendor = "Intel", .Source = "pnp", .NPURuntimeSupported = true};
  std::mutex npu_mu;
  RuntimeServiceOptions opts;
  opts.detect_npu = [&] {
    std::lock_guard lock(npu_mu);
    return npu;
  };
  h.Build({}, {}, std::move(opts));
  auto rt = h.AddRuntime("brindell-npu-runtime");
  auto set = [&](auto edit) {
    std::lock_guard lock(npu_mu);
    edit(npu);
  };

  auto info = h.svc->GetSystemInfo(base::Context());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Status, "ok");
  EXPECT_EQ(info->AppName, "Brindell");
  EXPECT_EQ(info->Version, BRINDELL_VERSION);
  EXPECT_EQ(info->RunMode, config::BuildMode());
  EXPECT_EQ(info->GPUVendor, "cpu");
  EXPECT_EQ(info->NPU.Vendor, "Intel");
  EXPECT_EQ(rt->ListCalls(), 1);

  // lists is the running total of model listings, and the edits add up from step to step. " intel
  // " gives the same key as "Intel", so nothing is listed. Present turns false while Detecting is
  // true, and the refresh waits; clearing Detecting alone then brings the total to 2.
  struct Step {
    const char* name;
    std::function<void(utils::gpu::NPUInfo&)> edit;
    int lists;
  } steps[] = {
      {"unchanged", [](utils::gpu::NPUInfo&) {}, 1},
      {"vendor letter case", [](utils::gpu::NPUInfo& n) { n.Vendor = " intel "; }, 1},
      {"still detecting", [](utils::gpu::NPUInfo& n) { n.Present = false, n.Detecting = true; }, 1},
      {"gone", [](utils::gpu::NPUInfo& n) { n.Detecting = false; }, 2},
      {"gone again", [](utils::gpu::NPUInfo&) {}, 2},
  };
  for (const auto& s : steps) {
    set(s.edit);
    ASSERT_TRUE(h.svc->GetSystemInfo(base::Context())) << s.name;
    EXPECT_EQ(rt->ListCalls(), s.lists) << s.name;
  }
  base::OrderedJson j = *info;
  std::vector<std::string> keys;
  // Collects the keys in the order they are written, which a plain json would have sorted.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "version", "build_time", "app_name", "run_mode", "channel",
                                            "gpu_vendor", "npu"}));
}

TEST(RuntimeServiceOpenRouterTest, StoresATrimmedKeyAndRemovesABlankOne) {
  Harness h;
  auto keyring = std::make_shared<platform::MemoryKeyring>();
  RuntimeServiceOptions opts;
  opts.openrouter = std::make_shared<config::OpenRouterKeyStore>(keyring);
  h.Build({}, {}, std::move(opts));
  auto set = h.svc->UpdateOpenRouterSettings(base::Context(), "  sk-or-0123456789abcdef  ");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_TRUE(set->APIKeyConfigured);
  // The trimmed key has 22 characters: the first six and the last four show, and the twelve
  // between them become stars.
  EXPECT_EQ(set->MaskedAPIKey, "sk-or-************cdef");
  // Read from the keyring itself, to see that the whole key was stored without its outer spaces
  // and not in masked form.
  EXPECT_EQ(*keyring->Get(config::kOpenRouterKeyringService, config::kOpenRouterKeyringAccount),
            "sk-or-0123456789abcdef");
  auto cleared = h.svc->UpdateOpenRouterSettings(base::Context(), " ");
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->APIKeyConfigured);
  // A fresh read shows that the key is gone from the store, not just from the update's answer.
  auto read = h.svc->GetOpenRouterSettings(base::Context());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->APIKeyConfigured);
}

}  // namespace
}  // namespace brindell::service::runtimesvc
