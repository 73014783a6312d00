// The meeting capture's cost per frame and the merge's throughput.
// BM_ConsumerFrames pushes 10 ms microphone and speaker frames through a
// running capture session (SpeexDSP, the mixer, four PCM files, the store's
// status check) as fast as the consumer takes them, for a meeting with 0,
// 1,000 and 10,000 stored transcript rows, and reports the sustained frames a
// second. BM_StoreFrame times appendPCMFrame alone, one frame at a time, and
// reports its p99. BM_MergeOneHour merges one hour of 16 kHz mono PCM into
// "merged.wav", from "mix.pcm" and from "mic.pcm" and "speaker.pcm" mixed.
// Run by hand:
//   bench_meeting_capture --benchmark_counters_tabular=true
#include "db/db.h"
#include "logger/logger.h"
#include "service/meeting/audio/wav_merger.h"
#include "service/meeting/service.h"
#include "service/meeting/test_util.h"
#include "testing/common/temp_dir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

namespace meeting = brindell::service::meeting;
namespace capture = brindell::audio::capture;
namespace base = brindell::base;
namespace fs = std::filesystem;

// The per-frame records would otherwise dominate what is measured.
class quietLogs : public brindell::logger::Handler {
 public:
  bool Enabled(brindell::logger::Level) const override { return false; }
  void Handle(const brindell::logger::Record&) override {}
};

struct benchMeeting {
  brindell::testkit::TempDir dir;
  std::shared_ptr<meeting::testutil::ScriptedCapture> manager = std::make_shared<meeting::testutil::ScriptedCapture>();
  std::shared_ptr<meeting::MeetingService> svc;

  explicit benchMeeting(int rows) {
    auto db = brindell::db::Database::Open(dir.path() / "brindell.sqlite3", {.wal = true});
    meeting::MeetingServiceOptions options;
    options.DataDir = dir.path().string();
    options.DB = *db;
    options.Capture = manager;
    options.Logger = std::make_shared<brindell::logger::Logger>(std::make_shared<quietLogs>());
    svc = meeting::MeetingService::NewMeetingService(std::move(options));
    (void)svc->ServiceStartup(base::Context());
    meeting::MeetingRecord r;
    r.ID = "meeting-bench";
    r.Status = "recording";
    r.AudioDir = (dir.path() / "meeting/audio/meeting-bench").string();
    r.StartedAt = r.CreatedAt = r.UpdatedAt = "2026-01-01T10:00:00Z";
    (void)svc->Store().createMeeting(base::Context(), r, {});
    for (int i = 0; i < rows; ++i) {
      meeting::TranscriptSegment t;
      t.ID = "transcript-" + std::to_string(i);
      t.MeetingID = r.ID;
      t.Source = "mix";
      t.SegmentID = std::to_string(i);
      t.Text = "a line of what was said in the meeting, long enough to be a real sentence";
      t.IsFinal = true;
      t.Sequence = i;
      t.CreatedAt = r.CreatedAt;
      (void)svc->Store().appendTranscript(base::Context(), t);
    }
  }
};

capture::PCMFrame benchFrame(const char* source, std::int64_t seq) {
  capture::PCMFrame f;
  f.Source = source;
  f.Data = std::string(320, '\x11');
  f.SampleRate = 16000;
  f.Channels = 1;
  f.BitsPerSample = 16;
  f.Sequence = seq;
  return f;
}

void BM_ConsumerFrames(benchmark::State& state) {
  benchMeeting m(static_cast<int>(state.range(0)));
  constexpr int kPairs = 500;
  std::int64_t frames = 0;
  for (auto _ : state) {
    if (!m.svc->startCapture(base::Context(), "meeting-bench", false, {.Enabled = true})) {
      state.SkipWithError("capture did not start");
      return;
    }
    for (int i = 0; i < kPairs; ++i) {
      m.manager->queue->Send(base::Context(), benchFrame("mic", i));
      m.manager->queue->Send(base::Context(), benchFrame("speaker", i));
    }
    auto running = m.svc->takeActiveCapture();
    (void)m.svc->stopCaptureSession(base::Context(), *running);
    frames += 2 * kPairs;
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConsumerFrames)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreFrame(benchmark::State& state) {
  benchMeeting m(static_cast<int>(state.range(0)));
  std::vector<double> us;
  std::int64_t seq = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)m.svc->appendPCMFrame(base::Context(), "meeting-bench", benchFrame("mic", seq++));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p99_us"] = us.empty() ? 0 : us[us.size() * 99 / 100];
}
BENCHMARK(BM_StoreFrame)->Arg(0)->Arg(1000)->Arg(10000);

void BM_MergeOneHour(benchmark::State& state) {
  brindell::testkit::TempDir dir;
  const std::string hour(std::size_t{16000} * 2 * 3600, '\x22');
  const bool mixed = state.range(0) == 1;
  for (const char* name : mixed ? std::vector<const char*>{"mic.pcm", "speaker.pcm"} : std::vector<const char*>{"mix.pcm"}) {
    std::ofstream(dir.path() / name, std::ios::binary) << hour;
  }
  for (auto _ : state) {
    auto path = meeting::wavMerger{}.MergePCMToWAV(dir.path().string(), {});
    if (!path) {
      state.SkipWithError(path.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hour.size() * (mixed ? 2 : 1)));
}
BENCHMARK(BM_MergeOneHour)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
