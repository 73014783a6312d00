// The chat agent of the desktop assistant: the "chat" sub-agent of the
// routing graph, which answers ordinary chat turns. It holds no model and no
// instructions of its own; BeforeAgentRun makes every choice for a turn from
// the run's runtime state (the model, web research and its mode, reasoning,
// the image tool) and puts the per-run fields into every model request: the
// llama.cpp prompt-cache switch, the session's SSD cache slot and the
// reasoning settings. With web research on, the turn's model is a fresh
// Gorsel AnsweringModel over the chosen one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent/invocation.h"
#include "agent/agent/llm_agent.h"
#include "agent/model/model.h"
#include "agent/models/models.h"
#include "agent/session/session.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "gorsel/records/types.h"
#include "net/client/guard.h"
#include "quarrix/engine/registry.h"

namespace brindell::api::agui::agents::chat {

inline constexpr std::string_view kChatAgentName = "chat";

// What the agent needs besides the run.
struct Options {
  // Where each run's "model" is looked up.
  std::shared_ptr<const agent::models::AgentModelList> models;
  // The search provider of one research run in a mode;
  // boundedGorselSearchProvider over search_sites when unset.
  std::function<std::shared_ptr<gorsel::SearchProvider>(std::string_view mode)> search_provider;
  // Where the engines of a research run are asked, read at every run (the
  // settings may change); the engines' own sites when unset.
  std::function<quarrix::engine::Sites()> search_sites;
  // Which addresses the page reader may reach (public ones only unless a
  // test admits its loopback pages).
  net::GuardOptions scrape_guard;
};

// The LLM agent "chat": streaming on, nothing else set, and BeforeAgentRun
// as its only before-agent callback.
std::shared_ptr<agent::agent::LLMAgent> Create(Options options);

// Prepares inv for one turn, in place: its model (the entry's client, or an
// AnsweringModel with web research on), the request extra fields and, for a
// plain turn offering the image tool, the caps. Fails, changing nothing,
// without an invocation or state, for a model not in the list, and for an
// image sent to a model without image input.
base::Status BeforeAgentRun(const base::Context& ctx, agent::agent::Invocation* inv, const Options& options);

// The research mode of the panel's settings: "speed", "quality" or "balanced".
std::string webSearchMode(const agent::session::StateMap& state);

// True iff the panel switched image generation on and named an image model.
bool imageGenerationToolEnabled(const agent::session::StateMap& state);

// Writes the panel's reasoning settings into *extra (created at the first
// write): "reasoning_effort" for mode "effort"; "thinking_enabled" and, when
// on, "reasoning_effort" and "preserve_thinking" for mode "thinking".
void applyReasoningGenerationConfig(const agent::session::StateMap& state, base::Json* extra);

// Gives the session of inv a stable viZARIZO+ SSD cache slot
// ("vizarizo_cache_id": "thread-v1-" + SHA-256 of the trimmed session id),
// only for a local model on the viZARIZO+ llama.cpp build that supports
// cache subfolders.
void applyVIZarizoThreadCacheID(const agent::agent::Invocation* inv, base::Json* extra,
                                const agent::models::ModelInfo& info);

// The entry's client as the research loop sees it. The loop adds up the
// tool calls of every record of a streamed answer, pieces and whole message
// alike, and the local client sends both, so each call would come out
// doubled ("donedone"); here the streamed pieces keep their text but lose
// their tool calls, which the answer's final record carries whole.
class WholeToolCallsModel : public agent::model::Model {
 public:
  explicit WholeToolCallsModel(std::shared_ptr<agent::model::Model> inner) : inner_(std::move(inner)) {}

  agent::model::Info Info() const override { return inner_->Info(); }
  base::Result<agent::model::ResponseStream> GenerateContent(const base::Context& ctx,
                                                             const agent::model::Request& req) override;

  const std::shared_ptr<agent::model::Model>& inner() const { return inner_; }

 private:
  const std::shared_ptr<agent::model::Model> inner_;
};

// The research budget of a mode for a local or a remote model.
struct ResearchLimits {
  std::chrono::milliseconds pageReadTimeout{0};
  int concurrency = 0;
  int softMaxInformationCalls = 0;
};
ResearchLimits ResearchLimitsFor(std::string_view mode, bool remote);

}  // namespace brindell::api::agui::agents::chat
