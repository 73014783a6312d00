/*
 * Run turns one document into a summary in a fixed order (outline, sections, keywords, citations),
 * because each step reads what the one before it put in the response. Model calls go through
 * runWithRetry, which checks each reply before its caller sees it. Only the sections run
 * concurrently: workers claim indices from a shared counter, store results by index under one
 * mutex, and are joined before the results are read. SummaryService enters through
 * SummarizeStream, which takes this path when it has a JSON client and summarizeLegacy when it has
 * none.
 */
#include "service/summary/pipeline.h"

#include "base/sync/task_group.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/summary/prompts/prompts.h"
#include "service/summary/prompts/text.h"
#include "service/summary/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace brindell::service::summary {

namespace {

using Clock = std::chrono::steady_clock;

// The most sections one summary asks for: each is a model call over the
// whole document, and the outline's length is the model's choice.
constexpr std::size_t kMostDetailedSections = 32;

// Three near-identical overrides are needed because a virtual method cannot be a template: each
// one binds the client's call to one record type. A new stage result needs an override here and in
// the interface.
class jsonClientStageCaller final : public SummaryStageCaller {
 public:
  explicit jsonClientStageCaller(std::shared_ptr<SummaryJSONClient> client) : client_(std::move(client)) {}
  base::Result<CallMetrics> GenerateJSON(const base::Context& ctx, const SummaryJSONRequest& req,
                                         outlineResult& target) override {
    return client_->GenerateJSON(ctx, req, target);
  }
  base::Result<CallMetrics> GenerateJSON(const base::Context& ctx, const SummaryJSONRequest& req,
                                         sectionResult& target) override {
    return client_->GenerateJSON(ctx, req, target);
  }
  base::Result<CallMetrics> GenerateJSON(const base::Context& ctx, const SummaryJSONRequest& req,
                                         keywordsResult& target) override {
    return client_->GenerateJSON(ctx, req, target);
  }

 private:
  std::shared_ptr<SummaryJSONClient> client_;
};

// Depends on position alone, so a failed section keeps the anchor it would have had. Indices count
// from 0 and anchors from 1: index 0 gives sec-1, index 31 gives sec-32.
std::string sectionAnchor(std::size_t i) { return fmt::format("sec-{}", i + 1); }

// The entries of the detailed stage: the outline, or the whole document
// without one; entries past the most sections fold into the last kept one,
// whose title then names theirs too.
std::vector<OutlineItem> detailedEntries(const std::vector<OutlineItem>& outline, const SummaryWords& words) {
  // One entry is needed even without an outline, or the stage would have no workers and the
  // summary no section. A failed outline stage also ends up here, as Run then passes on an empty
  // outline.
  if (outline.empty()) return {OutlineItem{.Title = std::string(words.WholeDocument), .Anchor = "", .Page = 0}};
  if (outline.size() <= kMostDetailedSections) return outline;
  // Works on a copy, so the response still lists the full outline while fewer sections are
  // written. With 33 items, entry 31 ends up titled with items 31 and 32, joined by a semicolon.
  std::vector<OutlineItem> entries(outline.begin(), outline.begin() + kMostDetailedSections);
  std::string& title = entries.back().Title;
  for (std::size_t i = kMostDetailedSections; i < outline.size(); ++i) {
    const std::string_view more = base::TrimSpace(outline[i].Title);
    if (more.empty()) continue;
    // A blank kept title gets no separator in front of the first one added. Blank titles among the
    // folded items were skipped above, so no two separators meet.
    if (!base::IsBlank(title)) title += "; ";
    title += more;
  }
  return entries;
}

}  // namespace

// A null client gives a null caller, not an adapter around nothing: runWithRetry tests for the
// null caller and returns an error, while the adapter would dereference the client.
std::shared_ptr<SummaryStageCaller> stageCallerFor(std::shared_ptr<SummaryJSONClient> client) {
  if (client == nullptr) return nullptr;
  return std::make_shared<jsonClientStageCaller>(std::move(client));
}

// Integer division drops the fraction: 2,999,999 ns gives 2. As every duration is rounded down,
// the stages' times cannot add up to more than the run's total.
std::int64_t wholeMillis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1'000'000;
}

// After a failure the call's numbers are never read, so Run can pass an empty CallMetrics through
// value_or.
StageMetrics singleStageMetrics(const CallMetrics& call, Clock::duration took, const base::Status& err) {
  StageMetrics m;
  m.WallMS = wholeMillis(took);
  // A Status is true when it holds no error, so this is the failed branch.
  if (!err) {
    m.Errors = 1;
    return m;
  }
  m.addCall(call);
  return m;
}

