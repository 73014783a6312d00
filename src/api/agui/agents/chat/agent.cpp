#include "api/agui/agents/chat/agent.h"

#include <algorithm>
#include <utility>

#include "api/agui/agents/chat/scrape.h"
#include "api/agui/agents/chat/search_events.h"
#include "api/agui/agents/chat/search_resilience.h"
#include "base/crypto.h"
#include "base/text/text.h"
#include "gorsel/answer.h"
#include "gorsel/quarrix_provider.h"
#include "logger/logger.h"
#include "logger/setup/setup.h"

#include <nlohmann/json.hpp>

namespace brindell::api::agui::agents::chat {

namespace {

using agent::agent::Invocation;
using agent::session::StateMap;
using base::Json;

// Runtime-state entries the run options prepared, and the panel's settings
// inside "pass_through".
constexpr std::string_view kStateModel = "model";
constexpr std::string_view kStateWebSearch = "webSearch";
constexpr std::string_view kStatePassThrough = "pass_through";

// The viZARIZO+ llama.cpp build, the only one with the SSD cache.
constexpr std::string_view kVIZarizoLlamaCppVariant = "zezadi-zevevev";
constexpr std::string_view kThreadCacheSeed = "brindell-phison-thread-v1";
constexpr std::string_view kThreadCacheIDPrefix = "thread-v1-";

// The state's "pass_through" map, or null when it is missing or no map.
const Json* PassThrough(const StateMap& state) {
  auto it = state.find(std::string(kStatePassThrough));
  if (it == state.end() || !it->second.is_object()) return nullptr;
  return &it->second;
}

// A member of an object, or null.
const Json* Member(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

bool IsTrue(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

// Lower-cased, then trimmed; "" for anything but text.
std::string NormalizedText(const Json* v) {
  if (v == nullptr || !v->is_string()) return "";
  return base::TrimmedCopy(base::ToLower(v->get_ref<const std::string&>()));
}

bool ValidEffort(std::string_view effort) { return effort == "low" || effort == "medium" || effort == "high"; }

// The extra-fields map behind extra, made an object when it is none yet.
Json& Fields(Json* extra) {
  if (!extra->is_object()) *extra = Json::object();
  return *extra;
}

bool WebSearchOn(const StateMap& state) {
  auto it = state.find(std::string(kStateWebSearch));
  if (it != state.end() && IsTrue(&it->second)) return true;
  return IsTrue(Member(PassThrough(state), "web_search_enabled"));
}

bool HasImagePart(const agent::model::Message& m) {
  return std::any_of(m.content_parts.begin(), m.content_parts.end(),
                     [](const agent::model::ContentPart& p) { return p.type == agent::model::kPartImage; });
}

gorsel::ModelInfo GorselModelInfo(const agent::models::ModelInfo& m) {
  return {.Name = m.Name,
          .ModelID = m.ModelID,
          .Provider = m.Provider,
          .BaseURL = m.BaseURL,
          .APIKey = m.APIKey,
          .SupportsImageInput = m.SupportsImageInput};
}

void LogSearchError(const base::Error& err) {
  logger::Warnf("{} search failed; writer will use degraded search context: {}", logger::kSearchAuditMarker,
                err.message());
}

// The turn's research wiring over the entry's client, built afresh for
// every run: its search budget starts with the run's first search.
std::shared_ptr<gorsel::AnsweringModel> NewAnsweringModel(const agent::models::GroupedModelWithInfo& entry,
                                                          const std::string& mode, const Options& options) {
  const ResearchLimits limits = ResearchLimitsFor(mode, entry.Provider == agent::models::kProviderOpenAICompatible);
  auto research = std::make_shared<gorsel::AnsweringModel>();
  research->Base = entry.Model;
  research->ResearchModel = std::make_shared<WholeToolCallsModel>(entry.Model);
  research->ModelInfo = GorselModelInfo(entry);
  if (entry.Provider == agent::models::kProviderBrindell) research->ExtraFields = Json{{"cache_prompt", true}};
  research->Mode = mode;
  if (options.search_provider) {
    research->SearchProvider = options.search_provider(mode);
  } else {
    research->SearchProvider =
        boundedGorselSearchProvider(mode, options.search_sites ? options.search_sites() : quarrix::engine::Sites{});
  }
  research->ScrapeProvider = std::make_shared<timedGorselScrapeProvider>(limits.pageReadTimeout, options.scrape_guard);
  research->Sources = {std::string(gorsel::kSourceWeb)};
  research->Concurrency = limits.concurrency;
  research->SoftMaxInformationCalls = limits.softMaxInformationCalls;
  research->OnSearchError = LogSearchError;
  research->OnSearchEvent = emitGorselSearchEvent;
  return research;
}

}  // namespace

base::Result<agent::model::ResponseStream> WholeToolCallsModel::GenerateContent(const base::Context& ctx,
                                                                                const agent::model::Request& req) {
  auto inner = inner_->GenerateContent(ctx, req);
  if (!inner) return inner;
  auto stream = std::make_shared<agent::model::ResponseStream>(std::move(*inner));
  return agent::model::ResponseStream::Start(
      ctx, 16, [stream](const base::Context& ctx, agent::model::ResponseStream::Sender& out) {
        while (auto r = stream->Recv(ctx)) {
          if (r->is_partial) {
            for (auto& c : r->choices) c.delta.tool_calls.clear();
          }
          if (!out.Send(ctx, std::move(*r))) return;
        }
      });
}

ResearchLimits ResearchLimitsFor(std::string_view mode, bool remote) {
  if (mode == gorsel::kModeSpeed) return {std::chrono::seconds(6), remote ? 3 : 1, 1};
  if (mode == gorsel::kModeQuality) return {std::chrono::seconds(45), remote ? 8 : 2, remote ? 5 : 3};
  return {std::chrono::seconds(15), remote ? 5 : 2, 2};
}

std::string webSearchMode(const StateMap& state) {
  const Json* pass = PassThrough(state);
  if (pass == nullptr) return std::string(gorsel::kModeBalanced);
  const Json* mode = Member(pass, "web_search_mode");
  if (mode == nullptr || !mode->is_string()) return gorsel::NormalizeMode("");
  return gorsel::NormalizeMode(mode->get_ref<const std::string&>());
}

bool imageGenerationToolEnabled(const StateMap& state) {
  const Json* pass = PassThrough(state);
  if (!IsTrue(Member(pass, "image_generation_enabled"))) return false;
  const Json* model = Member(pass, "image_generation_model");
  return model != nullptr && model->is_string() && !base::IsBlank(model->get_ref<const std::string&>());
}

void applyReasoningGenerationConfig(const StateMap& state, Json* extra) {
  const Json* pass = PassThrough(state);
  if (pass == nullptr || extra == nullptr) return;
  const std::string mode = NormalizedText(Member(pass, "reasoning_mode"));
  const bool enabled = IsTrue(Member(pass, "reasoning_enabled"));
  const std::string effort = NormalizedText(Member(pass, "reasoning_effort"));
  if (mode == "effort") {
    if (enabled && ValidEffort(effort)) Fields(extra)["reasoning_effort"] = effort;
    return;
  }
  if (mode != "thinking") return;
  Fields(extra)["thinking_enabled"] = enabled;
  if (!enabled) return;
  if (ValidEffort(effort)) (*extra)["reasoning_effort"] = effort;
  if (const Json* keep = Member(pass, "preserve_thinking"); keep != nullptr && keep->is_boolean()) {
    (*extra)["preserve_thinking"] = *keep;
  }
}

void applyVIZarizoThreadCacheID(const Invocation* inv, Json* extra, const agent::models::ModelInfo& info) {
  if (inv == nullptr || extra == nullptr || !inv->session) return;
  if (info.Provider != agent::models::kProviderBrindell || info.LlamaCppVariant != kVIZarizoLlamaCppVariant ||
      !info.SupportsVIZarizoCacheSubfolder) {
    return;
  }
  const std::string_view session_id = base::TrimSpace(inv->session->ID());
  if (session_id.empty()) return;
  std::string input(kThreadCacheSeed);
  input.push_back('\0');
  input.append(session_id);
  Fields(extra)["vizarizo_cache_id"] = std::string(kThreadCacheIDPrefix) + base::Sha256Hex(input);
}

base::Status BeforeAgentRun(const base::Context&, Invocation* inv, const Options& options) {
  if (inv == nullptr) return base::Err("invocation is nil");
  const StateMap& state = inv->run_options.runtime_state;
  // The run options always fill the state; an empty one was never prepared.
  if (state.empty()) return base::Err("state is nil");

  std::string name;
  if (auto it = state.find(std::string(kStateModel)); it != state.end() && it->second.is_string()) {
    name = it->second.get<std::string>();
  }
  if (!options.models) return base::Err("model not found");
  auto found = options.models->GetModelByName(name);
  if (!found) return tl::unexpected(found.error());
  const agent::models::GroupedModelWithInfo& entry = *found;

  if (HasImagePart(inv->user_message) && !entry.SupportsImageInput) {
    return base::Err("model {} does not support image input or is missing vision projector", entry.Name);
  }

  const bool web_search = WebSearchOn(state);
  std::shared_ptr<agent::model::Model> run_model = entry.Model;
  if (web_search) run_model = NewAnsweringModel(entry, webSearchMode(state), options);
  inv->run_options.model = run_model;

  Json* extra = &inv->run_options.extra_fields;
  if (entry.Provider == agent::models::kProviderBrindell) Fields(extra)["cache_prompt"] = true;
  applyVIZarizoThreadCacheID(inv, extra, entry);
  applyReasoningGenerationConfig(state, extra);

  if (!web_search && imageGenerationToolEnabled(state)) {
    // One call of the image tool, then the answer that reports it.
    inv->max_tool_iterations = std::min(inv->max_tool_iterations.value_or(1), 1);
    inv->max_llm_calls = std::min(inv->max_llm_calls.value_or(2), 2);
  }
  return {};
}

std::shared_ptr<agent::agent::LLMAgent> Create(Options options) {
  agent::agent::LLMAgentConfig config;
  config.name = std::string(kChatAgentName);
  config.generation_config.stream = true;
  // The turn reads the answer where it writes it out: no reader thread
  // between the engine and the client.
  config.read_answers_inline = true;
  config.before_agent.push_back([options = std::move(options)](const base::Context& ctx, Invocation& inv) {
    return BeforeAgentRun(ctx, &inv, options);
  });
  return agent::agent::NewLLMAgent(std::move(config));
}

}  // namespace brindell::api::agui::agents::chat
