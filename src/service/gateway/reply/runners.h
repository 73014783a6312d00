// The agent runners of WeChat replies: where a runner sends its chat
// requests (the local API, or the endpoint an OpenAI-compatible model's
// manifest names), the key it is cached under, how it is built on the
// agent framework, and the model facts a reply checks first (vision, the
// image model of a persona agent, a launch error that means "running").
#pragma once

#include "agent/agent/invocation.h"
#include "agent/memory/memory.h"
#include "agent/runner/runner.h"
#include "agent/session/session.h"
#include "agent/tool/tool.h"
#include "base/error/error.h"
#include "base/text/json.h"
#include "runtime/contract/types.h"
#include "service/persona/records.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::gateway {

inline constexpr const char* kWechatRunnerAppName = "brindell-wechat";
inline constexpr const char* kWechatAgentName = "wechat-companion";
// The application name every run passes.
inline constexpr const char* kWechatRunAppName = "Brindell";
inline constexpr int kWechatMemoryPreload = 12;

// Where a runner's chat requests go.
struct wechatRunnerEndpoint {
  std::string Model;
  std::string BaseURL;
  std::string APIKey;
};

// What a runner is built over. Any may be empty: a missing store fails the
// build with the stores' own "not initialized" text, a missing image tool
// gives a runner without tools.
struct wechatRunnerServices {
  std::function<base::Result<std::shared_ptr<agent::session::Service>>()> sessions;
  std::function<base::Result<std::shared_ptr<agent::memory::Service>>()> memory;
  std::function<std::shared_ptr<agent::tool::Tool>(const std::string& imageModel)> imageTool;
};

// Whether any value equals any wanted value, both trimmed, ignoring case.
bool containsFoldStrings(const std::vector<std::string>& values, const std::vector<std::string>& wanted);
bool agentHasCapability(const std::vector<std::string>& capabilities, std::string_view capability);
// Whether the model's record says it understands images.
bool modelInfoSupportsWechatImages(const runtime::ModelInfo& info);
// The agent's image model when it has the "image" capability, else "".
std::string wechatImageModelForProfile(const persona::AgentRuntimeProfile& profile);
// True iff the launch error means the model runs already.
bool isModelAlreadyRunningError(const base::Error& err);

// A parameter as text: a text unchanged, another non-null value printed
// ("42", "true"), nothing for a missing key or a null.
std::string gatewayParamString(const base::Json& params, std::string_view key);
// The URL without trailing "/" and without a "/chat/completions" suffix,
// else ending in "/v1".
std::string openAIChatBaseURL(std::string_view url);
// The endpoint of a runner for the model at baseURL (blank: localBaseURL);
// info, when given, is the model's record, whose manifest may name an
// OpenAI-compatible endpoint of its own.
wechatRunnerEndpoint textRunnerEndpointFor(const runtime::ModelInfo* info, std::string_view model,
                                           std::string_view baseURL, std::string_view localBaseURL);
// Every value that goes into a runner, joined by "|".
std::string wechatRunnerKey(const wechatRunnerEndpoint& endpoint, std::string_view instruction,
                            std::string_view imageModel);

// A runner named appName over an LLM agent named agentName that answers
// with the endpoint's model, preloads 12 memories and, with an image model,
// may call the image tool once.
base::Result<std::shared_ptr<agent::runner::Runner>> newTextRunner(const std::string& appName,
                                                                   const std::string& agentName,
                                                                   const std::string& instruction,
                                                                   const std::string& imageModel,
                                                                   const wechatRunnerEndpoint& endpoint,
                                                                   const wechatRunnerServices& services);

// The options of every run: streaming on, application name "Brindell".
std::vector<agent::agent::RunOption> wechatRunOptions();

}  // namespace brindell::service::gateway
