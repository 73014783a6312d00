// The capture over the X11 screen: the outputs from RandR, each read through
// the screen layer's one capture owner, the whole capture within the
// owner's bound.
#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "skillcontrol/screenshot/screenshot.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <system_error>

namespace brindell::skillcontrol {
namespace {

ScreenImage FromScreen(platform::screen::Image img) {
  ScreenImage out;
  out.width = img.Width;
  out.height = img.Height;
  out.channels = img.Channels();
  out.rgba = std::move(img.Pixels);
  return out;
}

// The pixels of r, read as RGB (the screen is opaque); where r reaches past
// the root window (a monitor set larger than the screen) the picture is
// RGBA and the rest stays transparent.
base::Result<ScreenImage> ReadMonitor(const base::Context& ctx, const platform::screen::Rect& root,
                                      const platform::screen::Rect& r) {
  const platform::screen::Rect in{std::max(r.Left, root.Left), std::max(r.Top, root.Top),
                                  std::min(r.Right, root.Right), std::min(r.Bottom, root.Bottom)};
  if (in.Width() <= 0 || in.Height() <= 0) {
    return base::Err("read screen: monitor at {},{} {}x{} lies outside the root window", r.Left, r.Top, r.Width(),
                     r.Height());
  }
  auto img =
      platform::screen::ReadScreen(ctx, in, platform::screen::ReadPath::kAuto, platform::screen::PixelFormat::kRGB);
  if (!img) return tl::unexpected(img.error());
  if (in == r) return FromScreen(std::move(*img));
  ScreenImage out;
  out.width = static_cast<int>(r.Width());
  out.height = static_cast<int>(r.Height());
  out.rgba.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4, 0);
  const int ox = in.Left - r.Left, oy = in.Top - r.Top;
  for (int y = 0; y < img->Height; ++y) {
    const unsigned char* src = &img->Pixels[static_cast<std::size_t>(y) * img->Width * 3];
    unsigned char* dst = &out.rgba[(static_cast<std::size_t>(oy + y) * out.width + ox) * 4];
    for (int x = 0; x < img->Width; ++x, src += 3, dst += 4) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      dst[3] = 255;
    }
  }
  return out;
}

bool HasPNGExtension(std::string_view ext) { return base::ToLowerASCII(ext) == ".png"; }

}  // namespace

base::Result<ScreenImage> CaptureScreenImage(const base::Context& ctx, std::string_view scope) {
  const std::string s = normalizeScreenshotScope(scope);
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  // One bound for the whole capture, retries included: a server that stops
  // answering fails it once rather than once per attempt.
  auto [bounded, cancel] = base::WithTimeout(ctx, platform::screen::kCaptureBound);
  struct cancelAtEnd {
    const base::CancelFunc& f;
    ~cancelAtEnd() { f(); }
  } release{cancel};
  auto timedOut = []() -> base::Result<ScreenImage> {
    return base::Err("screen capture timed out after {}", base::FormatDuration(platform::screen::kCaptureBound));
  };
  auto layout = platform::screen::DescribeScreen(bounded);
  if (!layout) {
    if (bounded.Done() && !ctx.Done()) return timedOut();
    return tl::unexpected(layout.error());
  }
  const platform::screen::Rect root = layout->Root;
  auto captures = captureX11Outputs(
      bounded, layout->Monitors, s,
      [&ctx = bounded, &root](const platform::screen::Rect& r) { return ReadMonitor(ctx, root, r); },
      realRetryPause());
  if (!captures) {
    if (bounded.Done() && !ctx.Done()) return timedOut();
    return tl::unexpected(captures.error());
  }
  // One output fitted to its rectangle is already the stitched image; a
  // 4K frame copied into a fresh canvas costs more than the read.
  if (captures->size() == 1 && captures->front().image.width == captures->front().rect.Width() &&
      captures->front().image.height == captures->front().rect.Height()) {
    return std::move(captures->front().image);
  }
  return stitchDXGIOutputs(*captures);
}

base::Result<SkillMediaArtifact> osScreenshotCapturer::CaptureScreenshot(const base::Context& ctx,
                                                                         const ScreenshotCaptureInput& input,
                                                                         const std::filesystem::path& folder) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  auto image = CaptureScreenImage(ctx, input.Scope);
  if (!image) return tl::unexpected(image.error());
  auto png = utils::image::EncodePNG(*image);
  if (!png) return base::WrapErr(png.error(), "encode screenshot: {}");
  return saveScreenshotArtifact(folder, input.FileName, *png);
}

std::string screenshotArtifactFileName(std::string_view requested, std::string_view uuid,
                                       std::chrono::system_clock::time_point now) {
  std::string_view name = base::TrimSpace(requested);
  // The last path element, whichever separator the caller used, so a
  // requested path never leaves the folder.
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) name.remove_prefix(2);
  if (name.empty() || name == "." || name == "..") {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return fmt::format("screenshot-{}-{}.png", stamp, uuid);
  }
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && HasPNGExtension(name.substr(dot))) return std::string(name);
  return std::string(name.substr(0, dot)) + ".png";
}

base::Result<SkillMediaArtifact> saveScreenshotArtifact(const std::filesystem::path& folder,
                                                        std::string_view requested, std::string_view png) {
  if (png.empty()) return base::Err("empty screenshot result");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::Err("mkdir {}: {}", folder.string(), ec.message());
  // Like the rest of the data folder: the owner's alone.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  const std::string uuid = base::NewUUID();
  const std::filesystem::path path = folder / screenshotArtifactFileName(requested, uuid);
  if (auto st = base::WriteFileAtomic(path, png, 0600); !st) return tl::unexpected(st.error());
  return SkillMediaArtifact{.Path = path.string(),
                            .MIMEType = std::string(kScreenshotMIMEType),
                            .Bytes = static_cast<std::int64_t>(png.size()),
                            .SHA256 = base::Sha256Hex(png),
                            .RequestID = uuid,
                            .Model = std::string(kScreenshotModel)};
}

}  // namespace brindell::skillcontrol
