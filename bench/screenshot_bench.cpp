// Screen capture at 3840x2160: one read of the whole root window through
// MIT-SHM and through XGetImage (private Xvfb, the screen covered by a
// pattern window), the conversion of the server's pixels to RGBA, the
// stitch of two outputs, the PNG encode, and one whole capture. Run by hand:
//   bench_screenshot --benchmark_counters_tabular=true
#include "platform/screen/screen.h"
#include "skillcontrol/screenshot/screenshot.h"
#include "testing/common/scoped_env.h"
#include "testing/xserver/xserver.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

namespace screen = brindell::platform::screen;
namespace sc = brindell::skillcontrol;

constexpr int kW = 3840, kH = 2160;

// One server for the whole run, with the pattern on it.
struct server {
  std::unique_ptr<brindell::testkit::XServer> x;
  std::unique_ptr<brindell::testkit::PatternClient> client;
  std::string error;
};

server& Server() {
  static server s = [] {
    server out;
    auto x = brindell::testkit::XServer::Start(kW, kH);
    if (!x) {
      out.error = x.error().message();
      return out;
    }
    out.x = std::move(*x);
    auto c = brindell::testkit::PatternClient::Open(out.x->Display());
    if (!c || !(*c)->Show(screen::Rect{0, 0, kW, kH}, 1)) {
      out.error = "cannot show the pattern";
      return out;
    }
    out.client = std::move(*c);
    return out;
  }();
  return s;
}

void BM_Read4K(benchmark::State& state, screen::ReadPath path) {
  server& s = Server();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto conn = screen::Open(s.x->Display());
  if (!conn) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto img = (*conn)->Read(screen::Rect{0, 0, kW, kH}, path);
    if (!img) {
      state.SkipWithError(img.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(img->Pixels.data());
  }
  state.SetBytesProcessed(state.iterations() * kW * kH * 4);
}
BENCHMARK_CAPTURE(BM_Read4K, XShm, screen::ReadPath::kSharedMemory)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read4K, XGetImage, screen::ReadPath::kGetImage)->Unit(benchmark::kMillisecond);

// The server's 32-bit pixels to RGBA: the common B,G,R,pad layout and one
// read through the masks.
void BM_ConvertRGBA(benchmark::State& state) {
  std::vector<unsigned char> data(static_cast<std::size_t>(kW) * kH * 4);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31);
  screen::PixelLayout layout;
  if (state.range(0) == 1) layout = {.BitsPerPixel = 32, .BigEndian = false, .RedMask = 0xff, .GreenMask = 0xff00, .BlueMask = 0xff0000};
  for (auto _ : state) {
    auto img = screen::ConvertPixels(data.data(), kW * 4, kW, kH, layout);
    benchmark::DoNotOptimize(img->Pixels.data());
  }
  state.SetLabel(state.range(0) == 0 ? "B,G,R,pad" : "through the masks");
}
BENCHMARK(BM_ConvertRGBA)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

sc::ScreenImage Pattern(int w, int h) {
  sc::ScreenImage img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      auto c = brindell::testkit::PatternAt(1, x, y);
      unsigned char* p = &img.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 255;
    }
  }
  return img;
}

// Two 1920x2160 outputs into one 3840x2160 image.
void BM_Stitch(benchmark::State& state) {
  std::vector<sc::x11OutputCapture> caps = {
      {.rect = {0, 0, kW / 2, kH}, .image = Pattern(kW / 2, kH), .monitorIndex = 0},
      {.rect = {kW / 2, 0, kW, kH}, .image = Pattern(kW / 2, kH), .monitorIndex = 1}};
  for (auto _ : state) {
    auto img = sc::stitchDXGIOutputs(caps);
    benchmark::DoNotOptimize(img->rgba.data());
  }
}
BENCHMARK(BM_Stitch)->Unit(benchmark::kMillisecond);

void BM_EncodePNG(benchmark::State& state) {
  const sc::ScreenImage img = Pattern(kW, kH);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = brindell::utils::image::EncodePNG(img);
    bytes = png->size();
    benchmark::DoNotOptimize(png->data());
  }
  state.counters["png_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_EncodePNG)->Unit(benchmark::kMillisecond);

// CaptureScreenImage end to end: connection, monitors, the read, the black
// test and the stitch of the one output.
void BM_CaptureScreenImage(benchmark::State& state) {
  server& s = Server();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  brindell::testkit::ScopedEnv display("DISPLAY", s.x->Display());
  for (auto _ : state) {
    auto img = sc::CaptureScreenImage(brindell::base::Context(), "virtual");
    if (!img) {
      state.SkipWithError(img.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(img->rgba.data());
  }
}
BENCHMARK(BM_CaptureScreenImage)->Unit(benchmark::kMillisecond);

}  // namespace
