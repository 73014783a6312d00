// Cost of a resource-monitor snapshot: a cache hit, a miss on this machine,
// and a miss over a recorded AMD laptop tree (adapter, counters and memory
// all read from files). The "processes" counter shows how many outside
// programs the snapshots started; with every value in files it stays 0.
#include "service/monitor/monitor_service.h"
#include "utils/gpu/hardware.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>

namespace {

using brindell::base::Context;
using brindell::service::monitor::MonitorService;
using brindell::service::monitor::MonitorSources;
namespace gpu = brindell::utils::gpu;

// Counts the processes a probe would start, starting none.
class CountingRunner : public gpu::CommandRunner {
 public:
  std::atomic<int> runs{0};
  gpu::CommandRun Run(const Context&, const std::string& program, const std::vector<std::string>&, bool) override {
    ++runs;
    gpu::CommandRun run;
    run.resolved_path = program;
    run.error = brindell::base::Error("not started in the benchmark");
    return run;
  }
};

// A clock that moves two seconds on every read past the cache.
MonitorSources Advancing(MonitorSources s) {
  auto t = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  s.now = [t] {
    *t += std::chrono::seconds(2);
    return *t;
  };
  return s;
}

void BM_SnapshotCacheHit(benchmark::State& state) {
  gpu::Hardware hw(gpu::NewLinuxHardwareProbes("/", gpu::NewProcessCommandRunner()));
  auto svc = brindell::service::monitor::NewMonitorService(nullptr, brindell::service::monitor::HardwareMonitorSources(hw));
  svc->GetResourceSnapshot(Context());
  for (auto _ : state) benchmark::DoNotOptimize(svc->GetResourceSnapshot(Context()));
}
BENCHMARK(BM_SnapshotCacheHit);

void BM_SnapshotMissThisMachine(benchmark::State& state) {
  auto runner = std::make_shared<CountingRunner>();
  gpu::HardwareProbes probes = gpu::NewLinuxHardwareProbes("/", runner);
  gpu::Hardware hw(std::move(probes));
  MonitorService svc(nullptr, Advancing(brindell::service::monitor::HardwareMonitorSources(hw)));
  for (auto _ : state) benchmark::DoNotOptimize(svc.GetResourceSnapshot(Context()));
  state.counters["processes"] = static_cast<double>(runner->runs.load());
}
BENCHMARK(BM_SnapshotMissThisMachine);

void BM_SnapshotMissRecordedAMDLaptop(benchmark::State& state) {
  std::filesystem::path root =
      std::filesystem::path(BRINDELL_SOURCE_DIR) / "src/utils/gpu/testdata/sysfs-amd-laptop";
  auto runner = std::make_shared<CountingRunner>();
  gpu::HardwareProbes probes = gpu::NewLinuxHardwareProbes(root, runner);
  gpu::Hardware hw(std::move(probes));
  MonitorService svc(nullptr, Advancing(brindell::service::monitor::HardwareMonitorSources(hw)));
  std::string name;
  for (auto _ : state) {
    auto answer = svc.GetResourceSnapshot(Context());
    name = answer.snapshot.GPU.Name;
    benchmark::DoNotOptimize(answer);
  }
  state.counters["processes"] = static_cast<double>(runner->runs.load());
  state.SetLabel(name);
}
BENCHMARK(BM_SnapshotMissRecordedAMDLaptop);

}  // namespace
