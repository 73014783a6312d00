// Cost of a runtime's catalogue reads, which the inference manager makes per
// request: ListModels over 500 manifests (as many as the compiled-in
// catalogue ships, 50 of them installed) plus 200 imported models, with and
// without filters, and GetModelInfo of a manifest model, an installed one,
// an alias and an imported one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "manifest/platform.h"
#include "runtime/base_runtime.h"

namespace {

namespace fs = std::filesystem;
using brindell::manifest::DownloadSource;
using brindell::manifest::ModelManifest;
using brindell::runtime::BaseRuntime;
using brindell::runtime::ModelFilter;
using brindell::runtime::ModelInfo;

// The refresh log line is not what is measured.
class Discard : public brindell::logger::Handler {
 public:
  bool Enabled(brindell::logger::Level) const override { return false; }
  void Handle(const brindell::logger::Record&) override {}
};

// Must divide kManifests evenly and not exceed it: the constructor installs a model at each
// multiple of 500 / 50 = 10, and a quotient of 0 would make the modulo divide by zero.
constexpr int kManifests = 500;
constexpr int kInstalled = 50;
constexpr int kImported = 200;

// Builds a manifest whose name, alias and URLs all derive from i, so distinct indexes give
// distinct models. Index 250 gives "org/model-250:q4_k_m" with the alias "model-250".
ModelManifest Manifest(int i) {
  auto p = brindell::manifest::CurrentPlatform();
  ModelManifest m;
  m.name = "org/model-" + std::to_string(i) + ":q4_k_m";
  m.aliases = {"model-" + std::to_string(i)};
  m.version = "1.0";
  // Multiples of 5 become embedding models. The installed indexes are multiples of 10, so all 50
  // installed models are of this type.
  m.type = i % 5 == 0 ? "embedding" : "text-generation";
  m.author = i % 2 ? "Acme" : "Other";
  m.display_name = brindell::manifest::LocalizedText{{"en", "Model " + std::to_string(i)}, {"zh", "模型"}};
  m.description = brindell::manifest::LocalizedText{{"en", std::string(200, 'd')}, {"zh", std::string(200, 'z')}};
  m.capabilities = {"chat", "agent-work"};
  m.tags = {"tag-a", "tag-b", "tag-c"};
  m.parameter_count = 7;
  m.parameters = brindell::base::Json{{"ctx_size", 8192}, {"temperature", 0.7}};
  // Four architecture entries, each with one XPU: two for another OS and two for the host's OS, so
  // platform matching has entries to pass over.
  for (const auto& [os, vendor] : std::vector<std::pair<std::string, std::string>>{
           {"windows", "nvidia"}, {"windows", "all"}, {p.os, "cpu"}, {p.os, "nvidia"}}) {
    brindell::manifest::ModelArchitecture a;
    a.os = os;
    a.arch = p.arch;
    a.format = "gguf";
    brindell::manifest::ModelXPU x;
    x.vendor = vendor;
    x.inference_engines = {"llama.cpp"};
    std::vector<DownloadSource> files;
    for (int f = 0; f < 3; ++f) {
      DownloadSource d;
      d.url = "https://hub.example/org/model-" + std::to_string(i) + "/file-" + std::to_string(f) + ".gguf";
      d.file_name = "file-" + std::to_string(f) + ".gguf";
      // Sizes 1000, 1001 and 1002 equal the byte counts that Catalogue writes under the same file
      // names. Change both places together, or the files on disk no longer agree with the
      // manifest.
      d.file_size = 1000 + f;
      d.sha_256 = std::string(64, 'a');
      files.push_back(d);
    }
    x.downloads = std::map<std::string, std::vector<DownloadSource>>{{"model_scope", files}, {"hugging_face", files}};
    if (a.xpus.empty()) a.xpus = std::vector<brindell::manifest::ModelXPU>{x};
    m.architectures.push_back(a);
  }
  m.architectures.MarkPresent();
  return m;
}

struct Catalogue {
  fs::path root;
  std::unique_ptr<BaseRuntime> rt;

