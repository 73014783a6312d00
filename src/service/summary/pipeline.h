// SummaryPipeline: the staged summary of one document. An outline call
// gives the one-liner, the TL;DR and the outline; one call per outline entry,
// several at a time, writes each section; a last call picks the keywords; a
// local pass numbers the citations. Every stage call asks for one JSON object
// and is tried again when it fails; a stage that still fails gives way to a
// fixed fallback, so once the model is known a run always ends with a
// response. Each step is reported to a ProgressEmitter as it happens.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/summary/json_client.h"
#include "service/summary/records/emitter.h"
#include "service/summary/records/records.h"
#include "service/summary/words.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::logger {
class Logger;
}  // namespace brindell::logger

namespace brindell::service::summary {

class SummaryService;

// Stage, step and metrics names of a run; its fixed texts are in words.h.
inline constexpr std::string_view kStageOutline = "outline";
inline constexpr std::string_view kStageKeywords = "keywords";
inline constexpr std::string_view kStageDetailed = "detailed";  // the metrics key; calls are "detailed-<i>"

// What a stage call needs of the summary JSON client: one call decoded into
// the stage's result record. The pipeline is written against this so that
// tests can script each call's reply and timing.
class SummaryStageCaller {
 public:
  virtual ~SummaryStageCaller() = default;
  virtual base::Result<CallMetrics> GenerateJSON(const base::Context& ctx, const SummaryJSONRequest& req,
                                                 outlineResult& target) = 0;
  virtual base::Result<CallMetrics> GenerateJSON(const base::Context& ctx, const SummaryJSONRequest& req,
                                                 sectionResult& target) = 0;
  virtual base::Result<CallMetrics> GenerateJSON(const base::Context& ctx, const SummaryJSONRequest& req,
                                                 keywordsResult& target) = 0;
};

// The stage calls of the program: through the summary JSON client.
std::shared_ptr<SummaryStageCaller> stageCallerFor(std::shared_ptr<SummaryJSONClient> client);

// A stage's record for one call: its duration in whole milliseconds, and
// either Errors 1 (nothing else, however many attempts were made) or the call.
StageMetrics singleStageMetrics(const CallMetrics& call, std::chrono::steady_clock::duration took,
                                const base::Status& err);

// Sums the stages' counts into Totals (its WallMS and CallsDetail are left
// alone) and sets APCActive from the cached tokens.
void addStageTotals(SummaryMetrics& metrics);

// Whole milliseconds of d, truncated.
std::int64_t wholeMillis(std::chrono::steady_clock::duration d);

class SummaryPipeline {
 public:
  // caller may be null: every stage call then fails with "json client is
  // nil". logger null: the process logger.
  SummaryPipeline(SummaryService& service, std::shared_ptr<SummaryStageCaller> caller,
                  std::shared_ptr<logger::Logger> logger, PipelineConfig cfg);

  // Fails only before the first progress event: blank Markdown, or no model.
  // emitter may be null. The texts the run writes itself are in the
  // request's language.
  base::Result<SummaryResponse> Run(const base::Context& ctx, ProgressEmitter* emitter, const SummaryRequest& req);

  // The stages; markdown is the trimmed document, style and length
  // normalised; a document with no outline is one section titled by words.
  base::Result<CallMetrics> runOutlineStage(const base::Context& ctx, const std::string& model, std::string_view style,
                                            std::string_view length, std::string_view focus, std::string_view markdown,
                                            outlineResult& out);
  struct detailedOutcome {
    std::vector<DetailedSection> sections;  // in outline order
    StageMetrics metrics;                   // WallMS left to the caller
    std::optional<base::Error> failure;     // the first failed section's error
  };
  detailedOutcome runDetailedStages(const base::Context& ctx, const std::string& model, std::string_view style,
                                    std::string_view length, std::string_view markdown,
                                    const std::vector<OutlineItem>& outline, const SummaryWords& words,
                                    ProgressEmitter& emitter);
  base::Result<CallMetrics> runKeywordsStage(const base::Context& ctx, const std::string& model, std::string_view style,
                                             const std::vector<DetailedSection>& sections,
                                             const std::vector<OutlineItem>& outline, keywordsResult& out);

  // One stage call with its retries; each attempt decodes into a fresh
  // record, and target takes only an accepted one. Defined for the three
  // stage results.
  template <typename T>
  base::Result<CallMetrics> runWithRetry(const base::Context& ctx, std::string_view instruction, std::string prompt,
                                         const std::string& model, const std::string& stage, T& target);

 private:
  struct detailedState;
  // Section i's call, its outcome stored in its slots.
  void runSection(detailedState& st, std::size_t i, const std::string& model, std::string_view style,
                  std::string_view length, std::string_view markdown);

  SummaryService& service_;
  std::shared_ptr<SummaryStageCaller> caller_;
  std::shared_ptr<logger::Logger> logger_;
  PipelineConfig cfg_;
};

// Rejects an outline result with no one-liner, no TL;DR and no outline;
// every other result is accepted.
base::Status validateStageOutput(std::string_view stage, const outlineResult& result);
base::Status validateStageOutput(std::string_view stage, const sectionResult& result);
base::Status validateStageOutput(std::string_view stage, const keywordsResult& result);

}  // namespace brindell::service::summary
