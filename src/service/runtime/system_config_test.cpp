#include <gtest/gtest.h>

#include "base/error/invalid_request.h"
#include "base/file.h"
#include "manager/contract/options.h"
#include "service/runtime/runtime_service.h"
#include "service/runtime/test_util.h"
#include "testing/common/wait.h"

namespace brindell::service::runtimesvc {
namespace {

using nlohmann::json;
using testutil::Harness;
namespace fs = std::filesystem;

base::Result<json> Update(Harness& h, const json& patch) { return h.svc->UpdateSystemConfig(base::Context(), patch); }

TEST(SystemConfigTest, APIPortChangeIsSavedMadeLiveAndRestartsTheServerOnce) {
  Harness h;
  h.Build();
  auto out = Update(h, {{"api", {{"port", 9123}}}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out)["config"]["api"]["port"], 9123);
  EXPECT_EQ(h.FileConfig().API.Port, 9123);
  EXPECT_EQ(h.mgr->GetConfig()->API.Port, 9123);
  ASSERT_TRUE(testkit::Eventually([&] { return h.api_restarts.load() == 1; }));
  EXPECT_TRUE(h.Downloads().empty());

  // The same port again is no change.
  ASSERT_TRUE(Update(h, {{"api", {{"port", 9123}}}}));
  ASSERT_TRUE(Update(h, {{"api", {{"lan_accessible", true}}}}));
  ASSERT_TRUE(testkit::Eventually([&] { return h.api_restarts.load() == 2; }));
  EXPECT_TRUE(h.mgr->GetConfig()->API.LanAccessible);
  EXPECT_TRUE(h.Downloads().empty());
  EXPECT_EQ(h.logs->Count("system config update completed"), 3);
}

TEST(SystemConfigTest, DownloadChangeHandsTheWholeSectionAsTheFileHasIt) {
  Harness h;
  h.Build([](config::Config& c) {
    c.Download.ConcurrentDownloads = 7;
    c.Download.ParallelThreshold = 1234;
  });
  ASSERT_TRUE(Update(h, {{"download", {{"concurrent_downloads", 3}, {"parallel_threshold", 1}}}}));
  auto got = h.Downloads();
  ASSERT_EQ(got.size(), 1u);
  config::DownloadSettings want = config::DefaultDownloadSettings();
  want.ConcurrentDownloads = 3;
  want.ParallelThreshold = 1234;  // not a key the panel may change
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(h.FileConfig().Download, want);
  EXPECT_EQ(h.api_restarts.load(), 0);

  ASSERT_TRUE(Update(h, {{"download", nullptr}}));
  EXPECT_EQ(h.Downloads().size(), 1u);
  EXPECT_EQ(h.FileConfig().Download, want);
}

// This run listens on a stand-in because the configured port was busy: a
// save of other settings neither moves the server back nor writes the
// stand-in to the file.
TEST(SystemConfigTest, ASaveOfOtherSettingsLeavesTheServersPortAlone) {
  Harness h;
  h.Build();
  const std::int64_t configured = h.FileConfig().API.Port;
  const std::int64_t stand_in = configured + 1;
  h.loader->SetPortStandIn(configured, stand_in);
  config::Config live = *h.mgr->GetConfig();
  live.API.Port = stand_in;
  h.mgr->ReplaceGlobalConfig(live);

  ASSERT_TRUE(Update(h, {{"download", {{"concurrent_downloads", 2}}}}));
  ASSERT_TRUE(Update(h, {{"log", {{"level", "debug"}}}}));
  EXPECT_EQ(h.mgr->GetConfig()->API.Port, stand_in);
  EXPECT_EQ(h.FileConfig().API.Port, configured);
  EXPECT_EQ(h.FileConfig().Download.ConcurrentDownloads, 2);
  // A port the person names is a change, and moves the server once.
  ASSERT_TRUE(Update(h, {{"api", {{"port", configured}}}}));
  ASSERT_TRUE(testkit::Eventually([&] { return h.api_restarts.load() == 1; }));
  EXPECT_EQ(h.mgr->GetConfig()->API.Port, configured);
  EXPECT_EQ(h.api_restarts.load(), 1);
}

TEST(SystemConfigTest, KeysGivenAreTakenAsSentAndOthersStayAsTheFileHasThem) {
  Harness h;
  h.Build();
  const config::Config before = h.FileConfig();
  auto out = Update(h, {{"work",
                         {{"memory", {{"enabled", false}, {"auto_extract", false}, {"preload_limit", 0}}},
                          {"model_scheduling", {{"local_concurrency", 3}}},
                          {"tools", {{"exec_command", {{"timeout_seconds", 5}}}}}}},
                        {"general", {{"data_dir", "/elsewhere"}}},
                        {"storage", {{"models_dir", "/elsewhere/models"}}},
                        {"window", {{"width", 5}}},
                        {"api", {{"mineru_default_parse_mode", "  hybrid "}, {"log_request_payload", true}}},
                        {"log", {{"level", "debug"}, {"max_age", nullptr}}}});
  ASSERT_TRUE(out) << out.error().message();
  // Reading the file fills zero work values with defaults again, so the
  // values as saved are the live ones and the file's text.
  const config::Config after = *h.mgr->GetConfig();
  EXPECT_EQ(after.Work.Memory, (config::WorkMemoryConfig{false, false, 0}));
  EXPECT_EQ(after.Work.ModelScheduling.LocalConcurrency, 3);
  EXPECT_EQ(after.Work.ModelScheduling.IdleDelaySeconds, before.Work.ModelScheduling.IdleDelaySeconds);
  EXPECT_EQ(after.Work.Tools.ExecCommand.TimeoutSeconds, 5);
  EXPECT_EQ(after.Work.Tools.ExecCommand.Enabled, before.Work.Tools.ExecCommand.Enabled);
  const std::string file = *base::ReadFile(h.ConfigPath());
  EXPECT_NE(file.find("local_concurrency: 3"), std::string::npos) << file;
  EXPECT_NE(file.find("preload_limit: 0"), std::string::npos) << file;
  EXPECT_EQ(after.General, before.General);
  EXPECT_EQ(after.Storage, before.Storage);
  EXPECT_EQ(after.Window, before.Window);
  EXPECT_EQ(after.API.MinerUDefaultParseMode, "hybrid");
  EXPECT_TRUE(after.API.LogRequestPayload);
  EXPECT_EQ(after.Log.Level, "debug");
  EXPECT_EQ(after.Log.MaxAge, 0);  // null is the zero value
  EXPECT_EQ(after.Log.Dir, before.Log.Dir);
  EXPECT_EQ(h.FileConfig().API, after.API);
  EXPECT_EQ(h.FileConfig().Log, after.Log);
  EXPECT_EQ(h.mgr->MinerUDefaultParseMode(), "hybrid");
}

TEST(SystemConfigTest, RefusedPatchesLeaveTheFileAndTheCallbacksAlone) {
  Harness h;
  h.Build();
  const std::string file = *base::ReadFile(h.ConfigPath());
  struct Case {
    json patch;
    std::string want;  // the message, or its beginning when it ends in "..."
  } cases[] = {
      {{{"api", {{"port", 0}}}}, "invalid API config: port must be between 1 and 65535"},
      {{{"api", {{"port", 65536}}}}, "invalid API config: port must be between 1 and 65535"},
      {{{"api", {{"port", nullptr}}}}, "invalid API config: port must be between 1 and 65535"},
      {{{"api", {{"port", 80.5}}}}, "invalid config shape: ..."},
      {{{"api", {{"mineru_default_parse_mode", 5}}}}, "invalid API config: mineru_default_parse_mode must be a string"},
      {{{"api", {{"mineru_default_parse_mode", "fast"}}}},
       "invalid API config: mineru_default_parse_mode must be pipeline or hybrid"},
      {{{"download", 5}}, "invalid config shape: ..."},
      {{{"api", {{"port", "9000"}}}}, "invalid config shape: ..."},
      {{{"work", {{"memory", json::array()}}}}, "invalid config shape: ..."},
      {{{"download", {{"max_retries", -4}}}}, "invalid download config: max_retries must be between 0 and 100"},
      {{{"download", {{"concurrent_downloads", 0}}}},
       "invalid download config: concurrent_downloads must be between 1 and 64"},
      {{{"work", {{"max_tool_iterations", -4}}}},
       "invalid work config: max_tool_iterations must be between -1 and 10000"},
      {{{"work", {{"tools", {{"exec_command", {{"timeout_seconds", -1}}}}}}}},
       "invalid work config: tools.exec_command.timeout_seconds must be between 0 and 86400"},
      {{{"work", {{"model_scheduling", {{"local_concurrency", 0}}}}}},
       "invalid work config: model_scheduling.local_concurrency must be between 1 and 64"},
      {{{"work", {{"model_scheduling", {{"max_pending_threads", 0}}}}}},
       "invalid work config: model_scheduling.max_pending_threads must be between 1 and 1000"},
      {{{"work", {{"tool_profile", "everything"}}}},
       "invalid work config: tool_profile must be full, shell_first or adaptive"},
      // A key nothing reads would change nothing: it is named, not taken.
      {{{"work", {{"max_tool_iteration", 5}}}}, "unknown setting work.max_tool_iteration"},
      {{{"work", {{"tools", {{"exec_comand", {{"enabled", false}}}}}}}}, "unknown setting work.tools.exec_comand"},
      {{{"api", {{"port", 8081}, {"lan_acessible", true}}}}, "unknown setting api.lan_acessible"},
      {{{"logs", {{"level", "debug"}}}}, "unknown setting logs"},
  };
  for (const auto& c : cases) {
    auto out = Update(h, c.patch);
    ASSERT_FALSE(out) << c.patch.dump();
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(out.error().message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.patch.dump() << ": " << out.error().message();
    } else {
      EXPECT_EQ(out.error().message(), c.want) << c.patch.dump();
    }
    EXPECT_EQ(base::ClientFaultStatus(out.error()), 400) << c.patch.dump();
  }
  EXPECT_EQ(*base::ReadFile(h.ConfigPath()), file);
  EXPECT_EQ(h.api_restarts.load(), 0);
  EXPECT_TRUE(h.Downloads().empty());
  EXPECT_EQ(h.logs->Count("system config update failed"), static_cast<int>(std::size(cases)));
}

// The work section's owner, as start-up hands it in: it keeps what it was
// sent and refuses a 0 concurrency.
struct FakeWorkOwner {
  std::vector<json> patches;
  config::WorkConfig held;