  // Lays out the model files first, then builds the runtime and refreshes it, and adds the
  // imported models last. The process id in the root keeps concurrent runs apart, and the first
  // remove_all clears what an earlier process with the same id may have left.
  Catalogue() {
    root = fs::temp_directory_path() / ("brindell_models_bench_" + std::to_string(::getpid()));
    fs::remove_all(root);
    brindell::runtime::BaseRuntimeArgs args;
    args.kind = "llama.cpp";
    args.root = (root / "runtimes").string();
    args.runtime_manifest.name = "llama.cpp";
    args.storage.ModelsDir = (root / "models").string();
    args.deps.logger = std::make_shared<brindell::logger::Logger>(std::make_shared<Discard>());
    auto p = brindell::manifest::CurrentPlatform();
    for (int i = 0; i < kManifests; ++i) {
      args.model_manifests.push_back(Manifest(i));
      // Picks i = 0, 10, ..., 490, which makes 50 installed models.
      if (i % (kManifests / kInstalled) == 0) {
        // The directory is the model name with "/" and ":" turned into "_", then OS, architecture
        // and vendor: index 490 goes to org_model-490_q4_k_m/<os>/<arch>/cpu. Only the cpu entry
        // of the manifest gets files; the other vendors stay without.
        fs::path dir = root / "models" / ("org_model-" + std::to_string(i) + "_q4_k_m") / p.os / p.arch / "cpu";
        fs::create_directories(dir);
        for (int f = 0; f < 3; ++f) std::ofstream(dir / ("file-" + std::to_string(f) + ".gguf")) << std::string(1000 + f, 'x');
      }
    }
    rt = std::make_unique<BaseRuntime>(std::move(args));
    // Comes after the file loop, so that the installed models are already on disk when the refresh
    // is triggered.
    rt->TriggerModelRefresh();
    std::vector<ModelInfo> imported;
    for (int i = 0; i < kImported; ++i) {
      ModelInfo info;
      info.Name = "imported/model-" + std::to_string(i);
      info.Type = "text-generation";
      info.InferenceEngines = {"llama.cpp"};
      info.Status = "installed";
      info.Author = "Acme";
      info.Parameters = brindell::base::Json{{"ctx_size", 4096}};
      // The offset of 10000 keeps these manifests clear of indexes 0 to 499. The manifest's own
      // name, such as "org/model-10100:q4_k_m", differs from info.Name, "imported/model-100",
      // which is the name the lookup benchmark asks for.
      info.Manifest = std::make_shared<const ModelManifest>(Manifest(10000 + i));
      imported.push_back(std::move(info));
    }
    rt->SetImportedModels(std::move(imported));
  }
  ~Catalogue() { fs::remove_all(root); }
};

// Built on the first call and kept until the process exits, so the setup is paid once whichever
// benchmarks are selected. Callers fetch it before their timed loop and only read from it, which
// keeps the results independent of their order.
Catalogue& Shared() {
  static Catalogue c;
  return c;
}

void BM_ListModelsAll(benchmark::State& state) {
  auto& c = Shared();
  for (auto _ : state) {
    auto list = c.rt->ListModels(brindell::base::Context(), ModelFilter{});
    benchmark::DoNotOptimize(list);
  }
  // This extra call runs after the loop, outside the measured time. With nothing filtered out the
  // count is 500 + 200 = 700.
  state.counters["models"] = static_cast<double>(c.rt->ListModels(brindell::base::Context(), ModelFilter{})->size());
}
BENCHMARK(BM_ListModelsAll)->Unit(benchmark::kMillisecond);

// Every model here names the llama.cpp engine, so only the Installed condition can narrow the
// list: at most the 50 models with files and the 200 imported ones marked installed, 250 in all.
void BM_ListModelsInstalledByEngine(benchmark::State& state) {
  auto& c = Shared();
  ModelFilter f;
  f.Installed = true;
  f.InferenceEngine = "llama.cpp";
  for (auto _ : state) {
    auto list = c.rt->ListModels(brindell::base::Context(), f);
    benchmark::DoNotOptimize(list);
  }
  state.counters["models"] = static_cast<double>(c.rt->ListModels(brindell::base::Context(), f)->size());
}
BENCHMARK(BM_ListModelsInstalledByEngine)->Unit(benchmark::kMillisecond);

void BM_GetModelInfo(benchmark::State& state, std::string name) {
  auto& c = Shared();
  for (auto _ : state) {
    auto info = c.rt->GetModelInfo(name);
    if (!info) state.SkipWithError(info.error().message().c_str());
    benchmark::DoNotOptimize(info);
  }
}
// The names below are tied to the constants above. 499 is the last manifest added and has no
// files, as it is not a multiple of 10.
BENCHMARK_CAPTURE(BM_GetModelInfo, last_manifest, std::string("org/model-499:q4_k_m"))->Unit(benchmark::kMicrosecond);
// 490 is the last index that gets files on disk.
BENCHMARK_CAPTURE(BM_GetModelInfo, installed, std::string("org/model-490:q4_k_m"))->Unit(benchmark::kMicrosecond);
// 250 is a multiple of 10, so this alias leads to an installed model.
BENCHMARK_CAPTURE(BM_GetModelInfo, alias, std::string("model-250"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GetModelInfo, imported, std::string("imported/model-100"))->Unit(benchmark::kMicrosecond);

}  // namespace
