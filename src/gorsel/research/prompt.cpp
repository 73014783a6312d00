/*
 * Builds the text that steers the tool-calling research loop and turns a streamed model reply back
 * into complete tool calls. getResearcherPrompt joins fixed prose blocks with the date from
 * PromptDate and the list from researchActionDescriptions. Both functions choose their wording by
 * Mode, so a mode's block and its tools have to agree. collectToolCalls works the other way,
 * merging pieces under a key until the stream ends and keeping no state between calls. The rest
 * are small helpers around one model call, message text and the two actions that do no search.
 */
#include "gorsel/research/prompt.h"

#include <algorithm>
#include <map>

#include "base/text/text.h"
#include "gorsel/records/text.h"

namespace brindell::gorsel {

namespace am = agent::model;

namespace {

constexpr std::string_view kPromptOpening =
    "Assistant is Gorsel's action orchestrator. Fulfill the user's request by selecting available tools only; do not "
    "write the final answer directly.";

// The limit of 3 queries is repeated in kWebSearchCommon and enforced by kMaxToolQueries in
// executeQueries, which drops the surplus, so the prose and the constant have to change together.
// getResearcherPrompt writes no query_plan section itself; that rule takes effect when the
// surrounding conversation carries one.
constexpr std::string_view kResponseProtocol =
    "<response_protocol>\n"
    "- NEVER output normal text. ONLY call tools.\n"
    "- Use targeted keyword queries, maximum 3 per search tool call.\n"
    "- If <query_plan> is present, follow its planned queries and purposes. Do not send the user's full task "
    "instruction to search tools.\n"
    "- Preserve the user's search language. If the user asks in Chinese, search with Chinese queries and "
    "Chinese/local source terms unless the user explicitly asks for English or global sources.\n"
    "- Default to web_search when information is missing or stale.\n"
    "- Call done when enough information has been gathered.\n"
    "- Do not invent tools.\n"
    "</response_protocol>";

// Does not mention __reasoning_preamble, because researchActionDescriptions leaves that tool out
// in speed mode; naming it here would ask for a tool that is not in the list.
constexpr std::string_view kSpeedBlock =
    "<speed_mode>\n"
    "Act quickly and efficiently. When current or specific facts are needed, make one strong information-gathering "
    "tool call, then call done.\n"
    "If two or three information attempts fail or return no useful results, stop and call done instead of looping.\n"
    "Prefer web_search for current facts, basic factual checks and stale information: built-in knowledge may be "
    "outdated.\n"
    "</speed_mode>";

// Demands __reasoning_preamble before each call, which works because researchActionDescriptions
// lists that tool for any mode but speed. The limits are plain instructions to the model:
// getResearcherPrompt appends them as text and counts nothing.
constexpr std::string_view kQualityBlock =
    "<quality_mode>\n"
    "You are a deep-research orchestrator working in an iterative reason-act loop.\n"
    "You MUST call __reasoning_preamble before every tool call of this turn, done included; a tool call without it "
    "is invalid.\n"
    "Use up to 8 tool calls in this turn, even though the outer loop may allow more iterations.\n"
    "Unless the question is very simple, aim for 3 to 5 information-gathering calls across several web_search "
    "calls.\n"
    "Start broad, then narrow: overview, official reports, timeline, impact, statistics, disputes, conflicting "
    "accounts, missing angles, reputable local coverage.\n"
    "Each web_search call holds at most 3 concise queries.\n"
    "Do not call done early: only once the sources cover the main claims, the important gaps and the uncertainty.\n"
    "Never output final answer text.\n"
    "</quality_mode>\n"
    "\n"
    "<research_strategy>\n"
    "1. Search broad overview queries to establish what happened.\n"
    "2. Search for official notices, timelines, casualties or damage, transport or infrastructure impact, weather "
    "bureau details and local reporting.\n"
    "3. When the topic is breaking or uncertain, search for conflicting or updated accounts.\n"
    "4. Stop only when the evidence is broad enough for a sourced answer, or when repeated attempts fail.\n"
    "</research_strategy>";

// Doubles as the block for a Mode that is neither speed nor quality, so it has to suit an empty or
// unknown mode as well as balanced.
constexpr std::string_view kBalancedBlock =
    "<balanced_mode>\n"
    "You MUST call __reasoning_preamble before every tool call of this turn, done included.\n"
    "Use at most 6 tool calls in all: reasoning, 2 to 3 information-gathering calls when needed, reasoning, and "
    "done.\n"
    "Aim for at least two information calls unless the answer is trivial or the first results clearly suffice.\n"
    "Do not call done until the reasoning and the necessary tool calls are complete.\n"
    "Never output final answer text.\n"
    "</balanced_mode>";

// Shared start of the web_search description, to which one of the three mode texts below is
// appended. It must stay free of line breaks, because the action list gives each tool one line.
constexpr std::string_view kWebSearchCommon =
    "Use this tool to perform web searches for the given queries, up to 3 at a time. You must use it every time it "
    "is present and relevant. Queries must be very targeted, specific, search-engine-friendly keywords, not "
    "sentences. Never put task phrases such as \"help me\", \"generate a report\", \"write a report\", \"帮我\", "
    "\"生成\", \"写一份\" or \"分析报告\" into a query. Preserve the user's language: search a Chinese question with "
    "Chinese keyword queries that keep the Chinese dates, place names, event words and official-source terms, unless "
    "the user explicitly asks for English or global sources. Use all 3 queries of a call; split a simple question "
    "into different aspects or related topics.";

// The leading space separates this from kWebSearchCommon, as the two are concatenated with nothing
// in between; the quality and balanced texts begin the same way.
constexpr std::string_view kWebSearchSpeed =
    " Only one call of this tool is available, so put the most important queries first. For example, for a new "
    "technology, search \"<technology> features\", \"<technology> release date\" and \"<technology> improvements\" "
    "rather than one broad \"tell me about <technology>\". When no other tool is more relevant, you MUST use this "
    "tool.";

constexpr std::string_view kWebSearchQuality =
    " Call this tool several times unless the question is very simple (greetings, basic facts). Start broad, then "
    "narrow. Do not stop before at least 3 information attempts unless the question is very simple or the sources "
    "are already strong. When no other tool is more relevant, you MUST use this tool, several times as needed.";

// The example alternates __reasoning_preamble and web_search and ends with done, so those names
// must match the ones researchActionDescriptions writes.
constexpr std::string_view kWebSearchBalanced =
    " You may call this tool several times. Start broad, then narrow on the results. For example, for a question "
    "about a well-known company: 1. __reasoning_preamble stating the plan; 2. web_search with three overview "
    "queries; 3. __reasoning_preamble narrowing the focus; 4. web_search with three specific queries; 5. a closing "
    "__reasoning_preamble; 6. done. When no other tool is more relevant, you MUST use this tool, several times as "
    "needed.";

// Compares exactly, so the case of a source name matters. An empty Sources list switches off the
// web, academic and social tools alike.
bool RequestHasSource(const ResearchRequest& request, std::string_view source) {
  return std::find(request.Sources.begin(), request.Sources.end(), source) != request.Sources.end();
}

// Inserts both strings unescaped: the quotes and angle brackets in kWebSearchSpeed reach the model
// as written. A name must hold no quotation mark, since that would end the attribute early.
std::string ToolLine(std::string_view name, std::string_view description) {
  return fmt::format("<tool name=\"{}\">{}</tool>", name, description);
}

}  // namespace

std::string PromptDate(const base::Time& now) {
  const base::Time t = now.IsZero() ? base::Time::Now() : now;
  // std::stoi drops the zero that %d puts before a one-digit day: "05" becomes 5, which gives
  // "March 5, 2026".
  return fmt::format("{} {}, {}", t.Format("%B"), std::stoi(t.Format("%d")), t.Format("%Y"));
}

// Lines follow the order of the checks below, whatever the order of request.Sources. scrape_url
// and done are unconditional, so the list is never empty and the model has a way to signal
// completion.
std::string researchActionDescriptions(const ResearchRequest& request) {
  std::vector<std::string> lines;
  const std::string& mode = request.Mode;
  // Tests for "not speed" instead of naming the other modes, so an unknown mode such as "deep"
  // also gets the tool that the balanced block demands.
  if (mode != kModeSpeed) {
    lines.push_back(ToolLine("__reasoning_preamble", "State a concise natural-language plan before other tools."));
  }
  if (RequestHasSource(request, kSourceWeb)) {
    // Uses the same fallback to balanced as getResearcherPrompt. If the two choices drifted apart,
    // the tool text and the mode block would give the model different advice.
    std::string_view part = mode == kModeSpeed     ? kWebSearchSpeed
                            : mode == kModeQuality ? kWebSearchQuality
                                                   : kWebSearchBalanced;
    lines.push_back(ToolLine("web_search", std::string(kWebSearchCommon) + std::string(part)));
  }
  // Needs both the source and the classification flag: with Sources {"academic"} and
  // AcademicSearch false the line is left out. social_search follows the same double rule, while
  // web_search needs just its source.
  if (RequestHasSource(request, kSourceAcademic) && request.Classification.AcademicSearch) {
    lines.push_back(ToolLine("academic_search",
                             "Use this tool to perform academic searches for scholarly articles, papers, and research "
                             "studies relevant to the user's query. Provide up to 3 concise search queries. Make sure "
                             "the queries are specific and relevant to the user's needs."));
  }
  if (RequestHasSource(request, kSourceDiscussions) && request.Classification.DiscussionSearch) {
    lines.push_back(ToolLine("social_search",
                             "Use this tool to perform social media searches for relevant posts, discussions, and "
                             "trends related to the user's query. Provide up to 3 concise search queries. Make sure "
                             "the queries are specific and relevant to the user's needs."));
  }
  // Depends on the attached file ids alone; Sources is not consulted.
  if (!request.FileIDs.empty()) lines.push_back(ToolLine("uploads_search", "Search uploaded files."));
  lines.push_back(ToolLine("scrape_url",
                           "Scrape exact URLs only when the user explicitly asks about specific web pages. Never call "
                           "this yourself to get extra information; quality web_search performs deep reading "
                           "internally."));
  lines.push_back(ToolLine("done", "Signal research completion."));
  // Join puts line breaks between the lines and none after the last, so getResearcherPrompt adds
  // the one before the closing tag itself.
  return base::Join(lines, "\n");
}

// Separates the parts by one blank line each, puts the mode block last and adds no trailing line
// break. The tests compare these seams literally.
std::string getResearcherPrompt(const ResearchRequest& request) {
  std::string prompt(kPromptOpening);
  prompt += "\n\nToday's date: " + PromptDate(request.Now);
  prompt += "\n\n<available_tools>\n" + researchActionDescriptions(request) + "\n</available_tools>";
  prompt += "\n\n" + std::string(kResponseProtocol);
  std::string_view block = request.Mode == kModeSpeed     ? kSpeedBlock
                           : request.Mode == kModeQuality ? kQualityBlock
                                                          : kBalancedBlock;
  prompt += "\n\n" + std::string(block);
  return prompt;
}

// Keeps two structures: calls finds the entry for a key, and order remembers first appearance,
// since std::map alone would return the calls sorted by key. A stream that ends without a tool
// call gives an empty vector, not an error.
base::Result<std::vector<am::ToolCall>> collectToolCalls(const base::Context& ctx, am::ResponseStream& stream) {
  std::map<std::string, am::ToolCall> calls;
  std::vector<std::string> order;
  auto add = [&](const am::ToolCall& call) {
    // The id takes precedence over the index: a piece with id "c3" and index 2 is filed under
    // "c3", while a piece with index 2 alone is filed under "index-2".
    std::string key = call.id;
    if (key.empty() && call.index) key = fmt::format("index-{}", *call.index);
    // order grows with each new key, so pieces with neither id nor index get different keys: after
    // four calls, the next two become "call-5" and "call-6" and stay separate.
    if (key.empty()) key = fmt::format("call-{}", order.size() + 1);
    // emplace copies key, which leaves it intact for the move into order. For a repeated key it
    // inserts nothing and returns the existing entry.
    auto [it, fresh] = calls.emplace(key, call);
    // The first piece was stored whole, so returning here keeps its name and arguments from being
    // appended a second time.
    if (fresh) {
      order.push_back(std::move(key));
      return;
    }
    am::ToolCall& kept = it->second;
    if (!call.id.empty()) kept.id = call.id;
    // Fragments are joined in arrival order: "web_" followed by "search" gives "web_search".
    // Arguments are joined as raw text, with no check that they form JSON.
    kept.function.name += call.function.name;
    kept.function.arguments += call.function.arguments;
  };
  for (;;) {
    if (ctx.Done()) return tl::unexpected(ctx.Err().error());
    std::optional<am::Response> r = stream.Recv(ctx);
    if (!r) {
      // No record means either the end of the stream or an interrupted wait. Without this second
      // check, a timeout during Recv would return half-collected calls as a success.
      if (ctx.Done()) return tl::unexpected(ctx.Err().error());
      break;
    }
    // An error record discards the calls merged so far; the caller gets the error alone.
    if (r->error) return base::Err(base::Error(r->error->message));
    for (const auto& choice : r->choices) {
      // Since add appends, a record that carries pieces of one call in both places has its message
      // fragment placed before its delta fragment.
      for (const auto& call : choice.message.tool_calls) add(call);
      for (const auto& call : choice.delta.tool_calls) add(call);
    }
  }
  std::vector<am::ToolCall> out;
  out.reserve(order.size());
  // Each key in order was inserted into calls, so operator[] finds an entry here and creates none.
  for (const auto& key : order) out.push_back(std::move(calls[key]));
  return out;
}

std::string formatMessagesForPrompt(const std::vector<am::Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    std::string text = messageText(m);
    if (!text.empty()) out += fmt::format("{}: {}\n", m.role, text);
  }
  // Removes the line break after the last message; with no messages, or just blank ones, the
  // result is empty.
  return base::TrimmedCopy(out);
}

