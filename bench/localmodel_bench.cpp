// The GGUF probe over headers as large as real models carry: the tiny
// model's (32,000 tokens with scores and types) when BRINDELL_TEST_TINY_MODEL
// names it, and a generated one with a 150,000-entry token list. Every
// refresh of the imported models probes each imported file once more.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "manager/localmodel/gguf.h"
#include "manager/localmodel/gguf_writer.h"

namespace {

namespace fs = std::filesystem;
using brindell::manager::localmodel::ProbeLocalModel;

void BM_ProbeTinyModel(benchmark::State& state) {
  const char* path = std::getenv("BRINDELL_TEST_TINY_MODEL");
  if (path == nullptr || !fs::exists(path)) {
    state.SkipWithError("BRINDELL_TEST_TINY_MODEL does not name the tiny model");
    return;
  }
  for (auto _ : state) {
    auto probe = ProbeLocalModel(path);
    if (!probe) state.SkipWithError(probe.error().message().c_str());
    benchmark::DoNotOptimize(probe);
  }
}
BENCHMARK(BM_ProbeTinyModel)->Unit(benchmark::kMillisecond);

void BM_ProbeLargeVocabulary(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("brindell-probe-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "large.gguf").string();
  std::vector<std::string> tokens;
  tokens.reserve(150000);
  for (int i = 0; i < 150000; ++i) tokens.push_back("tok" + std::to_string(i));
  brindell::manager::localmodel::testutil::GGUFWriter()
      .String("general.architecture", "qwen3")
      .U32("qwen3.context_length", 40960)
      .StringArray("tokenizer.ggml.tokens", tokens)
      .StringArray("tokenizer.ggml.merges", tokens)
      .WriteTo(path);
  for (auto _ : state) {
    auto probe = ProbeLocalModel(path);
    if (!probe) state.SkipWithError(probe.error().message().c_str());
    benchmark::DoNotOptimize(probe);
  }
  state.counters["header_MiB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
  fs::remove_all(dir);
}
BENCHMARK(BM_ProbeLargeVocabulary)->Unit(benchmark::kMillisecond);

}  // namespace
