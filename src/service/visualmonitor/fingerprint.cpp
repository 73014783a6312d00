#include "service/visualmonitor/fingerprint.h"

#include <algorithm>
#include <cstdlib>

namespace brindell::service::visualmonitor {
namespace {

// The pixel's luma from its colour as 16-bit alpha-premultiplied channels
// cut to their top 8 bits; an RGB picture is opaque.
unsigned char LumaAt(const shell::FrameImage& image, std::int64_t x, std::int64_t y) {
  const auto n = static_cast<std::size_t>(image.channels);
  const unsigned char* p = &image.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                                        static_cast<std::size_t>(x)) * n];
  const std::uint32_t a = (n == 4 ? static_cast<std::uint32_t>(p[3]) : 255u) * 0x101;
  auto channel = [a](unsigned char c) {
    const std::uint32_t wide = static_cast<std::uint32_t>(c) * 0x101;
    return (wide * a / 0xffff) >> 8;
  };
  const std::uint32_t r = channel(p[0]), g = channel(p[1]), b = channel(p[2]);
  return static_cast<unsigned char>((299 * r + 587 * g + 114 * b) / 1000);
}

}  // namespace

ChangeRect frameBounds(const shell::FrameImage& image) {
  return ChangeRect{0, 0, std::max(image.width, 0), std::max(image.height, 0)};
}

FingerprintResult frameFingerprint(const shell::FrameImage& image) {
  FingerprintResult out;
  out.Cells.assign(kFingerprintCells, 0);
  const ChangeRect b = frameBounds(image);
  const std::int64_t w = b.Width(), h = b.Height();
  if (b.Empty() || (image.channels != 3 && image.channels != 4) ||
      image.rgba.size() < static_cast<std::size_t>(w * h * image.channels)) {
    return out;
  }
  std::int64_t sum = 0;
  for (int r = 0; r < kFingerprintGrid; ++r) {
    const std::int64_t y = std::min(b.Top + (h * r + h / 2) / kFingerprintGrid, b.Bottom - 1);
    for (int c = 0; c < kFingerprintGrid; ++c) {
      const std::int64_t x = std::min(b.Left + (w * c + w / 2) / kFingerprintGrid, b.Right - 1);
      const unsigned char luma = LumaAt(image, x, y);
      out.Cells[static_cast<std::size_t>(r * kFingerprintGrid + c)] = luma;
      sum += luma;
    }
  }
  out.Mean = static_cast<double>(sum) / kFingerprintCells;
  return out;
}

FingerprintChange fingerprintDiff(const Fingerprint& previous, const Fingerprint& current, const ChangeRect& bounds) {
  if (previous.size() != current.size() || current.empty()) return {bounds, 100};
  std::int64_t sum = 0;
  int min_r = kFingerprintGrid, min_c = kFingerprintGrid, max_r = -1, max_c = -1;
  for (std::size_t i = 0; i < current.size(); ++i) {
    const int d = std::abs(static_cast<int>(current[i]) - static_cast<int>(previous[i]));
    sum += d;
    if (d < kChangedCellDelta) continue;
    const int r = static_cast<int>(i) / kFingerprintGrid, c = static_cast<int>(i) % kFingerprintGrid;
    min_r = std::min(min_r, r);
    max_r = std::max(max_r, r);
    min_c = std::min(min_c, c);
    max_c = std::max(max_c, c);
  }
  FingerprintChange out;
  out.Score = static_cast<double>(sum) / static_cast<double>(current.size());
  if (max_r >= 0) out.Rect = scaleChangeRect(min_c, min_r, max_c + 1, max_r + 1, bounds);
  return out;
}

ChangeRect scaleChangeRect(int c0, int r0, int c1, int r1, const ChangeRect& bounds) {
  const std::int64_t w = bounds.Width(), h = bounds.Height();
  ChangeRect r{bounds.Left + c0 * w / kFingerprintGrid - kChangeRectMargin,
               bounds.Top + r0 * h / kFingerprintGrid - kChangeRectMargin,
               bounds.Left + c1 * w / kFingerprintGrid + kChangeRectMargin,
               bounds.Top + r1 * h / kFingerprintGrid + kChangeRectMargin};
  r.Left = std::clamp(r.Left, bounds.Left, bounds.Right);
  r.Top = std::clamp(r.Top, bounds.Top, bounds.Bottom);
  r.Right = std::clamp(r.Right, bounds.Left, bounds.Right);
  r.Bottom = std::clamp(r.Bottom, bounds.Top, bounds.Bottom);
  return r;
}

}  // namespace brindell::service::visualmonitor