// Adds to what Totals already holds, so it must run once per record; a second call would double
// the counts.
void addStageTotals(SummaryMetrics& metrics) {
  StageMetrics& t = metrics.Totals;
  // The keys are listed, not taken from the map, so an entry under another name stays out of the
  // sums. find leaves a missing stage missing, where operator[] would create an empty one.
  for (std::string_view key : {kStageOutline, kStageDetailed, kStageKeywords}) {
    auto it = metrics.Stages.find(std::string(key));
    if (it == metrics.Stages.end()) continue;
    const StageMetrics& s = it->second;
    t.Calls += s.Calls;
    t.InputTokens += s.InputTokens;
    t.OutputTokens += s.OutputTokens;
    t.CachedTokens += s.CachedTokens;
    t.PromptMS += s.PromptMS;
    t.PredictedMS += s.PredictedMS;
    t.Errors += s.Errors;
  }
  metrics.APCActive = t.CachedTokens > 0;
}

// One part is enough: a reply with only a TL;DR passes, and Run fills in the one-liner. The lists
// are judged by size, so an outline of one blank title passes too.
base::Status validateStageOutput(std::string_view, const outlineResult& result) {
  if (base::IsBlank(result.OneLiner) && result.Tldr.empty() && result.Outline.empty()) {
    return base::Err("outline result is empty");
  }
  return base::Ok();
}
// A section without a body was written by no one: the call produced nothing.
base::Status validateStageOutput(std::string_view, const sectionResult& result) {
  if (base::IsBlank(result.Body)) return base::Err("section result is empty");
  return base::Ok();
}
// An empty keyword list is a valid answer and causes no retry.
base::Status validateStageOutput(std::string_view, const keywordsResult&) { return base::Ok(); }

// The service is held by reference and must outlive the pipeline, which RunPipeline ensures by
// keeping the pipeline on its own stack.
SummaryPipeline::SummaryPipeline(SummaryService& service, std::shared_ptr<SummaryStageCaller> caller,
                                 std::shared_ptr<logger::Logger> logger, PipelineConfig cfg)
    : service_(service),
      caller_(std::move(caller)),
      logger_(logger != nullptr ? std::move(logger) : logger::ProcessLogger()),
      cfg_(cfg) {}

// Sends the same request on each attempt, without a pause between them. A failed call and a
// refused reply each use up one attempt, and the last error is the one returned. The context is
// not checked here, so attempts go on after it ends and each fails in the caller.
template <typename T>
base::Result<CallMetrics> SummaryPipeline::runWithRetry(const base::Context& ctx, std::string_view instruction,
                                                        std::string prompt, const std::string& model,
                                                        const std::string& stage, T& target) {
  if (caller_ == nullptr) return base::Err("json client is nil");
  const SummaryJSONRequest req{
      .Stage = stage, .Instruction = std::string(instruction), .Prompt = std::move(prompt), .ModelName = model};
  // Read only after the loop, where it is set because at least one attempt was made and failed.
  // Attempts() must therefore never be below 1.
  std::optional<base::Error> last;
  const int attempts = cfg_.Attempts();
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // A fresh record each time: a rejected or half-read reply leaves nothing behind.
    T reply{};
    base::Result<CallMetrics> called = caller_->GenerateJSON(ctx, req, reply);
    if (!called) {
      logger_->Warn("llm json call failed",
                    {{"stage", stage}, {"attempt", attempt}, {"error", called.error().message()}});
      last = called.error();
      continue;
    }
    if (base::Status valid = validateStageOutput(stage, reply); !valid) {
      logger_->Warn("llm json output invalid",
                    {{"stage", stage}, {"attempt", attempt}, {"error", valid.error().message()}});
      last = valid.error();
      continue;
    }
    // The metrics returned are those of the accepted attempt alone; what refused attempts used is
    // not added in.
    target = std::move(reply);
    return called;
  }
  return tl::unexpected(*last);
}

base::Result<CallMetrics> SummaryPipeline::runOutlineStage(const base::Context& ctx, const std::string& model,
                                                           std::string_view style, std::string_view length,
                                                           std::string_view focus, std::string_view markdown,
                                                           outlineResult& out) {
  // The prompt takes its arguments in a different order from this method, and all four are string
  // views, so a swapped pair would still compile.
  return runWithRetry(ctx, pipelineInstruction(), outlineUserPrompt(markdown, focus, style, length), model,
                      std::string(kStageOutline), out);
}

