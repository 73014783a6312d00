#include "config/config.h"

#include "config/build_values.h"
#include "config/internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::config {
namespace {

TEST(WorkDefaults, EmptySectionBecomesTheDefaultRecord) {
  WorkConfig work;
  applyWorkDefaults(&work);
  EXPECT_EQ(work, defaultWorkConfig());
  EXPECT_TRUE(work.Enabled);
  EXPECT_EQ(work.ToolProfile, "adaptive");
  EXPECT_EQ(work.MaxToolIterations, 24);
  EXPECT_EQ(work.MaxLLMCalls, 30);
  EXPECT_TRUE(work.PostToolForceContinue);
  EXPECT_EQ(work.Tools.ExecCommand.TimeoutSeconds, 120);
  EXPECT_TRUE(work.Tools.File);
  EXPECT_FALSE(work.Tools.WebSearch);
  EXPECT_EQ(work.Memory.PreloadLimit, 12);
  EXPECT_EQ(work.ModelScheduling.LocalConcurrency, 1);
  EXPECT_EQ(work.ModelScheduling.IdleDelaySeconds, 8);
  EXPECT_EQ(work.ModelScheduling.CancelGraceSeconds, 2);
  EXPECT_EQ(work.ModelScheduling.MaxPendingThreads, 8);

  applyWorkDefaults(nullptr);  // must not crash
}

TEST(WorkDefaults, OnlyDisabledCountsAsEmptyButAnyOtherFieldKeepsItDisabled) {
  WorkConfig only_disabled;
  only_disabled.Enabled = false;
  only_disabled.ToolProfile = "   ";
  applyWorkDefaults(&only_disabled);
  EXPECT_TRUE(only_disabled.Enabled);

  WorkConfig with_model;
  with_model.Model = "qwen";
  applyWorkDefaults(&with_model);
  EXPECT_FALSE(with_model.Enabled);
  EXPECT_EQ(with_model.Model, "qwen");
  // The sub-records are completed even so.
  EXPECT_EQ(with_model.Tools, defaultWorkToolsConfig());
  EXPECT_EQ(with_model.Memory, defaultWorkMemoryConfig());
  EXPECT_EQ(with_model.Skills, defaultWorkSkillsConfig());
  EXPECT_FALSE(with_model.PostToolForceContinue);
}

TEST(WorkDefaults, PartialToolsStayPartialButTimeoutIsFilled) {
  WorkConfig work;
  work.Model = "m";
  work.Tools.WebSearch = true;
  applyWorkDefaults(&work);
  EXPECT_TRUE(work.Tools.WebSearch);
  EXPECT_FALSE(work.Tools.File);
  EXPECT_FALSE(work.Tools.HTTPFetch);
  EXPECT_FALSE(work.Tools.ExecCommand.Enabled);
  EXPECT_EQ(work.Tools.ExecCommand.TimeoutSeconds, 120);
}

TEST(WorkDefaults, CompletionTable) {
  struct Case {
    const char* name;
    void (*edit)(WorkConfig&);
    void (*check)(const WorkConfig&);
  };
  const Case cases[] = {
      {"memory enabled with negative limit gets 12",
       [](WorkConfig& w) { w.Memory = {true, false, -5}; },
       [](const WorkConfig& w) { EXPECT_EQ(w.Memory.PreloadLimit, 12); }},
      {"memory disabled with auto extract keeps 0",
       [](WorkConfig& w) { w.Memory = {false, true, 0}; },
       [](const WorkConfig& w) {
         EXPECT_FALSE(w.Memory.Enabled);
         EXPECT_TRUE(w.Memory.AutoExtract);
         EXPECT_EQ(w.Memory.PreloadLimit, 0);
       }},
      {"negative max_tool_iterations stays",
       [](WorkConfig& w) { w.MaxToolIterations = -1; },
       [](const WorkConfig& w) { EXPECT_EQ(w.MaxToolIterations, -1); }},
      {"negative max_llm_calls stays",
       [](WorkConfig& w) { w.MaxLLMCalls = -3; },
       [](const WorkConfig& w) { EXPECT_EQ(w.MaxLLMCalls, -3); }},
      {"negative local_concurrency becomes 1",
       [](WorkConfig& w) { w.ModelScheduling.LocalConcurrency = -1; },
       [](const WorkConfig& w) {
         EXPECT_EQ(w.ModelScheduling.LocalConcurrency, 1);
         EXPECT_EQ(w.ModelScheduling.MaxPendingThreads, 8);
       }},
      {"set scheduling values stay",
       [](WorkConfig& w) { w.ModelScheduling = {3, 4, 5, 6}; },
       [](const WorkConfig& w) { EXPECT_EQ(w.ModelScheduling, (WorkModelSchedulingConfig{3, 4, 5, 6})); }},
      {"negative exec timeout stays",
       [](WorkConfig& w) { w.Tools.ExecCommand.TimeoutSeconds = -1; },
       [](const WorkConfig& w) { EXPECT_EQ(w.Tools.ExecCommand.TimeoutSeconds, -1); }},
      {"capital Full becomes adaptive",
       [](WorkConfig& w) { w.ToolProfile = "Full"; },
       [](const WorkConfig& w) { EXPECT_EQ(w.ToolProfile, "adaptive"); }},
      {"shell_first with blanks is trimmed",
       [](WorkConfig& w) { w.ToolProfile = " shell_first "; },
       [](const WorkConfig& w) { EXPECT_EQ(w.ToolProfile, "shell_first"); }},
      {"one skills flag keeps the other off",
       [](WorkConfig& w) { w.Skills.Watch = true; },
       [](const WorkConfig& w) {
         EXPECT_FALSE(w.Skills.Enabled);
         EXPECT_TRUE(w.Skills.Watch);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkConfig work;
    work.Model = "keeps the section from counting as empty";
    c.edit(work);
    applyWorkDefaults(&work);
    c.check(work);
  }
}

TEST(Normalisers, MinerUParseMode) {
  EXPECT_EQ(NormalizeMinerUDefaultParseMode("  hybrid \t"), "hybrid");
  EXPECT_EQ(NormalizeMinerUDefaultParseMode("HYBRID"), "pipeline");
  EXPECT_EQ(NormalizeMinerUDefaultParseMode(""), "pipeline");
  EXPECT_EQ(NormalizeMinerUDefaultParseMode("other"), "pipeline");

  EXPECT_TRUE(ValidateMinerUDefaultParseMode(" pipeline "));
  EXPECT_TRUE(ValidateMinerUDefaultParseMode("hybrid"));
  auto bad = ValidateMinerUDefaultParseMode("HYBRID");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "mineru_default_parse_mode must be pipeline or hybrid");
  EXPECT_FALSE(ValidateMinerUDefaultParseMode(""));

  APISettings api;
  api.MinerUDefaultParseMode = " hybrid ";
  const APIConfig& view = api;
  EXPECT_EQ(view.GetMinerUDefaultParseMode(), "hybrid");
}

TEST(Normalisers, DevMode) {
  EXPECT_TRUE(IsDevBuildMode(" DEV "));
  EXPECT_TRUE(IsDevBuildMode("dev"));
  EXPECT_FALSE(IsDevBuildMode("prod"));
  EXPECT_FALSE(IsDevBuildMode(""));
}

TEST(ConfigRecord, InterfacesReadTheLiveSections) {
  Config cfg;
  cfg.Download.Timeout = 86400;
  cfg.API.Port = 9090;
  ConfigInterface& view = cfg;
  EXPECT_EQ(view.GetDownloadConfig().GetTimeout(), std::chrono::hours(24));
  cfg.Download.Timeout = 0;
  EXPECT_EQ(view.GetDownloadConfig().GetTimeout(), std::chrono::seconds(0));
  EXPECT_EQ(view.GetAPIConfig().GetPort(), 9090);
  view.GetLogConfig()->Level = "debug";
  EXPECT_EQ(cfg.Log.Level, "debug");
  const Config& read_only = cfg;
  EXPECT_EQ(read_only.GetLogConfig(), &cfg.Log);
}

TEST(ConfigRecord, CloneIsIndependent) {
  Config cfg;
  cfg.Storage.ModelsDir = "/m";
  cfg.Work = defaultWorkConfig();
  Config copy = cfg.Clone();
  EXPECT_EQ(copy, cfg);
  copy.Storage.ModelsDir = "/other";
  copy.Work.Memory.PreloadLimit = 1;
  EXPECT_EQ(cfg.Storage.ModelsDir, "/m");
  EXPECT_EQ(cfg.Work.Memory.PreloadLimit, 12);
}

TEST(ConfigJson, RoundTripKeepsEveryFieldAndUsesFileKeys) {
  Config cfg;
  cfg.General = {"/d", "/c"};
  cfg.Download.ConcurrentDownloads = 5;
  cfg.Download.ParallelThreshold = 104857600;
  cfg.Storage = {"/d/models", "/d/runtimes", "/d/apps", "/d/tmp"};
  cfg.API.Port = 8080;
  cfg.API.MinerUDefaultParseMode = "hybrid";
  cfg.Log.Dir = "/c/logs";
  cfg.Log.Compress = true;
  cfg.Window = {800, 600, 10, -20, true, false};
  cfg.Work = defaultWorkConfig();

  nlohmann::json j = cfg;
  EXPECT_EQ(j["api"]["mineru_default_parse_mode"], "hybrid");
  EXPECT_EQ(j["download"]["parallel_threshold"], 104857600);
  EXPECT_EQ(j["work"]["tools"]["exec_command"]["timeout_seconds"], 120);
  EXPECT_EQ(j["log"]["file_path"], "");  // empty fields are still written
  EXPECT_EQ(j["window"]["y"], -20);
  EXPECT_EQ(j.get<Config>(), cfg);
}

TEST(ConfigJson, PartialUpdateKeepsOtherFieldsAndWrongTypesThrow) {
  APISettings api = DefaultAPISettings();
  nlohmann::json::parse(R"({"port": 9000.0})").get_to(api);
  EXPECT_EQ(api.Port, 9000);
  EXPECT_EQ(api.MinerUDefaultParseMode, "pipeline");

  EXPECT_THROW(nlohmann::json::parse(R"({"port": "x"})").get_to(api), nlohmann::json::type_error);
  // As in the file: a fraction or a boolean is no integer.
  EXPECT_THROW(nlohmann::json::parse(R"({"port": 9000.5})").get_to(api), nlohmann::json::type_error);
  EXPECT_THROW(nlohmann::json::parse(R"({"port": true})").get_to(api), nlohmann::json::type_error);
  EXPECT_EQ(api.Port, 9000);
  try {
    nlohmann::json::parse(R"({"work": {"memory": {"preload_limit": "x"}}})").get<Config>();
    ADD_FAILURE() << "no throw";
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find(R"(field "work.memory.preload_limit": want integer, got string)"),
              std::string::npos)
        << e.what();
  }
  Config cfg;
  EXPECT_THROW(nlohmann::json::parse(R"({"work": {"tools": 5}})").get_to(cfg), nlohmann::json::type_error);
}

}  // namespace
}  // namespace brindell::config

