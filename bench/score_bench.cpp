// Milliseconds per scenario recommendation over the compiled-in catalogue:
// with the source that decodes each compiled-in manifest once (what callers
// keep), against decoding every manifest on every call, plus a 200-model
// in-memory catalogue to show how the walk itself scales.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "manifest/loader.h"
#include "score/recommend.h"
#include "score/score.h"

namespace {

using brindell::manifest::ModelManifest;
using brindell::score::ManifestSource;

// Fixed hardware figures instead of the host's own, so that runs on different machines score the
// same workload.
std::shared_ptr<const brindell::score::SystemSpecs> Specs() {
  brindell::score::SystemSpecs s;
  s.RAMGB = 32;
  s.VRAMGB = 12;
  s.GPUModel = "nvidia geforce rtx 4070";
  s.GPUVendor = "nvidia";
  s.Backend = "cuda";
  s.BandwidthGB = 504;
  s.CPUCores = 16;
  return std::make_shared<const brindell::score::SystemSpecs>(s);
}

// The platform is fixed as well, whatever the host is, and agrees with the one BM_ScoreModel
// matches against.
brindell::score::RecommendOptions Options() {
  brindell::score::RecommendOptions o;
  o.OS = "linux";
  o.Arch = "amd64";
  o.Specs = Specs();
  return o;
}

// The source lives outside the loop, so manifests decoded in one iteration serve the later ones.
void BM_RecommendCatalogueDecodedOnce(benchmark::State& state) {
  auto loader = brindell::manifest::NewManifestLoader({});
  brindell::score::LoaderManifestSource source(loader);
  brindell::score::RecommendRequest req{"coding", 0, true};
  auto opts = Options();
  for (auto _ : state) {
    auto rows = brindell::score::RecommendModels(&source, &req, &opts);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_RecommendCatalogueDecodedOnce)->Unit(benchmark::kMillisecond);

// Passes the loader itself, with the same request and options as the benchmark above. Keep the two
// equal, so that the difference between their times is the cost of decoding.
void BM_RecommendCatalogueDecodeEveryCall(benchmark::State& state) {
  auto loader = brindell::manifest::NewManifestLoader({});
  brindell::score::RecommendRequest req{"coding", 0, true};
  auto opts = Options();
  for (auto _ : state) {
    auto rows = brindell::score::RecommendModels(&loader, &req, &opts);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_RecommendCatalogueDecodeEveryCall)->Unit(benchmark::kMillisecond);

// The compiled-in manifests repeated under new names, held decoded in memory.
class ManyModels : public ManifestSource {
 public:
  // Cycles through the catalogue until n models exist: with 30 ids, i = 31 would take ids[1] again
  // and append "#31" to its name. The catalogue must not be empty, since the index is taken modulo
  // its size.
  explicit ManyModels(int n) {
    auto loader = brindell::manifest::NewManifestLoader({});
    auto ids = loader.ListModels().value();
    for (int i = 0; i < n; ++i) {
      auto m = loader.LoadModelManifest(ids[static_cast<std::size_t>(i) % ids.size()]).value();
      m.name += "#" + std::to_string(i);
      // Copies of one manifest would otherwise share a display name.
      m.display_name.clear();
      // The number after "m" is the model's position in models_, so both vectors must grow in
      // step.
      ids_.push_back("m" + std::to_string(i));
      models_.push_back(std::make_shared<const ModelManifest>(std::move(m)));
    }
  }
  brindell::base::Result<std::vector<std::string>> ListModels() const override { return ids_; }
  // Drops the "m" and uses the rest as an index: "m42" gives models_[42]. Only ids from ListModels
  // may be passed, because the index is not range-checked. Handing out the shared pointer means no
  // decoding happens in the timed loop.
  brindell::base::Result<std::shared_ptr<const ModelManifest>> LoadModelManifest(std::string_view id) const override {
    return models_[std::stoul(std::string(id.substr(1)))];
  }

 private:
  std::vector<std::string> ids_;
  std::vector<std::shared_ptr<const ModelManifest>> models_;
};

// Asks for "chat" where the two catalogue benchmarks ask for "coding", so the times differ by more
// than the model count.
void BM_Recommend200Models(benchmark::State& state) {
  ManyModels source(200);
  brindell::score::RecommendRequest req{"chat", 0, true};
  auto opts = Options();
  for (auto _ : state) {
    auto rows = brindell::score::RecommendModels(&source, &req, &opts);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_Recommend200Models)->Unit(benchmark::kMillisecond);

// Loading and platform matching happen once before the loop, leaving only the scoring of one model
// to be timed. The vendor given to the match is the one in Specs.
void BM_ScoreModel(benchmark::State& state) {
  auto loader = brindell::manifest::NewManifestLoader({});
  auto m = loader.LoadModelManifest("qwen3_8b").value();
  auto specs = Specs();
  auto match = m.MatchPlatform("linux", "amd64", "nvidia");
  for (auto _ : state) {
    auto r = brindell::score::ScoreModel(&m, match.architecture, match.xpu, specs.get());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ScoreModel);

}  // namespace