base::Result<CallMetrics> SummaryPipeline::runKeywordsStage(const base::Context& ctx, const std::string& model,
                                                            std::string_view style,
                                                            const std::vector<DetailedSection>& sections,
                                                            const std::vector<OutlineItem>& outline,
                                                            keywordsResult& out) {
  // The prompt is built from the sections and the outline, not from the document, so this stage
  // has to follow the detailed one. Failed sections are among them, with an empty body.
  return runWithRetry(ctx, pipelineInstruction(), keywordsUserPrompt(sections, outline, style), model,
                      std::string(kStageKeywords), out);
}

// What the section tasks of one detailed stage share. mu guards the slots,
// the metrics and the emitter; no call is made under it.
struct SummaryPipeline::detailedState {
  // entries must stay declared before sections, calls and workers, whose sizes are read from it
  // after the move. The worker count is at least 1 and at most the number of entries: a limit of 8
  // with 3 entries gives 3.
  detailedState(const base::Context& run_ctx, std::vector<OutlineItem> entries_in, int parallel,
                ProgressEmitter& emitter_in)
      : entries(std::move(entries_in)),
        sections(entries.size()),
        calls(entries.size()),
        workers(std::min<std::size_t>(static_cast<std::size_t>(std::max(parallel, 1)), entries.size())),
        emitter(emitter_in) {
    std::tie(ctx, cancel) = base::WithCancel(run_ctx);
  }

  // Not changed once the workers run, so they read it without the lock.
  std::vector<OutlineItem> entries;
  base::Context ctx;  // the group's: ends when one task fails, or with the run's
  base::CancelFunc cancel;
  std::mutex mu;
  // One place per entry, filled by index and not by order of finishing. An entry that no worker
  // reached keeps a default section.
  std::vector<DetailedSection> sections;
  // The first failure in time, which with several workers need not be the first in outline order.
  std::optional<base::Error> failure;
  std::vector<CallMetrics> calls;
  StageMetrics metrics;
  const std::size_t workers;   // as many as calls may run at once
  std::atomic<std::size_t> next{0};  // the entry the next free worker takes
  ProgressEmitter& emitter;
};

// Calls the model before taking the lock, so calls overlap while events and metrics do not. A
// failure is recorded in st and not returned, so the worker goes on to the next entry.
void SummaryPipeline::runSection(detailedState& st, std::size_t i, const std::string& model, std::string_view style,
                                 std::string_view length, std::string_view markdown) {
  const OutlineItem& entry = st.entries[i];
  sectionResult reply;
  base::Result<CallMetrics> called =
      runWithRetry(st.ctx, pipelineInstruction(), sectionUserPrompt(markdown, entry, style, length), model,
                   fmt::format("{}-{}", kStageDetailed, i), reply);
  const std::string title = base::TrimmedCopy(entry.Title);
  {
    std::lock_guard lock(st.mu);
    if (!called) {
      logger_->Warn("detailed section failed",
                    {{"index", i}, {"title", entry.Title}, {"error", called.error().message()}});
      st.metrics.Errors += 1;
      if (!st.failure) st.failure = called.error();
      base::OrderedJson data = base::OrderedJson::object();
      data["index"] = i;
      data["error"] = base::ToValidUTF8(called.error().message());  // the event goes out as JSON
      st.emitter.EmitStepData(kStepDetailed, data);
      // The outline's title stands in for the heading that never came, and the place is kept, so
      // later sections do not shift.
      st.sections[i] = DetailedSection{.Heading = title, .Body = "", .Anchor = sectionAnchor(i), .Citations = {}};
    } else {
      st.metrics.addCall(*called);
      CallMetrics call = *called;
      // With no title to show, the label counts from 1: index 2 becomes section-3.
      call.Label = title.empty() ? fmt::format("section-{}", i + 1) : title;
      st.calls[i] = std::move(call);
      // After a successful call the heading is the model's own, even when it is blank; the
      // outline's title is not put in.
      st.sections[i] = DetailedSection{.Heading = std::move(reply.Heading),
                                       .Body = std::move(reply.Body),
                                       .Anchor = sectionAnchor(i),
                                       .Citations = std::move(reply.Citations)};
    }
  }
}

