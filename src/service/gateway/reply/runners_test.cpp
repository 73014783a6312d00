// The endpoints, keys and model facts of the WeChat reply runners.
#include "service/gateway/reply/runners.h"

#include "manifest/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::service::gateway {
namespace {

constexpr const char* kLocal = "http://127.0.0.1:8080/v1";

// Puts the parameters in the manifest only and leaves the record's own unset, so these cases
// exercise the manifest side of the choice.
runtime::ModelInfo CompatibleModel(const std::string& engine, base::Json params) {
  runtime::ModelInfo info;
  info.Name = "cloud-chat";
  info.RuntimeInfo.InferenceEngine = engine;
  auto manifest = std::make_shared<manifest::ModelManifest>();
  manifest->parameters = std::move(params);
  info.Manifest = manifest;
  return info;
}

// Each case passes a blank base URL, so falling back shows up as kLocal. In the first, the blanks
// and the last slash are cut, "/api" has no "/v1" ending and becomes "/api/v1". The two fallback
// cases also expect an empty key, although one of them supplies an api_key.
TEST(WechatRunnerEndpointTest, OpenAICompatibleModelsUseTheirOwnEndpoint) {
  struct Case {
    std::string name;
    std::string engine;
    base::Json params;
    wechatRunnerEndpoint want;
  };
  const std::vector<Case> cases = {
      {"base_url ending in /api/", "openai-compatible",
       {{"base_url", " https://api.example.invalid/api/ "}, {"model_id", " gpt-x "}, {"api_key", " sk-1 "}},
       {"gpt-x", "https://api.example.invalid/api/v1", "sk-1"}},
      {"base_url ending in /v1/chat/completions", "brindell_free",
       {{"base_url", "https://h.invalid/v1/chat/completions"}, {"model_id", "m"}},
       {"m", "https://h.invalid/v1", ""}},
      {"base_url ending in /chat/completions only", "openai-compatible",
       {{"base_url", "https://h.invalid/chat/completions/"}, {"model_id", "m"}},
       {"m", "https://h.invalid", ""}},
      {"a numeric model_id", "openai-compatible", {{"base_url", "https://h.invalid/v1"}, {"model_id", 42}},
       {"42", "https://h.invalid/v1", ""}},
      {"model_id without base_url", "openai-compatible", {{"model_id", "m"}, {"api_key", "sk"}},
       {"cloud-chat", kLocal, ""}},
      {"another engine", "llama.cpp", {{"base_url", "https://h.invalid/v1"}, {"model_id", "m"}},
       {"cloud-chat", kLocal, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const runtime::ModelInfo info = CompatibleModel(c.engine, c.params);
    // The padded name checks that the fallback trims the model too.
    const wechatRunnerEndpoint e = textRunnerEndpointFor(&info, " cloud-chat ", "", kLocal);
    EXPECT_EQ(e.Model, c.want.Model);
    EXPECT_EQ(e.BaseURL, c.want.BaseURL);
    EXPECT_EQ(e.APIKey, c.want.APIKey);
  }
  // Without a record the given address wins over kLocal; blanks and both trailing slashes are cut,
  // and the model's name is kept.
  const wechatRunnerEndpoint given = textRunnerEndpointFor(nullptr, "tiny", " http://127.0.0.1:9/v1// ", kLocal);
  EXPECT_EQ(given.BaseURL, "http://127.0.0.1:9/v1");
}

// Text keeps its blanks here because trimming is left to the callers. The float 2048.0 must print
// as "2048", and parameters that are not an object read as if the key were missing.
TEST(WechatRunnerEndpointTest, ParamsAndBaseURLs) {
  const base::Json params = {{"s", " text "}, {"i", 7}, {"f", 2048.0}, {"b", true}, {"n", nullptr}};
  EXPECT_EQ(gatewayParamString(params, "s"), " text ");
  EXPECT_EQ(gatewayParamString(params, "i"), "7");
  EXPECT_EQ(gatewayParamString(params, "f"), "2048");
  EXPECT_EQ(gatewayParamString(params, "b"), "true");
  EXPECT_EQ(gatewayParamString(params, "n"), "");
  EXPECT_EQ(gatewayParamString(params, "missing"), "");
  EXPECT_EQ(gatewayParamString(base::Json(), "s"), "");
  EXPECT_EQ(openAIChatBaseURL(" http://h/v1/ "), "http://h/v1");
  EXPECT_EQ(openAIChatBaseURL("http://h"), "http://h/v1");
}

// The image model is padded in the first key and not in the later ones, so those differ from it by
// the instruction or the API key alone. Were either value left out of the key, a cached runner
// would go on answering with the old one.
TEST(WechatRunnerKeyTest, EveryValueOfTheRunnerIsInTheKey) {
  const wechatRunnerEndpoint e{"m", "http://h/v1", "k"};
  const std::string key = wechatRunnerKey(e, "你是小林", " image-m ");
  EXPECT_EQ(key, "m|http://h/v1|k|你是小林|image-m");
  EXPECT_NE(wechatRunnerKey(e, "你是小王", "image-m"), key);
  EXPECT_NE(wechatRunnerKey({"m", "http://h/v1", "k2"}, "你是小林", "image-m"), key);
}

TEST(WechatModelFactsTest, VisionImageModelAndRunningLaunches) {
  struct Vision {
    std::string type;
    std::vector<std::string> scenarios;
    std::vector<std::string> tags;
    bool want;
  };
  // " Vision-Chat " and "VLM" pass because scenarios and tags ignore case, and scenarios also shed
  // their blanks here. The last row, "Multimodal", fails because a type has to match exactly.
  for (const Vision& v : std::vector<Vision>{{"multimodal", {}, {}, true},
                                             {"visual-language", {}, {}, true},
                                             {"text-generation", {" Vision-Chat "}, {}, true},
                                             {"text-generation", {}, {"VLM"}, true},
                                             {"text-generation", {"chat"}, {"fast"}, false},
                                             {"Multimodal", {}, {}, false}}) {
    runtime::ModelInfo info;
    info.Type = v.type;
    info.Scenarios = v.scenarios;
    info.Tags = v.tags;
    EXPECT_EQ(modelInfoSupportsWechatImages(info), v.want) << v.type;
  }

  // The image model is set before any capability is, so the first check shows that the name alone
  // is not enough. Adding " IMAGE " then lets it through, trimmed.
  persona::AgentRuntimeProfile profile;
  profile.Agent.ModelSelection.Image = " zimage ";
  EXPECT_EQ(wechatImageModelForProfile(profile), "");
  profile.Agent.Capabilities = {"chat", " IMAGE "};
  EXPECT_EQ(wechatImageModelForProfile(profile), "zimage");

  // Mixed case and text before the phrase must not matter, while an unrelated launch failure has
  // to stay a failure.
  EXPECT_TRUE(isModelAlreadyRunningError(base::Error("model tiny is ALREADY RUNNING")));
  EXPECT_TRUE(isModelAlreadyRunningError(base::Error("Already Loaded")));
  EXPECT_TRUE(isModelAlreadyRunningError(base::Error("启动失败：端口已在使用")));
  EXPECT_FALSE(isModelAlreadyRunningError(base::Error("model is not installed: tiny")));
}

// No services at all must fail on the sessions, which are asked for first. With sessions supplied,
// the same call gets one step further and fails on the memory store, which shows that neither
// store is optional.
TEST(WechatRunnerTest, ARunnerNeedsBothStores) {
  wechatRunnerServices none;
  auto r = newTextRunner("brindell-wechat", "wechat-companion", "", "", {"m", kLocal, ""}, none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "get wechat session service: agui persistent session service is not initialized");
  wechatRunnerServices sessions_only;
  sessions_only.sessions = [] { return base::Result<std::shared_ptr<agent::session::Service>>(agent::session::NewInMemoryService()); };
  r = newTextRunner("brindell-wechat", "wechat-companion", "", "", {"m", kLocal, ""}, sessions_only);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "get wechat memory service: agui persistent memory service is not initialized");
}

}  // namespace
}  // namespace brindell::service::gateway
