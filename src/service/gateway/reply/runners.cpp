/*
 * Settles which endpoint a reply's model is reached at, turns that choice into a cache key and
 * assembles the runner for it. textRunnerEndpointFor reads the model's parameters through
 * gatewayParamString and picks either the given or local base URL or the model's own. Its result
 * feeds both wechatRunnerKey and newTextRunner, which need the same endpoint, instruction and
 * image model for a key to stand for its runner. The other functions are stateless checks on model
 * records, agent profiles and error texts.
 */
#include "service/gateway/reply/runners.h"

#include "agent/agent/llm_agent.h"
#include "agent/model/openai/openai.h"
#include "base/text/text.h"
#include "manifest/records.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brindell::service::gateway {

namespace {

// Trims before cutting, so a slash followed by blanks goes too. A lone "/" becomes empty, which
// textRunnerEndpointFor takes as no URL given.
std::string CutTrailingSlashes(std::string_view s) {
  std::string out = base::TrimmedCopy(s);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool IsOpenAICompatibleEngine(std::string_view engine) {
  return engine == "openai-compatible" || engine == "brindell_free";
}

}  // namespace

bool containsFoldStrings(const std::vector<std::string>& values, const std::vector<std::string>& wanted) {
  for (const std::string& v : values) {
    for (const std::string& w : wanted) {
      if (base::EqualFold(base::TrimSpace(v), base::TrimSpace(w))) return true;
    }
  }
  return false;
}

bool agentHasCapability(const std::vector<std::string>& capabilities, std::string_view capability) {
  return containsFoldStrings(capabilities, {std::string(capability)});
}

bool modelInfoSupportsWechatImages(const runtime::ModelInfo& info) {
  // The type must match exactly, case included; only the scenarios and tags below are compared
  // trimmed and without regard to case.
  if (info.Type == "multimodal" || info.Type == "visual-language") return true;
  if (containsFoldStrings(info.Scenarios, {"image-understanding", "vision-qa", "multimodal-chat", "vision-chat"})) {
    return true;
  }
  return containsFoldStrings(info.Tags, {"multimodal", "visual-language", "vlm", "vision"});
}

std::string wechatImageModelForProfile(const persona::AgentRuntimeProfile& profile) {
  const std::vector<std::string> capabilities(profile.Agent.Capabilities.begin(), profile.Agent.Capabilities.end());
  if (!agentHasCapability(capabilities, "image")) return "";
  return base::TrimmedCopy(profile.Agent.ModelSelection.Image);
}

// Goes by the message text alone, so a reworded launch error would no longer be recognised.
// Lower-casing is for the English phrases.
bool isModelAlreadyRunningError(const base::Error& err) {
  const std::string text = base::ToLower(err.message());
  return base::Contains(text, "already running") || base::Contains(text, "already loaded") ||
         base::Contains(text, "端口已在使用");
}

std::string gatewayParamString(const base::Json& params, std::string_view key) {
  if (!params.is_object()) return "";
  auto it = params.find(std::string(key));
  if (it == params.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // Printed apart from the other numbers so that a whole float such as 2048.0 gives "2048", where
  // dump would give "2048.0".
  if (it->is_number_float()) return base::FormatFloat(it->get<double>());
  return it->dump();
}

std::string openAIChatBaseURL(std::string_view url) {
  std::string out = CutTrailingSlashes(url);
  constexpr std::string_view kCompletions = "/chat/completions";
  // Tested before "/v1", and returned without adding one: ".../v1/chat/completions" gives
  // ".../v1", but ".../chat/completions" gives the bare prefix, since the URL already says where
  // the completions path hangs.
  if (base::HasSuffix(out, kCompletions)) return out.substr(0, out.size() - kCompletions.size());
  if (base::HasSuffix(out, "/v1")) return out;
  return out + "/v1";
}

wechatRunnerEndpoint textRunnerEndpointFor(const runtime::ModelInfo* info, std::string_view model,
                                           std::string_view baseURL, std::string_view localBaseURL) {
  // This is the fallback that each early return below hands back: the requested model at the given
  // or local address, with no API key.
  wechatRunnerEndpoint e;
  e.Model = base::TrimmedCopy(model);
  e.BaseURL = CutTrailingSlashes(baseURL);
  if (e.BaseURL.empty()) e.BaseURL = std::string(localBaseURL);
  if (info == nullptr || e.Model.empty() || !IsOpenAICompatibleEngine(info->RuntimeInfo.InferenceEngine)) return e;
  // One whole object is chosen, not merged key by key: when the manifest's parameters are an
  // object, even an empty one, the record's own are not looked at.
  const base::Json& params =
      info->Manifest && info->Manifest->parameters.is_object() ? info->Manifest->parameters : info->Parameters;
  const std::string remote = CutTrailingSlashes(gatewayParamString(params, "base_url"));
  const std::string model_id = base::TrimmedCopy(gatewayParamString(params, "model_id"));
  // Both values are needed to leave the fallback; a model_id alone changes nothing. A missing
  // api_key is accepted and stays empty.
  if (remote.empty() || model_id.empty()) return e;
  return wechatRunnerEndpoint{model_id, openAIChatBaseURL(remote),
                              base::TrimmedCopy(gatewayParamString(params, "api_key"))};
}

std::string wechatRunnerKey(const wechatRunnerEndpoint& endpoint, std::string_view instruction,
                            std::string_view imageModel) {
  // The image model is trimmed here as in newTextRunner, so blanks around its name do not lead to
  // a second runner.
  return base::Join({endpoint.Model, endpoint.BaseURL, endpoint.APIKey, std::string(instruction),
                     base::TrimmedCopy(imageModel)},
                    "|");
}

base::Result<std::shared_ptr<agent::runner::Runner>> newTextRunner(const std::string& appName,
                                                                   const std::string& agentName,
                                                                   const std::string& instruction,
                                                                   const std::string& imageModel,
                                                                   const wechatRunnerEndpoint& endpoint,
                                                                   const wechatRunnerServices& services) {
  agent::agent::LLMAgentConfig cfg;
  cfg.name = agentName;
  cfg.instruction = instruction;
  cfg.model = agent::model::openai::New(endpoint.Model, {.base_url = endpoint.BaseURL, .api_key = endpoint.APIKey});
  cfg.memory_preload = kWechatMemoryPreload;
  std::shared_ptr<agent::tool::Tool> image_tool;
  if (const std::string image_model = base::TrimmedCopy(imageModel); !image_model.empty() && services.imageTool) {
    image_tool = services.imageTool(image_model);
  }
  // Tests the tool itself, not the image model's name, because the factory may be absent or return
  // null. With a tool, two model calls are allowed: one that may ask for the image and one that
  // answers after it. Without a tool, one call is enough.
  if (image_tool) {
    cfg.tools.push_back(std::move(image_tool));
    cfg.max_tool_iterations = 1;
    cfg.max_llm_calls = 2;
  } else {
    cfg.max_tool_iterations = 0;
    cfg.max_llm_calls = 1;
  }

  // Starts out as an error, so an absent factory and a failing one leave through the same wrapped
  // return. Sessions are checked before memory, so with both missing the session error is
  // reported.
  base::Result<std::shared_ptr<agent::session::Service>> sessions =
      base::Err("agui persistent session service is not initialized");
  if (services.sessions) sessions = services.sessions();
  if (!sessions) return base::WrapErr(sessions.error(), "get wechat session service: {}");
  base::Result<std::shared_ptr<agent::memory::Service>> memory =
      base::Err("agui persistent memory service is not initialized");
  if (services.memory) memory = services.memory();
  if (!memory) return base::WrapErr(memory.error(), "get wechat memory service: {}");

  agent::runner::RunnerOptions options;
  options.session_service = *sessions;
  options.memory_service = *memory;
  return agent::runner::NewRunner(appName, agent::agent::NewLLMAgent(std::move(cfg)), std::move(options));
}

std::vector<agent::agent::RunOption> wechatRunOptions() {
  return {agent::agent::WithStream(true), agent::agent::WithAppName(kWechatRunAppName)};
}

}  // namespace brindell::service::gateway
