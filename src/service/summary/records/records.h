// The records of document summarisation: what a caller asks to have
// summarised, the finished summary with its usage figures, a parsed
// document with its files and progress reports, and the settings of the
// staged pipeline. The HTTP routes, the document cache's manifest and the
// export all read and write them as JSON, so keys and omission rules are
// fixed here.
#pragma once

#include "base/text/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::summary {

// Presentation styles; any other value is summarised as "general".
using SummaryStyle = std::string;
inline constexpr std::string_view kStyleGeneral = "general";
inline constexpr std::string_view kStyleStudy = "study";
inline constexpr std::string_view kStyleSlides = "slides";
inline constexpr std::string_view kStyleMindmap = "mindmap";
inline constexpr std::string_view kStyleBusiness = "business";
inline constexpr std::string_view kStyleTechnical = "technical";

// Amounts of detail; any other value is summarised as "standard".
using LengthLevel = std::string;
inline constexpr std::string_view kLengthBrief = "brief";
inline constexpr std::string_view kLengthStandard = "standard";
inline constexpr std::string_view kLengthDetailed = "detailed";

struct SummaryRequest {
  std::string Markdown;
  SummaryStyle Style;
  LengthLevel Length;
  std::string Focus;      // empty for none
  std::string ModelName;  // empty lets the service choose
  std::string Language;   // of the page that asks ("en", "zh-CN"...): the service's own texts
};

struct Citation {
  int Index = 0;  // running number from 1 over the whole response; always written
  int Page = 0;
  std::string Anchor;
  std::string Snippet;
};

struct DetailedSection {
  std::string Heading;
  std::string Body;
  std::string Anchor;  // "sec-N", N counted from 1
  std::vector<Citation> Citations;
};

struct OutlineItem {
  std::string Title;
  std::string Anchor;
  int Page = 0;  // source page when known
};

struct Keyword {
  std::string Term;
  std::string Anchor;  // the section that best explains the term, or empty
};

// One model call; every key is left out when empty.
struct CallMetrics {
  std::string Label;
  int InputTokens = 0;
  int OutputTokens = 0;
  int CachedTokens = 0;
  double PromptMS = 0;
  double PredictedMS = 0;
  bool CacheHit = false;
};

struct StageMetrics {
  int Calls = 0;  // calls that succeeded
  std::int64_t WallMS = 0;
  int InputTokens = 0;
  int OutputTokens = 0;
  int CachedTokens = 0;
  double PromptMS = 0;
  double PredictedMS = 0;
  int Errors = 0;  // calls that failed after all their attempts
  std::vector<CallMetrics> CallsDetail;

  // Counts one successful call: Calls, tokens and times; never CallsDetail,
  // Errors or WallMS.
  void addCall(const CallMetrics& call);
};

struct SummaryMetrics {
  std::string Model;
  std::map<std::string, StageMetrics> Stages;  // "outline", "detailed", "keywords"
  StageMetrics Totals;
  bool APCActive = false;  // the chat server reused its prompt cache
};

struct SummaryResponse {
  std::string OneLiner;
  std::vector<std::string> Tldr;
  std::vector<DetailedSection> Detailed;
  std::vector<OutlineItem> Outline;
  std::vector<Keyword> Keywords;
  std::vector<Citation> Citations;
  std::string ModelName;
  SummaryStyle Style;
  std::int64_t ElapsedMs = 0;
  std::optional<SummaryMetrics> Metrics;  // only of a staged run
};

// A file that belongs to a parsed document; paths with forward slashes.
struct DocAsset {
  std::string Ref;   // as the Markdown writes it, or "images/" plus the file name
  std::string Path;  // absolute
  std::string Mime;
  std::int64_t Size = 0;
};

struct DocInfo {
  std::string FileName;  // as the caller gave it
  std::string Markdown;
  std::string MDPath;            // the cached Markdown file
  std::string AssetDir;          // where relative image references resolve
  std::vector<DocAsset> Assets;  // ordered by Ref
  std::string DocumentCacheID;
  int PageCount = 0;
  int CharCount = 0;  // code points of Markdown
  std::int64_t ParseMs = 0;
  bool OCRDone = false;
  bool CacheHit = false;
};

// One progress report of a document conversion.
struct DocumentParseProgress {
  std::string Phase;
  int Percent = 0;  // 0 to 100
  std::optional<std::int64_t> Current;
  std::optional<std::int64_t> Total;
  std::string Message;
  std::string FileName;
  std::int64_t ElapsedMs = 0;
};

// The settings of the staged pipeline as given; read them through the
// normalising accessors.
struct PipelineConfig {
  int MaxDetailedParallel = 0;
  int Retries = 0;

  // Detailed-section calls that may run at once: 3 when unset, at most 8.
  int DetailedParallelism() const;
  // Extra attempts of a failed stage call: 1 when unset, at most 4.
  int RetryCount() const;
  // How often a stage call is tried.
  int Attempts() const { return RetryCount() + 1; }
};

// What one stage call of the staged pipeline decodes the model's object
// into. The outline and keywords results are also the payloads of their
// steps' progress events, so they write the keys they read.
struct outlineResult {
  std::string OneLiner;
  std::vector<std::string> Tldr;
  std::vector<OutlineItem> Outline;
};

struct sectionResult {
  std::string Heading;
  std::string Body;
  std::vector<Citation> Citations;
};

struct keywordsResult {
  std::vector<Keyword> Keywords;
};

// JSON forms. Writers follow the omission rules above; readers are lenient:
// a missing key or a value of another type leaves the field at its zero value.
void to_json(base::OrderedJson& j, const SummaryRequest& v);
void to_json(base::OrderedJson& j, const Citation& v);
void to_json(base::OrderedJson& j, const DetailedSection& v);
void to_json(base::OrderedJson& j, const OutlineItem& v);
void to_json(base::OrderedJson& j, const Keyword& v);
void to_json(base::OrderedJson& j, const CallMetrics& v);
void to_json(base::OrderedJson& j, const StageMetrics& v);
void to_json(base::OrderedJson& j, const SummaryMetrics& v);
void to_json(base::OrderedJson& j, const SummaryResponse& v);
void to_json(base::OrderedJson& j, const DocAsset& v);
void to_json(base::OrderedJson& j, const DocInfo& v);
void to_json(base::OrderedJson& j, const DocumentParseProgress& v);
void from_json(const base::Json& j, SummaryRequest& v);
void from_json(const base::Json& j, Citation& v);
void from_json(const base::Json& j, DetailedSection& v);
void from_json(const base::Json& j, OutlineItem& v);
void from_json(const base::Json& j, Keyword& v);
void from_json(const base::Json& j, CallMetrics& v);
void from_json(const base::Json& j, StageMetrics& v);
void from_json(const base::Json& j, SummaryMetrics& v);
void from_json(const base::Json& j, SummaryResponse& v);
void from_json(const base::Json& j, DocAsset& v);
void from_json(const base::Json& j, DocInfo& v);
void from_json(const base::Json& j, DocumentParseProgress& v);

// The stage results are read strictly: a value of the wrong type (a page
// given as text) throws std::runtime_error naming it, so the stage call fails
// and is tried again. A missing key leaves its field empty.
void to_json(base::OrderedJson& j, const outlineResult& v);
void to_json(base::OrderedJson& j, const sectionResult& v);
void to_json(base::OrderedJson& j, const keywordsResult& v);
void from_json(const base::Json& j, outlineResult& v);
void from_json(const base::Json& j, sectionResult& v);
void from_json(const base::Json& j, keywordsResult& v);

}  // namespace brindell::service::summary