SummaryPipeline::detailedOutcome SummaryPipeline::runDetailedStages(const base::Context& ctx, const std::string& model,
                                                                    std::string_view style, std::string_view length,
                                                                    std::string_view markdown,
                                                                    const std::vector<OutlineItem>& outline,
                                                                    const SummaryWords& words,
                                                                    ProgressEmitter& emitter) {
  // The workers hold st, the model name and the text views by reference or as views, so they must
  // be joined before this function returns.
  detailedState st(ctx, detailedEntries(outline, words), cfg_.DetailedParallelism(), emitter);
  {
    // A fixed set of workers takes the entries in order, so no task waits
    // for a place and an ended context stops them between two calls.
    base::TaskGroup tasks;
    std::size_t started = 0;
    for (std::size_t w = 0; w < st.workers; ++w) {
      base::Status spawned = tasks.Spawn([this, &st, &model, style, length, markdown] {
        while (!st.ctx.Done()) {
          // Hands each index to one worker. The counter runs past the end, as each worker needs
          // one index too many to see that nothing is left: 3 entries and 2 workers can leave it
          // at 5.
          const std::size_t i = st.next.fetch_add(1);
          if (i >= st.entries.size()) return;
          runSection(st, i, model, style, length, markdown);
        }
      });
      // One worker is enough to cover all entries, so a failed start costs only parallelism.
      if (spawned) {
        ++started;
      } else {
        logger_->Warn("detailed section worker failed to start", {{"error", spawned.error().message()}});
      }
    }
    // With no worker at all the sections stay empty, like cancelled ones.
    if (started == 0) st.cancel();
    tasks.Join();
  }
  // Ends the stage's own context only; the run's context goes on to the keywords call.
  st.cancel();

  detailedOutcome out{
      .sections = std::move(st.sections), .metrics = std::move(st.metrics), .failure = std::move(st.failure)};
  // Entries left unclaimed after a cancel never went through runSection, so they get their anchor
  // here. Their heading and body stay empty.
  for (std::size_t i = 0; i < out.sections.size(); ++i) {
    if (out.sections[i].Anchor.empty()) out.sections[i].Anchor = sectionAnchor(i);
  }
  for (CallMetrics& call : st.calls) {
    // Leaves out the zeroed places of failed and unreached entries; a call that reported no tokens
    // and no prompt time is left out as well.
    if (call.InputTokens != 0 || call.OutputTokens != 0 || call.PromptMS != 0) {
      out.metrics.CallsDetail.push_back(std::move(call));
    }
  }
  return out;
}

