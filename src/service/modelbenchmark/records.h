// The stored shape of a llama.cpp benchmark run: what a caller asks for
// (RunConfig), the run with its per-case results and per-request samples
// (RunRecord, CaseResult, CaseSample), the list view and the export payload,
// plus the small routines that the service, the runner and the reports share.
// The JSON keys and omission rules here are the file format of "runs.json".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/text/fields.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "runtime/contract/types.h"

namespace brindell::service::modelbenchmark {

// Run status values; a run is active while queued or running.
inline constexpr std::string_view kRunQueued = "queued";
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunSucceeded = "succeeded";
inline constexpr std::string_view kRunFailed = "failed";
inline constexpr std::string_view kRunCanceled = "canceled";
// A case that was planned but not run; its Error says why.
inline constexpr std::string_view kCaseSkipped = "skipped";

using AnyMap = std::map<std::string, base::Json>;

struct RequestConfig {
  std::string SystemPrompt;
  std::string UserPrompt;
  double Temperature = 0;
  double TopP = 0;
  std::int64_t TopK = 0;
  double RepeatPenalty = 0;
  std::int64_t MaxTokens = 0;
  std::int64_t Seed = 0;
  bool Stream = false;
  std::int64_t TimeoutSeconds = 0;
  std::vector<std::string> Stop;
};

struct RunConfig {
  std::string ModelName;
  std::vector<std::string> ModelNames;
  std::vector<std::string> Variants;
  std::vector<std::int64_t> ContextSizes;
  std::string CacheReuseMode;
  std::int64_t WarmupCount = 0;
  std::int64_t RepeatCount = 0;
  bool RestartBetweenMeasurements = false;
  std::int64_t Concurrency = 0;
  RequestConfig Request;
  AnyMap SharedParams;
  std::map<std::string, AnyMap> VariantOverrides;
};

struct LlamaCppTimings {
  std::int64_t CacheN = 0;
  std::int64_t PromptN = 0;
  double PromptMS = 0;
  double PromptPerTokenMS = 0;
  double PromptPerSecond = 0;
  std::int64_t PredictedN = 0;
  double PredictedMS = 0;
  double PredictedPerTokenMS = 0;
  double PredictedPerSecond = 0;
};

struct CaseSample {
  std::int64_t Index = 0;
  std::int64_t PairIndex = 0;
  std::string Phase;
  std::string Status;
  std::int64_t Attempts = 0;
  base::Time StartedAt;
  base::Time EndedAt;
  std::int64_t DurationMS = 0;
  std::int64_t TTFTMS = 0;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t TotalTokens = 0;
  double PromptTokensTPS = 0;
  double OutputTokensTPS = 0;
  double PromptMS = 0;
  double PromptPerTokenMS = 0;
  double PredictedMS = 0;
  double PredictedPerTokenMS = 0;
  std::int64_t CachedTokens = 0;
  std::optional<LlamaCppTimings> Timings;
  std::string Error;
  std::int64_t HTTPStatus = 0;
  std::string ResponseExcerpt;
};

// The identity of a case; its fields sit directly in the CaseResult object.
struct CaseConfig {
  std::string ModelName;
  std::string VariantID;
  std::int64_t ContextSize = 0;
};

struct CaseResult {
  CaseConfig Case;
  std::string Status;
  base::Time StartedAt;
  base::Time EndedAt;
  std::int64_t DurationMS = 0;
  double TTFTMSAvg = 0;
  double TTFTMSP95 = 0;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t TotalTokens = 0;
  std::int64_t CachedTokens = 0;
  std::int64_t SecondDurationMS = 0;
  double SecondTTFTMSAvg = 0;
  double SecondPromptMS = 0;
  double SecondPromptPerTokenMS = 0;
  double SecondPromptTokensTPS = 0;
  std::int64_t SecondCachedTokens = 0;
  double PrefillSpeedupRatio = 0;
  double PrefillMSSaved = 0;
  double PromptMS = 0;
  double PromptPerTokenMS = 0;
  double PromptTokensTPS = 0;
  double PredictedMS = 0;
  double PredictedPerTokenMS = 0;
  double PredictedTokensTPS = 0;
  double OutputTokensTPS = 0;
  std::optional<LlamaCppTimings> Timings;
  std::vector<CaseSample> Samples;
  std::string Error;
  std::int64_t HTTPStatus = 0;
  std::string RuntimePath;
  std::int64_t Port = 0;
  AnyMap EffectiveLaunchParams;
  bool ParamsAutoDetected = false;
  // The case started from the model's saved launch settings, not the
  // benchmark's defaults.
  bool KeptLaunchSettings = false;
  std::string ResponseExcerpt;
};

struct RunSummary {
  std::int64_t TotalCases = 0;
  std::int64_t Succeeded = 0;
  std::int64_t Failed = 0;
  std::int64_t Canceled = 0;
  std::int64_t Skipped = 0;
  double AvgDurationMS = 0;
  double AvgTTFTMS = 0;
  double AvgTPS = 0;
};

// Where a running benchmark is: case i of n (skipped cases counted) and,
// within it, what the runner is doing. Kept current while the run is active.
struct RunProgress {
  std::int64_t CaseIndex = 0;   // 1-based; 0 before the first case
  std::int64_t TotalCases = 0;  // every planned case, skipped ones included
  std::string ModelName;
  std::string VariantID;
  std::int64_t ContextSize = 0;
  // "preparing_runtime", "starting_model", "request", "restarting_model",
  // "stopping_model", "skipped", "case_done", "restoring_model"
  std::string Stage;
  std::string Message;          // the stage in words, for people
  std::int64_t Request = 0;     // 1-based request of the case being sent
  std::int64_t Requests = 0;    // requests the case sends
  std::int64_t Percent = 0;     // how far a runtime variant's install is
  base::Time UpdatedAt;
};

struct RunRecord {
  std::string ID;
  base::Time CreatedAt;
  base::Time FinishedAt;
  std::string Status;
  RunConfig Config;
  RunSummary Summary;
  std::vector<CaseResult> Cases;
  std::string LogDir;
  std::string Notes;
  std::string ErrorMessage;
  std::string RestoredModel;
  std::optional<RunProgress> Progress;
};

struct RunListItem {
  std::string ID;
  base::Time CreatedAt;
  base::Time FinishedAt;
  std::string Status;
  std::string ModelName;
  std::vector<std::string> ModelNames;
  std::vector<std::string> Variants;
  std::vector<std::int64_t> ContextSizes;
  RunSummary Summary;
  std::string LogDir;
  std::string ErrorMessage;
};

struct ExportPayload {
  std::string Markdown;
  std::string CSV;
};

template <class V>
void Fields(V& v, RequestConfig& r) {
  v("system_prompt", r.SystemPrompt, base::kOmitEmpty);
  v("user_prompt", r.UserPrompt, base::kOmitEmpty);
  v("temperature", r.Temperature, base::kOmitEmpty);
  v("top_p", r.TopP, base::kOmitEmpty);
  v("top_k", r.TopK, base::kOmitEmpty);
  v("repeat_penalty", r.RepeatPenalty, base::kOmitEmpty);
  v("max_tokens", r.MaxTokens, base::kOmitEmpty);
  v("seed", r.Seed, base::kOmitEmpty);
  v("stream", r.Stream, base::kOmitEmpty);
  v("timeout_seconds", r.TimeoutSeconds, base::kOmitEmpty);
  v("stop", r.Stop, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, RunConfig& c) {
  v("model_name", c.ModelName);
  v("model_names", c.ModelNames, base::kOmitEmpty);
  v("variants", c.Variants);
  v("context_sizes", c.ContextSizes);
  v("cache_reuse_mode", c.CacheReuseMode, base::kOmitEmpty);
  v("warmup_count", c.WarmupCount, base::kOmitEmpty);
  v("repeat_count", c.RepeatCount, base::kOmitEmpty);
  v("restart_between_measurements", c.RestartBetweenMeasurements, base::kOmitEmpty);
  v("concurrency", c.Concurrency, base::kOmitEmpty);
  v("request", c.Request);
  v("shared_params", c.SharedParams, base::kOmitEmpty | base::kAnyJson);
  v("variant_overrides", c.VariantOverrides, base::kOmitEmpty | base::kAnyJson);
}

template <class V>
void Fields(V& v, LlamaCppTimings& t) {
  v("cache_n", t.CacheN, base::kOmitEmpty);
  v("prompt_n", t.PromptN, base::kOmitEmpty);
  v("prompt_ms", t.PromptMS, base::kOmitEmpty);
  v("prompt_per_token_ms", t.PromptPerTokenMS, base::kOmitEmpty);
  v("prompt_per_second", t.PromptPerSecond, base::kOmitEmpty);
  v("predicted_n", t.PredictedN, base::kOmitEmpty);
  v("predicted_ms", t.PredictedMS, base::kOmitEmpty);
  v("predicted_per_token_ms", t.PredictedPerTokenMS, base::kOmitEmpty);
  v("predicted_per_second", t.PredictedPerSecond, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, CaseSample& s) {
  v("index", s.Index);
  v("pair_index", s.PairIndex, base::kOmitEmpty);
  v("phase", s.Phase, base::kOmitEmpty);
  v("status", s.Status);
  v("attempts", s.Attempts, base::kOmitEmpty);
  v("started_at", s.StartedAt);
  v("ended_at", s.EndedAt);
  v("duration_ms", s.DurationMS);
  v("ttft_ms", s.TTFTMS, base::kOmitEmpty);
  v("input_tokens", s.InputTokens, base::kOmitEmpty);
  v("output_tokens", s.OutputTokens, base::kOmitEmpty);
  v("total_tokens", s.TotalTokens, base::kOmitEmpty);
  v("prompt_tokens_tps", s.PromptTokensTPS, base::kOmitEmpty);
  v("output_tokens_tps", s.OutputTokensTPS, base::kOmitEmpty);
  v("prompt_ms", s.PromptMS, base::kOmitEmpty);
  v("prompt_per_token_ms", s.PromptPerTokenMS, base::kOmitEmpty);
  v("predicted_ms", s.PredictedMS, base::kOmitEmpty);
  v("predicted_per_token_ms", s.PredictedPerTokenMS, base::kOmitEmpty);
  v("cached_tokens", s.CachedTokens, base::kOmitEmpty);
  v("timings", s.Timings, base::kOmitEmpty);
  v("error", s.Error, base::kOmitEmpty);
  v("http_status", s.HTTPStatus, base::kOmitEmpty);
  v("response_excerpt", s.ResponseExcerpt, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, CaseResult& c) {
  v("model_name", c.Case.ModelName, base::kOmitEmpty);
  v("variant_id", c.Case.VariantID);
  v("context_size", c.Case.ContextSize);
  v("status", c.Status);
  v("started_at", c.StartedAt);
  v("ended_at", c.EndedAt);
  v("duration_ms", c.DurationMS);
  v("ttft_ms_avg", c.TTFTMSAvg, base::kOmitEmpty);
  v("ttft_ms_p95", c.TTFTMSP95, base::kOmitEmpty);
  v("input_tokens", c.InputTokens, base::kOmitEmpty);
  v("output_tokens", c.OutputTokens, base::kOmitEmpty);
  v("total_tokens", c.TotalTokens, base::kOmitEmpty);
  v("cached_tokens", c.CachedTokens, base::kOmitEmpty);
  v("second_duration_ms", c.SecondDurationMS, base::kOmitEmpty);
  v("second_ttft_ms_avg", c.SecondTTFTMSAvg, base::kOmitEmpty);
  v("second_prompt_ms", c.SecondPromptMS, base::kOmitEmpty);
  v("second_prompt_per_token_ms", c.SecondPromptPerTokenMS, base::kOmitEmpty);
  v("second_prompt_tokens_tps", c.SecondPromptTokensTPS, base::kOmitEmpty);
  v("second_cached_tokens", c.SecondCachedTokens, base::kOmitEmpty);
  v("prefill_speedup_ratio", c.PrefillSpeedupRatio, base::kOmitEmpty);
  v("prefill_ms_saved", c.PrefillMSSaved, base::kOmitEmpty);
  v("prompt_ms", c.PromptMS, base::kOmitEmpty);
  v("prompt_per_token_ms", c.PromptPerTokenMS, base::kOmitEmpty);
  v("prompt_tokens_tps", c.PromptTokensTPS, base::kOmitEmpty);
  v("predicted_ms", c.PredictedMS, base::kOmitEmpty);
  v("predicted_per_token_ms", c.PredictedPerTokenMS, base::kOmitEmpty);
  v("predicted_tokens_tps", c.PredictedTokensTPS, base::kOmitEmpty);
  v("output_tokens_tps", c.OutputTokensTPS, base::kOmitEmpty);
  v("timings", c.Timings, base::kOmitEmpty);
  v("samples", c.Samples, base::kOmitEmpty);
  v("error", c.Error, base::kOmitEmpty);
  v("http_status", c.HTTPStatus, base::kOmitEmpty);
  v("runtime_path", c.RuntimePath, base::kOmitEmpty);
  v("port", c.Port, base::kOmitEmpty);
  v("effective_launch_params", c.EffectiveLaunchParams, base::kOmitEmpty | base::kAnyJson);
  v("params_auto_detected", c.ParamsAutoDetected, base::kOmitEmpty);
  v("kept_launch_settings", c.KeptLaunchSettings, base::kOmitEmpty);
  v("response_excerpt", c.ResponseExcerpt, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, RunSummary& s) {
  v("total_cases", s.TotalCases);
  v("succeeded", s.Succeeded);
  v("failed", s.Failed);
  v("canceled", s.Canceled);
  v("skipped", s.Skipped, base::kOmitEmpty);
  v("avg_duration_ms", s.AvgDurationMS, base::kOmitEmpty);
  v("avg_ttft_ms", s.AvgTTFTMS, base::kOmitEmpty);
  v("avg_tps", s.AvgTPS, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, RunRecord& r) {
  v("id", r.ID);
  v("created_at", r.CreatedAt);
  v("finished_at", r.FinishedAt);
  v("status", r.Status);
  v("config", r.Config);
  v("summary", r.Summary);
  v("cases", r.Cases);
  v("log_dir", r.LogDir, base::kOmitEmpty);
  v("notes", r.Notes, base::kOmitEmpty);
  v("error_message", r.ErrorMessage, base::kOmitEmpty);
  v("restored_model", r.RestoredModel, base::kOmitEmpty);
  v("progress", r.Progress, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, RunProgress& p) {
  v("case_index", p.CaseIndex);
  v("total_cases", p.TotalCases);
  v("model_name", p.ModelName, base::kOmitEmpty);
  v("variant_id", p.VariantID, base::kOmitEmpty);
  v("context_size", p.ContextSize, base::kOmitEmpty);
  v("stage", p.Stage, base::kOmitEmpty);
  v("message", p.Message, base::kOmitEmpty);
  v("request", p.Request, base::kOmitEmpty);
  v("requests", p.Requests, base::kOmitEmpty);
  v("percent", p.Percent, base::kOmitEmpty);
  v("updated_at", p.UpdatedAt);
}

template <class V>
void Fields(V& v, RunListItem& r) {
  v("id", r.ID);
  v("created_at", r.CreatedAt);
  v("finished_at", r.FinishedAt);
  v("status", r.Status);
  v("model_name", r.ModelName);
  v("model_names", r.ModelNames, base::kOmitEmpty);
  v("variants", r.Variants);
  v("context_sizes", r.ContextSizes);
  v("summary", r.Summary);
  v("log_dir", r.LogDir, base::kOmitEmpty);
  v("error_message", r.ErrorMessage, base::kOmitEmpty);
}

template <class V>
void Fields(V& v, ExportPayload& p) {
  v("markdown", p.Markdown);
  v("csv", p.CSV);
}

// JSON forms with the keys, order and omission rules above. Readers ignore
// unknown keys, leave missing ones at zero and fail on a value of a wrong type.
base::OrderedJson ToJSON(const RunRecord& r);
base::OrderedJson ToJSON(const RunConfig& c);
base::OrderedJson ToJSON(const CaseResult& c);
base::OrderedJson ToJSON(const CaseSample& s);
base::OrderedJson ToJSON(const RunListItem& r);
base::OrderedJson ToJSON(const ExportPayload& p);
base::Result<RunRecord> RunRecordFromJSON(const base::Json& j);
base::Result<RunConfig> RunConfigFromJSON(const base::Json& j);

// The trimmed model_name, then each trimmed, non-blank entry of model_names
// not seen yet, in order.
std::vector<std::string> normalizedModelNames(const RunConfig& config);

// The integer under "context_size" of the model's parameters (floats
// truncated); 0 when absent or of another kind.
std::int64_t benchmarkModelContextSize(const runtime::ModelInfo& model);
// The smallest positive model context size; 0 when none has one.
std::int64_t benchmarkContextSizeLimit(const std::vector<runtime::ModelInfo>& models);
// Sizes capped to the models' smallest context: non-positive ones dropped,
// larger ones lowered to the limit, repeats dropped, sorted; unchanged when
// no model names a limit.
std::vector<std::int64_t> capBenchmarkContextSizes(const std::vector<std::int64_t>& sizes,
                                                   const std::vector<runtime::ModelInfo>& models);

// One requested context size of a run and what becomes of it: run at
// ContextSize, or skipped (ContextSize 0) for SkipReason.
struct PlannedContextSize {
  std::int64_t Requested = 0;
  std::int64_t ContextSize = 0;
  std::string SkipReason;
};
// Every requested size in ascending order with the size it runs at: a size
// above the models' context, or one already measured, is skipped with the
// reason in words, so no requested case disappears unreported and none is
// measured at a size other than its own. Only when no positive size was
// asked for is the models' own context measured.
std::vector<PlannedContextSize> planBenchmarkContextSizes(const std::vector<std::int64_t>& sizes,
                                                          const std::vector<runtime::ModelInfo>& models);

// Counts by status (skipped cases apart, never as failures) and means over
// the positive durations, TTFTs and speeds.
RunSummary summarizeCases(const std::vector<CaseResult>& cases);

// One folder name from a text: characters other than ASCII letters, digits,
// "-", "." and "_" become "_", and leading and trailing blanks, dots and
// underscores go. A text with nothing left gives "unknown" when blank, and
// "unknown-" with a short hash of the text otherwise, so that two names
// written only in other scripts never share a folder.
std::string safeBenchmarkPathSegment(std::string_view text);

}  // namespace brindell::service::modelbenchmark
