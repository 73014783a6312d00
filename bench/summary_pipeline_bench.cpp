// One staged summary of 30 sections against stage calls that each take
// 50 ms, at 1, 3 and 8 section calls at once: the wall time of the run, and
// what the pipeline itself adds per call (the wall time less the time the
// calls must take at that parallelism, over the 32 calls). Run by hand:
//   bench_summary_pipeline --benchmark_counters_tabular=true
#include "service/summary/pipeline.h"
#include "service/summary/service.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace summary = brindell::service::summary;
using brindell::base::Context;
using brindell::base::Result;

constexpr int kSections = 30;
constexpr auto kCallTime = std::chrono::milliseconds(50);

// Sleeps the call's time, then answers the stage's smallest useful record.
class SleepingStages final : public summary::SummaryStageCaller {
 public:
  Result<summary::CallMetrics> GenerateJSON(const Context&, const summary::SummaryJSONRequest&,
                                            summary::outlineResult& target) override {
    std::this_thread::sleep_for(kCallTime);
    target.OneLiner = "一句话";
    for (int i = 0; i < kSections; ++i) target.Outline.push_back({.Title = "章 " + std::to_string(i)});
    return Answered();
  }
  Result<summary::CallMetrics> GenerateJSON(const Context&, const summary::SummaryJSONRequest& req,
                                            summary::sectionResult& target) override {
    std::this_thread::sleep_for(kCallTime);
    target.Heading = req.Stage;
    target.Body = "正文";
    target.Citations.push_back({.Snippet = "原文"});
    return Answered();
  }
  Result<summary::CallMetrics> GenerateJSON(const Context&, const summary::SummaryJSONRequest&,
                                            summary::keywordsResult& target) override {
    std::this_thread::sleep_for(kCallTime);
    target.Keywords.push_back({.Term = "词", .Anchor = "sec-1"});
    return Answered();
  }

 private:
  static summary::CallMetrics Answered() {
    return {.InputTokens = 1000, .OutputTokens = 100, .CachedTokens = 900, .PromptMS = 5, .PredictedMS = 45};
  }
};

void BM_Pipeline30Sections(benchmark::State& state) {
  const int parallel = static_cast<int>(state.range(0));
  summary::SummaryService service("", nullptr, nullptr, nullptr, nullptr, summary::PipelineConfig{parallel, 1});
  auto stages = std::make_shared<SleepingStages>();
  // The document is sent whole with every call; a few hundred KiB of it is
  // what the prompts cost to build.
  std::string markdown;
  for (int i = 0; i < kSections; ++i)
    markdown += "# 章 " + std::to_string(i) + "\n\n" + std::string(8000, 'x') + "\n\n";
  const summary::SummaryRequest req{.Markdown = markdown, .ModelName = "bench"};
  double wall_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto got = service.RunPipeline(Context(), stages, nullptr, service.pipelineCfg(), req);
    wall_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!got || got->Detailed.size() != kSections) {
      state.SkipWithError("the run did not give 30 sections");
      break;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  const int rounds = (kSections + parallel - 1) / parallel;
  const double must_ms = static_cast<double>((rounds + 2) * kCallTime.count());
  state.counters["wall_ms"] = wall_ms / runs;
  state.counters["calls_must_ms"] = must_ms;
  state.counters["own_ms_per_call"] = (wall_ms / runs - must_ms) / (kSections + 2);
}
BENCHMARK(BM_Pipeline30Sections)->Arg(1)->Arg(3)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
