// The inference manager on every request's path: one catalogue listing and
// one model lookup, over 500 manifests and 200 imported models, warm and
// right after the catalogue was refreshed (which also drops the manifest index).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "manager/catalog.h"
#include "manager/contract/options.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "manifest/codec.h"
#include "manifest/loader.h"
#include "testing/runtime/fake_runtime.h"

namespace {

namespace fs = std::filesystem;
using brindell::base::Json;
namespace manager = brindell::manager;
namespace runtime = brindell::runtime;
namespace testkit = brindell::testkit;

// One manifest for a made-up model. The engine goes into both the architecture's own list and its
// cpu entry, and the alias is the name plus "-alias", which the lookup benchmarks ask for.
Json ManifestJSON(const std::string& name, const std::string& engine) {
  Json xpu = {{"vendor", "all"}, {"type", "cpu"}, {"inference_engines", {engine}}};
  return {{"name", name},
          {"aliases", {name + "-alias"}},
          {"type", "text-generation"},
          {"parameter_count", 4},
          {"architectures", {{{"arch", "amd64"}, {"os", "linux"}, {"xpus", {xpu}}, {"inference_engines", {engine}}}}}};
}

// Owns the manifest folder, the two fake runtimes and the manager built over them; one instance
// serves all four benchmarks.
struct Setup {
  fs::path dir = fs::temp_directory_path() / ("brindell-manager-bench-" + std::to_string(::getpid()));
  std::shared_ptr<testkit::FakeRuntime> llama = std::make_shared<testkit::FakeRuntime>("llama.cpp");
  std::shared_ptr<testkit::FakeRuntime> imported = std::make_shared<testkit::FakeRuntime>("openai-compatible");
  std::shared_ptr<manager::InferenceManager> mgr;

  Setup() {
    // The folder is named by process id, so one left by an earlier process with the same id is
    // cleared first.
    fs::remove_all(dir);
    fs::create_directories(dir / "manifest" / "models");
    std::vector<runtime::ModelInfo> local, remote;
    auto add = [&](const std::string& name, const std::string& engine, std::vector<runtime::ModelInfo>& into) {
      Json j = ManifestJSON(name, engine);
      (void)brindell::base::WriteFileAtomic(dir / "manifest" / "models" / (name + ".json"), j.dump());
      runtime::ModelInfo m = testkit::FakeModel(name, engine, true);
      // Parsed from the same JSON as the file on disk, so the two agree. The result is
      // dereferenced directly, so ManifestJSON must keep producing what the parser accepts.
      m.Manifest = std::make_shared<const brindell::manifest::ModelManifest>(*brindell::manifest::ModelManifestFromJSON(j));
      into.push_back(std::move(m));
    };
    // Names run from catalog-0 to catalog-499, so "catalog-250-alias" exists. Both loops write a
    // file per model, 700 in all.
    for (int i = 0; i < 500; ++i) add("catalog-" + std::to_string(i), "llama.cpp", local);
    for (int i = 0; i < 200; ++i) add("imported-" + std::to_string(i), "openai-compatible", remote);
    llama->SetModels(std::move(local));
    imported->SetModels(std::move(remote));
    manager::ManagerOptions o;
    // Copies of the shared pointers, so the factory holds the fakes itself and not through this
    // struct.
    auto l = llama, r = imported;
    o.create_runtime = [l, r](const runtime::Name& kind,
                              const std::string&) -> brindell::base::Result<std::shared_ptr<runtime::Runtime>> {
      if (kind == "llama.cpp") return std::shared_ptr<runtime::Runtime>(l);
      if (kind == "openai-compatible") return std::shared_ptr<runtime::Runtime>(r);
      return brindell::base::Err("absent");
    };
    o.manifest_loader = brindell::manifest::NewManifestLoader({(dir / "manifest").string()});
    // Vendor and specs are given as fixed values, so the host's own hardware does not supply them.
    o.detect_vendor = [] { return std::string("cpu"); };
    o.system_specs = brindell::score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
    mgr = manager::NewInferenceManager(nullptr, nullptr, std::move(o));
    (void)mgr->registerDefaultRuntimes();
    mgr->Catalog().warmAsync(brindell::base::Context());
  }
  ~Setup() {
    // Released before the folder goes; left to member destruction, the manager would be dropped
    // only after remove_all.
    mgr.reset();
    fs::remove_all(dir);
  }
};

Setup& Shared() {
  // Built by the first benchmark that runs, ahead of its timed loop, and kept until the process
  // exits.
  static Setup s;
  return s;
}

void BM_ListModelsWarm(benchmark::State& state) {
  auto& s = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(s.mgr->Lookup().ListModels({}));
}
BENCHMARK(BM_ListModelsWarm)->Unit(benchmark::kMicrosecond);

void BM_ListModelsAfterInvalidation(benchmark::State& state) {
  auto& s = Shared();
  for (auto _ : state) {
    // Inside the timed loop, so the reported time is the refresh plus the listing. Only
    // "llama.cpp" is named, not the imported models' runtime.
    s.mgr->Lookup().RefreshRuntimeModelCatalog(brindell::base::Context(), "llama.cpp");
    benchmark::DoNotOptimize(s.mgr->Lookup().ListModels({}));
  }
}
BENCHMARK(BM_ListModelsAfterInvalidation)->Unit(benchmark::kMicrosecond);

void BM_LookupWarm(benchmark::State& state) {
  // One untimed lookup follows, so the cost of a first call stays out of the figures.
  auto& s = Shared();
  (void)s.mgr->GetModelInfo("catalog-250-alias");
  for (auto _ : state) benchmark::DoNotOptimize(s.mgr->GetModelInfo("catalog-250-alias"));
}
BENCHMARK(BM_LookupWarm)->Unit(benchmark::kMicrosecond);

void BM_LookupAfterInvalidation(benchmark::State& state) {
  auto& s = Shared();
  for (auto _ : state) {
    // Timed together with the lookup, so compare this with BM_LookupWarm to see what a refresh
    // adds.
    s.mgr->Lookup().RefreshRuntimeModelCatalog(brindell::base::Context(), "llama.cpp");
    benchmark::DoNotOptimize(s.mgr->GetModelInfo("catalog-250-alias"));
  }
}
BENCHMARK(BM_LookupAfterInvalidation)->Unit(benchmark::kMicrosecond);

}  // namespace
