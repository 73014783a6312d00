// Throughput of the byte-exact JSON encoder against nlohmann's own dump,
// and what the JSON reader costs on a body of tiny values: heap per value
// kept, and the time to refuse a chat-sized body of them at the element cap.
#include "base/text/json.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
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

// count empty objects in one array: the dearest value per byte of text.
std::string TinyObjects(std::size_t count) {
  std::string text = "[";
  text.reserve(count * 3 + 2);
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
  return text + "]";
}

std::size_t HeapInUse() { return mallinfo2().uordblks; }

// Heap held by a parsed value of tiny objects, per value: the cap on values
// times this bounds what one parse can take.
void BM_ParseTinyObjectsHeap(benchmark::State& state) {
  const std::string text = TinyObjects(static_cast<std::size_t>(state.range(0)));
  double per_value = 0;
  for (auto _ : state) {
    const std::size_t before = HeapInUse();
    auto v = brindell::base::ParseJSON(text);
    if (!v) state.SkipWithError(v.error().message().c_str());
    per_value = static_cast<double>(HeapInUse() - before) / static_cast<double>(state.range(0) + 1);
    benchmark::DoNotOptimize(v);
  }
  state.counters["heap_bytes_per_value"] = per_value;
  state.counters["heap_MiB_at_the_cap"] = per_value * 1e6 / (1 << 20);  // the reader's cap: a million values
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ParseTinyObjectsHeap)->Arg(100000)->Unit(benchmark::kMillisecond);

// A 32 MiB body of tiny objects (11 million values) is refused at the cap;
// before the cap it was built whole, at the heap per value above.
void BM_RefuseTinyObjectBody(benchmark::State& state) {
  const std::string text = TinyObjects((32u << 20) / 3);
  for (auto _ : state) {
    auto v = brindell::base::ParseJSON(text);
    if (v) state.SkipWithError("a body past the cap was accepted");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_RefuseTinyObjectBody)->Unit(benchmark::kMillisecond);

}  // namespace