// Can also fail after events have gone out: when the outline and every section failed while ctx is
// still live. Neither final nor done is sent then. A cancelled run goes through the remaining
// steps with their fallbacks and returns a response.
base::Result<SummaryResponse> SummaryPipeline::Run(const base::Context& ctx, ProgressEmitter* emitter_in,
                                                   const SummaryRequest& req) {
  noopEmitter silent;
  ProgressEmitter& emitter = emitter_in != nullptr ? *emitter_in : silent;
  const Clock::time_point started = Clock::now();
  const SummaryStyle style = normalizeStyle(req.Style);
  const LengthLevel length = normalizeLength(req.Length);
  // The stages work on views of this copy, so it has to live until the last call has returned.
  const std::string markdown = base::TrimmedCopy(req.Markdown);
  if (markdown.empty()) return base::Err("markdown content is empty");
  const SummaryWords& words = summaryWordsFor(req.Language);
  std::string model = base::TrimmedCopy(req.ModelName);
  if (model.empty()) {
    base::Result<std::string> chosen = service_.resolveSummaryModel(ctx);
    if (!chosen) return tl::unexpected(chosen.error());
    model = std::move(*chosen);
  }

  SummaryResponse resp;
  resp.ModelName = model;
  resp.Style = style;
  SummaryMetrics metrics;
  metrics.Model = model;

  // Outline.
  emitter.EmitStepStart(kStepOutline);
  Clock::time_point stage_start = Clock::now();
  outlineResult outline;
  base::Result<CallMetrics> outlined = runOutlineStage(ctx, model, style, length, req.Focus, markdown, outline);
  base::Status outline_status = base::Ok();
  if (!outlined) {
    logger_->Warn("outline stage failed, using fallback", {{"error", outlined.error().message()}});
    emitter.EmitStepError(kStepOutline, outlined.error(), true);
    outline = outlineResult{};
    outline_status = tl::unexpected(outlined.error());
  } else {
    emitter.EmitStepDone(kStepOutline, base::OrderedJson(outline));
  }
  metrics.Stages[std::string(kStageOutline)] =
      singleStageMetrics(outlined.value_or(CallMetrics{}), Clock::now() - stage_start, outline_status);
  // A run that ends without a one-liner says so, as a finished summary.
  resp.OneLiner = base::IsBlank(outline.OneLiner) ? std::string(words.NoOneLiner) : outline.OneLiner;
  resp.Tldr = outline.Tldr;
  resp.Outline = outline.Outline;

  // Sections.
  emitter.EmitStepStart(kStepDetailed);
  stage_start = Clock::now();
  detailedOutcome detailed = runDetailedStages(ctx, model, style, length, markdown, resp.Outline, words, emitter);
  detailed.metrics.WallMS = wholeMillis(Clock::now() - stage_start);
  metrics.Stages[std::string(kStageDetailed)] = std::move(detailed.metrics);
  const bool written = std::any_of(detailed.sections.begin(), detailed.sections.end(),
                                   [](const DetailedSection& d) { return !base::IsBlank(d.Body); });
  // With nothing written and no failure recorded there is no error to show, as when a cancel comes
  // before the first section call. This test also makes it valid to dereference failure below.
  if (written || !detailed.failure) {
    emitter.EmitStepDone(kStepDetailed, base::OrderedJson(detailed.sections));
  } else {
    // No section came back: the stage failed, and says why, rather than
    // reporting an empty document as done.
    emitter.EmitStepError(kStepDetailed, *detailed.failure, false);
    // Nor did the outline: the model wrote nothing at all, and no summary is made of nothing.
    if (!outlined && !ctx.Done()) return base::WrapErr(*detailed.failure, "the model wrote no summary: {}");
  }
  // Moved only now, as the event above still reads the sections.
  resp.Detailed = std::move(detailed.sections);

  // Keywords.
  emitter.EmitStepStart(kStepKeywords);
  stage_start = Clock::now();
  keywordsResult keywords;
  base::Result<CallMetrics> picked = runKeywordsStage(ctx, model, style, resp.Detailed, resp.Outline, keywords);
  base::Status keywords_status = base::Ok();
  if (!picked) {
    logger_->Warn("keywords stage failed, using fallback", {{"error", picked.error().message()}});
    emitter.EmitStepError(kStepKeywords, picked.error(), true);
    keywords = keywordsResult{};
    keywords_status = tl::unexpected(picked.error());
  } else {
    emitter.EmitStepDone(kStepKeywords, base::OrderedJson(keywords));
  }
  metrics.Stages[std::string(kStageKeywords)] =
      singleStageMetrics(picked.value_or(CallMetrics{}), Clock::now() - stage_start, keywords_status);
  resp.Keywords = std::move(keywords.Keywords);

  // Citations, numbered across the finished sections.
  emitter.EmitStepStart(kStepCitations);
  // Needs Detailed in place, as it fills resp.Citations from the sections. The detailed event went
  // out earlier, so the citations in it are not yet numbered.
  postprocess(resp);
  // No citation anywhere is no list at all, as the response writes it.
  emitter.EmitStepDone(kStepCitations,
                       resp.Citations.empty() ? base::OrderedJson(nullptr) : base::OrderedJson(resp.Citations));

  addStageTotals(metrics);
  metrics.Totals.WallMS = wholeMillis(Clock::now() - started);
  // Read after the line above, so ElapsedMs can be larger than Totals.WallMS but not smaller.
  resp.ElapsedMs = wholeMillis(Clock::now() - started);
  resp.Metrics = std::move(metrics);
  emitter.EmitFinal(resp);
  emitter.EmitDone();
  return resp;
}

base::Result<SummaryResponse> SummaryService::RunPipeline(const base::Context& ctx,
                                                          std::shared_ptr<SummaryStageCaller> caller,
                                                          ProgressEmitter* emitter, PipelineConfig cfg,
                                                          const SummaryRequest& req) {
  SummaryPipeline pipeline(*this, std::move(caller), logger_, cfg);
  return pipeline.Run(ctx, emitter, req);
}

base::Result<SummaryResponse> SummaryService::Summarize(const base::Context& ctx, const SummaryRequest& req) {
  return SummarizeStream(ctx, nullptr, req);
}

// The legacy path reports no steps; it sends final and done once it has succeeded and nothing when
// it fails.
base::Result<SummaryResponse> SummaryService::SummarizeStream(const base::Context& ctx, ProgressEmitter* emitter,
                                                              const SummaryRequest& req) {
  if (jsonClient_ != nullptr) return RunPipeline(ctx, stageCallerFor(jsonClient_), emitter, pipelineCfg_, req);
  base::Result<SummaryResponse> got =
      summarizeLegacy(ctx, req.Markdown, req.Style, req.Length, req.Focus, req.ModelName);
  if (got && emitter != nullptr) {
    emitter->EmitFinal(*got);
    emitter->EmitDone();
  }
  return got;
}

}  // namespace brindell::service::summary
