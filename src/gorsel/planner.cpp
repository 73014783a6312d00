/*
 * Turns a classified turn into a search plan. planSearch first builds a template plan, then asks a
 * model for a better one within a time limit, and keeps the model's plan only if at least one
 * query survives normalization. The prompt builder and the reply parser serve that call, and
 * applySearchPlanToClassification writes the outcome into the classification, which is passed
 * along by value and returned. A failed call or a bad reply does not surface as an error; the turn
 * then goes on with the template.
 */
#include <algorithm>

#include "base/text/record_json.h"
#include "base/text/text.h"
#include "gorsel/query/plan_fallback.h"
#include "gorsel/query/plan_normalize.h"
#include "gorsel/records/text.h"
#include "gorsel/research/prompt.h"
#include "gorsel/search_agent.h"

namespace brindell::gorsel {

namespace {

// Upper limit for the reply. A plan cut off in the middle of its object no longer decodes, and
// planSearch then uses the template.
constexpr int kPlannerMaxTokens = 520;

// The schema's keys and value types must agree with the Fields functions below. Decoding is strict
// about types: a priority sent as "1" instead of 1 costs the whole plan, not just that query. The
// rules are requests to the model and guarantee nothing, so the reply is normalized afterwards
// against the enabled sources.
constexpr std::string_view kPlannerPrompt =
    "You are Gorsel's search query planner. Return compact JSON only.\n"
    "\n"
    "Schema:\n"
    "{\"answer_goal\":\"what the final answer must accomplish\",\"topic\":\"clean research topic\","
    "\"strategy\":\"focused|temporal_news|comparative|survey|exploratory\",\"language\":\"zh|en|other\","
    "\"entities\":[\"key exact search entities, especially Latin names, acronyms, products and frameworks\"],"
    "\"report_sections\":[\"optional final-answer sections\"],"
    "\"queries\":[{\"query\":\"short search-engine query\",\"purpose\":\"why this query helps\","
    "\"source\":\"web|academic|discussions|uploads\",\"priority\":1}]}\n"
    "\n"
    "Rules:\n"
    "- Keep the final answer goal separate from the search queries.\n"
    "- Queries are short keywords or focused sub-questions, never the user's whole instruction.\n"
    "- Strip task phrases from queries, such as \"help me\", \"analyze\", \"generate a report\", \"write a report\", "
    "\"帮我\", \"分析一下\", \"生成\", \"写一份\", \"分析报告\".\n"
    "- Keep entities, dates, locations, constraints and the user's language in the queries.\n"
    "- Put the main entities into \"entities\"; when a Chinese question is about Latin-named products, frameworks, "
    "APIs, libraries, models or standards, keep those Latin names exactly.\n"
    "- Strategy: temporal_news for today, latest, breaking, current news, date-bound news or event requests; focused "
    "for what-is questions, API or reference lookups, GitHub, official documentation and narrow source lookups; "
    "comparative for compare, versus or evaluate-between requests; survey for broad market, industry, report or "
    "analysis requests; exploratory for open-ended discovery.\n"
    "- For a Chinese question every query must be Chinese unless the user explicitly asks for English or global "
    "sources.\n"
    "- For temporal_news, look for news pages on the topic; avoid generic year pages, calendars, holidays and "
    "schedules.\n"
    "- For focused technical or source requests, prefer official documentation, API reference, repository and "
    "primary sources.\n"
    "- For analysis or report requests, cover several angles: background, latest developments, data and scale, "
    "official or primary sources, impact and risk, differing views.\n"
    "- Return only useful queries, and never a source that is not enabled.";

// Keys the model leaves out keep these defaults: an empty source, which the parser later reads as
// "web", and priority 0.
struct PlannedQueryJSON {
  std::string query;
  std::string purpose;
  std::string source;
  int priority = 0;
};
// Ties each JSON key to its member. A member added to the struct is not read from the reply until
// it is listed here too.
template <class V>
void Fields(V& v, PlannedQueryJSON& r) {
  v("query", r.query);
  v("purpose", r.purpose);
  v("source", r.source);
  v("priority", r.priority);
}

// The planner's reply as it may come: some keys in two spellings.
struct SearchPlanJSON {
  // Both spellings have members of their own, so a reply may use either or mix them. The parser
  // takes the first goal that is not blank and joins the lists.
  std::string answer_goal;
  std::string answerGoal;
  std::string topic;
  std::string strategy;
  std::string language;
  std::vector<std::string> entities;
  std::vector<std::string> search_entities;
  std::vector<std::string> searchEntities;
  std::vector<std::string> report_sections;
  std::vector<std::string> reportSections;
  std::vector<PlannedQueryJSON> queries;
};
template <class V>
void Fields(V& v, SearchPlanJSON& r) {
  v("answer_goal", r.answer_goal);
  v("answerGoal", r.answerGoal);
  v("topic", r.topic);
  v("strategy", r.strategy);
  v("language", r.language);
  v("entities", r.entities);
  v("search_entities", r.search_entities);
  v("searchEntities", r.searchEntities);
  v("report_sections", r.report_sections);
  v("reportSections", r.reportSections);
  v("queries", r.queries);
}

// Keeps order and duplicates. Repeated entities are folded later by normalizeSearchPlan: "WinML",
// "DirectML" and "winml" go in, the first two come out.
template <class T>
void Append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// The mode must match exactly; an empty one, or "Speed" with a capital, gets the middle limit of 6
// s.
std::chrono::milliseconds PlannerTimeout(std::string_view mode) {
  if (mode == kModeSpeed) return std::chrono::seconds(3);
  if (mode == kModeQuality) return std::chrono::seconds(10);
  return std::chrono::seconds(6);
}

std::string searchPlannerUserPrompt(const SearchAgentRequest& request, const Classification& classification) {
  // A zero time means that the caller set none, so the clock is read. Callers that need a
  // repeatable prompt must set Now.
  const base::Time now = request.Now.IsZero() ? base::Time::Now() : request.Now;
  // Unknown names are dropped before the list is shown to the model, and an attached file enables
  // "uploads" unless it is there already: "academic, forum, web" with one file reads "academic,
  // web, uploads".
  std::vector<SearchSource> sources = NormalizeSearchSources(request.Sources);
  if (!request.FileIDs.empty() && std::find(sources.begin(), sources.end(), kSourceUploads) == sources.end()) {
    sources.emplace_back(kSourceUploads);
  }
  // The query stands in for a missing follow-up just as it was typed, outer blanks included; the
  // copy at the end of the prompt is trimmed.
  const std::string follow_up =
      base::IsBlank(classification.StandaloneFollowUp) ? request.Query : classification.StandaloneFollowUp;
  return fmt::format(
      "Current date: {}\nMode: {}\nEnabled sources: {}\nClassification intent: {}\nStandalone follow-up: {}\n"
      "Conversation history:\n{}\n\nLatest user query:\n{}",
      now.Format("%Y-%m-%d"), request.Mode, joinSources(sources), classification.Intent, follow_up,
      formatMessagesForPrompt(request.Messages), base::TrimSpace(request.Query));
}

// Cuts the JSON object out of the reply, decodes it, merges the double spellings and returns a
// normalized plan. An error means that the object did not decode or held nothing to plan with. A
// plan without queries is no error here; planSearch makes that check itself.
base::Result<SearchPlan> parseSearchPlanJSON(std::string_view reply, const SearchAgentRequest& request,
                                             const Classification& classification) {
  auto json = base::ParseJSON(extractJSONObject(reply));
  if (!json) return tl::unexpected(json.error());
  SearchPlanJSON decoded;
  if (auto st = base::ReadJSONStrict(*json, decoded); !st) return tl::unexpected(st.error());

  SearchPlan plan;
  // Blank counts as missing: " " under answer_goal lets answerGoal win.
  plan.AnswerGoal = FirstNonBlank({decoded.answer_goal, decoded.answerGoal});
  plan.Topic = decoded.topic;
  plan.Strategy = base::TrimmedCopy(decoded.strategy);
  plan.Language = decoded.language;
  plan.Entities = decoded.entities;
  Append(plan.Entities, decoded.search_entities);
  Append(plan.Entities, decoded.searchEntities);
  plan.ReportSections = decoded.report_sections;
  Append(plan.ReportSections, decoded.reportSections);
  // Not const, since the strings are moved out of the decoded reply, which is not read again for
  // its queries.
  for (auto& q : decoded.queries) {
    std::string source = base::TrimmedCopy(q.source);
    if (source.empty()) source = std::string(kSourceWeb);
    plan.Queries.push_back(
        {.Query = std::move(q.query), .Purpose = std::move(q.purpose), .Source = std::move(source), .Priority = q.priority});
  }
  // Tested on the raw reply, before normalization can fill anything in. The topic was copied
  // untrimmed, so a topic of blanks still counts as present, while a goal of blanks has already
  // become empty.
  if (plan.AnswerGoal.empty() && plan.Topic.empty() && plan.Queries.empty()) return base::Err("gorsel: empty search plan");
  return normalizeSearchPlan(request.Query, request.Mode, request.Sources, plan, classification, request.Now);
}

// Stores the plan and brings the goal and the follow-up of the classification into line with it.
Classification applySearchPlanToClassification(Classification classification, const SearchPlan& plan) {
  SearchPlan copy = plan;
  // The goal comes from the plan, else from the follow-up, and goes into both records: a plan goal
  // of " " with the follow-up " asked " gives "asked" in each.
  copy.AnswerGoal = base::TrimmedCopy(FirstNonBlank({plan.AnswerGoal, classification.StandaloneFollowUp}));
  classification.AnswerGoal = copy.AnswerGoal;
  // Runs after the goal is settled, because that goal is the second choice behind the topic. A
  // follow-up that is not blank stays untouched, blanks around it included.
  if (base::IsBlank(classification.StandaloneFollowUp)) {
    classification.StandaloneFollowUp = FirstNonBlank({copy.Topic, copy.AnswerGoal});
  }
  // Comes last, as the move empties the copy read above. Any earlier plan in the classification is
  // replaced.
  classification.SearchPlan = std::move(copy);
  return classification;
}

Classification SearchAgent::planSearch(const base::Context& ctx, const SearchAgentRequest& request,
                                       Classification classification) const {
  // Built before anything can fail, since both the early return and the end may need it, and while
  // the classification has not yet been moved away.
  const SearchPlan fallback =
      fallbackSearchPlanForQuery(request.Query, request.Mode, request.Sources, classification, request.Now);
  const std::shared_ptr<agent::model::Model> model = ResearchModel ? ResearchModel : Model;
  // A blank query gets a plan too, so callers find SearchPlan set on this path as well.
  if (!model || base::IsBlank(request.Query)) return applySearchPlanToClassification(std::move(classification), fallback);

  // Every failure below, the time budget running out included, means the
  // template plan; the reason is not worth a message.
  auto [child, cancel] = base::WithTimeout(ctx, PlannerTimeout(request.Mode));
  // Passes the extra fields of the request; those of the agent itself are not sent.
  auto reply = AskModel(child, *model, std::string(kPlannerPrompt), searchPlannerUserPrompt(request, classification),
                        kPlannerMaxTokens, request.ExtraFields);
  std::optional<SearchPlan> chosen;
  if (reply && !base::IsBlank(*reply)) {
    if (auto parsed = parseSearchPlanJSON(*reply, request, classification)) {
      // The parser has normalized this plan once already. What counts here is whether queries
      // remain: when the model offered nothing but filler such as "一下", none do, and the template
      // is used.
      SearchPlan again = normalizeSearchPlan(request.Query, request.Mode, request.Sources, *parsed, classification,
                                             request.Now);
      if (!again.Queries.empty()) chosen = std::move(again);
    }
  }
  // Reached after success and failure alike, so the child context is released as soon as the reply
  // has been dealt with.
  cancel();
  return applySearchPlanToClassification(std::move(classification), chosen ? *chosen : fallback);
}

}  // namespace brindell::gorsel
