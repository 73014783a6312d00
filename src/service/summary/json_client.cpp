/*
 * Turns one stage request into a decoded JSON object with its token counts and timings. generate
 * drives the path: it starts the model, fetches or builds the runner for that model and stage,
 * runs it in a fresh conversation, folds the event stream into one text and parses the object cut
 * out of it. The free functions work out addresses, keys and figures without touching the client's
 * state. Runners are shared between calls under mu_; the address callback has a lock of its own,
 * because getOrCreateRunner reads it while it already holds mu_.
 */
#include "service/summary/json_client.h"

#include "agent/agent/llm_agent.h"
#include "agent/event/event.h"
#include "base/crypto.h"
#include "base/text/text.h"
#include "config/config.h"
#include "manager/manager.h"
#include "service/summary/model_choice.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace brindell::service::summary {

namespace am = agent::model;
namespace llamacpp = agent::models::llamacpp;

namespace {

constexpr std::string_view kSummaryJSONAgentName = "summary-json-agent";
constexpr std::string_view kSummaryJSONRunnerName = "brindell-summary-json";
constexpr std::string_view kSummaryJSONKeyPrefix = "summary-agent-json";

// A blank stage becomes "stage", so the user and session keys never end up with an empty part.
std::string stageOrDefault(std::string_view stage) {
  std::string_view s = base::TrimSpace(stage);
  return s.empty() ? std::string("stage") : std::string(s);
}

// A usage whose three counts add up to 0 carries no information, and collectFinalAssistantText
// must not let it replace a real one.
bool usageCounts(const am::Usage& u) { return u.prompt_tokens + u.completion_tokens + u.total_tokens > 0; }

// The longest answer a stage call asks for. A stage writes one JSON object
// of known shape, so it sets its own bound: the "longest answer" of the
// model's launch settings is the person's choice for chats, and a short one
// there would cut every object off.
constexpr std::int64_t kStageMaxTokens = 2048;

}  // namespace

// A blank stage stays blank here, unlike in the user and session keys: "tiny" with stage " " gives
// "tiny|".
std::string runnerCacheKey(std::string_view model, std::string_view stage) {
  return fmt::format("{}|{}", base::TrimSpace(model), base::TrimSpace(stage));
}

std::string localOpenAIBaseURL(const config::ConfigInterface* config) {
  std::int64_t port = config != nullptr ? config->GetAPIConfig().GetPort() : 0;
  // A null config and a configured port of 0 both arrive here as 0, which no client can connect
  // to.
  if (port == 0) port = 8080;
  return fmt::format("http://127.0.0.1:{}/v1", port);
}

std::string openAIChatBaseURL(std::string_view url) {
  // Trailing slashes have to go first, or ".../chat/completions/" would miss the suffix test below
  // and get a /v1 appended.
  std::string_view u = base::TrimSpace(url);
  while (base::HasSuffix(u, "/")) u.remove_suffix(1);
  constexpr std::string_view kChat = "/chat/completions";
  // Nothing is added after this cut: "host/chat/completions" gives "host", not "host/v1", because
  // a full chat URL already says where its path starts.
  if (base::HasSuffix(u, kChat)) return std::string(u.substr(0, u.size() - kChat.size()));
  if (base::HasSuffix(u, "/v1")) return std::string(u);
  return std::string(u) + "/v1";
}

std::string paramString(const base::Json& params, std::string_view key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return {};
  // Taken as the bare string, since dump() would wrap it in quotes.
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_float()) return base::FormatFloat(it->get<double>());
  // Whatever is left is written as JSON text, so the integer 8 gives "8" and true gives "true".
  return it->dump();
}

