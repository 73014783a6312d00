/*
 * Gives each summary record one list of JSON fields, shared by its writer and its reader, so a key
 * or omission flag is changed in one place. Writing runs through base::RecordToJSON, after which
 * the two records with always-written containers have nulls replaced. Reading first resets the
 * target, then reads leniently for requests, responses and cached documents, and strictly for what
 * a model returned to a stage call. The pipeline limits and the adding up of call figures sit
 * beside this and touch no JSON.
 */
#include "service/summary/records/records.h"

#include "base/text/record_json.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>

namespace brindell::service::summary {

// The JSON fields of each record in key order (see base/text/fields.h).

template <class V>
void Fields(V& v, SummaryRequest& r) {
  v("markdown", r.Markdown);
  v("style", r.Style);
  v("length", r.Length);
  v("focus", r.Focus);
  v("model_name", r.ModelName);
  // Dropped when empty, while the five keys before it are written even as empty strings.
  v("language", r.Language, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, Citation& r) {
  // Carries no omission flag, so a default citation comes out as {"index":0}.
  v("index", r.Index);
  v("page", r.Page, base::kOmitEmpty);
  v("anchor", r.Anchor, base::kOmitEmpty);
  v("snippet", r.Snippet, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, DetailedSection& r) {
  v("heading", r.Heading);
  v("body", r.Body);
  v("anchor", r.Anchor, base::kOmitEmpty);
  // Omitted when empty, so a section needs no null replaced, unlike the response's own citations
  // list.
  v("citations", r.Citations, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, OutlineItem& r) {
  v("title", r.Title);
  v("anchor", r.Anchor, base::kOmitEmpty);
  // Page 0 stands for unknown: the key is left out and reads back as 0.
  v("page", r.Page, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, Keyword& r) {
  v("term", r.Term);
  v("anchor", r.Anchor, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, CallMetrics& r) {
  v("label", r.Label, base::kOmitEmpty);
  v("input_tokens", r.InputTokens, base::kOmitEmpty);
  v("output_tokens", r.OutputTokens, base::kOmitEmpty);
  v("cached_tokens", r.CachedTokens, base::kOmitEmpty);
  v("prompt_ms", r.PromptMS, base::kOmitEmpty);
  v("predicted_ms", r.PredictedMS, base::kOmitEmpty);
  v("cache_hit", r.CacheHit, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, StageMetrics& r) {
  // The counters up to predicted_ms are written even at 0, although the same token and time keys
  // vanish at 0 in a single call's record.
  v("calls", r.Calls);
  v("wall_ms", r.WallMS);
  v("input_tokens", r.InputTokens);
  v("output_tokens", r.OutputTokens);
  v("cached_tokens", r.CachedTokens);
  v("prompt_ms", r.PromptMS);
  v("predicted_ms", r.PredictedMS);
  v("errors", r.Errors, base::kOmitEmpty);
  v("calls_detail", r.CallsDetail, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, SummaryMetrics& r) {
  v("model", r.Model);
  // An empty map would be written as null here; the to_json of SummaryMetrics turns it into {}.
  v("stages", r.Stages);
  v("totals", r.Totals);
  v("apc_active", r.APCActive);
}

template <class V>
void Fields(V& v, SummaryResponse& r) {
  v("one_liner", r.OneLiner);
  // The five lists from here to citations have no omission flag, so their keys are repeated in the
  // to_json of SummaryResponse; a further list written this way needs its key there too.
  v("tldr", r.Tldr);
  v("detailed", r.Detailed);
  v("outline", r.Outline);
  v("keywords", r.Keywords);
  v("citations", r.Citations);
  v("model_name", r.ModelName);
  v("style", r.Style);
  v("elapsed_ms", r.ElapsedMs);
  // Omission depends on the optional being unset: metrics that are set but hold only defaults are
  // still written.
  v("metrics", r.Metrics, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, outlineResult& r) {
  v("one_liner", r.OneLiner);
  v("tldr", r.Tldr);
  v("outline", r.Outline);
}

template <class V>
void Fields(V& v, sectionResult& r) {
  v("heading", r.Heading);
  v("body", r.Body);
  v("citations", r.Citations);
}

template <class V>
void Fields(V& v, keywordsResult& r) {
  v("keywords", r.Keywords);
}

template <class V>
void Fields(V& v, DocAsset& r) {
  v("ref", r.Ref);
  v("path", r.Path);
  v("mime", r.Mime);
  v("size", r.Size);
}

template <class V>
void Fields(V& v, DocInfo& r) {
  v("file_name", r.FileName);
  v("markdown", r.Markdown);
  v("md_path", r.MDPath, base::kOmitEmpty);
  v("asset_dir", r.AssetDir, base::kOmitEmpty);
  v("assets", r.Assets, base::kOmitEmpty);
  v("document_cache_id", r.DocumentCacheID, base::kOmitEmpty);
  v("page_count", r.PageCount);
  v("char_count", r.CharCount);
  v("parse_ms", r.ParseMs);
  v("ocr_done", r.OCRDone);
  v("cache_hit", r.CacheHit, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, DocumentParseProgress& r) {
  v("phase", r.Phase);
  v("percent", r.Percent);
  // An optional is left out when unset, not when 0: Current = 0 writes "current":0, whereas the
  // plain integer elapsed_ms disappears at 0.
  v("current", r.Current, base::kOmitEmpty);
  v("total", r.Total, base::kOmitEmpty);
  v("message", r.Message);
  v("file_name", r.FileName, base::kOmitEmpty);
  v("elapsed_ms", r.ElapsedMs, base::kOmitEmpty);
}

int PipelineConfig::DetailedParallelism() const {
  // Negative values count as unset: -4 gives 3, 1 stays 1 and 20 is cut to 8.
  if (MaxDetailedParallel <= 0) return 3;
  return std::min(MaxDetailedParallel, 8);
}

int PipelineConfig::RetryCount() const {
  // A setting of 0 means the default, so retries cannot be switched off: 0 and -1 give 1, 9 gives
  // 4, and Attempts() lies between 2 and 5.
  if (Retries <= 0) return 1;
  return std::min(Retries, 4);
}

namespace {

using base::Json;
using base::OrderedJson;

template <class T>
void readSummaryRecord(const Json& j, T& v) {
  // The reset comes first so that keys missing from j end at zero even when v held an earlier
  // record.
  v = T{};
  base::ReadJSONLenient(j, v);
}

// The record writer gives an empty list or map null, as a value never set;
// the keys that are always written must reach the web panel as [] and {},
// which it iterates without a check.
void emptyContainersForNull(OrderedJson& j, std::initializer_list<const char*> keys, bool as_object) {
  for (const char* key : keys) {
    auto it = j.find(key);
    // Acts only on a key that is present and null; filled containers and omitted keys pass
    // unchanged.
    if (it != j.end() && it->is_null()) *it = as_object ? OrderedJson::object() : OrderedJson::array();
  }
}

template <class T>
void readStageResult(const Json& j, T& v) {
  // Whatever v held is gone even when the read then fails.
  v = T{};
  // from_json returns nothing, so an exception is the way to report the failed read.
  if (base::Status read = base::ReadJSONStrict(j, v); !read) throw std::runtime_error(read.error().message());
}

}  // namespace

// Plain additions without a lock, so calls that finish in parallel must be added one at a time.
// The call's Label and CacheHit have no place in the sums.
void StageMetrics::addCall(const CallMetrics& call) {
  Calls += 1;
  InputTokens += call.InputTokens;
  OutputTokens += call.OutputTokens;
  CachedTokens += call.CachedTokens;
  PromptMS += call.PromptMS;
  PredictedMS += call.PredictedMS;
}

// These overloads are found by argument-dependent lookup, which is why they live in the records'
// namespace; `OrderedJson j = record` ends up here.
void to_json(OrderedJson& j, const SummaryRequest& v) { j = base::RecordToJSON(v); }
void to_json(OrderedJson& j, const Citation& v) { j = base::RecordToJSON(v); }
void to_json(OrderedJson& j, const DetailedSection& v) { j = base::RecordToJSON(v); }
void to_json(OrderedJson& j, const OutlineItem& v) { j = base::RecordToJSON(v); }
void to_json(OrderedJson& j, const Keyword& v) { j = base::RecordToJSON(v); }
void to_json(OrderedJson& j, const CallMetrics& v) { j = base::RecordToJSON(v); }
void to_json(OrderedJson& j, const StageMetrics& v) { j = base::RecordToJSON(v); }
void to_json(OrderedJson& j, const SummaryMetrics& v) {
  j = base::RecordToJSON(v);
  emptyContainersForNull(j, {"stages"}, true);
}
void to_json(OrderedJson& j, const SummaryResponse& v) {
  j = base::RecordToJSON(v);
  emptyContainersForNull(j, {"tldr", "detailed", "outline", "keywords", "citations"}, false);
  if (v.Metrics) {
    auto it = j.find("metrics");
    // The replacement works on one level only, so the nested metrics object gets its own pass.
    if (it != j.end()) emptyContainersForNull(*it, {"stages"}, true);
  }
}
void to_json(OrderedJson& j, const DocAsset& v) { j = base::RecordToJSON(v); }
void to_json(OrderedJson& j, const DocInfo& v) { j = base::RecordToJSON(v); }
void to_json(OrderedJson& j, const DocumentParseProgress& v) { j = base::RecordToJSON(v); }

// Lenient reading lets a damaged value cost only itself: in a DocInfo, "file_name":7 reads as
// empty text while "page_count":2.0 still gives 2.
void from_json(const Json& j, SummaryRequest& v) { readSummaryRecord(j, v); }
void from_json(const Json& j, Citation& v) { readSummaryRecord(j, v); }
void from_json(const Json& j, DetailedSection& v) { readSummaryRecord(j, v); }
void from_json(const Json& j, OutlineItem& v) { readSummaryRecord(j, v); }
void from_json(const Json& j, Keyword& v) { readSummaryRecord(j, v); }
void from_json(const Json& j, CallMetrics& v) { readSummaryRecord(j, v); }
void from_json(const Json& j, StageMetrics& v) { readSummaryRecord(j, v); }
void from_json(const Json& j, SummaryMetrics& v) { readSummaryRecord(j, v); }
void from_json(const Json& j, SummaryResponse& v) { readSummaryRecord(j, v); }
void from_json(const Json& j, DocAsset& v) { readSummaryRecord(j, v); }
void from_json(const Json& j, DocInfo& v) { readSummaryRecord(j, v); }
void from_json(const Json& j, DocumentParseProgress& v) { readSummaryRecord(j, v); }

void to_json(OrderedJson& j, const outlineResult& v) { j = base::RecordToJSON(v); }
void to_json(OrderedJson& j, const sectionResult& v) { j = base::RecordToJSON(v); }
void to_json(OrderedJson& j, const keywordsResult& v) { j = base::RecordToJSON(v); }
void from_json(const Json& j, outlineResult& v) { readStageResult(j, v); }
void from_json(const Json& j, sectionResult& v) { readStageResult(j, v); }
void from_json(const Json& j, keywordsResult& v) { readStageResult(j, v); }

}  // namespace brindell::service::summary
