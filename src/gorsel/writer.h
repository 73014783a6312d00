// The answer writer: the system prompt that fixes the answer's style and
// citation rule around a tagged context of numbered results, widget outputs
// and the plan's goal, and the wrapper that reports the streamed answer as
// it passes to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model.h"
#include "base/sync/context.h"
#include "base/text/time.h"
#include "gorsel/records/types.h"
#include "gorsel/research/researcher.h"

namespace brindell::gorsel {

// The writer prompt as the one system message, then the conversation
// without its own system messages.
std::vector<agent::model::Message> buildWriterMessages(const std::vector<agent::model::Message>& conversation,
                                                       const std::vector<SearchResult>& results,
                                                       const std::vector<WidgetResult>& widgets,
                                                       std::string_view system_instructions, std::string_view mode,
                                                       const base::Time& now, const SearchPlan* plan);

std::string getWriterPrompt(std::string_view search_context, std::string_view widget_context,
                            std::string_view system_instructions, std::string_view mode, const SearchPlan* plan,
                            const base::Time& now);

// The context window assumed for a model that does not say its own (tokens):
// the small windows local models are often run with.
inline constexpr std::int64_t kWriterAssumedContextTokens = 8192;

// results with each one's content cut (at a character boundary, marked
// "...") to an even share of half the model's context window, counting a
// token as three bytes: a page read whole must not push the conversation and
// the answer out of the window. context_tokens <= 0 means unknown.
std::vector<SearchResult> fitResultsToContext(std::vector<SearchResult> results, std::int64_t context_tokens);

// The "<search_results>" block: one numbered "<result>" per result, or the
// no-results element.
std::string formatSearchContext(const std::vector<SearchResult>& results);
// The "<widgets>" block; empty without widgets.
std::string formatWidgetContext(const std::vector<WidgetResult>& widgets);
// The "<answer_goal>" line with the suggested sections; empty without a
// plan or with a blank goal.
std::string formatAnswerGoalContext(const SearchPlan* plan);

// The model's answer passed on chunk by chunk, each one's text reported as
// "writer_delta" and the final one as "writer_end" before it is handed on.
// Without a hook the stream is returned as it is. The returned stream owns
// the forwarding task: it stops when ctx ends or the reader drops the
// stream, and is joined then.
agent::model::ResponseStream wrapWriterEvents(const base::Context& ctx, agent::model::ResponseStream stream,
                                              SearchEventHook on_event, std::string mode, std::string query);

}  // namespace brindell::gorsel
