// The steps of a capture that touch no display: scopes, the black test,
// rotation, fitting, the retry loop and the stitch.
#include "skillcontrol/screenshot/screenshot.h"

#include "base/text/text.h"

#include <algorithm>
#include <limits>

namespace brindell::skillcontrol {
namespace {

std::size_t PixelOffset(int width, int channels, int x, int y) {
  return (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) *
         static_cast<std::size_t>(channels);
}

bool ContainsOrigin(const platform::screen::Rect& r) {
  return r.Left <= 0 && r.Right > 0 && r.Top <= 0 && r.Bottom > 0;
}

ScreenImage NewImage(int width, int height, int channels) {
  ScreenImage img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  img.rgba.assign(
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(channels), 0);
  return img;
}

bool WellFormed(const ScreenImage& image) {
  return image.width > 0 && image.height > 0 && (image.channels == 3 || image.channels == 4) &&
         image.rgba.size() >= static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
                                  static_cast<std::size_t>(image.channels);
}

// More outputs than this are stitched as RGBA without asking whether they
// cover their bounds; no real desktop has that many.
constexpr std::size_t kMaxCoverageRects = 16;

// Whether the rectangles leave no pixel of bounds uncovered: every cell of
// the grid their edges draw is tested once.
bool Covers(const std::vector<platform::screen::Rect>& rects, const platform::screen::Rect& bounds) {
  if (rects.empty() || rects.size() > kMaxCoverageRects) return false;
  std::vector<std::int64_t> xs{bounds.Left, bounds.Right}, ys{bounds.Top, bounds.Bottom};
  for (const auto& r : rects) {
    xs.insert(xs.end(), {std::clamp<std::int64_t>(r.Left, bounds.Left, bounds.Right),
                         std::clamp<std::int64_t>(r.Right, bounds.Left, bounds.Right)});
    ys.insert(ys.end(), {std::clamp<std::int64_t>(r.Top, bounds.Top, bounds.Bottom),
                         std::clamp<std::int64_t>(r.Bottom, bounds.Top, bounds.Bottom)});
  }
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
      const bool covered = std::any_of(rects.begin(), rects.end(), [&](const platform::screen::Rect& r) {
        return r.Left <= xs[i] && xs[i + 1] <= r.Right && r.Top <= ys[j] && ys[j + 1] <= r.Bottom;
      });
      if (!covered) return false;
    }
  }
  return true;
}

}  // namespace

std::string normalizeScreenshotScope(std::string_view scope) {
  std::string s = base::ToLowerASCII(base::TrimSpace(scope));
  if (s.empty() || s == "all" || s == "screen" || s == "desktop" || s == "virtual") {
    return std::string(kScreenshotScopeVirtual);
  }
  if (s == "main" || s == "primary") return std::string(kScreenshotScopePrimary);
  return s;
}

bool isMostlyBlack(const ScreenImage& image) {
  if (!WellFormed(image)) return true;
  const int step_x = std::max(1, image.width / 64), step_y = std::max(1, image.height / 64);
  std::int64_t samples = 0, lit = 0;
  for (int y = 0; y < image.height; y += step_y) {
    for (int x = 0; x < image.width; x += step_x) {
      const unsigned char* p = &image.rgba[PixelOffset(image.width, image.channels, x, y)];
      ++samples;
      if (static_cast<int>(p[0]) + p[1] + p[2] > 24) ++lit;
    }
  }
  return lit * 100 / samples == 0;
}

ScreenImage rotateDXGIOutputImage(ScreenImage image, int rotation) {
  if ((rotation != 2 && rotation != 3 && rotation != 4) || !WellFormed(image)) return image;
  const int w = image.width, h = image.height, n = image.channels;
  ScreenImage out = NewImage(rotation == 3 ? w : h, rotation == 3 ? h : w, n);
  out.format = image.format;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int dx = 0, dy = 0;
      switch (rotation) {
        case 2:
          dx = h - 1 - y;
          dy = x;
          break;
        case 3:
          dx = w - 1 - x;
          dy = h - 1 - y;
          break;
        default:
          dx = y;
          dy = w - 1 - x;
          break;
      }
      std::copy_n(&image.rgba[PixelOffset(w, n, x, y)], n, &out.rgba[PixelOffset(out.width, n, dx, dy)]);
    }
  }
  return out;
}

base::Result<ScreenImage> fitImageToRect(ScreenImage image, const platform::screen::Rect& rect) {
  const std::int64_t w = rect.Width(), h = rect.Height();
  if (w <= 0 || h <= 0 || (image.width == w && image.height == h)) return image;
  if (w > std::numeric_limits<int>::max() || h > std::numeric_limits<int>::max()) {
    return base::Err("fit screen image: rectangle {}x{} is too large", w, h);
  }
  auto scaled = utils::image::Resize(image, static_cast<int>(w), static_cast<int>(h));
  if (!scaled) return base::WrapErr(scaled.error(), "fit screen image: {}");
  return scaled;
}

retryPause realRetryPause() {
  return [](const base::Context& ctx, std::chrono::milliseconds d) { (void)base::SleepFor(ctx, d); };
}

