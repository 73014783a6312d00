// The tool-calling research loop: each iteration the research model sees
// the researcher prompt, the conversation with the plan, everything it did
// so far and a status line, and answers with tool calls that run side by
// side; reasoning, budget and failure rules decide when to stop.
#include "gorsel/research/research_loop.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "gorsel/query/plan_fallback.h"
#include "gorsel/records/parallel.h"
#include "gorsel/records/text.h"
#include "gorsel/research/prompt.h"
#include "gorsel/research/rank.h"

namespace brindell::gorsel {

namespace am = agent::model;

namespace {

constexpr int kLoopMaxTokens = 900;
constexpr std::size_t kConversationMessages = 10;
// Lengths are counted in runes, not bytes, so a cut does not split a multi-byte character.
constexpr std::size_t kHistoryContentRunes = 500;
constexpr std::size_t kUsefulContentRunes = 500;
// A call by this name ends the loop even if its result does not set Done.
constexpr std::string_view kLoopToolDone = "done";

// Tells calls that fetch something from those that do not, such as reasoning. Only the former
// count towards the soft budget and the failure streak. The first four names are the ones
// sourceToolName returns, so a new source tool has to be added here too.
bool InformationTool(std::string_view name) {
  return name == "web_search" || name == "academic_search" || name == "social_search" || name == "uploads_search" ||
         name == "scrape_url";
}

// One tool call of an iteration and what running it gave.
struct callOutcome {
  am::ToolCall call;
  std::string id;
  std::string name;
  // Used for the call event only. The tool itself gets the raw argument string, so arguments that
  // do not parse still reach it.
  base::Json args;  // the arguments when they parse as an object, else null
  researchActionResult result;
  std::optional<base::Error> error;
};

// The question the loop works on: the plan's goal, the standalone
// follow-up, or the query as the user wrote it.
std::string LoopQuestion(const ResearchRequest& request) {
  for (std::string_view t : {request.Classification.AnswerGoal, request.Classification.StandaloneFollowUp}) {
    if (!base::IsBlank(t)) return base::TrimmedCopy(t);
  }
  return base::IsBlank(request.Query) ? std::string() : request.Query;
}

std::string ConversationMessage(const ResearchRequest& request, const std::string& question) {
  const auto& all = request.Messages;
  // Keeps the newest messages: of 12, from is 2 and the oldest two go. The comparison comes first
  // because the subtraction is unsigned and would wrap around on a short conversation.
  const std::size_t from = all.size() > kConversationMessages ? all.size() - kConversationMessages : 0;
  std::vector<am::Message> recent(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  return fmt::format("<conversation>\n{}\nUser: {} (Standalone question: {})\n</conversation>\n{}",
                     formatMessagesForPrompt(recent), request.Query, question,
                     formatSearchPlanForResearch(PlanOf(request.SearchPlan)));
}

// Decides whether a result counts towards having enough. Outside quality mode a URL or some
// content will do. In quality mode generic pages are out, and a page with a URL needs 500 runes of
// content: 499 fail, 500 pass. A result without a URL passes with content of any length.
bool UsefulForStop(std::string_view mode, const SearchResult& r) {
  const std::string_view url = base::TrimSpace(r.URL);
  const std::string_view content = base::TrimSpace(r.Content);
  if (url.empty() && content.empty()) return false;
  if (mode != kModeQuality) return true;
  if (genericSearchResult(r)) return false;
  return url.empty() || base::RuneCount(content) >= kUsefulContentRunes;
}

}  // namespace

// Builds the messages for one model call: system prompt, history, then the status line. The status
// is not written into the history, so the model sees the current figures and no stale ones. The
// iteration comes in counted from 0 and is shown from 1.
std::vector<am::Message> buildResearcherMessages(const std::string& system_prompt,
                                                 const std::vector<am::Message>& history, int iteration,
                                                 int max_iterations, int results_held, int information_calls) {
  std::vector<am::Message> messages;
  messages.reserve(history.size() + 2);
  messages.push_back(am::Message::System(system_prompt));
  messages.insert(messages.end(), history.begin(), history.end());
  messages.push_back(am::Message::User(fmt::format(
      "<research_status iteration=\"{}\" max_iterations=\"{}\" gathered_sources=\"{}\" information_calls=\"{}\" />",
      iteration + 1, max_iterations, results_held, information_calls)));
  return messages;
}

// Shrinks a tool result before it enters the history, which is sent again with each later call and
// would otherwise grow fast. It works on a copy; the result list and the events get the full
// version.
researchActionResult compactActionResultForHistory(std::string_view mode, const researchActionResult& result) {
  if (result.Results.empty()) return result;
  const std::size_t keep = mode == kModeQuality ? 6 : 3;
  researchActionResult out = result;
  if (out.Results.size() > keep) out.Results.resize(keep);
  for (auto& r : out.Results) {
    std::string_view content = base::TrimSpace(r.Content);
    if (base::RuneCount(content) > kHistoryContentRunes) {
      // The view points into r.Content, so a new string is built from it before the field is
      // overwritten; the branch below does the same.
      r.Content = std::string(base::TruncateRunes(content, kHistoryContentRunes)) + "...";
    } else {
      r.Content = std::string(content);
    }
  }
  // Tells the model that results were left out: in balanced mode 8 results become 3, with the note
  // "3 of 8 results shown". A real error from the tool has precedence over the note.
  if (out.Results.size() < result.Results.size() && out.Error.empty()) {
    out.Error = fmt::format("history compacted: {} of {} results shown", out.Results.size(), result.Results.size());
  }
  return out;
}

// Makes reasoning texts comparable by ignoring case and spacing: " Need  MORE data " and "need
// more data" give the same key. Blank text gives an empty key.
std::string normalizeReasoningProgressKey(std::string_view text) {
  const std::string lower = base::ToLower(base::TrimSpace(text));
  std::vector<std::string> words;
  for (std::string_view w : base::Fields(lower)) words.emplace_back(w);
  return base::Join(words, " ");
}

int countUsefulResultsForStop(std::string_view mode, const std::vector<SearchResult>& results) {
  return static_cast<int>(
      std::count_if(results.begin(), results.end(), [&](const SearchResult& r) { return UsefulForStop(mode, r); }));
}

// True when no result is both specific and at least 500 runes long. An empty list also gives true,
// so a caller that means "found, but poor" has to test for emptiness itself.
bool allLowValueResults(const std::vector<SearchResult>& results) {
  return std::none_of(results.begin(), results.end(), [](const SearchResult& r) {
    const std::string_view content = base::TrimSpace(r.Content);
    if (base::IsBlank(r.URL) && content.empty()) return false;
    return !genericSearchResult(r) && base::RuneCount(content) >= kUsefulContentRunes;
  });
}

// Decides whether to stop once enough information calls were made. The budget is soft: reaching it
// ends the loop only if the results suffice, or in quality mode if there are results but none is
// useful. In balanced mode with a budget of 4, four calls and 5 useful results go on, 6 stop. A
// budget of zero or less switches the rule off.
bool shouldStopAfterSoftInformationBudget(std::string_view mode, const std::vector<SearchResult>& results,
                                          int information_calls, int soft_budget) {
  if (soft_budget <= 0 || information_calls < soft_budget) return false;
  const int useful = countUsefulResultsForStop(mode, results);
  if (mode == kModeQuality && !results.empty() && useful == 0 && allLowValueResults(results)) return true;
  // An empty mode is treated as balanced; other names fall through to 3.
  const int enough = mode == kModeQuality ? 12 : (mode == kModeBalanced || mode.empty()) ? 6 : 3;
  return useful >= enough;
}

// Runs the model and its tools in turns until a stop rule fires. The bool becomes true once a
// reply holds a tool call; while it is false, Research falls back to the planned queries. Results
// and an error may come back together, as a failed tool does not end the loop.
std::pair<ResearchResults, bool> Researcher::researchWithTools(const base::Context& ctx,
                                                               const ResearchRequest& request) const {
  const int max_iterations = MaxResearchIterations(request);
  const auto tools = availableResearchTools(request);
  const std::string question = LoopQuestion(request);
  const base::Json extra_fields = mergeExtraFields(ExtraFields, request.ExtraFields);
  const std::string system_prompt = getResearcherPrompt(request);
  const int concurrency = effectiveConcurrency(request);
  const int soft_budget = effectiveSoftMaxInformationCalls(request);
  const std::string& mode = request.Mode;

  emit(ctx, {.Type = std::string(kEventStart), .Mode = mode, .Query = question, .QueryTotal = max_iterations});
  emit(ctx,
       {.Type = std::string(kEventResearchStart), .Mode = mode, .Query = question, .StepTotal = max_iterations});

  // The system prompt is not stored here; it is put in front again for each call.
  std::vector<am::Message> history = {am::Message::User(ConversationMessage(request, question))};
  researchResultList list;
  int information_calls = 0;
  int failure_streak = 0;
  std::string previous_key;
  int key_repeats = 0;
  std::optional<base::Error> first_error;
  bool handled = false;
  std::string stop_reason;

  for (int n = 0;; ++n) {
    if (n >= max_iterations) {
      stop_reason = "max_iterations";
      break;
    }
    am::Request req;
    req.messages = buildResearcherMessages(system_prompt, history, n, max_iterations, static_cast<int>(list.size()),
                                           information_calls);
    req.generation_config.max_tokens = kLoopMaxTokens;
    req.generation_config.temperature = 0.0;
    req.generation_config.stream = true;
    req.tools = tools;
    req.extra_fields = extra_fields;

    auto stream = ResearchModel->GenerateContent(ctx, req);
    base::Result<std::vector<am::ToolCall>> calls =
        stream ? collectToolCalls(ctx, *stream) : base::Result<std::vector<am::ToolCall>>(tl::unexpected(stream.error()));
    // In the first iteration handled is still false, so a model that cannot be reached leads to
    // the planned queries. An error from an earlier tool is preferred to the model's own.
    if (!calls) {
      // What earlier iterations gathered is still worth answering from, so
      // it is ranked and handed on with the error instead of dropped.
      base::Error error = first_error ? *first_error : calls.error();
      return {{.Results = rankFinalResearchResults(list.Results(), request), .Error = std::move(error)}, handled};
    }
    // The model has nothing more to call. If this is its first reply, the planned queries take
    // over.
    if (calls->empty()) return {{.Results = list.Results(), .Error = first_error}, handled};

    // Set before the tools run, so from here on the loop's answer is used even if the tools or the
    // next model call fail.
    handled = true;
    std::vector<callOutcome> slots;
    slots.reserve(calls->size());
    for (auto& call : *calls) {
      callOutcome slot{.name = call.function.name};
      // A blank id is replaced by tool name and iteration, such as "web_search-1" in the first.
      slot.id = base::IsBlank(call.id) ? fmt::format("{}-{}", slot.name, n + 1) : call.id;
      // The tool messages answer the call by this id, so the call carries it too.
      call.id = slot.id;
      if (auto parsed = base::ParseJSON(call.function.arguments); parsed && parsed->is_object()) {
        slot.args = std::move(*parsed);
      }
      slot.call = call;
      slots.push_back(std::move(slot));
    }
    am::Message assistant{.role = std::string(am::kRoleAssistant)};
    // Copied after the loop above, so the calls in the history carry the ids filled in there. The
    // message has to stand before the tool messages that answer it.
    assistant.tool_calls = *calls;
    history.push_back(std::move(assistant));

    for (const auto& slot : slots) {
      emit(ctx, {.Type = std::string(kEventToolCall),
                 .Mode = mode,
                 .Query = question,
                 .Step = n + 1,
                 .Action = slot.name,
                 .ToolCall = ToolCallEvent{.ID = slot.id, .Name = slot.name, .Args = slot.args, .Step = n + 1}});
    }
    // The tasks share no slot and the vector is not resized meanwhile, so they need no lock.
    // Outcomes are handled afterwards in the order of the calls, so list, history and events do
    // not depend on which tool finishes first.
    RunBounded(slots.size(), concurrency, [&](std::size_t i) {
      callOutcome& slot = slots[i];
      std::tie(slot.result, slot.error) =
          executeResearchTool(ctx, slot.name, slot.call.function.arguments, request);
    });

    std::vector<std::string> reasoning;
    int iteration_information_calls = 0;
    bool appended = false;
    bool done = false;
    for (const auto& slot : slots) {
      const researchActionResult& result = slot.result;
      if (slot.error && !first_error) first_error = slot.error;
      if (result.Type == "reasoning" && !base::IsBlank(result.Reasoning)) {
        reasoning.push_back(result.Reasoning);
        emit(ctx, {.Type = std::string(kEventResearchStep),
                   .Mode = mode,
                   .Query = question,
                   .Step = n + 1,
                   .StepTotal = max_iterations,
                   .Message = result.Reasoning});
      }
      std::vector<SearchResult> added = list.Add(result.Results);
      const int count = static_cast<int>(result.Results.size());
      // The tool's own error text is preferred; the returned error fills in when that is blank.
      std::string error_text = !base::IsBlank(result.Error) ? result.Error
                               : slot.error                 ? slot.error->message()
                                                            : std::string();
      emit(ctx, {.Type = std::string(kEventToolResult),
                 .Mode = mode,
                 .Query = question,
                 .ResultCount = count,
                 .Results = result.Results,
                 .Step = n + 1,
                 .Action = slot.name,
                 .ToolResult = ToolResultEvent{.ID = slot.id,
                                               .Name = slot.name,
                                               .ResultCount = count,
                                               .Results = result.Results,
                                               .Error = std::move(error_text),
                                               .Step = n + 1}});
      if (InformationTool(slot.name)) {
        ++information_calls;
        ++iteration_information_calls;
        // Raised before the outcome is looked at and set back to 0 at the end of the pass if the
        // call returned results. Outcomes of none, none, 5 results, none give 1, 2, 0, 1.
        ++failure_streak;
      }
      if (!added.empty()) {
        appended = true;
        emit(ctx, {.Type = std::string(kEventResults),
                   .Mode = mode,
                   .Query = question,
                   .QueryIndex = n + 1,
                   .QueryTotal = max_iterations,
                   .ResultCount = static_cast<int>(list.size()),
                   .Results = std::move(added)});
      }
      // One tool message is written for each call, done and failed ones included, so no call in
      // the assistant message stays unanswered.
      history.push_back({.role = std::string(am::kRoleTool),
                         .content = base::EncodeJSON(base::OrderedJson(compactActionResultForHistory(mode, result)),
                                                     {.escape_html = false}),
                         .tool_id = slot.id,
                         .tool_name = slot.name});
      // Only noted here, so the remaining calls of the same reply are still recorded.
      if (result.Done || slot.name == kLoopToolDone) done = true;
      // Tests what the tool returned, not what was new: a search that finds known pages again is
      // no failure.
      if (count > 0) failure_streak = 0;
    }
    if (done) {
      stop_reason = "done";
      break;
    }

    // Catches a model that only thinks. It applies when the iteration made no information call and
    // added no result; the same reasoning twice in a row takes key_repeats from 1 to 2 and ends
    // the loop.
    if (iteration_information_calls == 0 && !reasoning.empty() && !appended) {
      std::string key = normalizeReasoningProgressKey(base::Join(reasoning, "\n"));
      if (!key.empty() && key == previous_key) {
        ++key_repeats;
      } else {
        previous_key = std::move(key);
        key_repeats = 1;
      }
      if (key_repeats > 1) {
        stop_reason = "repeated_reasoning_no_progress";
        break;
      }
    } else if (iteration_information_calls > 0 || appended) {
      // Progress clears the memory, so the same thought before and after a search does not count
      // as a repeat.
      previous_key.clear();
      key_repeats = 0;
    }
    // Tested between iterations, so one reply with several searches can take the count past the
    // budget.
    if (shouldStopAfterSoftInformationBudget(mode, list.Results(), information_calls, soft_budget)) {
      stop_reason = "soft_information_budget";
      break;
    }
    // Looks at the streak as it stands after the whole reply: three misses followed by a hit in
    // one reply leave it at 0.
    if (failure_streak >= (mode == kModeQuality ? 4 : 3)) {
      stop_reason = "repeated_information_failures";
      break;
    }
  }

  std::vector<SearchResult> ranked = rankFinalResearchResults(list.Results(), request);
  // Limits what the end event carries. ResultCount and the returned list cover all ranked results,
  // so the caller does its own cutting.
  const std::size_t shown = std::min(ranked.size(), static_cast<std::size_t>(ModeResultLimit(mode)));
  emit(ctx, {.Type = std::string(kEventEnd),
             .Mode = mode,
             .Query = question,
             .ResultCount = static_cast<int>(ranked.size()),
             .Results = std::vector<SearchResult>(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(shown)),
             .Metadata = {{"stop_reason", stop_reason},
                          {"information_calls", information_calls},
                          {"soft_budget", soft_budget},
                          {"useful_results", countUsefulResultsForStop(mode, ranked)}}});
  // The event above took copies, so the list can be moved out here.
  return {{.Results = std::move(ranked), .Error = std::move(first_error)}, handled};
}

}  // namespace brindell::gorsel
