// The paragraph streamer of WeChat replies is fed every streamed piece of an
// answer. This times Add over an answer of one-character chunks without a
// line feed and without sentence marks, which the streamer holds whole: the
// cost per chunk stays flat however long the held text grows.
#include <benchmark/benchmark.h>

#include "service/gateway/reply/streamer.h"

namespace {

namespace gw = brindell::service::gateway;

void BM_ParagraphStreamerAdd(benchmark::State& state) {
  const auto chunks = static_cast<int>(state.range(0));
  for (auto _ : state) {
    gw::wechatParagraphStreamer streamer;
    std::size_t segments = 0;
    for (int i = 0; i < chunks; ++i) segments += streamer.Add("字").size();
    benchmark::DoNotOptimize(segments);
    benchmark::DoNotOptimize(streamer.Flush());
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * chunks);
}
BENCHMARK(BM_ParagraphStreamerAdd)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);

// The same with a sentence mark every 50 characters: one cut per 180.
void BM_ParagraphStreamerAddWithMarks(benchmark::State& state) {
  const auto chunks = static_cast<int>(state.range(0));
  for (auto _ : state) {
    gw::wechatParagraphStreamer streamer;
    std::size_t segments = 0;
    for (int i = 0; i < chunks; ++i) segments += streamer.Add(i % 50 == 49 ? "。" : "字").size();
    benchmark::DoNotOptimize(segments);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * chunks);
}
BENCHMARK(BM_ParagraphStreamerAddWithMarks)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);

}  // namespace
