// The vocabulary of Gorsel, the research-agent library: the enumerations,
// the records that pass between its stages and reach its callers (with their
// JSON forms, which the web panel reads), and the provider contracts through
// which research reaches search sites, page readers, widgets and embeddings.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "base/text/time.h"

namespace brindell::gorsel {

// How much effort a turn gets. Empty, and any other text, counts as "balanced".
using Mode = std::string;
inline constexpr std::string_view kModeSpeed = "speed";
inline constexpr std::string_view kModeBalanced = "balanced";
inline constexpr std::string_view kModeQuality = "quality";

// A search channel.
using SearchSource = std::string;

// Whether sources holds source.
inline bool HasSource(const std::vector<SearchSource>& sources, std::string_view source) {
  return std::find(sources.begin(), sources.end(), source) != sources.end();
}
inline constexpr std::string_view kSourceWeb = "web";
inline constexpr std::string_view kSourceAcademic = "academic";
inline constexpr std::string_view kSourceDiscussions = "discussions";
inline constexpr std::string_view kSourceUploads = "uploads";

// A structured side answer.
using WidgetKind = std::string;
inline constexpr std::string_view kWidgetWeather = "weather";
inline constexpr std::string_view kWidgetStock = "stock";
inline constexpr std::string_view kWidgetCalculation = "calculation";

// The planner's chosen strategy.
using SearchStrategy = std::string;
inline constexpr std::string_view kStrategyFocused = "focused";
inline constexpr std::string_view kStrategyTemporalNews = "temporal_news";
inline constexpr std::string_view kStrategyComparative = "comparative";
inline constexpr std::string_view kStrategySurvey = "survey";
inline constexpr std::string_view kStrategyExploratory = "exploratory";

// The kind of a progress event.
using SearchEventType = std::string;
inline constexpr std::string_view kEventClassification = "classification";
inline constexpr std::string_view kEventQueryPlan = "query_plan";
inline constexpr std::string_view kEventWidget = "widget";
inline constexpr std::string_view kEventSourceBlock = "source_block";
inline constexpr std::string_view kEventStart = "start";
inline constexpr std::string_view kEventResearchStart = "research_start";
inline constexpr std::string_view kEventQuery = "query";
inline constexpr std::string_view kEventResearchStep = "research_step";
inline constexpr std::string_view kEventResults = "results";
inline constexpr std::string_view kEventEnd = "end";
inline constexpr std::string_view kEventToolCall = "tool_call";
inline constexpr std::string_view kEventToolResult = "tool_result";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventWriterStart = "writer_start";
inline constexpr std::string_view kEventWriterDelta = "writer_delta";
inline constexpr std::string_view kEventWriterEnd = "writer_end";

// One source found by research.
struct SearchResult {
  std::string Title;
  std::string URL;
  std::string Content;  // snippet or extracted text
  SearchSource Source;  // the source that found it
  std::string Stage;    // "deep_read", "supplemental", or empty as searched
  std::string Query;    // the query that found it
};

struct SearchOptions {
  int Page = 1;
  int Limit = 0;
  SearchSource Source;
};

struct ScrapedDocument {
  std::string URL;
  std::string Title;
  std::string Content;
};

struct WidgetResult {
  WidgetKind Kind;
  std::string Query;
  std::string Title;
  std::string Content;
  std::string Error;
  base::Json Data;  // an object, or null
};

// What an answer is built from.
struct SourceBlock {
  std::vector<SearchResult> Results;
  std::vector<WidgetResult> Widgets;
};

struct PlannedSearchQuery {
  std::string Query;  // a short search-engine keyword query
  std::string Purpose;
  SearchSource Source;
  int Priority = 0;  // 1 is the first
};

// What a researched turn should find and how.
struct SearchPlan {
  std::string AnswerGoal;
  std::string Topic;
  SearchStrategy Strategy;
  std::string Language;  // "zh", "en", or the planner's own word
  std::vector<std::string> Entities;
  std::vector<PlannedSearchQuery> Queries;
  std::vector<std::string> ReportSections;
};

// The decision about one turn.
struct Classification {
  bool ShouldSearch = false;
  bool SkipSearch = false;
  std::string StandaloneFollowUp;
  std::string AnswerGoal;
  std::optional<gorsel::SearchPlan> SearchPlan;
  std::string Intent;
  std::string Reason;
  std::vector<SearchSource> Sources;
  bool PersonalSearch = false;
  bool AcademicSearch = false;
  bool DiscussionSearch = false;
  bool NeedWeather = false;
  bool NeedStock = false;
  bool NeedCalc = false;
  bool NeedUploads = false;
  std::string SkipReason;
};

struct ToolCallEvent {
  std::string ID;
  std::string Name;
  std::string Query;
  base::Json Args;  // an object, or null
  int Step = 0;
  std::string Source;
};

struct ToolResultEvent {
  std::string ID;
  std::string Name;
  std::string Query;
  int ResultCount = 0;
  std::vector<SearchResult> Results;
  std::string Error;
  int Step = 0;
  std::string Source;
};

// One progress report.
struct SearchEvent {
  SearchEventType Type;
  gorsel::Mode Mode;
  std::string Query;
  std::vector<std::string> Queries;
  int QueryIndex = 0;  // 1-based
  int QueryTotal = 0;
  int ResultCount = 0;
  std::vector<SearchResult> Results;
  std::string Error;
  std::optional<gorsel::Classification> Classification;
  int Step = 0;
  int StepTotal = 0;
  std::string Action;
  std::optional<gorsel::ToolCallEvent> ToolCall;
  std::optional<gorsel::ToolResultEvent> ToolResult;
  std::optional<WidgetResult> Widget;
  std::optional<gorsel::SearchPlan> SearchPlan;
  std::optional<gorsel::SourceBlock> SourceBlock;
  std::string Message;  // answer text for "writer_delta"
  base::Json Metadata;  // an object, or null
};

// The answering model as the embedding application describes it.
struct ModelInfo {
  std::string Name;
  std::string ModelID;
  std::string Provider;
  std::string BaseURL;
  std::string APIKey;  // never written to JSON
  bool SupportsImageInput = false;
};

// What the search agent hands to research.
struct ResearchRequest {
  std::string Query;
  std::vector<agent::model::Message> Messages;
  base::Json ExtraFields;  // an object, or null
  gorsel::Classification Classification;
  std::optional<gorsel::SearchPlan> SearchPlan;
  gorsel::Mode Mode;
  std::vector<SearchSource> Sources;
  std::vector<std::string> FileIDs;
  int MaxIterations = 0;  // 0: the mode's default
  int Concurrency = 0;
  int SoftMaxInformationCalls = 0;
  base::Time Now;  // zero: the current time
};

// The turn as the search agent sees it.
struct SearchAgentRequest {
  std::string Query;  // the latest user text
  std::vector<agent::model::Message> Messages;
  base::Json ExtraFields;  // an object, or null
  gorsel::Mode Mode;
  std::vector<SearchSource> Sources;  // the enabled baseline sources
  std::vector<std::string> FileIDs;
  int MaxIterations = 0;
  int Concurrency = 0;
  int SoftMaxInformationCalls = 0;
  base::Time Now;  // zero: the current time
};

// What a search agent run produced.
struct SearchAgentResponse {
  gorsel::Classification Classification;
  std::optional<gorsel::SearchPlan> SearchPlan;
  std::vector<SearchResult> Results;  // already cut per mode
  std::vector<WidgetResult> Widgets;
};

// The JSON forms, keys as the web panel reads them; empty values are left
// out except "should_search", "kind", "name" and a planned query's "query",
// and a model's API key is never written. Encode with base::EncodeJSON,
// which writes invalid UTF-8 as U+FFFD instead of failing.
void to_json(base::OrderedJson& j, const SearchResult& v);
void to_json(base::OrderedJson& j, const ScrapedDocument& v);
void to_json(base::OrderedJson& j, const WidgetResult& v);
void to_json(base::OrderedJson& j, const SourceBlock& v);
void to_json(base::OrderedJson& j, const PlannedSearchQuery& v);
void to_json(base::OrderedJson& j, const SearchPlan& v);
void to_json(base::OrderedJson& j, const Classification& v);
void to_json(base::OrderedJson& j, const ToolCallEvent& v);
void to_json(base::OrderedJson& j, const ToolResultEvent& v);
void to_json(base::OrderedJson& j, const SearchEvent& v);
void to_json(base::OrderedJson& j, const ModelInfo& v);

// The plan a record may carry, or null.
inline const SearchPlan* PlanOf(const std::optional<SearchPlan>& plan) { return plan ? &*plan : nullptr; }

// The plan's query texts, trimmed, blank ones skipped, in plan order; none
// for no plan.
std::vector<std::string> searchPlanQueries(const SearchPlan* plan);

// The provider contracts. Research calls them from several tasks at once.

class SearchProvider {
 public:
  virtual ~SearchProvider() = default;
  virtual base::Result<std::vector<SearchResult>> Search(const base::Context& ctx, const std::string& query,
                                                         const SearchOptions& options) = 0;
};

class ScrapeProvider {
 public:
  virtual ~ScrapeProvider() = default;
  virtual base::Result<ScrapedDocument> Scrape(const base::Context& ctx, const std::string& url) = 0;
};

class WidgetProvider {
 public:
  virtual ~WidgetProvider() = default;
  virtual base::Result<WidgetResult> RunWidget(const base::Context& ctx, const std::string& query) = 0;
};

// Searches the uploaded files of a turn.
class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
  virtual base::Result<std::vector<SearchResult>> SearchUploads(const base::Context& ctx, const std::string& query,
                                                                const std::vector<std::string>& file_ids,
                                                                int limit) = 0;
};

class TextEmbeddingProvider {
 public:
  virtual ~TextEmbeddingProvider() = default;
  // One vector per text, in input order.
  virtual base::Result<std::vector<std::vector<double>>> EmbedTexts(const base::Context& ctx,
                                                                    const std::vector<std::string>& texts) = 0;
};

// The optional widget slots; an unset one yields nothing.
struct WidgetProviders {
  std::shared_ptr<WidgetProvider> Weather;
  std::shared_ptr<WidgetProvider> Stock;
  std::shared_ptr<WidgetProvider> Calculation;
};

}  // namespace brindell::gorsel
