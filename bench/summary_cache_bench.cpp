// A 100 MiB text upload that the document cache already holds: every request
// hashes the whole upload and the validity check reads the whole cached
// Markdown back, so a hit costs one pass over each. Each run reports the
// resident size before it and the peak during it. Run by hand:
//   bench_summary_cache --benchmark_counters_tabular=true
#include "config/config.h"
#include "service/summary/service.h"
#include "testing/common/temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace summary = brindell::service::summary;

// VmHWM or VmRSS of this process in bytes.
std::uint64_t SummaryBenchStatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
  }
  return 0;
}

void BM_CacheHit100MiB(benchmark::State& state) {
  brindell::testkit::TempDir dir;
  auto cfg = std::make_shared<brindell::config::Config>();
  cfg->General.CacheDir = dir.str();
  summary::SummaryService service("", nullptr, cfg, nullptr, nullptr, summary::PipelineConfig{1, 1});
  std::string upload;
  upload.reserve(100u << 20);
  for (std::size_t line = 0; upload.size() < (100u << 20); ++line) {
    upload += "line " + std::to_string(line) + " of a long plain-text upload\n";
  }
  upload.resize(100u << 20);
  if (!service.parseDirectTextDocument(brindell::base::Context(), "big.txt", upload, nullptr)) {
    state.SkipWithError("first conversion failed");
    return;
  }
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = SummaryBenchStatusBytes("VmRSS:");
  for (auto _ : state) {
    auto doc = service.parseDirectTextDocument(brindell::base::Context(), "big.txt", upload, nullptr);
    if (!doc || !doc->CacheHit) {
      state.SkipWithError("no cache hit");
      break;
    }
    benchmark::DoNotOptimize(doc->Markdown.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * upload.size()));
  const std::uint64_t peak = SummaryBenchStatusBytes("VmHWM:");
  const double mib = 1 << 20;
  state.counters["rss_before_MiB"] = static_cast<double>(before) / mib;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / mib;
  state.counters["peak_above_before_MiB"] = static_cast<double>(peak > before ? peak - before : 0) / mib;
  std::printf("cache hit: RSS before %.1f MiB, peak %.1f MiB (+%.1f MiB)\n", static_cast<double>(before) / mib,
              static_cast<double>(peak) / mib, static_cast<double>(peak > before ? peak - before : 0) / mib);
}
BENCHMARK(BM_CacheHit100MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
