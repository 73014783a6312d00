// The meeting mixer's per-piece cost and the memory of its emitted-key set.
// BM_MixPieceSpeexDSP pairs one 10 ms microphone frame with its speaker
// frame and runs it through SpeexDSP with every switch on, the three level
// measures and the mix. BM_MixedKeysTwoHours feeds two hours of pairs (100
// a second, with the capture workers' jitter) through a pass-through mixer
// and reports how many ranges the emitted keys take. Run by hand:
//   bench_meeting_mixer --benchmark_counters_tabular=true
#include "service/meeting/audio/audio_processor.h"
#include "service/meeting/audio/mixer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace {

namespace meeting = brindell::service::meeting;
using brindell::audio::capture::PCMFrame;

std::string MeetingBenchTone(double hz, double amplitude, std::size_t samples) {
  std::string out(samples * 2, '\0');
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000));
    out[2 * i] = static_cast<char>(static_cast<std::uint16_t>(v) & 0xff);
    out[2 * i + 1] = static_cast<char>(static_cast<std::uint16_t>(v) >> 8);
  }
  return out;
}

PCMFrame MeetingBenchFrame(const char* source, std::int64_t ts, std::string data) {
  PCMFrame f;
  f.Source = source;
  f.TimestampMS = ts;
  f.Data = std::move(data);
  f.SampleRate = 16000;
  f.Channels = 1;
  f.BitsPerSample = 16;
  return f;
}

void BM_MixPieceSpeexDSP(benchmark::State& state) {
  auto processor = meeting::newSpeexDSPProcessor(16000, meeting::dspFlags{});
  if (!processor) {
    state.SkipWithError(processor.error().message().c_str());
    return;
  }
  meeting::pcmSoftwareMixer mixer(*processor, 0);
  const auto now = meeting::mixClock::now();
  std::int64_t ts = 1'700'000'000'000;
  const std::string mic = MeetingBenchTone(440, 6000, 160);
  const std::string speaker = MeetingBenchTone(660, 9000, 160);
  for (auto _ : state) {
    mixer.Add(now, MeetingBenchFrame("mic", ts, mic));
    auto out = mixer.Add(now, MeetingBenchFrame("speaker", ts + 3, speaker));
    if (out.frames.size() != 1) {
      state.SkipWithError("the pair was not mixed");
      break;
    }
    benchmark::DoNotOptimize(out.frames[0].Data.data());
    ts += 10;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MixPieceSpeexDSP)->Unit(benchmark::kMicrosecond);

void BM_MixedKeysTwoHours(benchmark::State& state) {
  constexpr std::int64_t kPieces = 2 * 3600 * 100;
  const std::string silence(320, '\0');
  std::size_t ranges = 0;
  for (auto _ : state) {
    meeting::pcmSoftwareMixer mixer(nullptr, 0);
    const auto now = meeting::mixClock::now();
    const std::int64_t start = 1'700'000'000'000;
    for (std::int64_t i = 0; i < kPieces; ++i) {
      // The two workers read their packets a few milliseconds apart.
      mixer.Add(now, MeetingBenchFrame("mic", start + 10 * i + (i % 3), silence));
      mixer.Add(now, MeetingBenchFrame("speaker", start + 10 * i + 4 + (i % 7), silence));
    }
    ranges = mixer.mixedKeys().ranges();
  }
  state.counters["pieces"] = static_cast<double>(kPieces);
  state.counters["key_ranges"] = static_cast<double>(ranges);
  // One map node per range: two keys and the tree's links and colour.
  state.counters["key_set_bytes"] = static_cast<double>(ranges * (2 * sizeof(std::int64_t) + 32));
}
BENCHMARK(BM_MixedKeysTwoHours)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
