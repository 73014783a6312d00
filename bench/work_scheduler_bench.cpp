// The work model scheduler: one foreground acquire and release with 1, 4 and
// 16 callers at once on the default capacity of 1, and the CPU time that 100
// waiters (50 foreground calls behind a held lease, 50 background requests
// behind a foreground run) cost the process while they sleep for 5 s.
#include "service/work/scheduling/model_scheduler.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brindell::service::work::newWorkModelScheduler;
using brindell::service::work::workModelScheduler;

double ProcessCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

void BM_ForegroundAcquireRelease(benchmark::State& state) {
  static const std::shared_ptr<workModelScheduler> scheduler = newWorkModelScheduler(1, 8s, 2s);
  const brindell::base::Context ctx;
  for (auto _ : state) {
    auto lease = scheduler->acquireForeground(ctx);
    if (!lease) {
      state.SkipWithError("acquire failed");
      break;
    }
    (*lease)->release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ForegroundAcquireRelease)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_SleepingWaitersCPU(benchmark::State& state) {
  for (auto _ : state) {
    auto scheduler = newWorkModelScheduler(1, 8s, 2s);
    auto held = scheduler->acquireForeground(brindell::base::Context());
    auto end_run = scheduler->BeginForegroundRun();
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 100; ++i) {
      waiters.emplace_back([&scheduler, i] {
        if (i % 2 == 0) {
          (void)scheduler->acquireForeground(brindell::base::Context());
        } else {
          (void)scheduler->acquireBackground(brindell::base::Context(), "memory");
        }
      });
    }
    std::this_thread::sleep_for(500ms);  // every waiter asleep
    const double before = ProcessCPUSeconds();
    std::this_thread::sleep_for(5s);
    state.counters["cpu_ms"] = (ProcessCPUSeconds() - before) * 1000;
    state.counters["foreground_waiting"] = static_cast<double>(scheduler->Snapshot().foregroundWaiting);
    scheduler->Close();
    waiters.clear();
    end_run();
  }
}
BENCHMARK(BM_SleepingWaitersCPU)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