summaryEndpoint endpointForModel(std::string_view model_name, const runtime::ModelInfo* info,
                                 std::string local_base) {
  // Each early return below hands back this fallback: the model's own name at the local address,
  // with an empty key.
  summaryEndpoint out{.modelID = std::string(model_name), .baseURL = std::move(local_base), .apiKey = "", .local = true};
  if (info == nullptr || info->Manifest == nullptr) return out;
  const std::string& engine = info->RuntimeInfo.InferenceEngine;
  if (engine != "openai-compatible" && engine != "brindell_free") return out;
  const base::Json& params = info->Manifest->parameters;
  std::string base_url = base::TrimmedCopy(paramString(params, "base_url"));
  while (base::HasSuffix(base_url, "/")) base_url.pop_back();
  const std::string model_id = base::TrimmedCopy(paramString(params, "model_id"));
  // Both values are needed to address a cloud call. With only one of them the model is called
  // through the local API.
  if (base_url.empty() || model_id.empty()) return out;
  // local keeps its default of false here, so getOrCreateRunner gives the client of such a model
  // an empty address callback.
  return {.modelID = model_id,
          .baseURL = openAIChatBaseURL(base_url),
          .apiKey = base::TrimmedCopy(paramString(params, "api_key"))};
}

std::string summaryJSONUserKey(std::string_view stage) {
  return fmt::format("{}:{}", kSummaryJSONKeyPrefix, stageOrDefault(stage));
}

// Calls of one stage share a user key, so the UUID alone keeps overlapping conversations apart and
// lets generate delete one without touching another.
std::string summaryJSONSessionKey(std::string_view stage) {
  return fmt::format("{}:{}:{}", kSummaryJSONKeyPrefix, stageOrDefault(stage), base::NewUUID());
}

base::Json summaryModelRequestExtraFields() { return {{"id_slot", 0}, {"thinking_enabled", false}}; }

base::Result<finalAssistantText> collectFinalAssistantText(const base::Context& ctx,
                                                           agent::runner::EventStream& events) {
  finalAssistantText out;
  while (std::optional<agent::event::Event> ev = events.Recv(ctx)) {
    if (!ev->response) continue;
    const am::Response& r = *ev->response;
    if (r.error) return base::Err("{}", r.error->message);
    for (const am::Choice& choice : r.choices) {
      std::string_view text = base::TrimSpace(choice.message.content);
      // Streamed pieces carry their text in delta and whole messages in message; the whole one is
      // preferred when both are filled.
      if (text.empty()) text = base::TrimSpace(choice.delta.content);
      // Each text replaces the one before it instead of being appended. Pieces therefore count
      // only until the whole message arrives, and the last text wins.
      if (!text.empty()) out.text = std::string(text);
    }
    if (r.usage && usageCounts(*r.usage)) out.usage = r.usage;
    // generate looks up the server's timings by this id, so only a whole chat completion may set
    // it.
    if (!r.is_partial && !r.id.empty() && r.object == am::kObjectChatCompletion) out.responseID = r.id;
  }
  // Recv takes the context, so the loop may have ended through cancellation and not at the end of
  // the stream. Without this check a half-received text could pass as the final answer.
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  return out;
}

CallMetrics buildCallMetrics(const std::optional<am::Usage>& usage,
                             const std::optional<llamacpp::ServerTimings>& timings) {
  CallMetrics m;
  if (usage) {
    m.InputTokens = static_cast<int>(usage->prompt_tokens);
    m.OutputTokens = static_cast<int>(usage->completion_tokens);
    if (usage->prompt_tokens_details.cached_tokens > 0) {
      m.CachedTokens = static_cast<int>(usage->prompt_tokens_details.cached_tokens);
    }
  }
  if (timings) {
    m.PromptMS = timings->PromptMS;
    m.PredictedMS = timings->PredictedMS;
    // Each count is replaced on its own: a usage of 100 prompt tokens with timings of PromptN 36
    // and CacheN 64 ends as InputTokens 36 and CachedTokens 64. A count of 0 leaves the usage
    // figure standing.
    if (timings->PromptN > 0) m.InputTokens = static_cast<int>(timings->PromptN);
    if (timings->PredictedN > 0) m.OutputTokens = static_cast<int>(timings->PredictedN);
    if (timings->CacheN > 0) m.CachedTokens = static_cast<int>(timings->CacheN);
  }
  // Worked out last, after both sources have had their chance to set CachedTokens.
  m.CacheHit = m.CachedTokens > 0;
  return m;
}

