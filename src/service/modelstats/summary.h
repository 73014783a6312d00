// What a usage summary covers (Query) and what it answers (Summary): totals,
// averages, latency and first-token percentiles, a time series and
// breakdowns by model, runtime, capability and error over the events of one
// time window. buildSummary is a pure function of the events, so the
// Service only copies its list and calls it.
#pragma once

#include "base/text/fields.h"
#include "base/text/time.h"
#include "service/modelstats/event.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::modelstats {

struct Query {
  std::string Range;  // "24h", "7d" or "30d"; empty means "7d"
  base::Time From;    // zero: derived from To and the range
  base::Time To;      // zero: now
  std::string Model;
  std::string Runtime;
  std::string Capability;
  std::string Entrypoint;
};

struct Percentiles {
  double P50 = 0;
  double P90 = 0;
  double P95 = 0;
  double P99 = 0;
  bool operator==(const Percentiles&) const = default;
};

struct TimeSeriesRow {
  base::Time Bucket;  // start of the hour or day
  std::int64_t Requests = 0;
  std::int64_t SuccessRequests = 0;
  std::int64_t FailedRequests = 0;  // everything not "succeeded", canceled included
  std::int64_t TotalTokens = 0;
  double AvgDurationMS = 0;
};

struct BreakdownRow {
  std::string Key;
  std::int64_t Requests = 0;
  std::int64_t SuccessRequests = 0;
  std::int64_t FailedRequests = 0;  // canceled ones not included
  std::int64_t CanceledRequests = 0;
  std::int64_t StreamRequests = 0;
  std::int64_t NonStreamRequests = 0;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t TotalTokens = 0;
  std::int64_t CachedTokens = 0;
  double AvgDurationMS = 0;
  double AvgTTFTMS = 0;
  double AvgOutputTPS = 0;
};

// A list that is written null until a summary has filled it (even with
// nothing), so the zero Summary answers null lists and a built one [].
template <class T>
class RowList : public std::vector<T> {
 public:
  bool IsNull() const { return !present_; }
  void MarkPresent(bool present = true) { present_ = present; }

 private:
  bool present_ = false;
};

struct Summary {
  std::string Range;
  base::Time From;  // the window, both ends included
  base::Time To;
  std::int64_t TotalRequests = 0;
  std::int64_t SuccessRequests = 0;
  std::int64_t FailedRequests = 0;  // neither "succeeded" nor "canceled"
  std::int64_t CanceledRequests = 0;
  std::int64_t StreamRequests = 0;
  std::int64_t NonStreamRequests = 0;
  std::int64_t AutoStarted = 0;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t TotalTokens = 0;
  std::int64_t CachedTokens = 0;
  double AvgDurationMS = 0;  // over positive durations
  double AvgTTFTMS = 0;      // over positive first-token times
  double AvgOutputTPS = 0;   // over positive generation speeds
  Percentiles LatencyPercentiles;
  Percentiles TTFTPercentiles;
  RowList<TimeSeriesRow> TimeSeries;  // oldest bucket first
  RowList<BreakdownRow> TopModels;    // first 10 rows of ModelBreakdown
  RowList<BreakdownRow> ModelBreakdown;
  RowList<BreakdownRow> RuntimeBreakdown;     // at most 10 rows
  RowList<BreakdownRow> CapabilityBreakdown;  // at most 10 rows
  RowList<BreakdownRow> ErrorBreakdown;       // at most 10 rows
};

template <class V>
void Fields(V& v, Query& q) {
  v("range", q.Range);
  v("from", q.From);
  v("to", q.To);
  v("model", q.Model);
  v("runtime", q.Runtime);
  v("capability", q.Capability);
  v("entrypoint", q.Entrypoint);
}

template <class V>
void Fields(V& v, Percentiles& p) {
  v("p50", p.P50);
  v("p90", p.P90);
  v("p95", p.P95);
  v("p99", p.P99);
}

template <class V>
void Fields(V& v, TimeSeriesRow& r) {
  v("bucket", r.Bucket);
  v("requests", r.Requests);
  v("success_requests", r.SuccessRequests);
  v("failed_requests", r.FailedRequests);
  v("total_tokens", r.TotalTokens);
  v("avg_duration_ms", r.AvgDurationMS);
}

template <class V>
void Fields(V& v, BreakdownRow& r) {
  v("key", r.Key);
  v("requests", r.Requests);
  v("success_requests", r.SuccessRequests);
  v("failed_requests", r.FailedRequests);
  v("canceled_requests", r.CanceledRequests);
  v("stream_requests", r.StreamRequests);
  v("non_stream_requests", r.NonStreamRequests);
  v("input_tokens", r.InputTokens);
  v("output_tokens", r.OutputTokens);
  v("total_tokens", r.TotalTokens);
  v("cached_tokens", r.CachedTokens);
  v("avg_duration_ms", r.AvgDurationMS);
  v("avg_ttft_ms", r.AvgTTFTMS);
  v("avg_output_tps", r.AvgOutputTPS);
}

template <class V>
void Fields(V& v, Summary& s) {
  v("range", s.Range);
  v("from", s.From);
  v("to", s.To);
  v("total_requests", s.TotalRequests);
  v("success_requests", s.SuccessRequests);
  v("failed_requests", s.FailedRequests);
  v("canceled_requests", s.CanceledRequests);
  v("stream_requests", s.StreamRequests);
  v("non_stream_requests", s.NonStreamRequests);
  v("auto_started", s.AutoStarted);
  v("input_tokens", s.InputTokens);
  v("output_tokens", s.OutputTokens);
  v("total_tokens", s.TotalTokens);
  v("cached_tokens", s.CachedTokens);
  v("avg_duration_ms", s.AvgDurationMS);
  v("avg_ttft_ms", s.AvgTTFTMS);
  v("avg_output_tps", s.AvgOutputTPS);
  v("latency_percentiles", s.LatencyPercentiles);
  v("ttft_percentiles", s.TTFTPercentiles);
  v("time_series", s.TimeSeries);
  v("top_models", s.TopModels);
  v("model_breakdown", s.ModelBreakdown);
  v("runtime_breakdown", s.RuntimeBreakdown);
  v("capability_breakdown", s.CapabilityBreakdown);
  v("error_breakdown", s.ErrorBreakdown);
}

// JSON forms in declaration order.
base::OrderedJson ToJSON(const Summary& s);
base::OrderedJson ToJSON(const Query& q);

// Texts trimmed and cut to 120 characters; params reduced to non-sensitive
// scalar entries (absent when none is left). The request id is kept as it is.
Event sanitizeEvent(Event event);
// True iff a parameter key names content or a secret (prompt, text, key, ...).
bool sensitiveKey(std::string_view key);

// An empty range becomes "7d"; a zero To becomes now; a zero From is To
// minus 24 hours ("24h"), 30 calendar days ("30d") or 7 calendar days (any
// other range, then labelled "7d"); the filters are trimmed.
Query normalizeQuery(const base::Time& now, Query query);
// True iff the event started inside [From, To] and equals every filter given.
bool matches(const Event& event, const Query& query);
// The summary of the matching events of a normalised query.
Summary buildSummary(const std::vector<std::shared_ptr<const Event>>& events, const Query& query);
// p50, p90, p95 and p99 by linear interpolation between the closest ranks.
Percentiles percentiles(std::vector<double> samples);
// "stage:type", the type, "http_<status>" or the status text.
std::string errorKey(const Event& event);

}  // namespace brindell::service::modelstats
