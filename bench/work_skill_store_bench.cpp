// The skill store over 300 user skills, each declaring one credential and
// half of them with a stored value: one List (the status report of every
// root, the database rows, one keyring read per stored credential and one
// runtime row per skill), and one rebuild of the listing repository's index
// as a refresh runs it, which holds that repository's write lock
// throughout. Run by hand:
//   bench_work_skill_store --benchmark_counters_tabular=true
#include "base/file.h"
#include "platform/keyring.h"
#include "service/work/skillstore/skill_store.h"
#include "testing/common/temp_dir.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace work = brindell::service::work;
constexpr int kSkills = 300;

class CountingKeyring : public brindell::platform::MemoryKeyring {
 public:
  brindell::base::Result<std::string> Get(const std::string& service, const std::string& account) override {
    ++reads;
    return MemoryKeyring::Get(service, account);
  }
  std::atomic<std::int64_t> reads{0};
};

struct Fixture {
  Fixture() {
    for (int i = 0; i < kSkills; ++i) {
      const std::string name = "skill" + std::to_string(i);
      const fs::path dir = data.path() / "work" / "skills" / name;
      fs::create_directories(dir);
      (void)brindell::base::WriteFileAtomic(
          dir / "SKILL.md", "---\nname: " + name + "\ndescription: About " + name +
                                "\nmetadata:\n  zuduvozu: {primaryEnv: KEY_" + std::to_string(i) +
                                ", requires: {env: [KEY_" + std::to_string(i) + "]}}\n---\nBody\n");
    }
    store = work::newWorkSkillStoreWithCacheAndSecrets(data.str(), cache.str(), "local-1", "", keyring).value();
    for (int i = 0; i < kSkills; i += 2) {
      const std::string id = work::workSkillID("local-1", "user", "", "skill" + std::to_string(i));
      (void)store->SetCredential(brindell::base::Context(), id, "KEY_" + std::to_string(i), "value");
    }
  }
  // A listing repository over the store's roots, attached to it.
  std::shared_ptr<work::skills::FileRepository> Attach() {
    std::vector<fs::path> roots;
    for (const work::workSkillRoot& r : store->roots()) roots.emplace_back(r.path);
    auto repo = work::skills::FileRepository::New(roots).value();
    auto runtime = std::make_shared<work::workSkillRuntimeRepos>(work::workSkillRuntimeRepos{nullptr, repo});
    (void)store->AttachRuntime(runtime, false);
    return repo;
  }
  brindell::testkit::TempDir data, cache;
  std::shared_ptr<CountingKeyring> keyring = std::make_shared<CountingKeyring>();
  std::shared_ptr<work::workSkillStore> store;
};

void BM_ListThreeHundredSkills(benchmark::State& state) {
  Fixture f;
  std::int64_t lists = 0;
  const std::int64_t before = f.keyring->reads;
  for (auto _ : state) {
    auto records = f.store->List(brindell::base::Context(), {});
    benchmark::DoNotOptimize(records);
    ++lists;
  }
  state.counters["skills"] = kSkills;
  state.counters["keyring_reads_per_list"] =
      static_cast<double>(f.keyring->reads - before) / static_cast<double>(lists);
}
BENCHMARK(BM_ListThreeHundredSkills)->Unit(benchmark::kMillisecond)->Iterations(5);

// The write-lock hold of one rebuild: Refresh of the listing repository
// after the store has handed it the configurations.
void BM_RepositoryRebuildLockHold(benchmark::State& state) {
  Fixture f;
  auto repo = f.Attach();
  for (auto _ : state) {
    auto st = repo->Refresh();
    benchmark::DoNotOptimize(st);
  }
  state.counters["skills"] = kSkills;
}
BENCHMARK(BM_RepositoryRebuildLockHold)->Unit(benchmark::kMillisecond)->Iterations(10);

// One whole refresh as a credential change runs it: the configurations
// (a scan plus the keyring reads) and the rebuild.
void BM_StoreRefresh(benchmark::State& state) {
  Fixture f;
  f.Attach();
  for (auto _ : state) {
    auto st = f.store->Refresh(brindell::base::Context());
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_StoreRefresh)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
