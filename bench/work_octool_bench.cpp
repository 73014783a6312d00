// The command manager against the real bash: a foreground `true` without and
// with a policy (the policy's environment snapshot is one more shell start),
// and a session printing a million lines, which reports lines per second, the
// resident size the ring holds it to, and how long a poll takes meanwhile.
// Then the output redactor over 10 MB of output with 100 environment
// variables. Run by hand:
//   bench_work_octool --benchmark_counters_tabular=true
#include "service/work/octool/manager.h"
#include "service/work/octool/redaction.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace octool = brindell::service::work::octool;

// VmHWM or VmRSS of this process in bytes.
std::uint64_t OctoolBenchStatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
  }
  return 0;
}

void RunForegroundTrue(benchmark::State& state, const std::shared_ptr<octool::Manager>& m) {
  octool::execParams p;
  p.Command = "true";
  p.YieldMs = 0;
  for (auto _ : state) {
    auto r = m->Exec(brindell::base::Context(), p);
    if (!r || r->ExitCode != 0) {
      state.SkipWithError("true failed");
      break;
    }
  }
}

void BM_ForegroundTrue(benchmark::State& state) { RunForegroundTrue(state, octool::NewManager()); }
BENCHMARK(BM_ForegroundTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ForegroundTrueWithPolicy(benchmark::State& state) {
  RunForegroundTrue(state, octool::NewManager({octool::WithCommandPolicy(
                               [](const brindell::base::Context&, const octool::CommandRequest&) {
                                 return brindell::base::Status{};
                               })}));
}
BENCHMARK(BM_ForegroundTrueWithPolicy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionMillionLines(benchmark::State& state) {
  constexpr std::int64_t kLines = 1000000;
  auto m = octool::NewManager();
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = OctoolBenchStatusBytes("VmRSS:");
  double poll_total_us = 0, poll_max_us = 0;
  std::int64_t polls = 0;
  for (auto _ : state) {
    octool::execParams p;
    p.Command = "seq 1 " + std::to_string(kLines);
    p.Background = true;
    auto r = m->Exec(brindell::base::Context(), p);
    if (!r) {
      state.SkipWithError("start failed");
      break;
    }
    while (true) {
      auto start = std::chrono::steady_clock::now();
      auto polled = m->poll(r->SessionID, std::nullopt);
      double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      poll_total_us += us;
      poll_max_us = std::max(poll_max_us, us);
      ++polls;
      if (!polled || polled->Status == "exited") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (void)m->clearFinished(r->SessionID);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  const std::uint64_t peak = OctoolBenchStatusBytes("VmHWM:");
  const double mib = 1 << 20;
  state.counters["peak_above_before_MiB"] = static_cast<double>(peak > before ? peak - before : 0) / mib;
  state.counters["poll_mean_us"] = polls > 0 ? poll_total_us / static_cast<double>(polls) : 0;
  state.counters["poll_max_us"] = poll_max_us;
}
BENCHMARK(BM_SessionMillionLines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Redact10MBWith100Variables(benchmark::State& state) {
  octool::CommandRequest request;
  request.Command = "./build.sh --release";
  // Half of the variables have secret-looking names, so 50 values are searched for.
  for (int i = 0; i < 100; ++i) {
    std::string name = (i % 2 == 0 ? "SERVICE_TOKEN_" : "SETTING_") + std::to_string(i);
    request.Env[name] = "value-" + std::to_string(i * 7919) + "-abcdef";
  }
  std::string output;
  output.reserve(10u << 20);
  for (int line = 0; output.size() < (10u << 20); ++line) {
    if (line % 100 == 0) {
      output += "API_KEY=" + std::to_string(line) + "\n";
    } else if (line % 250 == 0) {
      output += "sent value-" + std::to_string((line % 100) * 7919) + "-abcdef upstream\n";
    } else {
      output += "compiling unit " + std::to_string(line) + " of the release build with the usual flags\n";
    }
  }
  for (auto _ : state) {
    std::string cleaned = octool::redactCommandOutput(request, output);
    benchmark::DoNotOptimize(cleaned.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_Redact10MBWith100Variables)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