std::string extractJSONObject(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (std::size_t open = t.find('{'); open != std::string_view::npos) t.remove_prefix(open);
  // Searches what is left after the first cut, so a closing brace ahead of the first opening one
  // is ignored: "} a {b} c" gives "{b}". This is a cut, not a parse, and the result may still be
  // invalid JSON.
  if (std::size_t close = t.rfind('}'); close != std::string_view::npos) t = t.substr(0, close + 1);
  return std::string(t);
}

base::Result<std::string> AskModel(const base::Context& ctx, am::Model& model, std::string system, std::string user,
                                   int max_tokens, const base::Json& extra_fields) {
  am::Request req;
  req.messages = {am::Message::System(std::move(system)), am::Message::User(std::move(user))};
  req.generation_config.max_tokens = max_tokens;
  req.generation_config.temperature = 0.0;
  req.generation_config.stream = false;
  req.extra_fields = extra_fields;
  auto stream = model.GenerateContent(ctx, req);
  // Covers a call that fails before there is a stream to read; failures while reading come out of
  // collectResponseText instead.
  if (!stream) return tl::unexpected(stream.error());
  return collectResponseText(ctx, *stream);
}

// Passes the plan on exactly as given, surrounding spaces included, and does not set Done.
researchActionResult reasoningPreambleAction(const base::Context&, const planActionArgs& args) {
  return {.Type = "reasoning", .Reasoning = args.Plan};
}

researchActionResult doneAction(const base::Context&) { return {.Type = "done", .Done = true}; }

}  // namespace brindell::gorsel
