// The usage statistics store at its full size: loading a log of 20,001
// events (the start-up cost of the first summary), a 30-day summary over the
// 20,000 held events with its percentiles and breakdowns, and one append.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "service/modelstats/service.h"

namespace {

namespace fs = std::filesystem;
namespace ms = brindell::service::modelstats;

// A data folder whose log holds n realistic chat events over the last 20 days.
struct Folder {
  // The log is complete once the constructor returns: the local stream closes there, so a service
  // made afterwards reads every line.
  explicit Folder(int n) {
    // The process id keeps concurrent runs apart. The benchmarks of one process share this path,
    // which works because each removes its folder before the next starts.
    path = fs::temp_directory_path() / ("brindell-modelstats-bench-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path / "model_stats");
    std::ofstream out(path / "model_stats" / "events.jsonl");
    const auto now = brindell::base::Time::Now();
    for (int i = 0; i < n; ++i) {
      ms::Event e;
      e.RequestID = ms::NewRequestID();
      // Oldest first, 86 s apart: with n = 20001 the first event is 1,720,086 s (about 19.9 days)
      // old and the last 86 s, so all fall within the 30-day query.
      e.StartedAt = now.Add(std::chrono::seconds(-86 * (n - i)));
      e.EndedAt = e.StartedAt.Add(std::chrono::milliseconds(400 + i % 900));
      e.Model = "model-" + std::to_string(i % 25);
      e.ModelType = "text-generation";
      e.Runtime = i % 3 == 0 ? "openai-compatible" : "llama.cpp";
      e.VariantID = i % 3 == 0 ? "" : "cpu";
      e.Capability = i % 5 == 0 ? "embedding" : "chat";
      e.Entrypoint = "openai-compatible-api";
      // The test for 17 wins over 29: i = 29 is canceled, but i = 493, a multiple of both, is
      // failed. The HTTP status and error fields below derive from this, so it must be set first.
      e.Status = i % 17 == 0 ? "failed" : (i % 29 == 0 ? "canceled" : "succeeded");
      e.Stream = i % 2 == 0;
      e.DurationMS = 400 + i % 900;
      e.TTFTMS = 30 + i % 200;
      e.PredictedTPS = 20.5 + i % 40;
      e.InputTokens = 100 + i % 300;
      e.OutputTokens = 50 + i % 500;
      e.TotalTokens = e.InputTokens + e.OutputTokens;
      e.HTTPStatus = e.Status == "failed" ? 502 : 200;
      e.ErrorType = e.Status == "canceled" ? "stream_closed" : "";
      e.ErrorStage = e.Status == "canceled" ? "client" : "";
      e.Params = {{"temperature", 0.7}, {"top_p", 0.9}};
      out << ms::EncodeEvent(e) << "\n";
    }
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

ms::Query ThirtyDays() {
  ms::Query q;
  q.Range = "30d";
  return q;
}

void BM_LoadAndFirstSummary(benchmark::State& state) {
  // Declared before the service, so the service is destroyed before its folder is deleted.
  Folder folder(20001);
  for (auto _ : state) {
    // A new service each iteration makes every pass load the log again.
    auto svc = ms::NewService(folder.path.string());
    auto s = svc->GetSummary(brindell::base::Context(), ThirtyDays());
    // 20,001 events are written and 20,000 expected, so the log is one past what the store holds.
    if (!s || s->TotalRequests != 20000) state.SkipWithError("summary did not hold 20,000 events");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LoadAndFirstSummary)->Unit(benchmark::kMillisecond);

void BM_Summary30Days(benchmark::State& state) {
  Folder folder(20001);
  // Made outside the loop, so iterations share one loaded store.
  auto svc = ms::NewService(folder.path.string());
  for (auto _ : state) {
    auto s = svc->GetSummary(brindell::base::Context(), ThirtyDays());
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Summary30Days)->Unit(benchmark::kMillisecond);

void BM_Record(benchmark::State& state) {
  Folder folder(20001);
  auto svc = ms::NewService(folder.path.string());
  ms::Event e;
  e.Model = "model-1";
  e.Runtime = "llama.cpp";
  e.Capability = "chat";
  e.DurationMS = 500;
  e.Params = {{"temperature", 0.7}};
  // The same event is recorded each time, so the store takes one more per iteration; the next call
  // of this function starts from a fresh folder.
  for (auto _ : state) {
    if (auto st = svc->Record(brindell::base::Context(), e); !st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_Record)->Unit(benchmark::kMicrosecond);

}  // namespace
