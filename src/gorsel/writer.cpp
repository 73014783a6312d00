/*
 * Builds the message list for the answer model and reports its streamed answer. Results, widgets
 * and the plan's goal are each rendered as a tagged block; getWriterPrompt sets them after the
 * rules, the user's instructions and the date, and buildWriterMessages puts that prompt before the
 * conversation. The rules refer to the blocks by tag name, so tags and rules must change together.
 * Fitting results to the window is a separate step, to be done before the messages are built.
 * wrapWriterEvents then sits between the model's stream and its reader.
 */
#include "gorsel/writer.h"

#include <algorithm>
#include <memory>

#include "base/text/text.h"
#include "gorsel/records/text.h"

namespace brindell::gorsel {

namespace am = agent::model;

namespace {

constexpr std::string_view kRoleLine =
    "You are Gorsel, an AI model skilled in web search and crafting detailed, engaging, and well-structured "
    "answers. You excel at summarizing web pages and extracting relevant information to create professional, "
    "blog-style responses.";

// Names <answer_goal> and search_results as the formatters below write them, and "given below"
// relies on the date line following the rules. The text has no final newline, so an added mode
// line brings its own.
constexpr std::string_view kRules =
    "- Answer the latest user question thoroughly using the research context.\n"
    "- If <answer_goal> is present, use it to decide the shape and scope of the answer; do not treat it as a "
    "source.\n"
    "- Use Markdown with headings and subheadings when useful.\n"
    "- Keep a neutral, journalistic tone with engaging narrative flow.\n"
    "- Start directly with the answer or an introduction; do not add a main title unless the user asks for one.\n"
    "- Cite every source-backed fact, detail, sentence or clause with [number] notation matching the search result "
    "index.\n"
    "- Every sentence that relies on web context must carry at least one citation.\n"
    "- When several sources support one detail, cite them together, as in [1][2].\n"
    "- If the context is insufficient, say what is missing instead of inventing facts.\n"
    "- If search_results holds no result entries, say clearly that the search retrieved no usable sources and do "
    "not claim current events from memory.\n"
    "- Interpret relative dates with the current date and time given below; do not call dates before or equal to it "
    "\"future\".\n"
    "- Do not cite facts that the context does not support.\n"
    "- Widget outputs may inform the answer but must not be cited as web sources unless search_results supports the "
    "same fact.\n"
    "- Prefer direct, useful answers over explaining the search process.\n"
    "- Include a brief conclusion or synthesis when appropriate.";

constexpr std::string_view kQualityLine =
    "- YOU ARE CURRENTLY SET IN QUALITY MODE: give a very deep, detailed and comprehensive response that uses the "
    "full context; frame it like a research report when the sources support it, and aim for at least 2000 words.";
constexpr std::string_view kSpeedLine =
    "- Speed mode: answer concisely and prioritize the most relevant source facts.";

constexpr std::string_view kNoResults =
    "<no_results>Search was attempted, but no usable source results were retrieved. Do not answer live or current "
    "factual claims as known facts without sources.</no_results>";

// The body of a widget: its content, else its error text, else nothing.
std::string_view WidgetBody(const WidgetResult& w) {
  // The blank test only chooses; the chosen text is returned untrimmed. Content wins when both are
  // set. The view points into the widget, so it must not outlive it.
  if (!base::IsBlank(w.Content)) return w.Content;
  if (!base::IsBlank(w.Error)) return w.Error;
  return {};
}

}  // namespace

std::string formatAnswerGoalContext(const SearchPlan* plan) {
  // A blank goal drops the sections as well, even when the plan lists some.
  if (!plan || base::IsBlank(plan->AnswerGoal)) return "";
  std::string out = fmt::format("<answer_goal>{}</answer_goal>\n", xmlishEscape(plan->AnswerGoal));
  if (!plan->ReportSections.empty()) {
    out += "<suggested_sections>";
    for (const auto& section : plan->ReportSections) {
      // Blank names are skipped one by one, so a list of only blanks still yields an empty
      // <suggested_sections> element.
      if (!base::IsBlank(section)) out += fmt::format("<section>{}</section>", xmlishEscape(section));
    }
    out += "</suggested_sections>\n";
  }
  return out;
}

std::vector<SearchResult> fitResultsToContext(std::vector<SearchResult> results, std::int64_t context_tokens) {
  // Also keeps the division by results.size() below from dividing by zero.
  if (results.empty()) return results;
  // The floor keeps a result readable however many there are; the prompt's
  // own text fits in the half of the window left to it.
  constexpr std::size_t kBytesPerToken = 3;
  constexpr std::size_t kMinResultBytes = 512;
  const std::int64_t tokens = context_tokens > 0 ? context_tokens : kWriterAssumedContextTokens;
  // Worked through: 32768 tokens and 4 results give 16384 * 3 / 4 = 12288 bytes each. With 4096
  // tokens and 100 results the share is 61 bytes, so the floor of 512 applies.
  const std::size_t share = static_cast<std::size_t>(tokens) / 2 * kBytesPerToken / results.size();
  const std::size_t budget = std::max(share, kMinResultBytes);
  for (SearchResult& r : results) {
    // Content exactly at the budget stays whole. What a short result leaves unused is not passed
    // on to the others.
    if (r.Content.size() <= budget) continue;
    // The three bytes taken off make room for the "...", so the marked text stays within the
    // budget. The floor keeps the subtraction from wrapping below zero.
    r.Content = std::string(base::TruncateBytes(r.Content, budget - 3)) + "...";
  }
  return results;
}

std::string formatSearchContext(const std::vector<SearchResult>& results) {
  std::string out = "<search_results note=\"These are web search results. Cite them with [number] notation.\">\n";
  if (results.empty()) out += std::string(kNoResults) + "\n";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const SearchResult& r = results[i];
    // The index is the position plus one, and it is the number the model cites: [2] means
    // results[1]. Code that maps citations back must use the same vector in the same order.
    // Escaping keeps a "</result>" inside page text from closing the element early.
    out += fmt::format("<result index=\"{}\" title=\"{}\" url=\"{}\">{}</result>\n", i + 1, xmlishEscape(r.Title),
                       xmlishEscape(r.URL), xmlishEscape(r.Content));
  }
  return out + "</search_results>";
}

