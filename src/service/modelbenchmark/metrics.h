// The chat requests of one benchmark case and what their answers are worth:
// the request plan (warm-ups, then pairs of identical "first" and "second"
// requests), the exchange with the model's llama-server with its attempts,
// back-off and attempt log files, the reading of the streamed answer, and the
// condensing of the samples into the metrics of the CaseResult.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "service/modelbenchmark/records.h"

namespace brindell::net {
class Client;
class BodyReader;
}  // namespace brindell::net

namespace brindell::service::modelbenchmark {

struct benchmarkRequestPlan {
  std::int64_t PairIndex = 0;
  std::string Phase;  // "warmup", "first" or "second"
  base::Json Body;
};

// A sample and, when the exchange failed, why.
struct ChatOutcome {
  CaseSample sample;
  std::optional<base::Error> error;
};

// Stand-ins for the exchange and the wait between attempts (tests); empty
// members use the built-in ones.
struct ChatHooks {
  std::function<ChatOutcome(const base::Context&, net::Client&, const std::string& url, const base::Json& body,
                            bool stream)>
      exchange;
  std::function<std::chrono::milliseconds(int attempt)> backoff;
};

// Warm-ups first, then one "first" and one "second" request per repeat with
// the same body.
std::vector<benchmarkRequestPlan> buildBenchmarkRequestPlans(const std::string& model_name, const RunConfig& config);
base::Json buildBenchmarkChatRequest(const std::string& model_name, const std::string& prompt,
                                     const RunConfig& config);

// Up to three attempts, waiting 2 s and then 4 s between them; the sample is
// always the last attempt's, its Attempts set unless the first try worked.
ChatOutcome postChat(const base::Context& ctx, net::Client& client, const std::string& url, const base::Json& body,
                     bool stream, const std::filesystem::path& sample_dir, const ChatHooks& hooks = {});
// 2 s × 2^(attempt−1).
std::chrono::milliseconds benchmarkRetryBackoff(int attempt);
// Waits d unless ctx ends first; the context's error then.
base::Status sleepBenchmarkRetryBackoff(const base::Context& ctx, std::chrono::milliseconds d);
// One exchange, writing its attempt files when attempt_dir is not blank.
ChatOutcome postBenchmarkChatWithLog(const base::Context& ctx, net::Client& client, const std::string& url,
                                     const base::Json& body, bool stream, const std::filesystem::path& attempt_dir);

// "<sample dir>/attempt_NN"; empty for a blank sample folder.
std::filesystem::path benchmarkAttemptLogDir(const std::filesystem::path& sample_dir, int attempt);
// Two-space JSON at path, mode 0600; every failure is ignored.
void writeBenchmarkJSON(const std::filesystem::path& path, const base::OrderedJson& value);

// Reads a streamed answer line by line; the result carries the one sample.
base::Result<CaseSample> readStreamResult(const base::Context& ctx, net::BodyReader& body, base::Time sent,
                                          std::FILE* copy = nullptr);
// Whole milliseconds from a to b, at least 1; 0 when either is unset or b is not after a.
std::int64_t positiveMilliseconds(const base::Time& a, const base::Time& b);

struct UsageCounts {
  std::int64_t prompt = 0, completion = 0, total = 0, cached = 0;
  bool present = false;
};
UsageCounts extractUsageFromPayload(const base::Json& payload);
std::optional<LlamaCppTimings> extractTimingsFromPayload(const base::Json& payload);
LlamaCppTimings parseLlamaCppTimings(const base::Json& timings);
std::string extractContentFromPayload(const base::Json& payload, const std::string& fallback);
double floatFromAny(const base::Json& v);

void applyMetricsToSample(CaseSample& sample, const UsageCounts& usage, const std::optional<LlamaCppTimings>& timings);
void applySamplesToCase(CaseResult& c, const std::vector<CaseSample>& samples);
void applyPhaseSamplesToCase(CaseResult& c, const std::vector<CaseSample>& samples);
void applySecondSamplesToCase(CaseResult& c, const std::vector<CaseSample>& samples);
double percentileTTFT(const std::vector<CaseSample>& samples, double p);
// The mean positive input-token count of the first requests, rounded half up;
// the case's own count when none has one.
std::int64_t benchmarkPromptLengthTokens(const CaseResult& c);
std::vector<std::string> missingRequiredBenchmarkMetrics(const CaseResult& c);
// Fails a succeeded case that lacks a required metric.
void enforceRequiredBenchmarkMetrics(CaseResult& c);

}  // namespace brindell::service::modelbenchmark