namespace brindell::config {
namespace {

// Every section with values that are not the zero value, so that each key shows in the goldens.
Config FilledConfig() {
  Config cfg;
  cfg.General = {"/d", "/c"};
  cfg.Download = DefaultDownloadSettings();
  cfg.Storage = {"/d/models", "/d/runtimes", "/d/apps", "/d/tmp"};
  cfg.API = DefaultAPISettings();
  cfg.API.LanAccessible = true;
  cfg.Log = DefaultLogConfig();
  cfg.Log.Dir = "/c/logs";
  cfg.Log.FilePath = "~";
  cfg.Log.MaxSize = -1;
  cfg.Window = {800, 600, 10, -20, true, false};
  cfg.Work = defaultWorkConfig();
  cfg.Work.Model = "true";
  cfg.Work.WorkspaceRoot = "a \"q\"\nb";
  cfg.Gateway.WechatBaseURL = "http://127.0.0.1:9/ilink";
  cfg.Servers.UpdateBaseURL = "http://127.0.0.1:9/updates";
  cfg.Servers.AccountBaseURLIntl = "https://account.example/deru";
  cfg.WebSearch = DefaultWebSearchConfig();
  cfg.WebSearch.BingURL = "http://127.0.0.1:9/bing";
  return cfg;
}

TEST(ConfigYAML, GoldenFile) {
  auto text = internal::EncodeConfigYAML(FilledConfig());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, R"yaml(general:
  data_dir: "/d"
  cache_dir: "/c"
download:
  concurrent_downloads: 5
  max_retries: 3
  timeout: 86400
  chunk_size: 5242880
  parallel_threshold: 104857600
storage:
  models_dir: "/d/models"
  runtimes_dir: "/d/runtimes"
  apps_dir: "/d/apps"
  temp_dir: "/d/tmp"
api:
  lan_accessible: true
  port: 8080
  log_request_payload: false
  mineru_default_parse_mode: "pipeline"
log:
  level: "info"
  format: "text"
  output: "console"
  dir: "/c/logs"
  file_path: "~"
  max_size: -1
  max_backups: 0
  max_age: 30
  compress: true
window:
  width: 800
  height: 600
  x: 10
  y: -20
  positioned: true
  maximized: false
work:
  enabled: true
  model: "true"
  workspace_root: "a \"q\"\nb"
  tool_profile: "adaptive"
  tools:
    exec_command:
      enabled: true
      timeout_seconds: 120
    web_search: false
    file: true
    http_fetch: true
    browser: false
  memory:
    enabled: true
    auto_extract: true
    preload_limit: 12
  skills:
    enabled: true
    watch: true
  model_scheduling:
    local_concurrency: 1
    idle_delay_seconds: 8
    cancel_grace_seconds: 2
    max_pending_threads: 8
  max_tool_iterations: 24
  max_llm_calls: 30
  post_tool_force_continue: true
feedback:
  webhook_url: ""
gateway:
  wechat_base_url: "http://127.0.0.1:9/ilink"
  qq_base_url: ""
servers:
  update_base_url: "http://127.0.0.1:9/updates"
  account_base_url_cn: ""
  account_base_url_intl: "https://account.example/deru"
  wechat_qr_connect_url: ""
web_search:
  bing_url: "http://127.0.0.1:9/bing"
  so360_url: "https://www.so.com"
  sogou_url: "https://www.sogou.com"
  shenma_url: "https://m.sm.cn"
  toutiao_url: "https://so.toutiao.com"
  cctv_url: "https://search.cctv.com"
  chinanews_url: "https://sou.chinanews.com.cn"
  zhwikipedia_url: "https://zh.wikipedia.org"
)yaml");
  auto back = internal::DecodeConfigYAML(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, FilledConfig());
}

TEST(ConfigYAML, DecodeErrorsNameTheLineTheValueAndTheTarget) {
  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {"api:\n  port: abc\n", "yaml: unmarshal errors: line 2: cannot unmarshal !!str `abc` into int64"},
      {"download: 5\n", "yaml: unmarshal errors: line 1: cannot unmarshal !!str `5` into config.DownloadSettings"},
      {"work:\n  tools:\n    exec_command: [1]\n", "yaml: unmarshal errors: line 3: cannot unmarshal !!seq into config.WorkExecCommandConfig"},
      {"log:\n  compress: maybe\n  max_size: x\n", "yaml: unmarshal errors: line 2: cannot unmarshal !!str `maybe` into bool"},
      {"log:\n  max_size: x\n  compress: maybe\n", "yaml: unmarshal errors: line 2: cannot unmarshal !!str `x` into int64"},
      {"general:\n  data_dir: {a: 1}\n", "yaml: unmarshal errors: line 2: cannot unmarshal !!map into string"},
      {"- a\n", "yaml: unmarshal errors: line 1: cannot unmarshal !!seq into config.Config"},
  };
  for (const Case& c : cases) {
    auto cfg = internal::DecodeConfigYAML(c.doc);
    ASSERT_FALSE(cfg) << c.doc;
    EXPECT_EQ(cfg.error().message(), c.want) << c.doc;
  }
  // Unknown keys are ignored, null leaves zero, the last of two equal keys wins.
  auto cfg = internal::DecodeConfigYAML("api:\n  port: 1\n  port: 0x10\n  other: x\nlog: ~\nwindow:\n  x: ~\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->API.Port, 16);
  EXPECT_EQ(cfg->Log, LogConfig{});
}

TEST(ConfigJson, GoldenBytes) {
  nlohmann::json j = FilledConfig();
  EXPECT_EQ(j.dump(), R"json({"api":{"lan_accessible":true,"log_request_payload":false,"mineru_default_parse_mode":"pipeline","port":8080},"download":{"chunk_size":5242880,"concurrent_downloads":5,"max_retries":3,"parallel_threshold":104857600,"timeout":86400},"gateway":{"qq_base_url":"","wechat_base_url":"http://127.0.0.1:9/ilink"},"general":{"cache_dir":"/c","data_dir":"/d"},"log":{"compress":true,"dir":"/c/logs","file_path":"~","format":"text","level":"info","max_age":30,"max_backups":0,"max_size":-1,"output":"console"},"servers":{"account_base_url_cn":"","account_base_url_intl":"https://account.example/deru","update_base_url":"http://127.0.0.1:9/updates","wechat_qr_connect_url":""},"storage":{"apps_dir":"/d/apps","models_dir":"/d/models","runtimes_dir":"/d/runtimes","temp_dir":"/d/tmp"},"web_search":{"bing_url":"http://127.0.0.1:9/bing","cctv_url":"https://search.cctv.com","chinanews_url":"https://sou.chinanews.com.cn","shenma_url":"https://m.sm.cn","so360_url":"https://www.so.com","sogou_url":"https://www.sogou.com","toutiao_url":"https://so.toutiao.com","zhwikipedia_url":"https://zh.wikipedia.org"},"window":{"height":600,"maximized":false,"positioned":true,"width":800,"x":10,"y":-20},"work":{"enabled":true,"max_llm_calls":30,"max_tool_iterations":24,"memory":{"auto_extract":true,"enabled":true,"preload_limit":12},"model":"true","model_scheduling":{"cancel_grace_seconds":2,"idle_delay_seconds":8,"local_concurrency":1,"max_pending_threads":8},"post_tool_force_continue":true,"skills":{"enabled":true,"watch":true},"tool_profile":"adaptive","tools":{"browser":false,"exec_command":{"enabled":true,"timeout_seconds":120},"file":true,"http_fetch":true,"web_search":false},"workspace_root":"a \"q\"\nb"}})json");
  EXPECT_EQ(j.get<Config>(), FilledConfig());
  // The robot URL carries its key: it stays in the file and never goes to the panel.
  Config with_robot = FilledConfig();
  with_robot.Feedback.WebhookURL = "https://robot.example/send?key=k";
  EXPECT_EQ(nlohmann::json(with_robot).dump(), j.dump());
}

}  // namespace
}  // namespace brindell::config

