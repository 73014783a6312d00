// The turn classifier: whether the latest user message needs outside
// sources, which ones, which widgets to run and how the query reads on its
// own. A keyword heuristic always gives a complete answer; a short call to
// the answering model may refine it, and every failure of that call leaves
// the heuristic in force.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model.h"
#include "base/error/error.h"
#include "gorsel/records/types.h"

namespace brindell::gorsel {

// The keyword heuristic; never fails.
Classification classifySearch(const SearchAgentRequest& request);

// The classifier's user message.
std::string classifierUserPrompt(std::string_view query, const std::vector<agent::model::Message>& conversation,
                                 std::string_view mode, const std::vector<SearchSource>& sources,
                                 const std::vector<std::string>& file_ids);
// The model's reply, the span from its first "{" to its last "}", merged key
// by key over the heuristic; fails when that span does not decode.
base::Result<Classification> parseClassifierJSON(std::string_view text, const SearchAgentRequest& request,
                                                 const Classification& heuristic);
// The candidate rewrite, unless a Chinese query (that asks for no English
// or global sources) would get a rewrite without Chinese; then the fallback,
// or the trimmed query.
std::string normalizeClassifierStandaloneFollowUp(std::string_view candidate, std::string_view fallback,
                                                  const SearchAgentRequest& request);
// The request's sources with the named "web", "academic" and "discussions"
// added, "web" first; "web" and one other in mode "speed".
std::vector<SearchSource> classifierSources(const std::vector<std::string>& named, const SearchAgentRequest& request);

// True only when the whole trimmed text is a greeting or a thanks.
bool looksConversational(std::string_view text);
// True for a calculation word, or an arithmetic operator beside an ASCII digit.
bool looksLikeCalculation(std::string_view text);

// How long the classifier may take: 2.5 s ("speed"), 8 s ("quality"), else 5 s.
std::chrono::milliseconds ClassifierTimeout(std::string_view mode);

}  // namespace brindell::gorsel
