// Throughput of the byte-exact JSON encoder against nlohmann's own dump.
#include "base/json.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace {

brindell::base::Json Sample() {
  brindell::base::Json models = brindell::base::Json::array();
  for (int i = 0; i < 200; ++i) {
    models.push_back({{"id", "qwen3-" + std::to_string(i)},
                      {"size", 4.5e9 + i},
                      {"ctx", 32768},
                      {"tags", {"chat", "<tool>", "gguf"}},
                      {"desc", "A model \xE4\xB8\x96\xE7\x95\x8C with & escapes"}});
  }
  return {{"models", models}};
}

void BM_EncodeJSON(benchmark::State& state) {
  auto v = Sample();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = brindell::base::EncodeJSON(v);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeJSON);

void BM_NlohmannDump(benchmark::State& state) {
  auto v = Sample();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = v.dump();
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDump);

}  // namespace
