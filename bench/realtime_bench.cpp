// The realtime WebSocket's own cost: 60 s of 24 kHz PCM streamed through
// "/v1/realtime" in 20 ms chunks, at real-time pace, to a fake engine that
// takes the runtime session's binary frames on loopback. Reports the added
// latency per chunk (the client's send to the engine's receipt: the JSON
// and Base64 decode, the resampling, and both socket hops) as median and
// p99, and the process's CPU time per second of audio (client and fake
// engine included, so an upper bound for the server's share).
//
//   build/bench/bench_realtime                                # real time, about 60 s
//   BRINDELL_REALTIME_BENCH_FAST=1 build/bench/bench_realtime  # as fast as it goes
#include "api/openai/api.h"
#include "api/server_manager.h"
#include "base/crypto.h"
#include "manager/contract/options.h"
#include "manager/manager.h"
#include "manifest/loader.h"
#include "net/http/router.h"
#include "net/http/websocket.h"
#include "testing/common/port.h"
#include "testing/runtime/fake_realtime_runtime.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using namespace brindell;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSeconds = 60;
constexpr int kChunkMs = 20;
constexpr int kChunks = kSeconds * 1000 / kChunkMs;

double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// 20 ms of a 440 Hz tone at 24 kHz.
std::string Chunk(int index) {
  std::string out;
  const int n = 24 * kChunkMs;
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(index * n + i) / 24000.0;
    const auto s = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * t)));
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

void BM_RealtimeStream(benchmark::State& state) {
  const bool fast = std::getenv("BRINDELL_REALTIME_BENCH_FAST") != nullptr;
  auto engine = std::make_shared<testkit::FakeStreamingASRRuntime>("sherpa-onnx");
  runtime::ModelInfo m = testkit::FakeModel("sherpa-rt", "sherpa-onnx");
  m.Type = "asr";
  m.Parameters = {{"sherpa_task", "asr_streaming"}};
  m.RuntimeInfo.RunStatus = "running";
  m.RuntimeInfo.Port = 7400;
  engine->SetModels({m});
  const auto scratch = std::filesystem::temp_directory_path() / ("bench-realtime-" + std::to_string(::getpid()));
  manager::ManagerOptions options;
  options.create_runtime = [engine](const runtime::Name& kind,
                                    const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
    if (kind == "sherpa-onnx") return std::shared_ptr<runtime::Runtime>(engine);
    return base::Err("not in the benchmark: {}", kind);
  };
  options.manifest_loader = manifest::NewManifestLoader({(scratch / "manifest").string()});
  options.detect_vendor = [] { return std::string("cpu"); };
  auto mgr = manager::NewInferenceManager(nullptr, nullptr, std::move(options));
  if (auto st = mgr->registerDefaultRuntimes(); !st) return state.SkipWithError(st.error().message().c_str());
  auto api = api::openai::NewOpenAICompatibleAPI(mgr);
  net::Router router;
  api->SetupRoutes(router);
  const int api_port = testkit::FreeLoopbackPort();
  api::Manager server([api_port] { return std::pair<std::string, int>{"127.0.0.1", api_port}; }, router.AsHandler(),
                      nullptr, nullptr);
  server.Start();
  const std::string url =
      "ws://127.0.0.1:" + std::to_string(server.Addr().second) + "/v1/realtime?intent=transcription&model=sherpa-rt";

  std::vector<std::string> events;
  events.reserve(kChunks);
  for (int i = 0; i < kChunks; ++i) {
    events.push_back(
        base::Json{{"type", "input_audio_buffer.append"}, {"audio", base::Base64Encode(Chunk(i))}}.dump());
  }

  for (auto _ : state) {
    auto ws = net::DialWebSocket(base::Context(), url);
    if (!ws) return state.SkipWithError(ws.error().message().c_str());
    (void)(*ws)->Read();  // transcription_session.created
    (void)(*ws)->WriteText(
        R"({"type":"session.update","session":{"input_audio_format":{"type":"pcm16","rate":24000}}})");
    (void)(*ws)->Read();
    // Server events (none expected from the silent engine) are drained on the side.
    std::jthread drain([&] {
      while ((*ws)->Read()) {
      }
    });
    // Ends the drain on every way out of this round.
    struct AbortOnExit {
      net::WebSocket& ws;
      ~AbortOnExit() { ws.Abort(); }
    } abort_on_exit{**ws};
    std::vector<Clock::time_point> sent(kChunks);
    const double cpu_start = CPUSeconds();
    const auto start = Clock::now();
    for (int i = 0; i < kChunks; ++i) {
      if (!fast) std::this_thread::sleep_until(start + std::chrono::milliseconds(i * kChunkMs));
      sent[i] = Clock::now();
      if (!(*ws)->WriteText(events[i])) return state.SkipWithError("the realtime socket closed");
    }
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      auto s = engine->EngineSessions();
      if (!s.empty() && s.back().frames >= static_cast<std::size_t>(kChunks)) break;
      std::this_thread::sleep_for(1ms);
    }
    const double cpu = CPUSeconds() - cpu_start;
    auto sessions = engine->EngineSessions();
    if (sessions.empty() || sessions.back().frame_times.size() < static_cast<std::size_t>(kChunks)) {
      return state.SkipWithError("the engine did not get every chunk");
    }
    std::vector<double> added_us;
    for (int i = 0; i < kChunks; ++i) {
      added_us.push_back(std::chrono::duration<double, std::micro>(sessions.back().frame_times[i] - sent[i]).count());
    }
    std::sort(added_us.begin(), added_us.end());
    state.counters["chunks"] = kChunks;
    state.counters["added_us_p50"] = added_us[added_us.size() / 2];
    state.counters["added_us_p99"] = added_us[added_us.size() * 99 / 100];
    state.counters["cpu_ms_per_audio_s"] = cpu * 1000 / kSeconds;
    state.counters["real_time"] = fast ? 0 : 1;
  }
  (void)server.Stop(base::Context());
  std::filesystem::remove_all(scratch);
}

BENCHMARK(BM_RealtimeStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
