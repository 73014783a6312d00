// The visual monitor's cost per frame: the 16 x 16 fingerprint of a 1080p
// and a 4K frame (what every capture pays), and processFrame of a changed
// 4K frame, whose PNG encode and file write happen under the session lock,
// stored whole and as the crop of a corner change; and the peak resident
// memory of 1, 4 and the cap of sessions watching an 8192 x 8192 Xvfb
// through the desktop capture (the largest screen that starts when that
// one cannot). Run by hand:
//   bench_visualmonitor --benchmark_counters_tabular=true
#include "platform/screen/screen.h"
#include "service/visualmonitor/service.h"
#include "shell/frame_source.h"
#include "skillcontrol/screenshot/screenshot.h"
#include "testing/common/fake_clock.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/xserver/xserver.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace vm = brindell::service::visualmonitor;

// A smooth picture with some texture, as a desktop is, with one level added.
std::shared_ptr<vm::FrameImage> Desktop(int w, int h, int shift) {
  auto img = std::make_shared<vm::FrameImage>();
  img->width = w;
  img->height = h;
  img->rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &img->rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x) * 4];
      p[0] = static_cast<unsigned char>((x / 8 + shift) & 0xff);
      p[1] = static_cast<unsigned char>((y / 8 + shift) & 0xff);
      p[2] = static_cast<unsigned char>(((x ^ y) & 0x3f) + 64);
      p[3] = 255;
    }
  }
  return img;
}

void BM_FrameFingerprint(benchmark::State& state) {
  auto img = Desktop(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0);
  for (auto _ : state) {
    vm::FingerprintResult fp = vm::frameFingerprint(*img);
    benchmark::DoNotOptimize(fp.Mean);
  }
}
BENCHMARK(BM_FrameFingerprint)->Args({1920, 1080})->Args({3840, 2160});

// Every iteration is a change past the cooldown; range(0) 1 changes the
// whole screen (a full frame is stored), 0 only the top-left 5 x 5 cells (a crop).
void BM_ProcessChangedFrame4K(benchmark::State& state) {
  const bool whole = state.range(0) == 1;
  brindell::testkit::TempDir dir;
  auto clock = std::make_shared<brindell::testkit::FakeClock>();
  auto svc = vm::NewService(dir.str(), nullptr, nullptr, nullptr, std::chrono::nanoseconds::zero(), 0,
                            vm::ServiceOptions{.clock = clock});
  vm::sessionState st;
  st.session.ID = "bench";
  auto a = Desktop(3840, 2160, 0);
  auto b = whole ? Desktop(3840, 2160, 128) : std::make_shared<vm::FrameImage>(*a);
  if (!whole) {
    for (int y = 0; y < 5 * 2160 / 16; ++y) {
      for (int x = 0; x < 5 * 3840 / 16; ++x) {
        unsigned char* p = &b->rgba[(static_cast<std::size_t>(y) * 3840 + x) * 4];
        p[0] = p[1] = p[2] = 255;  // a white window over the dark corner
      }
    }
  }
  svc->processFrame(st, a, "desktop:virtual", brindell::base::Time::Now());
  bool flip = false;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    clock->Advance(std::chrono::seconds(30));
    svc->processFrame(st, flip ? a : b, "desktop:virtual", brindell::base::Time::Now());
    flip = !flip;
  }
  for (const auto& f : st.keyFrames) bytes += f.Bytes;
  for (const auto& r : st.regions) bytes += r.Bytes;
  const auto stored = static_cast<double>(st.keyFrames.size() + st.regions.size());
  state.counters["stored"] = stored;
  state.counters["png_kib"] = stored > 0 ? static_cast<double>(bytes) / stored / 1024 : 0;
  if (!st.session.LastError.empty()) state.SkipWithError(st.session.LastError.c_str());
  if (st.keyFrames.size() + st.regions.size() != static_cast<std::size_t>(state.iterations()) + 1) {
    state.SkipWithError("a frame was not taken for a change");
  }
}
BENCHMARK(BM_ProcessChangedFrame4K)->Arg(1)->Arg(0)->Iterations(6)->Unit(benchmark::kMillisecond);

// VmHWM or VmRSS of this process in bytes.
std::int64_t StatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size())) * 1024;
  }
  return 0;
}

// Starts a fresh peak measurement at the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One server for the whole run, covered by a pattern window (never black).
struct bigScreen {
  std::unique_ptr<brindell::testkit::XServer> x;
  std::unique_ptr<brindell::testkit::PatternClient> client;
  int side = 0;
  std::string error;
};

bigScreen& BigScreen() {
  static bigScreen s = [] {
    bigScreen out;
    for (int side : {8192, 6144, 4096}) {
      auto x = brindell::testkit::XServer::Start(side, side);
      if (!x) {
        out.error = x.error().message();
        continue;
      }
      auto c = brindell::testkit::PatternClient::Open((*x)->Display());
      if (!c || !(*c)->Show(brindell::platform::screen::Rect{0, 0, side, side}, 1)) {
        out.error = "cannot show the pattern at " + std::to_string(side);
        continue;
      }
      out.x = std::move(*x);
      out.client = std::move(*c);
      out.side = side;
      out.error.clear();
      break;
    }
    return out;
  }();
  return s;
}

// range(0) sessions of the virtual desktop for 8 s (16 turns at the
// default pace; every session stores its first frame whole): the peak
// resident memory above the idle process, and the captures made.
void BM_SessionsPeakRSS(benchmark::State& state) {
  bigScreen& screen = BigScreen();
  if (!screen.x) {
    state.SkipWithError(screen.error.c_str());
    return;
  }
  brindell::testkit::ScopedEnv display("DISPLAY", screen.x->Display());
  const auto sessions = state.range(0);
  std::int64_t peak_above_idle = 0;
  std::int64_t captures = 0;
  for (auto _ : state) {
    brindell::testkit::TempDir dir;
    auto counted = std::make_shared<std::atomic<std::int64_t>>(0);
    auto svc = vm::NewService(
        dir.str(), nullptr, nullptr,
        brindell::shell::DesktopVisualFrameSourceFactory(
            [counted](const brindell::base::Context& ctx, const std::string& scope) {
              ++*counted;
              return brindell::skillcontrol::CaptureScreenImage(ctx, scope);
            }),
        std::chrono::nanoseconds::zero(), 0);
    const std::int64_t idle = StatusBytes("VmRSS:");
    ResetPeak();
    for (std::int64_t i = 0; i < sessions; ++i) {
      auto s = svc->StartSession(brindell::base::Context(), {});
      if (!s) {
        state.SkipWithError(s.error().message().c_str());
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(8));
    for (const auto& s : svc->ListSessions(brindell::base::Context())) {
      if (!s.LastError.empty()) state.SkipWithError(s.LastError.c_str());
    }
    if (auto closed = svc->Close(); !closed) state.SkipWithError(closed.error().message().c_str());
    peak_above_idle = std::max(peak_above_idle, StatusBytes("VmHWM:") - idle);
    captures = *counted;
  }
  state.counters["side"] = screen.side;
  state.counters["peak_mib"] = static_cast<double>(peak_above_idle) / (1 << 20);
  state.counters["captures"] = static_cast<double>(captures);
}
BENCHMARK(BM_SessionsPeakRSS)
    ->Arg(1)
    ->Arg(4)
    ->Arg(vm::kMaxLiveSessions)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
