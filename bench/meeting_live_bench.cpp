// Live meeting transcription on whisper.cpp. BM_CutterPerAudioSecond runs
// one minute of 16 kHz speech and pauses (3 s of speech, 1 s of quiet) in
// 100 ms chunks through the PCM decoder and the utterance cutter and reports
// the CPU they add per second of audio. BM_FinalAfterUtterance streams the
// spoken clip between quiet through the runtime's live transcription to the
// real whisper-server with the tiny model, and reports the time from the cut
// of the utterance (600 ms of quiet after its speech) to its final event; it
// skips unless BRINDELL_TEST_WHISPER_SERVER, BRINDELL_TEST_TINY_WHISPER and
// BRINDELL_TEST_HELLO_WAV are set (scripts/engines whisper|tiny-whisper|hello-wav).
// Run by hand:
//   bench_meeting_live --benchmark_counters_tabular=true
#include "base/file.h"
#include "runtime/test_util.h"
#include "runtime/whisper_cpp/runtime.h"
#include "runtime/whisper_cpp/utterances.h"
#include "testing/common/port.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace whisper = brindell::runtime::whisper_cpp;
namespace runtime = brindell::runtime;
namespace base = brindell::base;
using Clock = std::chrono::steady_clock;

std::string LiveBenchSignal(bool loud, int ms) {
  std::string out;
  for (int i = 0; i < 16 * ms; ++i) {
    const auto v = loud ? static_cast<std::int16_t>(3000 * std::sin(2 * M_PI * 220 * i / 16000.0)) : std::int16_t{0};
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(v) & 0xff));
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(v) >> 8));
  }
  return out;
}

double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_CutterPerAudioSecond(benchmark::State& state) {
  std::string minute;
  for (int i = 0; i < 15; ++i) minute += LiveBenchSignal(true, 3000) + LiveBenchSignal(false, 1000);
  std::int64_t utterances = 0;
  const double cpu_from = CPUSeconds();
  for (auto _ : state) {
    auto decoder = whisper::livePCMDecoder::New("s16le", 1);
    whisper::UtteranceCutter cutter;
    for (std::size_t at = 0; at < minute.size(); at += 3200) {
      auto closed = cutter.Feed(decoder->Decode(std::string_view(minute).substr(at, 3200)));
      utterances += static_cast<std::int64_t>(closed.size());
    }
    if (cutter.Finish()) ++utterances;
    benchmark::DoNotOptimize(utterances);
  }
  const double cpu = CPUSeconds() - cpu_from;
  const double audio_seconds = static_cast<double>(minute.size()) / 32000 * static_cast<double>(state.iterations());
  state.counters["utterances"] = static_cast<double>(utterances) / static_cast<double>(state.iterations());
  // CPU of this thread per second of audio, in µs, and as a share of one core.
  state.counters["cpu_us_per_audio_s"] = cpu / audio_seconds * 1e6;
  state.counters["core_percent"] = cpu / audio_seconds * 100;
}
BENCHMARK(BM_CutterPerAudioSecond)->Unit(benchmark::kMillisecond);

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The PCM in 20 ms pieces, each stamped with the moment it was handed over.
class StampedPCM : public runtime::ByteReader {
 public:
  explicit StampedPCM(std::string pcm) : pcm_(std::move(pcm)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t k = std::min({n, std::size_t{640}, pcm_.size() - at_});
    std::memcpy(buf, pcm_.data() + at_, k);
    at_ += k;
    stamps.push_back({static_cast<std::int64_t>(at_ / 2), Clock::now()});
    return k;
  }
  std::vector<std::pair<std::int64_t, Clock::time_point>> stamps;  // samples handed over, when

 private:
  std::string pcm_;
  std::size_t at_ = 0;
};

class StampedEvents : public runtime::ByteWriter {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu);
    std::istringstream in{std::string(data)};
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("data: ", 0) != 0) continue;
      auto e = nlohmann::json::parse(line.substr(6));
      if (e.value("type", "") == "final") finals.push_back({e.value("end_ms", 0), Clock::now()});
    }
    return base::Ok();
  }
  std::mutex mu;
  std::vector<std::pair<std::int64_t, Clock::time_point>> finals;  // end_ms, when
};

