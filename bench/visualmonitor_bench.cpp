// The visual monitor's cost per frame: the 16 x 16 fingerprint of a 1080p
// and a 4K frame (what every capture pays), and processFrame of a changed
// 4K frame, whose PNG encode and file write happen under the session lock,
// stored whole and as the crop of a corner change. Run by hand:
//   bench_visualmonitor --benchmark_counters_tabular=true
#include "service/visualmonitor/service.h"
#include "testing/common/fake_clock.h"
#include "testing/common/temp_dir.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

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

}  // namespace