  WorkSettingsOwner Owner() {
    return {.change = [this](const base::Context&, const json& patch) -> base::Result<WorkSettingsSaved> {
              patches.push_back(patch);
              if (patch.contains("model_scheduling")) return base::Err("local_concurrency must be at least 1");
              held.MaxToolIterations = patch.value("max_tool_iterations", held.MaxToolIterations);
              return WorkSettingsSaved{.work = held, .next_start = {"enabled"}};
            },
            .current = [this] { return std::optional<config::WorkConfig>(held); }};
  }
};

TEST(SystemConfigTest, TheWorkPartGoesToItsOwnerAfterTheRestIsCheckedAndIsReadBackFromIt) {
  FakeWorkOwner work;
  work.held.MaxToolIterations = 7;
  work.held.ToolProfile = "full";
  work.held.Tools.File = true;
  Harness h;
  RuntimeServiceOptions o;
  o.work_settings = work.Owner();
  h.Build({}, {}, std::move(o));
  const config::WorkConfig file_work = h.FileConfig().Work;

  auto read = h.svc->GetSystemConfig(base::Context());
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["config"]["work"]["max_tool_iterations"], 7) << "the owner's section, not the file's";
  // The full profile has every tool: the switches that are off do nothing, and the answer says which.
  EXPECT_EQ((*read)["work_tools_ignored"], json::array({"http_fetch", "browser", "exec_command"}));

