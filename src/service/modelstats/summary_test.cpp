// Summaries over a fixed list of events: counting rules, buckets, breakdown
// keys and order, percentiles, and the sanitiser and query normaliser that
// feed them.
#include "service/modelstats/summary.h"

#include "base/text/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::service::modelstats {
namespace {

// Uses EXPECT because gtest's fatal ASSERT macros need a function returning void. A text that does
// not parse fails the test and yields the zero time.
base::Time At(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : base::Time();
}

// Builds a succeeded event that ends when it starts. The fill callback runs last and may override
// any of these defaults. All events share one request id, which does no harm because buildSummary
// never looks at it.
std::shared_ptr<const Event> Ev(std::string_view started, std::function<void(Event&)> fill = nullptr) {
  Event e;
  e.RequestID = "ms-1";
  e.StartedAt = At(started);
  e.EndedAt = e.StartedAt;
  e.Status = "succeeded";
  if (fill) fill(e);
  return std::make_shared<const Event>(e);
}

// Sets both ends of the window, so these queries can go to buildSummary without passing through
// normalizeQuery. The filters stay empty and let everything through.
Query Window(std::string range, std::string_view from, std::string_view to) {
  Query q;
  q.Range = std::move(range);
  q.From = At(from);
  q.To = At(to);
  return q;
}

// Returns a pointer into the given list, or null when the key is absent. The summary must outlive
// the pointer.
const BreakdownRow* Row(const std::vector<BreakdownRow>& rows, std::string_view key) {
  for (const auto& r : rows) {
    if (r.Key == key) return &r;
  }
  return nullptr;
}

// The pair 200, 100 is given out of order to show that the function sorts. For 1 to 10 the p95
// position is 0.95 * 9 = 8.55, which lies between 9 and 10 and gives 9.55.
TEST(Percentiles, InterpolateBetweenClosestRanks) {
  struct Case {
    std::vector<double> samples;
    Percentiles want;
  } cases[] = {
      {{}, {0, 0, 0, 0}},
      {{7}, {7, 7, 7, 7}},
      {{200, 100}, {150, 190, 195, 199}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {5.5, 9.1, 9.55, 9.91}},
  };
  for (const auto& c : cases) {
    Percentiles got = percentiles(c.samples);
    EXPECT_DOUBLE_EQ(got.P50, c.want.P50);
    EXPECT_DOUBLE_EQ(got.P90, c.want.P90);
    EXPECT_DOUBLE_EQ(got.P95, c.want.P95);
    EXPECT_DOUBLE_EQ(got.P99, c.want.P99);
  }
}

TEST(SanitizeEvent, CutsTextsAndDropsSensitiveOrNestedParams) {
  Event e;
  e.RequestID = "  ms-keep  ";
  // Exactly 120 letters must remain, which holds only if the leading blanks go before the cut.
  e.Model = "  " + std::string(200, 'm') + "  ";
  e.Runtime = std::string(130, 'x');
  e.ErrorType = "\t ü \n";
  std::string long_runes;
  // This letter takes two bytes in UTF-8, so a limit counted in bytes would leave 60 of them
  // instead of 120.
  for (int i = 0; i < 130; ++i) long_runes += "é";
  // The first six entries survive, one of them under its trimmed key. The others fall to a
  // sensitive fragment, a nested value, a null value or a key that is blank after trimming.
  e.Params = {{"temperature", 0.7},
              {"top_p", 0.9},
              {"lora_count", 2},
              {"stream", true},
              {" mode ", "  fast  "},
              {"size", long_runes},
              {"api_key", "sk-secret"},
              {"system_prompt", "hello"},
              {"MAX_TOKENS", 10},
              {"nested", {{"a", 1}}},
              {"list", {1, 2}},
              {"none", nullptr},
              {"   ", 1}};
  Event s = sanitizeEvent(e);
  EXPECT_EQ(s.RequestID, "  ms-keep  ");
  EXPECT_EQ(s.Model, std::string(120, 'm'));
  EXPECT_EQ(s.Runtime, std::string(120, 'x'));
  EXPECT_EQ(s.ErrorType, "ü");
  std::string cut;
  for (int i = 0; i < 120; ++i) cut += "é";
  // Comparing the whole object also proves that no further entry slipped through.
  EXPECT_EQ(s.Params, (base::Json{{"temperature", 0.7},
                                  {"top_p", 0.9},
                                  {"lora_count", 2},
                                  {"stream", true},
                                  {"mode", "fast"},
                                  {"size", cut}}));

  // With every entry dropped, params must turn null and not stay an empty object, so that the
  // encoded event has no "params" at all.
  Event all_dropped;
  all_dropped.Params = {{"prompt", "x"}, {"image", {{"url", "y"}}}};
  EXPECT_TRUE(sanitizeEvent(all_dropped).Params.is_null());
  EXPECT_EQ(EncodeEvent(sanitizeEvent(all_dropped)).find("params"), std::string::npos);
}

// The first list holds one key for each of the 14 fragments, in the same order; a new fragment
// needs a key here as well.
TEST(SensitiveKey, MatchesEveryFragmentInAnyCase) {
  for (const char* key : {"prompt", "Content-Type", "messages", "text", "input_x", "output", "response_format",
                          "audio", "image_count", "path", "file", "max_tokens", "apiKey", "SECRET"}) {
    EXPECT_TRUE(sensitiveKey(key)) << key;
  }
  for (const char* key : {"temperature", "top_p", "top_k", "lora_count", "size", "steps", "reasoning_effort"}) {
    EXPECT_FALSE(sensitiveKey(key)) << key;
  }
}

TEST(NormalizeQuery, RangesAndLabels) {
  // Thirty days back from March 10 is February 8, as February 2026 has 28 days: ten days lead to
  // February 28 and twenty more to the 8th.
  const base::Time now = At("2026-03-10T12:30:00Z");
  struct Case {
    std::string range;
    std::string label;
    std::string from;
  } cases[] = {
      {"", "7d", "2026-03-03T12:30:00Z"},
      {"24h", "24h", "2026-03-09T12:30:00Z"},
      {"7d", "7d", "2026-03-03T12:30:00Z"},
      {"30d", "30d", "2026-02-08T12:30:00Z"},
      {"1y", "7d", "2026-03-03T12:30:00Z"},
  };
  for (const auto& c : cases) {
    Query q;
    q.Range = c.range;
    Query n = normalizeQuery(now, q);
    EXPECT_EQ(n.Range, c.label) << c.range;
    EXPECT_EQ(n.To, now) << c.range;
    EXPECT_EQ(n.From, At(c.from)) << c.range;
  }
  // With From given, nothing is derived from the range, so the unknown label "1y" stays, unlike in
  // the table above.
  Query given;
  given.Range = "1y";
  given.From = At("2026-01-01T00:00:00Z");
  given.Model = "  m  ";
  given.Runtime = " llama.cpp ";
  Query n = normalizeQuery(now, given);
  EXPECT_EQ(n.Range, "1y");
  EXPECT_EQ(n.From, given.From);
  EXPECT_EQ(n.Model, "m");
  EXPECT_EQ(n.Runtime, "llama.cpp");
}

TEST(BuildSummary, CountsOutcomesTokensAndTimings) {
  // Six events fall into the window, two of them exactly on its ends; the last two miss it by one
  // millisecond on either side.
  std::vector<std::shared_ptr<const Event>> events = {
      Ev("2026-03-10T00:00:00Z", [](Event& e) {  // exactly at From
        e.Model = "a";
        e.Stream = true;
        e.DurationMS = 100;
        e.TTFTMS = 10;
        e.PredictedTPS = 20;
        e.InputTokens = 1;
        e.OutputTokens = 2;
        e.TotalTokens = 3;
        e.CachedTokens = 1;
        e.AutoStarted = true;
      }),
      Ev("2026-03-10T01:00:00Z", [](Event& e) {
        e.Model = "a";
        e.DurationMS = 200;
        e.TTFTMS = 0;  // left out of the first-token figures
        e.PredictedTPS = 40;
        e.TotalTokens = 5;
      }),
      Ev("2026-03-10T02:00:00Z", [](Event& e) {
        e.Model = "b";
        e.Status = "canceled";
        e.ErrorType = "stream_closed";
        e.ErrorStage = "client";
        e.Stream = true;
        e.DurationMS = 0;  // left out of the averages and percentiles
      }),
      Ev("2026-03-10T03:00:00Z", [](Event& e) {
        e.Status = "failed";
        e.HTTPStatus = 502;
        e.DurationMS = 300;
      }),
      Ev("2026-03-10T04:00:00Z", [](Event& e) { e.Status = "failed"; }),
      Ev("2026-03-11T00:00:00Z", [](Event& e) { e.Model = "a"; }),  // exactly at To
      Ev("2026-03-09T23:59:59.999Z", [](Event& e) { e.Model = "outside"; }),
      Ev("2026-03-11T00:00:00.001Z", [](Event& e) { e.Model = "outside"; }),
  };
  Summary s = buildSummary(events, Window("24h", "2026-03-10T00:00:00Z", "2026-03-11T00:00:00Z"));
  EXPECT_EQ(s.TotalRequests, 6);
  EXPECT_EQ(s.SuccessRequests, 3);
  // Only the two events with status "failed"; the canceled one has its own total.
  EXPECT_EQ(s.FailedRequests, 2);
  EXPECT_EQ(s.CanceledRequests, 1);
  EXPECT_EQ(s.StreamRequests, 2);
  EXPECT_EQ(s.NonStreamRequests, 4);
  EXPECT_EQ(s.AutoStarted, 1);
  EXPECT_EQ(s.InputTokens, 1);
  EXPECT_EQ(s.OutputTokens, 2);
  EXPECT_EQ(s.TotalTokens, 8);
  EXPECT_EQ(s.CachedTokens, 1);
  // Three events have a positive duration: (100 + 200 + 300) / 3 = 200.
  EXPECT_DOUBLE_EQ(s.AvgDurationMS, 200);
  EXPECT_DOUBLE_EQ(s.LatencyPercentiles.P50, 200);
  // Position 0.9 * 2 = 1.8 lies between 200 and 300: 200 * 0.2 + 300 * 0.8 = 280.
  EXPECT_DOUBLE_EQ(s.LatencyPercentiles.P90, 280);
  EXPECT_DOUBLE_EQ(s.AvgTTFTMS, 10);
  EXPECT_EQ(s.TTFTPercentiles, (Percentiles{10, 10, 10, 10}));
  EXPECT_DOUBLE_EQ(s.AvgOutputTPS, 30);

  // One row for each way of forming the key: stage with type, HTTP status, and bare status. The
  // canceled event appears here too, since everything not succeeded is listed.
  ASSERT_EQ(s.ErrorBreakdown.size(), 3u);
  EXPECT_NE(Row(s.ErrorBreakdown, "client:stream_closed"), nullptr);
  EXPECT_NE(Row(s.ErrorBreakdown, "http_502"), nullptr);
  EXPECT_NE(Row(s.ErrorBreakdown, "failed"), nullptr);
  const BreakdownRow* canceled = Row(s.ModelBreakdown, "b");
  ASSERT_NE(canceled, nullptr);
  EXPECT_EQ(canceled->CanceledRequests, 1);
  EXPECT_EQ(canceled->FailedRequests, 0);  // canceled is not failed in a breakdown row
  const BreakdownRow* a = Row(s.ModelBreakdown, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Requests, 3);
  // The third "a" event has no duration set, so the mean is (100 + 200) / 2 and not a third of
  // 300.
  EXPECT_DOUBLE_EQ(a->AvgDurationMS, 150);
  EXPECT_DOUBLE_EQ(a->AvgTTFTMS, 10);
  EXPECT_DOUBLE_EQ(a->AvgOutputTPS, 30);
  // The two failed events name no model and share this row.
  EXPECT_NE(Row(s.ModelBreakdown, "unknown"), nullptr);
  EXPECT_EQ(Row(s.ModelBreakdown, "outside"), nullptr);

  // Hourly buckets; the canceled request counts as failed in the series.
  ASSERT_EQ(s.TimeSeries.size(), 6u);
  // Index 2 is the 02:00 bucket, because each of the six events falls into an hour of its own and
  // the rows are sorted by time.
  EXPECT_EQ(s.TimeSeries[2].Bucket, At("2026-03-10T02:00:00Z"));
  EXPECT_EQ(s.TimeSeries[2].FailedRequests, 1);
  EXPECT_EQ(s.TimeSeries[1].TotalTokens, 5);
  EXPECT_DOUBLE_EQ(s.TimeSeries[1].AvgDurationMS, 200);
}

TEST(BuildSummary, BucketsStartOnUTCBoundariesWhateverTheOffset) {
  // 10:10 and 10:50 UTC written with two different offsets: one hourly bucket.
  std::vector<std::shared_ptr<const Event>> events = {
      Ev("2026-03-10T12:10:00+02:00"),
      Ev("2026-03-10T05:50:00-05:00"),
      Ev("2026-03-10T11:00:00Z"),
  };
  Summary hourly = buildSummary(events, Window("24h", "2026-03-10T00:00:00Z", "2026-03-11T00:00:00Z"));
  ASSERT_EQ(hourly.TimeSeries.size(), 2u);
  EXPECT_EQ(hourly.TimeSeries[0].Requests, 2);
  // Equality compares the moment and not the offset: this bucket carries +02:00, as the next check
  // shows, yet equals a time written in UTC.
  EXPECT_EQ(hourly.TimeSeries[0].Bucket, At("2026-03-10T10:00:00Z"));
  EXPECT_EQ(hourly.TimeSeries[0].Bucket.OffsetSeconds(), 2 * 3600);  // the zone of the first event in it

  // Daily buckets begin at UTC midnight, for every range but "24h".
  std::vector<std::shared_ptr<const Event>> days = {
      Ev("2026-03-10T23:30:00-03:00"),  // 02:30 UTC on the 11th
      Ev("2026-03-11T20:00:00Z"),
      Ev("2026-03-10T00:00:00Z"),
  };
  // The name "whatever" reaches buildSummary as it is, since no normalising takes place here; any
  // label but "24h" gives day-wide buckets.
  for (const char* range : {"7d", "30d", "whatever"}) {
    Summary daily = buildSummary(days, Window(range, "2026-03-01T00:00:00Z", "2026-03-20T00:00:00Z"));
    ASSERT_EQ(daily.TimeSeries.size(), 2u) << range;
    // The first event in the list belongs to the later day, so this order comes from the sort and
    // not from the input.
    EXPECT_EQ(daily.TimeSeries[0].Bucket, At("2026-03-10T00:00:00Z")) << range;
    EXPECT_EQ(daily.TimeSeries[1].Bucket, At("2026-03-11T00:00:00Z")) << range;
    EXPECT_EQ(daily.TimeSeries[1].Requests, 2) << range;
  }
}

TEST(BuildSummary, BreakdownKeysOrderAndLimits) {
  std::vector<std::shared_ptr<const Event>> events;
  // Twelve models: "m00" has 3 requests, "m01" and "m02" 2 each, the rest 1.
  for (int i = 0; i < 12; ++i) {
    int n = i == 0 ? 3 : (i <= 2 ? 2 : 1);
    for (int k = 0; k < n; ++k) {
      // Capturing by reference is fine, as Ev calls the lambda before it returns.
      events.push_back(Ev("2026-03-10T10:00:00Z", [&](Event& e) {
        e.Model = fmt::format("m{:02}", i);
        e.Runtime = i % 2 == 0 ? "llama.cpp" : "openai-compatible";
        e.VariantID = i == 0 ? "cuda" : "";
        e.Capability = "chat";
      }));
    }
  }
  Summary s = buildSummary(events, Window("7d", "2026-03-09T00:00:00Z", "2026-03-11T00:00:00Z"));
  EXPECT_EQ(s.ModelBreakdown.size(), 12u);
  // Twelve models are cut to ten, so "m10" and "m11" are missing here while ModelBreakdown keeps
  // them.
  ASSERT_EQ(s.TopModels.size(), 10u);
  EXPECT_EQ(s.TopModels[0].Key, "m00");
  EXPECT_EQ(s.TopModels[1].Key, "m01");  // equal counts: by key
  EXPECT_EQ(s.TopModels[2].Key, "m02");
  EXPECT_EQ(s.TopModels[3].Key, "m03");
  EXPECT_EQ(s.TopModels[9].Key, "m09");
  ASSERT_NE(Row(s.RuntimeBreakdown, "llama.cpp/cuda"), nullptr);
  EXPECT_EQ(Row(s.RuntimeBreakdown, "llama.cpp/cuda")->Requests, 3);
  // The even models without a variant: 2 requests from "m02" and one each from "m04", "m06", "m08"
  // and "m10".
  EXPECT_EQ(Row(s.RuntimeBreakdown, "llama.cpp")->Requests, 6);

  // The runtime filter compares the plain name, so a variant event still matches.
  Query q = Window("7d", "2026-03-09T00:00:00Z", "2026-03-11T00:00:00Z");
  q.Runtime = "llama.cpp";
  Summary llama = buildSummary(events, q);
  // The 3 requests of "m00" with its variant plus the 6 without one.
  EXPECT_EQ(llama.TotalRequests, 9);
  q.Runtime = "llama.cpp/cuda";
  // The combined name exists only as a breakdown key, so filtering by it finds nothing.
  EXPECT_EQ(buildSummary(events, q).TotalRequests, 0);
  q.Runtime.clear();
  q.Model = "M00";  // filters are case-sensitive
  EXPECT_EQ(buildSummary(events, q).TotalRequests, 0);
}

TEST(SummaryJSON, ZeroSummaryHasNullListsAndABuiltOneEmptyLists) {
  base::OrderedJson zero = ToJSON(Summary{});
  EXPECT_TRUE(zero["time_series"].is_null());
  EXPECT_TRUE(zero["error_breakdown"].is_null());
  EXPECT_EQ(zero["from"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(base::EncodeJSON(zero["latency_percentiles"]), R"({"p50":0,"p90":0,"p95":0,"p99":0})");

  // No events at all: each list must still be marked as present and come out as an empty array.
  base::OrderedJson empty = ToJSON(buildSummary({}, Window("24h", "2026-03-10T00:00:00Z", "2026-03-11T00:00:00Z")));
  for (const char* list : {"time_series", "top_models", "model_breakdown", "runtime_breakdown", "capability_breakdown",
                           "error_breakdown"}) {
    EXPECT_TRUE(empty[list].is_array() && empty[list].empty()) << list;
  }
  std::vector<std::string> keys;
  for (auto it = empty.begin(); it != empty.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "range");
  // Key order is part of the output. Index 3 follows "range", "from" and "to", so a field moved in
  // the Fields function for Summary can break these checks.
  EXPECT_EQ(keys[3], "total_requests");
  EXPECT_EQ(keys.back(), "error_breakdown");
}

}  // namespace
}  // namespace brindell::service::modelstats
