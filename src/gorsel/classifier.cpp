/*
 * Decides for one turn whether to search, which sources and widgets to use and which
 * self-contained question to pursue. Word lists first give a verdict without any model; the
 * model's JSON reply is then laid over it, changing just the fields it states. The first verdict
 * is thus both the base of the merge and the result when the model is absent, slow or unreadable.
 * Both paths build their source list from the request's normalised sources and narrow it for a
 * quick turn after other sources have been added.
 */
#include "gorsel/classifier.h"

#include <algorithm>
#include <optional>

#include "base/text/record_json.h"
#include "base/text/text.h"
#include "gorsel/query/plan_normalize.h"
#include "gorsel/records/text.h"
#include "gorsel/research/prompt.h"
#include "gorsel/search_agent.h"

namespace brindell::gorsel {

namespace {

// Enough for the compact JSON the prompt asks for. A reply cut off by this limit so that it no
// longer parses is dropped, and the heuristic stands.
constexpr int kClassifierMaxTokens = 360;

// classifySearch matches these lists against lower-cased text, so new entries must be in lower
// case.
constexpr std::string_view kWeatherWords[] = {"weather", "forecast", "temperature", "rain",
                                              "天气",    "气温",     "下雨",        "预报"};
constexpr std::string_view kStockWords[] = {"stock", "share price", "ticker", "nasdaq", "nyse", "股票", "股价", "行情"};
constexpr std::string_view kAcademicWords[] = {"paper",  "study", "research", "benchmark", "arxiv",
                                               "pubmed", "论文",  "研究",     "学术",      "报告"};
constexpr std::string_view kDiscussionWords[] = {"reddit",     "hacker news", "forum", "github issue", "community",
                                                 "discussion", "论坛",        "社区",  "评价",         "吐槽"};
constexpr std::string_view kCalculationWords[] = {"calculate", "compute", "等于多少", "计算", "算一下"};
// Compared with the whole message, not searched for inside it: "hi" matches, "hi, what is Rust"
// does not.
constexpr std::string_view kConversationalWords[] = {"hi", "hello", "hey", "你好", "谢谢", "thanks"};

// The keys in this schema must stay the same as those read by the Fields functions below. Only the
// nested form is asked for, though the parser takes flat keys as well.
constexpr std::string_view kClassifierPrompt =
    "You are Gorsel's search intent classifier. Return only compact JSON.\n"
    "\n"
    "Schema:\n"
    "{\"classification\":{\"skipSearch\":boolean,\"personalSearch\":boolean,\"academicSearch\":boolean,"
    "\"discussionSearch\":boolean,\"showWeatherWidget\":boolean,\"showStockWidget\":boolean,"
    "\"showCalculationWidget\":boolean},\"standaloneFollowUp\":string}\n"
    "\n"
    "Rules:\n"
    "- Set skipSearch false when external, current, factual, academic, discussion or file-backed search can "
    "improve the answer.\n"
    "- Set skipSearch true for casual greetings, pure chat, or questions answerable without sources.\n"
    "- Set academicSearch for papers, benchmarks, studies, research evidence, official reports and scientific, "
    "medical, policy or technical evaluation.\n"
    "- Set discussionSearch for community feedback, user experience, defects, complaints and forum-style "
    "questions.\n"
    "- Set personalSearch only when uploaded or personal documents matter.\n"
    "- Set the widget flags when weather, stock or calculation widgets can help.\n"
    "- standaloneFollowUp must be self-contained and context-independent.\n"
    "- standaloneFollowUp keeps the language of the latest query: for a Chinese query it must be Chinese unless "
    "the user explicitly asks for English or global sources.";

// The reply as the model may give it; every key optional, flags tri-state.
struct ClassifierFlagsJSON {
  // An unset flag means the model gave no opinion and leaves the heuristic's value alone, which a
  // plain bool could not tell from false.
  std::optional<bool> skipSearch;
  std::optional<bool> personalSearch;
  std::optional<bool> academicSearch;
  std::optional<bool> discussionSearch;
  std::optional<bool> showWeatherWidget;
  std::optional<bool> showStockWidget;
  std::optional<bool> showCalculationWidget;
};
template <class V>
void Fields(V& v, ClassifierFlagsJSON& r) {
  // Ties each JSON key to its member; a new flag needs a line here as well as a member above.
  v("skipSearch", r.skipSearch);
  v("personalSearch", r.personalSearch);
  v("academicSearch", r.academicSearch);
  v("discussionSearch", r.discussionSearch);
  v("showWeatherWidget", r.showWeatherWidget);
  v("showStockWidget", r.showStockWidget);
  v("showCalculationWidget", r.showCalculationWidget);
}

// Accepts the nested schema from the prompt and a flat form side by side. Text fields need no
// optional, since a blank string is treated as not given.
struct ClassifierJSON {
  std::optional<ClassifierFlagsJSON> classification;
  std::string standaloneFollowUp;
  std::optional<bool> should_search;
  std::optional<bool> skipSearch;
  std::string intent;
  std::string reason;
  std::vector<std::string> sources;
  std::optional<bool> need_weather;
  std::optional<bool> need_stock;
  std::optional<bool> need_calc;
};
template <class V>
void Fields(V& v, ClassifierJSON& r) {
  v("classification", r.classification);
  v("standaloneFollowUp", r.standaloneFollowUp);
  v("should_search", r.should_search);
  v("skipSearch", r.skipSearch);
  v("intent", r.intent);
  v("reason", r.reason);
  v("sources", r.sources);
  v("need_weather", r.need_weather);
  v("need_stock", r.need_stock);
  v("need_calc", r.need_calc);
}

bool Has(const std::vector<SearchSource>& list, std::string_view source) {
  return std::find(list.begin(), list.end(), source) != list.end();
}

// Appends at the end, so the existing order is kept and a source already listed is not doubled.
void AddMissing(std::vector<SearchSource>& list, std::string_view source) {
  if (!Has(list, source)) list.emplace_back(source);
}

// The request's sources normalised, with "uploads" when files came with the turn.
std::vector<SearchSource> EnabledSources(const std::vector<SearchSource>& sources,
                                         const std::vector<std::string>& file_ids) {
  // Normalises first, so that "uploads" is checked against the cleaned list.
  std::vector<SearchSource> out = NormalizeSearchSources(sources);
  if (!file_ids.empty()) AddMissing(out, kSourceUploads);
  return out;
}

// "web" followed by the first other source, as a quick turn searches.
std::vector<SearchSource> SpeedSources(const std::vector<SearchSource>& sources) {
  // Web is put first even when the list lacks it, and at most one other source follows: academic,
  // web, discussions becomes web, academic.
  std::vector<SearchSource> out{std::string(kSourceWeb)};
  auto other = std::find_if(sources.begin(), sources.end(), [](const SearchSource& s) { return s != kSourceWeb; });
  if (other != sources.end()) out.push_back(*other);
  return out;
}

void Set(bool& field, const std::optional<bool>& value) {
  if (value) field = *value;
}

}  // namespace

// A quick turn gives the classifier 2.5 seconds and a quality turn 8; any other mode, an empty one
// included, gets 5.
std::chrono::milliseconds ClassifierTimeout(std::string_view mode) {
  if (mode == kModeSpeed) return std::chrono::milliseconds(2500);
  if (mode == kModeQuality) return std::chrono::seconds(8);
  return std::chrono::seconds(5);
}

// Case matters here, so callers pass lower-cased text; surrounding spaces do not.
bool looksConversational(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  return std::find(std::begin(kConversationalWords), std::end(kConversationalWords), t) !=
         std::end(kConversationalWords);
}

bool looksLikeCalculation(std::string_view text) {
  if (containsAny(text, kCalculationWords)) return true;
  // An operator and a digit anywhere in the text are enough together, in any order: "12/4" counts,
  // while "and/or" has no digit and does not.
  const bool op = text.find_first_of("+-*/") != std::string_view::npos;
  const bool digit = text.find_first_of("0123456789") != std::string_view::npos;
  return op && digit;
}

// Needs no model and cannot fail. It starts from the assumption that the turn should search, and
// only an empty or purely conversational query turns that off.
Classification classifySearch(const SearchAgentRequest& request) {
  const std::string text = base::TrimmedCopy(request.Query);
  const std::string lowered = base::ToLower(text);
  const bool files = !request.FileIDs.empty();

  Classification c;
  c.ShouldSearch = true;
  c.Intent = "web_research";
  c.Reason = "The user enabled Gorsel search, so Gorsel will gather sources before answering.";
  c.StandaloneFollowUp = text;
  c.AnswerGoal = text;
  c.Sources = EnabledSources(request.Sources, request.FileIDs);
  // Returns before the word checks, with the question fields empty and the widget and search flags
  // at their defaults.
  if (text.empty()) {
    c.ShouldSearch = false;
    c.SkipSearch = true;
    c.SkipReason = "empty query";
    return c;
  }
  // Does not return: the flags below are still worked out, but none of the greeting words contains
  // a weather, stock or calculation word, so the intent stays "conversation".
  if (looksConversational(lowered)) {
    c.ShouldSearch = false;
    c.SkipSearch = true;
    c.Intent = "conversation";
    c.SkipReason = "conversational query";
    c.Reason = "The latest user message does not need external sources.";
  }
  c.NeedWeather = containsAny(lowered, kWeatherWords);
  c.NeedStock = containsAny(lowered, kStockWords);
  c.NeedCalc = looksLikeCalculation(lowered);
  c.PersonalSearch = files;
  c.NeedUploads = files;
  c.AcademicSearch = containsAny(lowered, kAcademicWords);
  c.DiscussionSearch = containsAny(lowered, kDiscussionWords);
  // Later lines win, so "calculate stock" gets the intent "calculation", yet both widget flags
  // stay set.
  if (c.NeedWeather) c.Intent = "weather";
  if (c.NeedStock) c.Intent = "stock";
  if (c.NeedCalc) c.Intent = "calculation";
  if (files) AddMissing(c.Sources, kSourceUploads);
  if (c.AcademicSearch) AddMissing(c.Sources, kSourceAcademic);
  if (c.DiscussionSearch) AddMissing(c.Sources, kSourceDiscussions);
  // Must follow the additions above, or a quick turn would search more than two sources: web,
  // academic, discussions is cut to web, academic.
  if (request.Mode == kModeSpeed) c.Sources = SpeedSources(c.Sources);
  return c;
}

std::string classifierUserPrompt(std::string_view query, const std::vector<agent::model::Message>& conversation,
                                 std::string_view mode, const std::vector<SearchSource>& sources,
                                 const std::vector<std::string>& file_ids) {
  // Shows the model the same normalised sources, uploads included, that the code itself starts
  // from. The latest query goes last, apart from the history, so it is clear which message is to
  // be classified.
  return fmt::format("Mode: {}\nEnabled baseline sources: {}\nConversation history:\n{}\n\nLatest user query:\n{}",
                     mode, joinSources(EnabledSources(sources, file_ids)), formatMessagesForPrompt(conversation),
                     base::TrimSpace(query));
}

std::string normalizeClassifierStandaloneFollowUp(std::string_view candidate, std::string_view fallback,
                                                  const SearchAgentRequest& request) {
  const std::string c = base::TrimmedCopy(candidate);
  const std::string f = base::TrimmedCopy(fallback);
  if (c.empty()) return f;
  // A Chinese query must not turn into a question in another language unless the user asks for
  // foreign sources. An English candidate such as "rust ownership rules" is then rejected in
  // favour of the fallback.
  const bool guard = ContainsChinese(request.Query) && !asksForForeignSources(request.Query);
  if (!guard || ContainsChinese(c)) return c;
  // The query itself is the last resort; the guard implies that it contains Chinese, so it is not
  // empty.
  return f.empty() ? base::TrimmedCopy(request.Query) : f;
}

std::vector<SearchSource> classifierSources(const std::vector<std::string>& named, const SearchAgentRequest& request) {
  std::vector<SearchSource> out = EnabledSources(request.Sources, request.FileIDs);
  for (const auto& s : named) {
    // The model can add only these three sources. Unknown names are dropped, and so is "uploads",
    // which has to come from the request or its files.
    if (s == kSourceWeb || s == kSourceAcademic || s == kSourceDiscussions) AddMissing(out, s);
  }
  // Web is always searched. It goes to the front when missing, but keeps its place when already
  // listed.
  if (!Has(out, kSourceWeb)) out.insert(out.begin(), std::string(kSourceWeb));
  if (request.Mode == kModeSpeed) out = SpeedSources(out);
  return out;
}

base::Result<Classification> parseClassifierJSON(std::string_view text, const SearchAgentRequest& request,
                                                 const Classification& heuristic) {
  // Takes the JSON object out of the reply first, so that text around it need not spoil the parse.
  auto json = base::ParseJSON(extractJSONObject(text));
  if (!json) return tl::unexpected(json.error());
  ClassifierJSON decoded;
  // A reply that does not fit the expected shape is refused as a whole, so no half-read fields mix
  // with the heuristic.
  if (auto st = base::ReadJSONStrict(*json, decoded); !st) return tl::unexpected(st.error());

  Classification c = heuristic;
  if (const auto& flags = decoded.classification) {
    if (flags->skipSearch) {
      c.SkipSearch = *flags->skipSearch;
      // The two flags are opposites and are set together here and below; changing one alone would
      // give later steps contradictory answers.
      c.ShouldSearch = !c.SkipSearch;
    }
    Set(c.PersonalSearch, flags->personalSearch);
    Set(c.AcademicSearch, flags->academicSearch);
    Set(c.DiscussionSearch, flags->discussionSearch);
    Set(c.NeedWeather, flags->showWeatherWidget);
    Set(c.NeedStock, flags->showStockWidget);
    Set(c.NeedCalc, flags->showCalculationWidget);
  }
  // The flat keys are read after the nested flags and skipSearch after should_search, so the last
  // one given decides. A nested skipSearch of true with should_search true ends up searching.
  if (decoded.should_search) {
    c.ShouldSearch = *decoded.should_search;
    c.SkipSearch = !c.ShouldSearch;
  }
  if (decoded.skipSearch) {
    c.SkipSearch = *decoded.skipSearch;
    c.ShouldSearch = !c.SkipSearch;
  }
  if (!base::IsBlank(decoded.intent)) c.Intent = base::TrimmedCopy(decoded.intent);
  if (!base::IsBlank(decoded.reason)) c.Reason = base::TrimmedCopy(decoded.reason);
  // Runs after the nested widget flags, so need_weather overrides showWeatherWidget when the reply
  // has both.
  Set(c.NeedWeather, decoded.need_weather);
  Set(c.NeedStock, decoded.need_stock);
  Set(c.NeedCalc, decoded.need_calc);
  if (std::string follow_up =
          normalizeClassifierStandaloneFollowUp(decoded.standaloneFollowUp, heuristic.StandaloneFollowUp, request);
      !follow_up.empty()) {
    c.StandaloneFollowUp = std::move(follow_up);
  }
  // The source list is rebuilt from the request only when a search will run. An academic or
  // discussion flag, whether from the model or left by the heuristic, adds its source even if the
  // reply does not name it.
  if (c.ShouldSearch) {
    std::vector<std::string> named = decoded.sources;
    if (c.AcademicSearch) named.emplace_back(kSourceAcademic);
    if (c.DiscussionSearch) named.emplace_back(kSourceDiscussions);
    c.Sources = classifierSources(named, request);
    // A greeting may have left a reason here that no longer holds once the model has chosen to
    // search.
    c.SkipReason.clear();
  } else if (c.SkipReason.empty()) {
    // Fills in a reason only if the heuristic gave none; for "hi" the earlier "conversational
    // query" stays.
    c.SkipReason = "model classified as no-search";
  }
  // Taken from the request and not from the reply, so the model cannot switch off attached files.
  // On a quick turn this can add uploads as a third source after the list was narrowed.
  c.NeedUploads = !request.FileIDs.empty();
  if (c.NeedUploads) AddMissing(c.Sources, kSourceUploads);
  return c;
}

Classification SearchAgent::classify(const base::Context& ctx, const SearchAgentRequest& request) const {
  Classification heuristic = classifySearch(request);
  // A blank query is already settled, and without a model there is nothing to ask, so neither case
  // costs a call.
  if (!Model || base::IsBlank(request.Query)) return heuristic;
  // Any failure below, the time budget running out included, leaves the
  // heuristic in force; the turn never waits on a broken classifier.
  auto [child, cancel] = base::WithTimeout(ctx, ClassifierTimeout(request.Mode));
  auto reply =
      AskModel(child, *Model, std::string(kClassifierPrompt),
               classifierUserPrompt(request.Query, request.Messages, request.Mode, request.Sources, request.FileIDs),
               kClassifierMaxTokens);
  // The reply is already held as complete text, so ending the child context here cuts nothing off
  // and releases its timer early.
  cancel();
  if (!reply || base::IsBlank(*reply)) return heuristic;
  auto parsed = parseClassifierJSON(*reply, request, heuristic);
  // Parse errors are swallowed on purpose: the caller gets a usable classification either way and
  // has no failure to handle.
  return parsed ? std::move(*parsed) : heuristic;
}

}  // namespace brindell::gorsel