  auto out = Update(h, {{"work", {{"max_tool_iterations", 3}}}, {"log", {{"level", "debug"}}}});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(work.patches.size(), 1u);
  EXPECT_EQ(work.patches[0], (json{{"max_tool_iterations", 3}})) << "as sent, for the owner to merge";
  EXPECT_EQ((*out)["config"]["work"]["max_tool_iterations"], 3);
  EXPECT_EQ((*out)["applies_at_next_start"], json::array({"enabled"}));
  EXPECT_EQ((*out)["work_tools_ignored"], json::array({"http_fetch", "browser", "exec_command"}));
  EXPECT_EQ(h.FileConfig().Log.Level, "debug");
  EXPECT_EQ(h.FileConfig().Work, file_work) << "the file's work section is the owner's to write";

  // A refusal elsewhere in the patch keeps the work part from its owner; the
  // owner's refusal leaves the rest unsaved.
  EXPECT_FALSE(Update(h, {{"work", {{"max_tool_iterations", 4}}}, {"api", {{"port", 0}}}}));
  EXPECT_FALSE(Update(h, {{"work", {{"max_tool_iteration", 4}}}}));
  EXPECT_EQ(work.patches.size(), 1u);
  auto refused = Update(h, {{"work", {{"model_scheduling", {{"local_concurrency", 0}}}}}, {"log", {{"level", "warn"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "local_concurrency must be at least 1");
  EXPECT_EQ(h.FileConfig().Log.Level, "debug");
}

TEST(SystemConfigTest, NeedsTheManagerAndTheLoader) {
  Harness h;
  h.Build();
  auto [cancelled, cancel] = base::WithCancel(base::Context());
  cancel();
  RuntimeService no_manager(nullptr, h.loader, nullptr, h.log, nullptr, nullptr);
  RuntimeService no_loader(h.mgr, nullptr, nullptr, h.log, nullptr, nullptr);
  struct Case {
    const char* name;
    std::function<base::Result<json>()> call;
    std::string want;
  } cases[] = {
      {"cancelled", [&] { return h.svc->UpdateSystemConfig(cancelled, json::object()); }, "context canceled"},
      {"no manager", [&] { return no_manager.UpdateSystemConfig(base::Context(), json::object()); },
       "inference manager not ready"},
      {"no manager to read", [&] { return no_manager.GetSystemConfig(base::Context()); }, "inference manager not ready"},
      {"no loader", [&] { return no_loader.UpdateSystemConfig(base::Context(), json::object()); },
       "config loader not configured"},
  };
  for (const auto& c : cases) {
    auto out = c.call();
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.want) << c.name;
  }
  auto read = h.svc->GetSystemConfig(base::Context());
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["config"]["api"]["port"], 8080);
}

}  // namespace
}  // namespace brindell::service::runtimesvc