base::Result<ScreenImage> acquireX11NonBlackFrame(const base::Context& ctx, const platform::screen::Rect& rect,
                                                  int rotation, const frameReader& read, const retryPause& pause) {
  std::vector<std::string> failures;
  bool black = false;
  for (int attempt = 0; attempt < kScreenshotAttempts; ++attempt) {
    if (attempt > 0) pause(ctx, kScreenshotRetryPause);
    base::Result<ScreenImage> frame = read();
    if (!frame) {
      failures.push_back(frame.error().message());
      continue;
    }
    ScreenImage turned = rotateDXGIOutputImage(std::move(*frame), rotation);
    if (ctx.Done()) {
      // A frame read after the end is dropped; further reads would be too.
      failures.push_back(ctx.Err().error().message());
      break;
    }
    if (!isMostlyBlack(turned)) return fitImageToRect(std::move(turned), rect);
    black = true;
  }
  if (black) return base::Err("screen capture captured only black frames");
  if (!failures.empty()) return base::Err("{}", base::Join(failures, "; "));
  return base::Err("screen capture did not capture a usable frame");
}

base::Result<std::vector<x11OutputCapture>> captureX11Outputs(const base::Context& ctx,
                                                              const std::vector<platform::screen::Monitor>& monitors,
                                                              std::string_view scope, const monitorReader& read,
                                                              const retryPause& pause) {
  const bool primary = scope == kScreenshotScopePrimary;
  std::vector<x11OutputCapture> captures;
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const platform::screen::Rect& r = monitors[i].Bounds;
    if (primary && !ContainsOrigin(r)) continue;
    auto frame = acquireX11NonBlackFrame(ctx, r, 1, [&] { return read(r); }, pause);
    if (!frame) {
      failures.push_back(frame.error().message());
      continue;
    }
    appendOrReplaceDXGICapture(captures,
                               x11OutputCapture{.rect = r, .image = std::move(*frame),
                                                .monitorIndex = static_cast<std::uint32_t>(i)});
    if (primary && !captures.empty()) break;
  }
  if (!captures.empty()) return captures;
  if (!failures.empty()) return base::Err("screen capture did not capture a frame: {}", base::Join(failures, "; "));
  return base::Err("screen capture found no attached desktop outputs");
}

void appendOrReplaceDXGICapture(std::vector<x11OutputCapture>& captures, x11OutputCapture capture) {
  for (x11OutputCapture& c : captures) {
    if (c.rect == capture.rect) {
      if (isMostlyBlack(c.image) && !isMostlyBlack(capture.image)) c = std::move(capture);
      return;
    }
  }
  captures.push_back(std::move(capture));
}

base::Result<ScreenImage> stitchDXGIOutputs(const std::vector<x11OutputCapture>& captures) {
  if (captures.empty()) return base::Err("no frames captured");
  std::int32_t left = captures[0].rect.Left, top = captures[0].rect.Top;
  std::int32_t right = captures[0].rect.Right, bottom = captures[0].rect.Bottom;
  for (const x11OutputCapture& c : captures) {
    left = std::min(left, c.rect.Left);
    top = std::min(top, c.rect.Top);
    right = std::max(right, c.rect.Right);
    bottom = std::max(bottom, c.rect.Bottom);
  }
  const std::int64_t w = static_cast<std::int64_t>(right) - left, h = static_cast<std::int64_t>(bottom) - top;
  if (w <= 0 || h <= 0) return base::Err("captured desktop bounds are empty");
  if (w * h > utils::image::kMaxDecodedPixels) {
    return base::Err("captured desktop bounds {}x{} are larger than {} pixels", w, h, utils::image::kMaxDecodedPixels);
  }
  // The image was fitted to its rectangle; a smaller one fills what it can.
  auto filled = [](const x11OutputCapture& c) {
    const std::int64_t cw = std::max<std::int64_t>(0, std::min<std::int64_t>(c.image.width, c.rect.Width()));
    const std::int64_t ch = std::max<std::int64_t>(0, std::min<std::int64_t>(c.image.height, c.rect.Height()));
    return platform::screen::Rect{c.rect.Left, c.rect.Top, static_cast<std::int32_t>(c.rect.Left + cw),
                                  static_cast<std::int32_t>(c.rect.Top + ch)};
  };
  // RGB when nothing of the canvas can stay transparent.
  bool opaque = true;
  std::vector<platform::screen::Rect> parts;
  for (const x11OutputCapture& c : captures) {
    if (!WellFormed(c.image)) continue;
    opaque = opaque && c.image.channels == 3;
    parts.push_back(filled(c));
  }
  opaque = opaque && Covers(parts, platform::screen::Rect{left, top, right, bottom});
  ScreenImage out = NewImage(static_cast<int>(w), static_cast<int>(h), opaque ? 3 : 4);
  const int n = out.channels;
  for (const x11OutputCapture& c : captures) {
    if (!WellFormed(c.image)) continue;
    const int ox = static_cast<int>(c.rect.Left - left), oy = static_cast<int>(c.rect.Top - top);
    const platform::screen::Rect part = filled(c);
    const int cw = static_cast<int>(part.Width()), ch = static_cast<int>(part.Height());
    if (cw <= 0 || ch <= 0) continue;
    const int cn = c.image.channels;
    for (int y = 0; y < ch; ++y) {
      const unsigned char* src = &c.image.rgba[PixelOffset(c.image.width, cn, 0, y)];
      unsigned char* dst = &out.rgba[PixelOffset(out.width, n, ox, oy + y)];
      if (cn == n) {
        std::copy_n(src, static_cast<std::size_t>(cw) * static_cast<std::size_t>(n), dst);
        continue;
      }
      // An RGB output on an RGBA canvas (n is 3 only when every output is).
      for (int x = 0; x < cw; ++x, src += 3, dst += 4) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        dst[3] = 255;
      }
    }
  }
  return out;
}

}  // namespace brindell::skillcontrol
