// The log tails of one feedback: a 100 MB main log and 50 runtime logs of
// 2 MB each. Every file is read through once and only its last 3000 lines
// are kept, so the peak resident size follows the tails, not the files.
// Run by hand:
//   bench_feedback_logs --benchmark_counters_tabular=true
#include "service/feedback/logs.h"
#include "testing/common/temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace feedback = brindell::service::feedback;

// VmHWM or VmRSS of this process in bytes.
std::uint64_t FeedbackBenchStatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
  }
  return 0;
}

void WriteLog(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (std::size_t n = 0, i = 0; n < bytes; n += line.size(), ++i) {
    line = "2026-12-16T20:00:00.000Z INFO request served path=/v1/chat/completions status=200 seq=" +
           std::to_string(i) + "\n";
    out << line;
  }
}

void BM_FeedbackLogTails(benchmark::State& state) {
  brindell::testkit::TempDir dir;
  WriteLog(dir.path() / "Brindell.log", 100u * 1000 * 1000);
  for (int i = 0; i < 50; ++i) {
    WriteLog(dir.path() / "runtimes" / ("runtime" + std::to_string(i % 10)) / ("engine" + std::to_string(i) + ".log"),
             2u * 1000 * 1000);
  }
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = FeedbackBenchStatusBytes("VmRSS:");
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = feedback::collectLogText(dir.str());
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  const std::uint64_t peak = FeedbackBenchStatusBytes("VmHWM:");
  const double mib = 1 << 20;
  state.counters["text_MiB"] = static_cast<double>(size) / mib;
  state.counters["rss_before_MiB"] = static_cast<double>(before) / mib;
  state.counters["peak_above_before_MiB"] = static_cast<double>(peak > before ? peak - before : 0) / mib;
  std::printf("log tails: %.1f MiB of text, RSS before %.1f MiB, peak %.1f MiB (+%.1f MiB)\n",
              static_cast<double>(size) / mib, static_cast<double>(before) / mib, static_cast<double>(peak) / mib,
              static_cast<double>(peak > before ? peak - before : 0) / mib);
}
BENCHMARK(BM_FeedbackLogTails)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
