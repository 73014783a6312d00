// The desktop assistant's AG-UI translators: two wrappers around the
// framework's default translator of a run. llamaCustomTranslator adds the
// chat agent's research progress ("gorsel-search-<type>" CUSTOM events), the
// image agent's artifact announcements ("artifact-start") and the token usage of each model call with llama-server's timings
// ("llm_usage") and the mark of an answer the length limit cut
// ("finish_reason"); reasoning2ThinkingTranslator renames reasoning events into
// the thinking events the web panel shows and gives every event of the run a
// timestamp greater than the one before; OwnMessageIDTranslator, innermost,
// gives every answer a message id of our own. The workflow's translator
// factory is newReasoning2ThinkingTranslator.
#pragma once

#include "agent/agui/event.h"
#include "agent/agui/input.h"
#include "agent/agui/messages.h"
#include "agent/agui/own_answer_ids.h"
#include "agent/agui/translator.h"
#include "agent/event/event.h"
#include "agent/model/model.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::api::agui::agents {

// The name of the usage event, and the prefix of the research events' names.
inline constexpr std::string_view kLLMUsageEventName = "llm_usage";
inline constexpr std::string_view kGorselSearchEventPrefix = "gorsel-search-";
// The name of the CUSTOM event an artifact-start graph event becomes.
inline constexpr std::string_view kArtifactStartEventName = "artifact-start";
// The name of the CUSTOM event that follows an answer the token limit ended:
// {"messageId": its text message, or "" when it had none, "finishReason": "length"}.
inline constexpr std::string_view kFinishReasonEventName = agent::agui::kFinishReasonEventName;

// The value of an "llm_usage" event: the usage record's keys at the top
// level, zero details and timings left out, with "server_timings" beside
// them when llama-server reported any for the response.
base::Json llmUsageEventValue(const agent::model::Usage& usage, const std::string& response_id);

// The default translator names an answer's text message (and makes it its
// tool calls' parent) after the upstream's completion id, which an endpoint
// may repeat in every answer: a thread would then keep its answers as one
// message. This wrapper hands the inner translator each answer under an id of
// ours ("msg_" and 128 random bits), one per answer: a new one when the
// upstream's id changes and after an answer ends (its whole response, a tool
// response, a step or the run's end).
class OwnMessageIDTranslator : public agent::agui::Translator {
 public:
  explicit OwnMessageIDTranslator(std::unique_ptr<agent::agui::Translator> inner) : inner_(std::move(inner)) {}

  base::Result<std::vector<agent::agui::Event>> Translate(const base::Context& ctx,
                                                          const agent::event::Event& ev) override;

 private:
  const std::unique_ptr<agent::agui::Translator> inner_;
  agent::agui::OwnAnswerIDs ids_;  // the run's one sequence of Translate calls owns it
};

class llamaCustomTranslator : public agent::agui::Translator {
 public:
  explicit llamaCustomTranslator(std::unique_ptr<agent::agui::Translator> inner) : inner_(std::move(inner)) {}

  // A research event or an artifact announcement alone becomes its CUSTOM
  // event; otherwise the usage
  // event (when the response used tokens) comes before the inner
  // translator's events, and a whole answer whose finish reason is
  // "length" is followed by its finish_reason event. An inner error drops
  // both.
  base::Result<std::vector<agent::agui::Event>> Translate(const base::Context& ctx,
                                                          const agent::event::Event& ev) override;

 private:
  const std::unique_ptr<agent::agui::Translator> inner_;
};

class reasoning2ThinkingTranslator : public agent::agui::Translator {
 public:
  explicit reasoning2ThinkingTranslator(std::unique_ptr<agent::agui::Translator> inner) : inner_(std::move(inner)) {}

  // The inner events with REASONING_* replaced by fresh THINKING_* events
  // (content keeps its delta), then ensureUniqueTimestamps.
  base::Result<std::vector<agent::agui::Event>> Translate(const base::Context& ctx,
                                                          const agent::event::Event& ev) override;

  // Gives each event (in order) its own timestamp, or the current time when
  // it has none, raised to the last one given out plus 1 where it is not
  // greater; safe from several threads.
  void ensureUniqueTimestamps(std::vector<agent::agui::Event>& events);

 private:
  const std::unique_ptr<agent::agui::Translator> inner_;
  std::mutex mu_;  // guards last_
  std::int64_t last_ = 0;  // milliseconds since the Unix epoch
};

// The translator factory of the assistant's AG-UI server: the default
// translator of the input's thread and run, wrapped in an
// OwnMessageIDTranslator, a llamaCustomTranslator and then a
// reasoning2ThinkingTranslator. Never fails.
base::Result<std::unique_ptr<agent::agui::Translator>> newReasoning2ThinkingTranslator(
    const base::Context& ctx, const agent::agui::RunAgentInput& input, const agent::agui::TranslatorOptions& options);

}  // namespace brindell::api::agui::agents
