/*
 * Defines how the records are written as JSON and extracts the usable query texts from a plan.
 * Each Fields template lists a record's keys, and the matching to_json hands the record to
 * base::RecordToJSON to build the object from that list. Keys marked kOmitEmpty disappear when
 * their value is empty, so a reader has to take a missing key as the empty value. The key
 * spellings are what the web panel reads, so renaming one here breaks that reader.
 */
#include "gorsel/records/types.h"

#include "base/text/record_json.h"
#include "base/text/text.h"

namespace brindell::gorsel {

// The JSON fields of each record in key order (see base/text/fields.h).

template <class V>
void Fields(V& v, SearchResult& r) {
  // Title, url and content are written even when they are blank; the other three appear only when
  // set.
  v("title", r.Title);
  v("url", r.URL);
  v("content", r.Content);
  v("source", r.Source, base::kOmitEmpty);
  v("stage", r.Stage, base::kOmitEmpty);
  v("query", r.Query, base::kOmitEmpty);
}

// Any of these keys may be missing, unlike the url, title and content of a search result.
template <class V>
void Fields(V& v, ScrapedDocument& r) {
  v("url", r.URL, base::kOmitEmpty);
  v("title", r.Title, base::kOmitEmpty);
  v("content", r.Content, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, WidgetResult& r) {
  // Written in every case, so a result that carries just an error still tells which widget it
  // belongs to.
  v("kind", r.Kind);
  v("query", r.Query, base::kOmitEmpty);
  v("title", r.Title, base::kOmitEmpty);
  v("content", r.Content, base::kOmitEmpty);
  v("error", r.Error, base::kOmitEmpty);
  v("data", r.Data, base::kOmitEmpty);
}

// A block without widgets has no "widgets" key rather than an empty list, and the same goes for
// results.
template <class V>
void Fields(V& v, SourceBlock& r) {
  v("results", r.Results, base::kOmitEmpty);
  v("widgets", r.Widgets, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, PlannedSearchQuery& r) {
  v("query", r.Query);
  v("purpose", r.Purpose, base::kOmitEmpty);
  v("source", r.Source, base::kOmitEmpty);
  // Priorities count from 1, so the 0 that is left out means no priority was set, not the first
  // place.
  v("priority", r.Priority, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, SearchPlan& r) {
  v("answer_goal", r.AnswerGoal, base::kOmitEmpty);
  v("topic", r.Topic, base::kOmitEmpty);
  v("strategy", r.Strategy, base::kOmitEmpty);
  v("language", r.Language, base::kOmitEmpty);
  v("entities", r.Entities, base::kOmitEmpty);
  v("queries", r.Queries, base::kOmitEmpty);
  v("report_sections", r.ReportSections, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, Classification& r) {
  // The one flag that is written when false; for the other flags a missing key means false. The
  // keys mix underscores and capitals, and each must stay exactly as spelled.
  v("should_search", r.ShouldSearch);
  v("skipSearch", r.SkipSearch, base::kOmitEmpty);
  v("standaloneFollowUp", r.StandaloneFollowUp, base::kOmitEmpty);
  v("answer_goal", r.AnswerGoal, base::kOmitEmpty);
  // Left out when the decision carries no plan.
  v("search_plan", r.SearchPlan, base::kOmitEmpty);
  v("intent", r.Intent, base::kOmitEmpty);
  v("reason", r.Reason, base::kOmitEmpty);
  v("sources", r.Sources, base::kOmitEmpty);
  v("personalSearch", r.PersonalSearch, base::kOmitEmpty);
  v("academicSearch", r.AcademicSearch, base::kOmitEmpty);
  v("discussionSearch", r.DiscussionSearch, base::kOmitEmpty);
  v("need_weather", r.NeedWeather, base::kOmitEmpty);
  v("need_stock", r.NeedStock, base::kOmitEmpty);
  v("need_calc", r.NeedCalc, base::kOmitEmpty);
  v("need_uploads", r.NeedUploads, base::kOmitEmpty);
  v("skip_reason", r.SkipReason, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, ToolCallEvent& r) {
  v("id", r.ID, base::kOmitEmpty);
  // A call is named even when it has no id, query or arguments.
  v("name", r.Name);
  v("query", r.Query, base::kOmitEmpty);
  v("args", r.Args, base::kOmitEmpty);
  v("step", r.Step, base::kOmitEmpty);
  v("source", r.Source, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, ToolResultEvent& r) {
  v("id", r.ID, base::kOmitEmpty);
  v("name", r.Name);
  v("query", r.Query, base::kOmitEmpty);
  // A count of 0 is left out, so a tool that found nothing shows neither "result_count" nor
  // "results".
  v("result_count", r.ResultCount, base::kOmitEmpty);
  v("results", r.Results, base::kOmitEmpty);
  v("error", r.Error, base::kOmitEmpty);
  v("step", r.Step, base::kOmitEmpty);
  v("source", r.Source, base::kOmitEmpty);
}

// One flat record serves all kinds of progress event, and "type" is the only key that is sure to
// be there. An event of type "writer_delta" with just its text set, for example, is written as
// "type" and "message".
template <class V>
void Fields(V& v, SearchEvent& r) {
  v("type", r.Type);
  v("mode", r.Mode, base::kOmitEmpty);
  v("query", r.Query, base::kOmitEmpty);
  v("queries", r.Queries, base::kOmitEmpty);
  // The index is 1-based, so leaving out 0 never hides the first query.
  v("query_index", r.QueryIndex, base::kOmitEmpty);
  v("query_total", r.QueryTotal, base::kOmitEmpty);
  v("result_count", r.ResultCount, base::kOmitEmpty);
  v("results", r.Results, base::kOmitEmpty);
  v("error", r.Error, base::kOmitEmpty);
  v("classification", r.Classification, base::kOmitEmpty);
  v("step", r.Step, base::kOmitEmpty);
  v("step_total", r.StepTotal, base::kOmitEmpty);
  v("action", r.Action, base::kOmitEmpty);
  v("tool_call", r.ToolCall, base::kOmitEmpty);
  v("tool_result", r.ToolResult, base::kOmitEmpty);
  v("widget", r.Widget, base::kOmitEmpty);
  v("search_plan", r.SearchPlan, base::kOmitEmpty);
  v("source_block", r.SourceBlock, base::kOmitEmpty);
  v("message", r.Message, base::kOmitEmpty);
  v("metadata", r.Metadata, base::kOmitEmpty);
}

// APIKey has no field here: it must never reach a JSON form.
template <class V>
void Fields(V& v, ModelInfo& r) {
  v("name", r.Name, base::kOmitEmpty);
  v("model_id", r.ModelID, base::kOmitEmpty);
  v("provider", r.Provider, base::kOmitEmpty);
  v("base_url", r.BaseURL, base::kOmitEmpty);
  // Missing for a model without image input, since false counts as empty.
  v("supports_image_input", r.SupportsImageInput, base::kOmitEmpty);
}

// These stand in the records' own namespace, where argument-dependent lookup finds them. The
// Fields templates are not declared in types.h, so the conversions that use them are defined here;
// a new record needs its Fields, a line here and a declaration in the header.
void to_json(base::OrderedJson& j, const SearchResult& v) { j = base::RecordToJSON(v); }
void to_json(base::OrderedJson& j, const ScrapedDocument& v) { j = base::RecordToJSON(v); }
void to_json(base::OrderedJson& j, const WidgetResult& v) { j = base::RecordToJSON(v); }
void to_json(base::OrderedJson& j, const SourceBlock& v) { j = base::RecordToJSON(v); }
void to_json(base::OrderedJson& j, const PlannedSearchQuery& v) { j = base::RecordToJSON(v); }
void to_json(base::OrderedJson& j, const SearchPlan& v) { j = base::RecordToJSON(v); }
void to_json(base::OrderedJson& j, const Classification& v) { j = base::RecordToJSON(v); }
void to_json(base::OrderedJson& j, const ToolCallEvent& v) { j = base::RecordToJSON(v); }
void to_json(base::OrderedJson& j, const ToolResultEvent& v) { j = base::RecordToJSON(v); }
void to_json(base::OrderedJson& j, const SearchEvent& v) { j = base::RecordToJSON(v); }
void to_json(base::OrderedJson& j, const ModelInfo& v) { j = base::RecordToJSON(v); }

// A null plan and a plan with only blank queries both give an empty list. Repeated queries stay: "
// a ", "  " and "a" give "a" twice.
std::vector<std::string> searchPlanQueries(const SearchPlan* plan) {
  std::vector<std::string> out;
  if (plan == nullptr) return out;
  for (const auto& q : plan->Queries) {
    std::string text = base::TrimmedCopy(q.Query);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace brindell::gorsel
