// view_image's copy of a picture: an 8000 x 6000 JPEG (a phone photo) read
// from its header, decoded, scaled to 2048 x 1536 and encoded at quality 90,
// against a fitting 2048 x 1536 PNG passed on without decoding. Run by hand:
//   bench_work_view_image
#include "service/work/octool/view_image.h"
#include "utils/image/image.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace octool = brindell::service::work::octool;
namespace img = brindell::utils::image;

// A picture with detail in it, so the encoders have work to do.
std::string Encoded(int w, int h, bool jpeg) {
  img::Picture pic;
  pic.width = w;
  pic.height = h;
  pic.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &pic.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<unsigned char>(x ^ y);
      p[1] = static_cast<unsigned char>((x * 7) >> 3);
      p[2] = static_cast<unsigned char>((y * 5) >> 2);
      p[3] = 255;
    }
  }
  return *(jpeg ? img::EncodeJPEG(pic, 90) : img::EncodePNG(pic));
}

void Prepare(benchmark::State& state, const std::string& data) {
  for (auto _ : state) {
    auto info = img::ReadInfo(data);
    auto copy = octool::prepareViewImage(data, *info);
    if (!copy) state.SkipWithError(copy.error().message().c_str());
    benchmark::DoNotOptimize(copy);
  }
  state.counters["source_MB"] = static_cast<double>(data.size()) / 1e6;
}

void BM_ViewImageLargeJPEG(benchmark::State& state) {
  static const std::string jpeg = Encoded(8000, 6000, true);
  Prepare(state, jpeg);
}
BENCHMARK(BM_ViewImageLargeJPEG)->Unit(benchmark::kMillisecond);

void BM_ViewImageFittingPNG(benchmark::State& state) {
  static const std::string png = Encoded(2048, 1536, false);
  Prepare(state, png);
}
BENCHMARK(BM_ViewImageFittingPNG)->Unit(benchmark::kMicrosecond);

}  // namespace
