// SummaryJSONClient: asks a chat model for one JSON object per stage call of
// the staged summary (the outline, each section, the keywords). Each call
// runs an agent runner with one LLM agent over the llama.cpp chat client,
// pointed at the application's own OpenAI-compatible API, or straight at a
// cloud endpoint model's API. The client starts the model on demand, keeps
// one runner per model and stage, cuts the JSON object out of the final
// answer, and reports the call's token counts and server timings.
#pragma once

#include "agent/model/model.h"
#include "agent/models/llamacpp/model.h"
#include "agent/runner/runner.h"
#include "agent/session/session.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/contract/types.h"
#include "service/summary/prompts/text.h"
#include "service/summary/records/records.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::config {
class ConfigInterface;
}  // namespace brindell::config
namespace brindell::logger {
class Logger;
}  // namespace brindell::logger
namespace brindell::manager {
class InferenceManager;
}  // namespace brindell::manager

namespace brindell::service::summary {

// One stage call.
struct SummaryJSONRequest {
  std::string Stage;        // "outline", "detailed-N", "keywords"; also keys the runner
  std::string Instruction;  // the agent's system instruction, fixed when the runner is made
  std::string Prompt;       // the user message
  std::string ModelName;
};

// Where a model is called: the model id to send, an OpenAI-style base URL
// and its key (may be empty).
struct summaryEndpoint {
  std::string modelID;
  std::string baseURL;
  std::string apiKey;
  bool local = false;  // the program's own API, which may move

  bool operator==(const summaryEndpoint&) const = default;
};

// The application name the calls' conversations are kept under.
inline constexpr std::string_view kSummaryJSONAppName = "Brindell";

// "model|stage", both trimmed.
std::string runnerCacheKey(std::string_view model, std::string_view stage);
// "http://127.0.0.1:<api port>/v1"; port 8080 without a configuration or with port 0.
std::string localOpenAIBaseURL(const config::ConfigInterface* config);
// The OpenAI base URL of an endpoint given as a base URL or as its
// ".../chat/completions" URL.
std::string openAIChatBaseURL(std::string_view url);
// The parameter as text: "" when missing or null, a number as its digits.
std::string paramString(const base::Json& params, std::string_view key);
// The endpoint of a cloud endpoint model (engine "openai-compatible" or
// "brindell_free" with "base_url" and "model_id" parameters); every other
// model, and a missing record, is called through local_base under its name
// (local set).
summaryEndpoint endpointForModel(std::string_view model_name, const runtime::ModelInfo* info,
                                 std::string local_base);

std::string summaryJSONUserKey(std::string_view stage);
// A fresh conversation per call: nothing of an earlier call is sent again.
std::string summaryJSONSessionKey(std::string_view stage);
// {"id_slot": 0, "thinking_enabled": false}
base::Json summaryModelRequestExtraFields();

// What a run said in the end.
struct finalAssistantText {
  std::string text;                            // the last non-empty answer text, trimmed
  std::optional<agent::model::Usage> usage;    // the last usage that counted anything
  std::string responseID;                      // of the last whole chat completion
};
// Reads the run's events to their end; a response carrying an error ends
// the reading with that error.
base::Result<finalAssistantText> collectFinalAssistantText(const base::Context& ctx,
                                                           agent::runner::EventStream& events);
// The call's figures from the usage, overridden by the server's timings where
// they count anything; the label is left empty.
CallMetrics buildCallMetrics(const std::optional<agent::model::Usage>& usage,
                             const std::optional<agent::models::llamacpp::ServerTimings>& timings);

class SummaryJSONClient {
 public:
  // Each may be null; without an inference manager every call fails.
  SummaryJSONClient(std::shared_ptr<manager::InferenceManager> inference_manager,
                    std::shared_ptr<config::ConfigInterface> config, std::shared_ptr<logger::Logger> logger);
  ~SummaryJSONClient();
  SummaryJSONClient(const SummaryJSONClient&) = delete;
  SummaryJSONClient& operator=(const SummaryJSONClient&) = delete;

  // Decodes the model's JSON object into target (any record with a
  // from_json) and returns the call's metrics; zero metrics on failure.
  template <typename T>
  base::Result<CallMetrics> GenerateJSON(const base::Context& ctx, const SummaryJSONRequest& req, T& target);

  // Closes and forgets every cached runner; the first close error.
  base::Status Close();

  // Where the program's own API is served at the moment of asking: the
  // clients of local models ask at each call. Without it, the configured port.
  void SetLocalAPIAddress(std::function<std::string()> address);

  // The runner for model and stage, made on first use; the instruction of a
  // later call does not change a cached runner.
  base::Result<std::shared_ptr<agent::runner::Runner>> getOrCreateRunner(std::string_view model,
                                                                         std::string_view stage,
                                                                         std::string_view instruction);
  base::Status ensureModelRunning(const base::Context& ctx, const std::string& model);
  summaryEndpoint resolveEndpoint(std::string_view model);
  // The bound a stage call sets on its answer: its own, held to the context
  // the model runs with.
  std::int64_t stageMaxTokens(const std::string& model);
  // Where every call's conversation lives while it runs.
  const std::shared_ptr<agent::session::Service>& sessions() const { return sessions_; }

 private:
  struct answer {
    base::Json object;
    std::string text;
    CallMetrics metrics;
  };
  // The steps up to the decoded JSON value.
  base::Result<answer> generate(const base::Context& ctx, const SummaryJSONRequest& req);
  static base::Error parseFailed(std::string_view cause, std::string_view text);

  const std::shared_ptr<manager::InferenceManager> inferenceManager_;
  const std::shared_ptr<config::ConfigInterface> config_;
  const std::shared_ptr<logger::Logger> logger_;
  const std::shared_ptr<agent::session::Service> sessions_;

  std::mutex mu_;  // guards runners_ and models_; runners are made under it, runs happen outside
  std::map<std::string, std::shared_ptr<agent::runner::Runner>> runners_;
  std::map<std::string, std::shared_ptr<agent::models::llamacpp::Model>> models_;

  mutable std::mutex address_mu_;  // guards localAPI_
  std::function<std::string()> localAPI_;
  std::function<std::string()> localAPI() const;
};

template <typename T>
base::Result<CallMetrics> SummaryJSONClient::GenerateJSON(const base::Context& ctx, const SummaryJSONRequest& req,
                                                          T& target) {
  base::Result<answer> got = generate(ctx, req);
  if (!got) return tl::unexpected(got.error());
  T decoded{};
  try {
    from_json(got->object, decoded);
  } catch (const std::exception& e) {
    return tl::unexpected(parseFailed(e.what(), got->text));
  }
  target = std::move(decoded);
  return got->metrics;
}

}  // namespace brindell::service::summary