void BM_FinalAfterUtterance(benchmark::State& state) {
  const std::string server = Env("BRINDELL_TEST_WHISPER_SERVER");
  const std::string model = Env("BRINDELL_TEST_TINY_WHISPER");
  const std::string wav = Env("BRINDELL_TEST_HELLO_WAV");
  if (server.empty() || model.empty() || wav.empty()) {
    state.SkipWithError("BRINDELL_TEST_WHISPER_SERVER, BRINDELL_TEST_TINY_WHISPER and BRINDELL_TEST_HELLO_WAV are not set");
    return;
  }
  auto clip = base::ReadFile(wav);
  if (!clip || clip->size() < 44) {
    state.SkipWithError("the clip cannot be read");
    return;
  }
  const std::string pcm = LiveBenchSignal(false, 1000) + clip->substr(44) + LiveBenchSignal(false, 1500);

  // The build folder's server as the installed package, the tiny model beside it.
  const fs::path dir = fs::temp_directory_path() / ("bench_meeting_live_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const auto p = brindell::manifest::CurrentPlatform();
  const fs::path install = dir / "runtimes" / "whisper-cpp" / p.os / p.arch / "cpu" / "1.0.0";
  fs::create_directories(install);
  for (const auto& e : fs::directory_iterator(fs::path(server).parent_path())) {
    const std::string name = e.path().filename().string();
    if (name == "whisper-server" || (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos)) {
      fs::copy(e.path(), install / name, fs::copy_options::copy_symlinks);
    }
  }
  auto args = runtime::testutil::Args(
      (dir / "runtimes").string(),
      runtime::testutil::HostManifest("whisper-cpp", {runtime::testutil::Version("1.0.0", "https://example.invalid/w.zip", "ab")}),
      "whisper-cpp");
  args.storage.ModelsDir = (dir / "models").string();
  args.deps.log_dir = (dir / "logs").string();
  auto created = runtime::CreateInitializedRuntime(std::move(args), whisper::WhisperCppRuntimeBuilder());
  if (!created) {
    state.SkipWithError(created.error().message().c_str());
    return;
  }
  auto rt = std::dynamic_pointer_cast<whisper::WhisperCppRuntime>(*created);
  whisper::WhisperCppTimings t;
  t.live_partial_every = std::chrono::milliseconds(0);
  rt->SetTimings(t);
  runtime::ModelInfo info;
  info.Name = "whisper-base";
  info.Type = "asr";
  info.InferenceEngines = {"whisper-cpp"};
  info.InstallPath = model;
  const int port = brindell::testkit::FreeLoopbackPort();
  if (auto st = rt->StartModel(base::Context(), info, port, nlohmann::json{{"threads", 2}}); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }

  double total_ms = 0, worst_ms = 0;
  std::int64_t finals = 0;
  for (auto _ : state) {
    StampedPCM in(pcm);
    StampedEvents out;
    runtime::ASRParams params;
    params.Model = "whisper-base";
    params.Language = "auto";
    params.SampleRate = 16000;
    params.Channels = 1;
    params.SampleFormat = "s16le";
    auto r = rt->StreamTranscribe(base::Context(), port, params, in, out);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    for (const auto& [end_ms, when] : out.finals) {
      // The cut came 600 ms of quiet after the speech; the utterance keeps 200 ms of it.
      const std::int64_t cut = (end_ms + 400) * 16;
      auto handed = std::find_if(in.stamps.begin(), in.stamps.end(), [&](const auto& s) { return s.first >= cut; });
      if (handed == in.stamps.end()) handed = std::prev(in.stamps.end());  // cut by the end of the audio
      const double ms = std::chrono::duration<double, std::milli>(when - handed->second).count();
      total_ms += ms;
      worst_ms = std::max(worst_ms, ms);
      ++finals;
    }
  }
  (void)rt->StopModel(base::Context(), "whisper-base");
  fs::remove_all(dir);
  if (finals > 0) {
    state.counters["final_ms"] = total_ms / static_cast<double>(finals);
    state.counters["worst_ms"] = worst_ms;
    state.counters["finals"] = benchmark::Counter(static_cast<double>(finals) / state.iterations());
  }
}
BENCHMARK(BM_FinalAfterUtterance)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
