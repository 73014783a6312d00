// The pieces of the tool-calling research loop that are plain functions:
// the message list of one iteration, the shortened tool results the model
// sees again in its history, the key by which repeated reasoning is
// recognised, and the tests that stop the loop on a spent budget.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model.h"
#include "gorsel/records/types.h"
#include "gorsel/research/researcher.h"

namespace brindell::gorsel {

// The system prompt, the history, then the research status as a user
// message (iteration counted from 1).
std::vector<agent::model::Message> buildResearcherMessages(const std::string& system_prompt,
                                                           const std::vector<agent::model::Message>& history,
                                                           int iteration, int max_iterations, int results_held,
                                                           int information_calls);

// The result as the history keeps it: the first 3 results (6 in "quality"
// mode), each content trimmed and cut to 500 code points plus "...", and a
// note in an empty error field when results were dropped.
researchActionResult compactActionResultForHistory(std::string_view mode, const researchActionResult& result);

// The text trimmed, lower-cased and its words joined by single blanks.
std::string normalizeReasoningProgressKey(std::string_view text);

// The results with a URL or content; in "quality" mode without generic
// pages and without pages of fewer than 500 code points of content.
int countUsefulResultsForStop(std::string_view mode, const std::vector<SearchResult>& results);
// True unless some result with a URL or content is not generic and holds
// at least 500 code points of content.
bool allLowValueResults(const std::vector<SearchResult>& results);
// True once the soft budget (when above 0) is spent and enough useful
// results are held: 12 ("quality"), 6 ("balanced"), else 3; in "quality"
// mode also when everything held is of low value.
bool shouldStopAfterSoftInformationBudget(std::string_view mode, const std::vector<SearchResult>& results,
                                          int information_calls, int soft_budget);

}  // namespace brindell::gorsel
