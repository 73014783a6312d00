/*
 * Turns a list of usage events into one summary in a single pass. Each event is first held against
 * the query's window and filters; the ones that match feed running totals, a map of time buckets
 * and several maps of breakdown rows. Averages, percentiles and sort order are worked out only
 * after the pass. The accumulators are local to one call, so nothing carries over to the next.
 * Cleaning an event and filling in a query's defaults are separate steps that buildSummary does
 * not perform, so a query needs both ends of its window set beforehand.
 */
#include "service/modelstats/summary.h"

#include "base/text/record_json.h"
#include "base/text/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <unordered_map>

namespace brindell::service::modelstats {

namespace {

constexpr std::size_t kMaxTextRunes = 120;
constexpr std::size_t kBreakdownLimit = 10;

// Trims before cutting, so that leading blanks do not use up the 120 characters.
std::string clean(std::string_view s) {
  return std::string(base::TruncateRunes(base::TrimSpace(s), kMaxTextRunes));
}

// t minus days on the calendar of the local zone, so that a window of "7d"
// spans seven midnights also across a daylight-saving change; a time that
// carries another offset than the local one moves by whole 24-hour days.
base::Time minusCalendarDays(const base::Time& t, int days) {
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  if (t.OffsetSeconds() == base::LocalOffsetSeconds(t.Unix())) {
    std::tm lt{};
    if (::localtime_r(&secs, &lt) != nullptr) {
      // The day may drop to zero or below here; mktime carries it into the earlier month. March 3
      // minus 7 gives day -4, which in a 28-day February becomes February 24.
      lt.tm_mday -= days;
      // Lets mktime work out daylight saving for the target date. With the flag copied from t, a
      // window crossing a change could come out an hour off.
      lt.tm_isdst = -1;
      std::time_t out = std::mktime(&lt);
      // mktime reports failure as -1; the plain 24-hour arithmetic below then takes over.
      if (out != static_cast<std::time_t>(-1)) {
        // The offset is looked up for the resulting moment, as it may differ from the one t
        // carries.
        return base::Time::FromUnix(out, t.Nanosecond(), base::LocalOffsetSeconds(out));
      }
    }
  }
  return t.Add(std::chrono::hours(-24 * days));
}

// Running sums for one breakdown key. The three timings keep their own counts, because an event
// without a positive value is left out of that average but still counts as a request.
struct BreakdownAcc {
  std::int64_t requests = 0, success = 0, failed = 0, canceled = 0, stream = 0, non_stream = 0;
  std::int64_t input = 0, output = 0, total = 0, cached = 0;
  double duration_sum = 0, ttft_sum = 0, tps_sum = 0;
  std::int64_t duration_n = 0, ttft_n = 0, tps_n = 0;
};

struct SeriesAcc {
  base::Time bucket;
  std::int64_t requests = 0, success = 0, failed = 0, tokens = 0;
  double duration_sum = 0;
  std::int64_t duration_n = 0;
};

using BreakdownMap = std::unordered_map<std::string, BreakdownAcc>;

void addBreakdown(BreakdownMap& m, const std::string& key, const Event& e) {
  BreakdownAcc& a = m[key];
  ++a.requests;
  ++(e.Stream ? a.stream : a.non_stream);
  // Statuses are compared exactly; whatever is neither "canceled" nor "succeeded", an empty status
  // included, counts as failed.
  if (e.Status == "canceled") {
    ++a.canceled;
  } else if (e.Status == "succeeded") {
    ++a.success;
  } else {
    ++a.failed;
  }
  a.input += e.InputTokens;
  a.output += e.OutputTokens;
  a.total += e.TotalTokens;
  a.cached += e.CachedTokens;
  if (e.DurationMS > 0) {
    a.duration_sum += static_cast<double>(e.DurationMS);
    ++a.duration_n;
  }
  if (e.TTFTMS > 0) {
    a.ttft_sum += static_cast<double>(e.TTFTMS);
    ++a.ttft_n;
  }
  if (e.PredictedTPS > 0) {
    a.tps_sum += e.PredictedTPS;
    ++a.tps_n;
  }
}

// Gives 0 without samples, where a plain division would yield NaN, which JSON cannot express.
double mean(double sum, std::int64_t n) { return n > 0 ? sum / static_cast<double>(n) : 0; }

RowList<BreakdownRow> breakdownRows(const BreakdownMap& m, std::size_t limit) {
  RowList<BreakdownRow> rows;
  rows.MarkPresent();
  rows.reserve(m.size());
  for (const auto& [key, a] : m) {
    BreakdownRow r;
    r.Key = key;
    r.Requests = a.requests;
    r.SuccessRequests = a.success;
    r.FailedRequests = a.failed;
    r.CanceledRequests = a.canceled;
    r.StreamRequests = a.stream;
    r.NonStreamRequests = a.non_stream;
    r.InputTokens = a.input;
    r.OutputTokens = a.output;
    r.TotalTokens = a.total;
    r.CachedTokens = a.cached;
    r.AvgDurationMS = mean(a.duration_sum, a.duration_n);
    r.AvgTTFTMS = mean(a.ttft_sum, a.ttft_n);
    r.AvgOutputTPS = mean(a.tps_sum, a.tps_n);
    rows.push_back(std::move(r));
  }
  // Map iteration has no defined order. Keys are unique, so the tie-break on Key fixes the
  // position of every row and thereby which rows survive the limit.
  std::sort(rows.begin(), rows.end(), [](const BreakdownRow& a, const BreakdownRow& b) {
    if (a.Requests != b.Requests) return a.Requests > b.Requests;
    return a.Key < b.Key;
  });
  // A limit of 0 keeps every row. Rows beyond the limit are dropped rather than merged, so a
  // limited breakdown can add up to less than the totals.
  if (limit > 0 && limit < rows.size()) rows.resize(limit);
  return rows;
}

std::string orUnknown(const std::string& s) { return s.empty() ? "unknown" : s; }

// Rounds towards negative infinity, where C++ division rounds towards zero. For -1 and 3600 the
// quotient 0 is corrected to -1, so a time just before 1970 lands in the bucket starting at -3600
// and not in the one at 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

base::OrderedJson ToJSON(const Summary& s) { return base::RecordToJSON(s); }
base::OrderedJson ToJSON(const Query& q) { return base::RecordToJSON(q); }

// Matches fragments anywhere in the key, so "context_size" is caught by "text" and "max_tokens" by
// "token". Fragments must be lower case, since only the key is folded.
bool sensitiveKey(std::string_view key) {
  static constexpr std::array<std::string_view, 14> kFragments = {
      "prompt", "content", "message", "text",  "input", "output", "response",
      "audio",  "image",   "path",    "file",  "token", "key",    "secret"};
  const std::string lower = base::ToLower(key);
  for (std::string_view f : kFragments) {
    if (lower.find(f) != std::string::npos) return true;
  }
  return false;
}

Event sanitizeEvent(Event e) {
  for (std::string* s : {&e.Model, &e.ModelType, &e.Runtime, &e.VariantID, &e.Capability, &e.Entrypoint, &e.Status,
                         &e.ErrorType, &e.ErrorStage}) {
    *s = clean(*s);
  }
  if (e.Params.is_null()) return e;
  base::Json kept = base::Json::object();
  if (e.Params.is_object()) {
    for (auto it = e.Params.begin(); it != e.Params.end(); ++it) {
      // Keys that become equal after cleaning share one entry, and the scalar visited last wins.
      std::string key = clean(it.key());
      if (key.empty() || sensitiveKey(key)) continue;
      const base::Json& v = it.value();
      if (v.is_boolean() || v.is_number()) {
        kept[key] = v;
      } else if (v.is_string()) {
        kept[key] = clean(v.get_ref<const std::string&>());
      }
    }
  }
  // Params that were not an object also end up here with nothing kept, and so become null.
  e.Params = kept.empty() ? base::Json() : std::move(kept);
  return e;
}

Query normalizeQuery(const base::Time& now, Query q) {
  if (q.Range.empty()) q.Range = "7d";
  // To has to be settled before From, which is counted back from it.
  if (q.To.IsZero()) q.To = now;
  if (q.From.IsZero()) {
    if (q.Range == "24h") {
      q.From = q.To.Add(std::chrono::hours(-24));
    } else if (q.Range == "30d") {
      q.From = minusCalendarDays(q.To, 30);
    } else {
      q.From = minusCalendarDays(q.To, 7);
      // The label is corrected only when From is derived; a caller who supplies From keeps an
      // unknown range name.
      q.Range = "7d";
    }
  }
  // A filter made only of blanks becomes empty and therefore stops filtering.
  for (std::string* s : {&q.Model, &q.Runtime, &q.Capability, &q.Entrypoint}) *s = std::string(base::TrimSpace(*s));
  return q;
}

bool matches(const Event& e, const Query& q) {
  if (e.StartedAt < q.From || e.StartedAt > q.To) return false;
  if (!q.Model.empty() && e.Model != q.Model) return false;
  if (!q.Runtime.empty() && e.Runtime != q.Runtime) return false;
  if (!q.Capability.empty() && e.Capability != q.Capability) return false;
  if (!q.Entrypoint.empty() && e.Entrypoint != q.Entrypoint) return false;
  return true;
}

Percentiles percentiles(std::vector<double> samples) {
  Percentiles p;
  const std::size_t n = samples.size();
  if (n == 0) return p;
  std::sort(samples.begin(), samples.end());
  if (n == 1) return {samples[0], samples[0], samples[0], samples[0]};
  // Interpolates at position q * (n - 1). For 100 and 200 with q = 0.9 the position is 0.9, giving
  // 100 * 0.1 + 200 * 0.9 = 190. The bound check keeps the upper neighbour inside the vector.
  auto at = [&](double q) {
    double pos = q * static_cast<double>(n - 1);
    auto i = static_cast<std::size_t>(std::floor(pos));
    double f = pos - static_cast<double>(i);
    if (i + 1 < n) return samples[i] * (1 - f) + samples[i + 1] * f;
    return samples[n - 1];
  };
  return {at(0.5), at(0.9), at(0.95), at(0.99)};
}

// A stage without a type is ignored. The result is empty when the status is empty too, and the
// caller then files the event under "unknown".
std::string errorKey(const Event& e) {
  if (!e.ErrorType.empty()) return e.ErrorStage.empty() ? e.ErrorType : e.ErrorStage + ":" + e.ErrorType;
  if (e.HTTPStatus > 0) return "http_" + std::to_string(e.HTTPStatus);
  return e.Status;
}

Summary buildSummary(const std::vector<std::shared_ptr<const Event>>& events, const Query& q) {
  Summary s;
  s.Range = q.Range;
  s.From = q.From;
  s.To = q.To;
  const std::int64_t width = q.Range == "24h" ? 3600 : 86400;

  std::vector<double> durations, ttfts;
  double tps_sum = 0;
  std::int64_t tps_n = 0;
  std::unordered_map<std::int64_t, SeriesAcc> series;
  BreakdownMap by_model, by_runtime, by_capability, by_error;

  for (const auto& ptr : events) {
    const Event& e = *ptr;
    if (!matches(e, q)) continue;
    ++s.TotalRequests;
    ++(e.Stream ? s.StreamRequests : s.NonStreamRequests);
    if (e.AutoStarted) ++s.AutoStarted;
    const bool succeeded = e.Status == "succeeded";
    if (e.Status == "canceled") {
      ++s.CanceledRequests;
    } else if (succeeded) {
      ++s.SuccessRequests;
    } else {
      ++s.FailedRequests;
    }
    s.InputTokens += e.InputTokens;
    s.OutputTokens += e.OutputTokens;
    s.TotalTokens += e.TotalTokens;
    s.CachedTokens += e.CachedTokens;
    if (e.DurationMS >= 1) durations.push_back(static_cast<double>(e.DurationMS));
    if (e.TTFTMS > 0) ttfts.push_back(static_cast<double>(e.TTFTMS));
    if (e.PredictedTPS > 0) {
      tps_sum += e.PredictedTPS;
      ++tps_n;
    }

    // Buckets start on UTC hours and days whatever offset the event carries.
    const std::int64_t start = floorDiv(e.StartedAt.Unix(), width) * width;
    // The first event seen in a bucket decides which offset its start time is shown in; later ones
    // only add to the counts.
    auto [it, fresh] = series.try_emplace(start);
    SeriesAcc& b = it->second;
    if (fresh) b.bucket = base::Time::FromUnix(start, 0, e.StartedAt.OffsetSeconds());
    ++b.requests;
    ++(succeeded ? b.success : b.failed);
    b.tokens += e.TotalTokens;
    if (e.DurationMS > 0) {
      b.duration_sum += static_cast<double>(e.DurationMS);
      ++b.duration_n;
    }

    addBreakdown(by_model, orUnknown(e.Model), e);
    std::string runtime = e.Runtime;
    // The variant goes into the breakdown key alone; matches still compares the bare runtime name.
    if (runtime == "llama.cpp" && !e.VariantID.empty()) runtime += "/" + e.VariantID;
    addBreakdown(by_runtime, orUnknown(runtime), e);
    addBreakdown(by_capability, orUnknown(e.Capability), e);
    if (!succeeded) addBreakdown(by_error, orUnknown(errorKey(e)), e);
  }

  if (!durations.empty()) {
    double sum = 0;
    for (double d : durations) sum += d;
    s.AvgDurationMS = sum / static_cast<double>(durations.size());
    // The vector is moved away here, so the average must be computed first.
    s.LatencyPercentiles = percentiles(std::move(durations));
  }
  if (!ttfts.empty()) {
    double sum = 0;
    for (double d : ttfts) sum += d;
    s.AvgTTFTMS = sum / static_cast<double>(ttfts.size());
    s.TTFTPercentiles = percentiles(std::move(ttfts));
  }
  s.AvgOutputTPS = mean(tps_sum, tps_n);

  s.TimeSeries.MarkPresent();
  s.TimeSeries.reserve(series.size());
  // Only buckets that received an event exist; gaps in the window are not filled with zero rows.
  for (const auto& [start, b] : series) {
    s.TimeSeries.push_back({b.bucket, b.requests, b.success, b.failed, b.tokens, mean(b.duration_sum, b.duration_n)});
  }
  std::sort(s.TimeSeries.begin(), s.TimeSeries.end(),
            [](const TimeSeriesRow& a, const TimeSeriesRow& b) { return a.Bucket < b.Bucket; });
  s.TopModels = breakdownRows(by_model, kBreakdownLimit);
  s.ModelBreakdown = breakdownRows(by_model, 0);
  s.RuntimeBreakdown = breakdownRows(by_runtime, kBreakdownLimit);
  s.CapabilityBreakdown = breakdownRows(by_capability, kBreakdownLimit);
  s.ErrorBreakdown = breakdownRows(by_error, kBreakdownLimit);
  return s;
}

}  // namespace brindell::service::modelstats