// The in-memory session service is made here and handed to each runner, which is what lets
// generate delete a conversation after its run.
SummaryJSONClient::SummaryJSONClient(std::shared_ptr<manager::InferenceManager> inference_manager,
                                     std::shared_ptr<config::ConfigInterface> config,
                                     std::shared_ptr<logger::Logger> logger)
    : inferenceManager_(std::move(inference_manager)),
      config_(std::move(config)),
      logger_(std::move(logger)),
      sessions_(agent::session::NewInMemoryService()) {}

SummaryJSONClient::~SummaryJSONClient() = default;

base::Status SummaryJSONClient::ensureModelRunning(const base::Context& ctx, const std::string& model) {
  if (inferenceManager_ == nullptr) return base::Err("inference manager is not configured");
  // Only a failure matters here; the bool of a successful start is dropped.
  base::Result<bool> ran = startSummaryModel(*inferenceManager_, ctx, model);
  if (!ran) return tl::unexpected(ran.error());
  return base::Ok();
}

void SummaryJSONClient::SetLocalAPIAddress(std::function<std::string()> address) {
  std::lock_guard lock(address_mu_);
  localAPI_ = std::move(address);
}

// Hands out a copy so that the callback runs without address_mu_ held and may take locks of its
// own.
std::function<std::string()> SummaryJSONClient::localAPI() const {
  std::lock_guard lock(address_mu_);
  return localAPI_;
}

std::int64_t SummaryJSONClient::stageMaxTokens(const std::string& model) {
  // Our API refuses a bound past the model's context.
  if (inferenceManager_ == nullptr) return kStageMaxTokens;
  // A failed lookup or a context size of 0 or less leaves the bound at 2048. A context of 1024
  // lowers it to 1024, and one of 4096 leaves it alone.
  base::Result<runtime::ModelRuntimeInfo> running = inferenceManager_->GetModelRuntimeInfo(model);
  if (!running || running->ContextSize <= 0) return kStageMaxTokens;
  return std::min<std::int64_t>(kStageMaxTokens, running->ContextSize);
}

summaryEndpoint SummaryJSONClient::resolveEndpoint(std::string_view model) {
  std::string local;
  // A live address wins when it is set and not blank; otherwise the configured port decides.
  if (auto live = localAPI()) local = base::TrimmedCopy(live());
  if (local.empty()) local = localOpenAIBaseURL(config_.get());
  if (inferenceManager_ == nullptr || model.empty()) return endpointForModel(model, nullptr, std::move(local));
  base::Result<runtime::ModelInfo> info = inferenceManager_->GetModelInfo(std::string(model));
  return endpointForModel(model, info ? &*info : nullptr, std::move(local));
}

base::Result<std::shared_ptr<agent::runner::Runner>> SummaryJSONClient::getOrCreateRunner(
    std::string_view model, std::string_view stage, std::string_view instruction) {
  const std::string key = runnerCacheKey(model, stage);
  // Held through the whole build, so two first calls for one key cannot each make a runner.
  std::lock_guard lock(mu_);
  if (auto it = runners_.find(key); it != runners_.end() && it->second) return it->second;

  // Looked up only when a runner is made: model id, base URL and key then stay with the cached
  // runner until Close.
  const summaryEndpoint endpoint = resolveEndpoint(model);
  // A cached runner outlives a move of the program's own API: its client
  // asks where that API is at every call.
  std::shared_ptr<llamacpp::Model> client = llamacpp::New(
      endpoint.modelID, {llamacpp::WithBaseURL(endpoint.baseURL),
                         llamacpp::WithLocalAPI(endpoint.local ? localAPI() : std::function<std::string()>()),
                         llamacpp::WithAPIKey(endpoint.apiKey)});
  agent::agent::LLMAgentConfig cfg;
  cfg.name = std::string(kSummaryJSONAgentName);
  cfg.instruction = std::string(instruction);
  cfg.model = client;
  // A stage's answer is one completion, with no tool rounds and no second model call.
  cfg.max_tool_iterations = 0;
  cfg.max_llm_calls = 1;
  std::shared_ptr<agent::runner::Runner> runner =
      agent::runner::NewRunner(std::string(kSummaryJSONRunnerName), agent::agent::NewLLMAgent(std::move(cfg)),
                               {.session_service = sessions_});
  runners_[key] = runner;
  models_[key] = std::move(client);
  return runner;
}

