// The text side of the tool-calling research loop: the researcher's system
// prompt with its date, action list and mode rules; the collector that
// assembles tool calls from a streamed reply; the two actions that do not
// search; and the conversation formatter and JSON-object cutter that the
// planner and deep reading share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "gorsel/records/types.h"
#include "gorsel/research/researcher.h"

namespace brindell::gorsel {

// The arguments of the reasoning preamble.
struct planActionArgs {
  std::string Plan;
};

// The system prompt of every research-loop iteration.
std::string getResearcherPrompt(const ResearchRequest& request);
// One "<tool name=...>" line per action the request allows, in a fixed order.
std::string researchActionDescriptions(const ResearchRequest& request);

// The tool calls of a streamed reply, pieces merged by id, else by index
// ("index-%d"); pieces with neither never merge. Fails with the context's
// error, or with the model's error when a record carries one.
base::Result<std::vector<agent::model::ToolCall>> collectToolCalls(const base::Context& ctx,
                                                                   agent::model::ResponseStream& stream);

// "role: text" lines of the messages whose text is not blank, trimmed.
std::string formatMessagesForPrompt(const std::vector<agent::model::Message>& messages);
// The trimmed text from its first "{" to its last "}"; without braces, the trimmed text.
std::string extractJSONObject(std::string_view text);

// The bodies of the "__reasoning_preamble" and "done" actions.
researchActionResult reasoningPreambleAction(const base::Context& ctx, const planActionArgs& args);
researchActionResult doneAction(const base::Context& ctx);

// Asks model once with a system and a user message (temperature 0,
// streaming off, at most max_tokens, extra_fields passed on) and returns the
// whole reply text; fails when the call, the stream or ctx fails.
base::Result<std::string> AskModel(const base::Context& ctx, agent::model::Model& model, std::string system,
                                   std::string user, int max_tokens, const base::Json& extra_fields = base::Json());

// The English date of a prompt ("March 5, 2026") in the time's own zone;
// a zero time is the present.
std::string PromptDate(const base::Time& now);

}  // namespace brindell::gorsel