namespace brindell::config {
namespace {

// The build values for one test, restored after it.
class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildValues v = CompiledBuildValues();
    v.UpdateBaseURL = "https://updates.built.invalid";
    v.AccountBaseURLCN = "https://cn.built.invalid/deru";
    v.AccountBaseURLIntl = "https://intl.built.invalid/deru";
    v.WechatQRConnectURL = "https://qr.built.invalid";
    SetBuildValuesForTesting(v);
  }
  void TearDown() override { SetBuildValuesForTesting(std::nullopt); }
  static void SetRegion(const std::string& region) {
    BuildValues v = GetBuildValues();
    v.Region = region;
    SetBuildValuesForTesting(v);
  }
};

TEST_F(ServersTest, ABlankSettingIsTheBuildValueAndAGivenOneIsTrimmed) {
  const ServersConfig built = {"https://updates.built.invalid", "https://cn.built.invalid/deru",
                               "https://intl.built.invalid/deru", "https://qr.built.invalid"};
  EXPECT_EQ(EffectiveServers(nullptr), built);
  Config cfg;
  EXPECT_EQ(EffectiveServers(&cfg), built);
  cfg.Servers = {"  http://127.0.0.1:5/updates/ ", " \t", "https://intl.example/deru//", "http://127.0.0.1:6"};
  EXPECT_EQ(EffectiveServers(&cfg), (ServersConfig{"http://127.0.0.1:5/updates", "https://cn.built.invalid/deru",
                                                   "https://intl.example/deru", "http://127.0.0.1:6"}));
}

TEST_F(ServersTest, TheAccountServerFollowsTheBuildRegion) {
  const ServersConfig servers = {"", "https://cn.example/deru", "https://intl.example/deru", ""};
  struct Case {
    const char* region;
    const char* want;
  };
  for (const Case& c : {Case{"CN", "https://cn.example/deru"}, Case{"INTL", "https://intl.example/deru"},
                        Case{"intl", "https://cn.example/deru"}, Case{"", "https://cn.example/deru"}}) {
    SetRegion(c.region);
    EXPECT_EQ(RegionAccountBaseURL(servers), c.want) << c.region;
  }
}

}  // namespace
}  // namespace brindell::config
