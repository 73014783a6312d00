// The progress writer of the image servers: time and heap allocations per
// console line of stable-diffusion.cpp with two generations interleaved (two
// servers, one request each, bars redrawn many times per step), and how long
// a server's output waits in Write behind a callback that takes 20 ms per
// event. Run by hand:
//   bench_image_progress --benchmark_counters_tabular=true
#include "logger/handler.h"
#include "logger/logger.h"
#include "runtime/sd_cpp/progress.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

// The counting operator new below hands out malloc memory, which the matching
// delete frees; g++ cannot see the pairing through inlining and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using brindell::runtime::ImageGenerationProgressEvent;
using brindell::runtime::sd_cpp::ImageProgressHub;
using brindell::runtime::sd_cpp::SDCppProgressWriter;

// A logger that is on at info level and writes nowhere, as the runtime's own
// log is on while the file cost is not what is measured here.
class NullHandler : public brindell::logger::Handler {
 public:
  bool Enabled(brindell::logger::Level) const override { return true; }
  void Handle(const brindell::logger::Record&) override {}
};

// The redraws of a 9-step sampling bar: 40 redraws per step, the way the
// server repaints its bar while a step runs.
std::vector<std::string> BarLines() {
  std::vector<std::string> lines;
  for (int step = 1; step <= 9; ++step) {
    for (int redraw = 0; redraw < 40; ++redraw) {
      std::string bar(step * 5, '=');
      bar += '>';
      bar.resize(50, ' ');
      lines.push_back("  |" + bar + "| " + std::to_string(step) + "/9 - 2.50s/it\r");
    }
  }
  return lines;
}

struct Setup {
  std::shared_ptr<ImageProgressHub> hub =
      std::make_shared<ImageProgressHub>("sd-cpp", [] { return std::string(); });
  std::shared_ptr<brindell::logger::Logger> log =
      std::make_shared<brindell::logger::Logger>(std::make_shared<NullHandler>());
  SDCppProgressWriter a{hub, log, "zimage-turbo", "/m/z_image_turbo-Q4_K.gguf", "manifest"};
  SDCppProgressWriter b{hub, log, "sd-turbo", "/m/sd_turbo.safetensors", "manifest"};
  Setup() {
    hub->BeginGeneration("zimage-turbo", "1f0c3b5e-6a2d-4c1e-9f3a-7b2d8e4c6a10", 9);
    hub->BeginGeneration("sd-turbo", "2a9d4e7f-1b3c-4d5e-8f6a-9b0c1d2e3f40", 9);
  }
};

void BM_InterleavedProgressLines(benchmark::State& state) {
  Setup s;
  std::atomic<std::uint64_t> delivered{0};
  s.hub->SetCallback([&](const ImageGenerationProgressEvent&) { delivered.fetch_add(1, std::memory_order_relaxed); });
  const std::vector<std::string> lines = BarLines();
  std::size_t i = 0;
  std::uint64_t lines_written = 0;
  const std::uint64_t allocs_before = g_allocations.load();
  for (auto _ : state) {
    // The two servers' output alternates line by line.
    const std::string& line = lines[(i / 2) % lines.size()];
    ((i & 1) ? s.b : s.a).Write(line);
    ++i;
    ++lines_written;
  }
  const std::uint64_t allocs = g_allocations.load() - allocs_before;
  s.hub->Flush();
  state.counters["allocs_per_line"] = static_cast<double>(allocs) / static_cast<double>(lines_written);
  state.counters["events"] = static_cast<double>(delivered.load());
  state.SetItemsProcessed(static_cast<std::int64_t>(lines_written));
}
BENCHMARK(BM_InterleavedProgressLines);

// Each line with a new percent raises an event; the callback takes 20 ms
// for each. What matters is how long Write holds up the child's output.
void BM_OutputStallBehindSlowCallback(benchmark::State& state) {
  for (auto _ : state) {
    Setup s;
    s.hub->SetCallback([](const ImageGenerationProgressEvent&) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    std::chrono::nanoseconds worst{0}, total{0};
    int n = 0;
    for (int step = 1; step <= 100; ++step) {
      std::string line = "step " + std::to_string(step) + "/100 sampling\n";
      auto t0 = std::chrono::steady_clock::now();
      s.a.Write(line);
      auto d = std::chrono::steady_clock::now() - t0;
      worst = std::max(worst, std::chrono::duration_cast<std::chrono::nanoseconds>(d));
      total += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
      ++n;
    }
    state.counters["worst_write_us"] = static_cast<double>(worst.count()) / 1000.0;
    state.counters["mean_write_us"] = static_cast<double>(total.count()) / 1000.0 / n;
    state.PauseTiming();
    s.hub->SetCallback(nullptr);  // the queued events are dropped instead of waited for
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OutputStallBehindSlowCallback)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
