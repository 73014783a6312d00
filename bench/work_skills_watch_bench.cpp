// The skill folder watcher over a tree of 10,000 folders: how long building
// the watcher takes (it walks the tree and registers every folder with
// inotify), and how long one burst of 1,000 new files in a watched folder
// takes to end in its one refresh (50 ms debounce included). Run by hand:
//   bench_work_skills_watch --benchmark_counters_tabular=true
#include "base/file.h"
#include "service/work/skills/watch.h"
#include "testing/common/temp_dir.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace skills = brindell::service::work::skills;
using namespace std::chrono_literals;

// root/skills with 100 folders of 99 subfolders each: 10,000 folders in all.
fs::path MakeTree(const fs::path& base) {
  const fs::path root = base / "skills";
  for (int i = 0; i < 100; ++i) {
    for (int j = 0; j < 99; ++j) fs::create_directories(root / ("s" + std::to_string(i)) / ("d" + std::to_string(j)));
  }
  return root;
}

void BM_AlignTenThousandFolders(benchmark::State& state) {
  brindell::testkit::TempDir dir;
  const fs::path root = MakeTree(dir.path());
  auto repo = skills::FileRepository::New({root}).value();
  for (auto _ : state) {
    auto w = skills::WatchService::New(repo, {root.string()}, {.Enabled = true, .Debounce = 50ms});
    benchmark::DoNotOptimize(w->Status());
    (void)w->Close();
  }
  state.counters["folders"] = 10000;
}
BENCHMARK(BM_AlignTenThousandFolders)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BurstOfThousandEventsOneRefresh(benchmark::State& state) {
  brindell::testkit::TempDir dir;
  const fs::path root = MakeTree(dir.path());
  auto repo = skills::FileRepository::New({root}).value();
  auto w = skills::WatchService::New(repo, {root.string()}, {.Enabled = true, .Debounce = 50ms});
  int round = 0;
  std::int64_t refreshes = 0;
  for (auto _ : state) {
    const auto before = w->Status().Generation;
    const fs::path folder = root / "s0" / "d0";
    for (int i = 0; i < 1000; ++i) {
      (void)brindell::base::WriteFileAtomic(folder / ("f" + std::to_string(round) + "_" + std::to_string(i)), "x");
    }
    while (w->Status().Generation == before) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);  // a second refresh would come within this
    refreshes += w->Status().Generation - before;
    ++round;
  }
  state.counters["refreshes_per_burst"] = static_cast<double>(refreshes) / static_cast<double>(round);
  (void)w->Close();
}
BENCHMARK(BM_BurstOfThousandEventsOneRefresh)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