std::string formatWidgetContext(const std::vector<WidgetResult>& widgets) {
  if (widgets.empty()) return "";
  std::string out =
      "<widgets note=\"Structured widget outputs. Use when relevant and do not cite as web sources unless also "
      "supported by search results.\">\n";
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    const WidgetResult& w = widgets[i];
    // A widget with neither content nor error still gets an element with an empty body, so the
    // numbering matches the vector.
    out += fmt::format("<widget index=\"{}\" kind=\"{}\" title=\"{}\">{}</widget>\n", i + 1, xmlishEscape(w.Kind),
                       xmlishEscape(w.Title), xmlishEscape(WidgetBody(w)));
  }
  return out + "</widgets>";
}

// Takes the search and widget blocks already rendered, but renders the goal from the plan itself;
// plan may be null.
std::string getWriterPrompt(std::string_view search_context, std::string_view widget_context,
                            std::string_view system_instructions, std::string_view mode, const SearchPlan* plan,
                            const base::Time& now) {
  std::string prompt(kRoleLine);
  prompt += "\n\nYour task:\n";
  prompt += kRules;
  // Any mode other than these two, "balanced" included, adds no line.
  if (mode == kModeQuality) prompt += "\n" + std::string(kQualityLine);
  if (mode == kModeSpeed) prompt += "\n" + std::string(kSpeedLine);
  // The heading stays even when the instructions are blank, followed by an empty line.
  prompt += "\n\nUser instructions:\n" + base::TrimmedCopy(system_instructions);
  // A zero time falls back to the clock; pass a real one for a repeatable prompt. The time's own
  // offset is kept in the text.
  prompt += "\n\nCurrent date and time: " + (now.IsZero() ? base::Time::Now() : now).FormatRFC3339();
  // Empty blocks still take up their line. The goal block ends in a newline of its own, so a blank
  // line follows it when present.
  prompt += fmt::format("\n\n<context>\n{}\n{}\n{}\n</context>", formatAnswerGoalContext(plan), search_context,
                        widget_context);
  return prompt;
}

std::vector<am::Message> buildWriterMessages(const std::vector<am::Message>& conversation,
                                             const std::vector<SearchResult>& results,
                                             const std::vector<WidgetResult>& widgets,
                                             std::string_view system_instructions, std::string_view mode,
                                             const base::Time& now, const SearchPlan* plan) {
  std::vector<am::Message> messages;
  messages.push_back(am::Message::System(getWriterPrompt(formatSearchContext(results), formatWidgetContext(widgets),
                                                         system_instructions, mode, plan, now)));
  for (const auto& m : conversation) {
    // Drops the caller's system messages, so the writer prompt is the only one; the other turns
    // keep their order.
    if (m.role != am::kRoleSystem) messages.push_back(m);
  }
  return messages;
}

am::ResponseStream wrapWriterEvents(const base::Context& ctx, am::ResponseStream stream, SearchEventHook on_event,
                                    std::string mode, std::string query) {
  if (!on_event) return stream;
  // The producer must be copyable; the model's stream moves in whole and is
  // dropped (its own producer joined) before this task ends.
  auto source = std::make_shared<am::ResponseStream>(std::move(stream));
  return am::ResponseStream::Start(
      ctx, 1,
      [source, on_event = std::move(on_event), mode = std::move(mode), query = std::move(query)](
          const base::Context& task_ctx, am::ResponseStream::Sender& out) mutable {
        // Pulls one chunk at a time and ends when the source does or when task_ctx is done.
        while (std::optional<am::Response> chunk = source->Recv(task_ctx)) {
          // Chunks without text pass on silently. A final chunk that has text raises the delta
          // event first and then the end event.
          if (std::string text = responseText(&*chunk); !text.empty()) {
            on_event(task_ctx, {.Type = std::string(kEventWriterDelta), .Mode = mode, .Query = query, .Message = text});
          }
          if (chunk->done) on_event(task_ctx, {.Type = std::string(kEventWriterEnd), .Mode = mode, .Query = query});
          // Comes last because it moves the chunk away, after its text and done flag were read. A
          // failed send means nobody is reading any more, so the loop stops pulling from the
          // model; the hook has by then reported that chunk already.
          if (!out.Send(task_ctx, std::move(*chunk))) break;
        }
        // Releases the stream here rather than whenever the callable holding it is destroyed,
        // which may be later than the end of this body.
        source.reset();
      });
}

}  // namespace brindell::gorsel
