// The environment of every agent command: ShellEnv with uv in its install
// folder and a 40-entry PATH, of which every entry is tested for another
// Python (a folder name rule and two file checks beside it). Run by hand:
//   bench_work_skill_runtime
#include "base/file.h"
#include "service/work/toolchains/toolchains.h"
#include "testing/common/temp_dir.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace work = brindell::service::work;

void BM_ShellEnvWithUv(benchmark::State& state) {
  brindell::testkit::TempDir data;
  brindell::testkit::TempDir folders;
  const fs::path uv = data.path() / "work/toolchains/runtimes/uv/0.8.13/uv";
  (void)brindell::base::MakeDirs(uv.parent_path(), 0755);
  (void)brindell::base::WriteFileAtomic(uv, "#!/bin/sh\n", 0755);
  // 36 ordinary folders, two other Pythons and the system's own two.
  std::vector<std::string> path;
  for (int i = 0; i < 36; ++i) {
    fs::path dir = folders.path() / ("tools" + std::to_string(i)) / "bin";
    fs::create_directories(dir);
    path.push_back(dir.string());
  }
  path.push_back("/opt/python3.12/bin");
  fs::create_directories(folders.path() / "venv" / "bin");
  (void)brindell::base::WriteFileAtomic(folders.path() / "venv" / "pyvenv.cfg", "");
  path.push_back((folders.path() / "venv" / "bin").string());
  path.push_back("/usr/bin");
  path.push_back("/bin");
  std::string joined;
  for (const std::string& p : path) joined += (joined.empty() ? "" : ":") + p;
  ::setenv("PATH", joined.c_str(), 1);

  auto m = work::newWorkToolchainManager(data.str(), "");
  for (auto _ : state) benchmark::DoNotOptimize(m->ShellEnv());
  state.counters["path_entries"] = static_cast<double>(path.size());
}
BENCHMARK(BM_ShellEnvWithUv)->Unit(benchmark::kMicrosecond);

}  // namespace
