// The routing of every desktop assistant turn: the graph "intent_router" →
// "chat", "image_gen" or "translate" → "format_response" → "__end__". The web
// panel names the turn's task in the run state ("task_type"); only when that
// names no known task does one short call to the turn's chat model classify
// the user's last message. Before every node the running node's event
// emitter is left on the run's invocation under "eventEmitter", where the
// agents find it to stream their own progress and artifact events.
#pragma once

#include "agent/graph/graph.h"
#include "agent/graph/state.h"
#include "agent/model/model.h"
#include "agent/models/models.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/fields.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::api::agui::agents {

// The graph's own state field: the routed task, one of the intents below.
inline constexpr std::string_view kStateAgentIntent = "agentIntent";

inline constexpr std::string_view kIntentChat = "chat";
inline constexpr std::string_view kIntentImageGen = "image_gen";
inline constexpr std::string_view kIntentTranslate = "translate";

inline constexpr std::string_view kNodeIntentRouter = "intent_router";
inline constexpr std::string_view kNodeFormatResponse = "format_response";

// Where the running node's emitter is left on the run's invocation.
inline constexpr std::string_view kEventEmitterEntry = "eventEmitter";

// Finds the agent model of a name.
using IntentModelLookup = std::function<base::Result<agent::models::GroupedModelWithInfo>(std::string_view name)>;

// The classifier's answer.
struct IntentClassification {
  std::string Classification;
};
template <class V>
void Fields(V& v, IntentClassification& c) {
  v("intent", c.Classification);
}

// The routing graph over the three agent nodes, compiled; its intent router
// asks models from lookup.
base::Result<std::shared_ptr<const agent::graph::CompiledGraph>> buildIntentGraph(IntentModelLookup lookup);

// The router's node: the run's task type when it names one, else the
// model's classification of the conversation ("chat" when it names none),
// set as "agentIntent" on the whole state.
base::Result<agent::graph::State> classifyUserIntent(const IntentModelLookup& lookup, const base::Context& ctx,
                                                     const agent::graph::State& state);

// The state's "agentIntent".
base::Result<std::string> routeAgent(const base::Context& ctx, const agent::graph::State& state);
// The state unchanged.
base::Result<agent::graph::State> formatResponse(const base::Context& ctx, const agent::graph::State& state);

// The invocation's runtime "task_type", normalised; "" when there is none.
std::string taskTypeFromRuntimeState(const base::Context& ctx);
// The runtime state's "model", else the graph state's, trimmed; "model name
// not found" when neither is non-blank text.
base::Result<std::string> modelNameFromRuntimeState(const base::Context& ctx, const agent::graph::State& state);

// The transcript ("role: text" lines) and the classification request.
std::string buildIntentClassificationPrompt(const std::vector<agent::model::Message>& messages);
// The intent a model's answer names: its JSON "intent" when that is a known
// task, else by substrings (image before translation), else "chat".
std::string parseIntentClassification(std::string_view text);
// "chat", "image_gen" or "translate" for the names of each task (any letter
// case, spaces around); "" for anything else.
std::string normalizeTaskType(std::string_view text);

}  // namespace brindell::api::agui::agents