// Syntax errors, a wrong top-level type and failed field decoding in GenerateJSON all pass through
// here, so they share one message form.
base::Error SummaryJSONClient::parseFailed(std::string_view cause, std::string_view text) {
  // The JSON parser quotes the bytes it stopped at, which can end inside a
  // character; the message goes out in JSON progress events.
  return base::Error(fmt::format("summary json parse failed: {} | raw={}", base::ToValidUTF8(cause), truncate(text)));
}

base::Result<SummaryJSONClient::answer> SummaryJSONClient::generate(const base::Context& ctx,
                                                                    const SummaryJSONRequest& req) {
  const std::string model = base::TrimmedCopy(req.ModelName);
  // Tested after trimming, so a name made of spaces is refused before any model is started.
  if (model.empty()) return base::Err("model name is empty");
  if (base::Status running = ensureModelRunning(ctx, model); !running) return tl::unexpected(running.error());
  base::Result<std::shared_ptr<agent::runner::Runner>> runner = getOrCreateRunner(model, req.Stage, req.Instruction);
  if (!runner) return tl::unexpected(runner.error());

  const agent::session::Key conversation{.app_name = std::string(kSummaryJSONAppName),
                                         .user_id = summaryJSONUserKey(req.Stage),
                                         .session_id = summaryJSONSessionKey(req.Stage)};
  base::Result<finalAssistantText> said;
  {
    base::Json extra = summaryModelRequestExtraFields();
    extra["max_tokens"] = stageMaxTokens(model);
    base::Result<agent::runner::EventStream> events = (*runner)->Run(
        ctx, conversation.user_id, conversation.session_id, am::Message::User(req.Prompt),
        {agent::agent::WithStream(true), agent::agent::WithAppName(conversation.app_name),
         agent::agent::WithExtraFields(std::move(extra))});
    // A refused run has no stream to read. Its error is parked in said instead of being returned,
    // so the conversation is deleted on this path too.
    said = events ? collectFinalAssistantText(ctx, *events) : tl::unexpected(events.error());
  }  // the run has ended here: nothing appends to the conversation any more
  // Each call's conversation holds the whole document and is never read
  // again; a refused run may still have stored the user message.
  (void)sessions_->DeleteSession(base::Context(), conversation);
  // A call's own timings: under overlapping calls of one stage, the client's
  // latest timings may belong to another call.
  std::optional<llamacpp::ServerTimings> timings =
      said ? llamacpp::PopTimingsForResponse(said->responseID) : std::nullopt;
  if (!said) return tl::unexpected(said.error());

  const std::string cut = extractJSONObject(said->text);
  base::Result<base::Json> parsed = base::ParseJSON(cut);
  // The message quotes the whole answer and not the cut, so the prose around a broken object can
  // be seen.
  if (!parsed) return tl::unexpected(parseFailed(parsed.error().message(), said->text));
  if (!parsed->is_object()) return tl::unexpected(parseFailed("the answer is no JSON object", said->text));
  return answer{.object = std::move(*parsed),
                .text = std::move(said->text),
                .metrics = buildCallMetrics(said->usage, timings)};
}

base::Status SummaryJSONClient::Close() {
  // getOrCreateRunner takes the same lock, so no runner is added halfway through; a call after
  // Close builds a new one.
  std::lock_guard lock(mu_);
  std::optional<base::Error> first;
  for (auto it = runners_.begin(); it != runners_.end();) {
    if (it->second) {
      // A failed close does not stop the loop. The remaining runners are still closed, and the
      // first error is returned at the end.
      if (base::Status closed = it->second->Close(); !closed && !first) first = closed.error();
    }
    it = runners_.erase(it);
  }
  if (first) return tl::unexpected(*first);
  return base::Ok();
}

}  // namespace brindell::service::summary
