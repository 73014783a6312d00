// Pictures of the user's desktop for agents: the "screenshot.capture" skill
// operation saves one as a PNG file (osScreenshotCapturer), the visual
// monitor takes them in memory (CaptureScreenImage). A capture reads every
// output of the X11 screen, retries frames that are still black, turns and
// fits each to its output's place and stitches them into one image of the
// whole desktop: RGB where the outputs cover it all (the usual desktop, held
// a quarter smaller than RGBA), RGBA with the parts no output covers
// transparent otherwise.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/fields.h"
#include "platform/screen/screen.h"
#include "skillcontrol/media_artifact.h"
#include "utils/image/image.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::skillcontrol {

// An 8-bit image, origin at the top-left corner: RGB (channels 3) or RGBA.
using ScreenImage = utils::image::Picture;

inline constexpr std::string_view kScreenshotScopeVirtual = "virtual";
inline constexpr std::string_view kScreenshotScopePrimary = "primary";
inline constexpr std::string_view kScreenshotModel = "os-screenshot";
inline constexpr std::string_view kScreenshotMIMEType = "image/png";
// Frames read per output before it gives up, and the pause after each that
// gives nothing usable.
inline constexpr int kScreenshotAttempts = 8;
inline constexpr std::chrono::milliseconds kScreenshotRetryPause{50};

// The input of "screenshot.capture"; each key left out when empty.
struct ScreenshotCaptureInput {
  std::string Scope;
  std::string FileName;      // the requested file name
  std::string WorkThreadID;  // where the operation publishes the file; the capture ignores it
  bool operator==(const ScreenshotCaptureInput&) const = default;
};
template <class V>
void Fields(V& v, ScreenshotCaptureInput& r) {
  v("scope", r.Scope, base::kOmitEmpty);
  v("file_name", r.FileName, base::kOmitEmpty);
  v("work_thread_id", r.WorkThreadID, base::kOmitEmpty);
}

// Takes a screenshot and saves it as a PNG file in folder.
class ScreenshotCapturer {
 public:
  virtual ~ScreenshotCapturer() = default;
  virtual base::Result<SkillMediaArtifact> CaptureScreenshot(const base::Context& ctx,
                                                             const ScreenshotCaptureInput& input,
                                                             const std::filesystem::path& folder) = 0;
};

// The capturer over the X11 screen of $DISPLAY; it carries no state.
class osScreenshotCapturer final : public ScreenshotCapturer {
 public:
  // ctx's error when it has ended; the capture's error as it is; "encode
  // screenshot: %w"; the save's errors. No file unless all went well.
  base::Result<SkillMediaArtifact> CaptureScreenshot(const base::Context& ctx, const ScreenshotCaptureInput& input,
                                                     const std::filesystem::path& folder) override;
};

// The scope trimmed and lower-cased: "", "all", "screen", "desktop" and
// "virtual" give "virtual"; "main" and "primary" give "primary"; anything
// else is itself.
std::string normalizeScreenshotScope(std::string_view scope);

// The stitched image of the outputs of $DISPLAY that scope names: only the
// output whose rectangle contains (0, 0) for "primary", every output for
// any other scope. "no X11 display" without a display; "screen capture timed
// out after 5s" when the whole capture, retries included, takes longer than
// the screen layer's bound (ctx's error when ctx ends first).
base::Result<ScreenImage> CaptureScreenImage(const base::Context& ctx, std::string_view scope);

// The steps of a capture, apart so that they can be tried on made-up frames.

// One output's frame, turned and fitted to the output's rectangle.
struct x11OutputCapture {
  platform::screen::Rect rect;
  ScreenImage image;
  std::uint32_t monitorIndex = 0;  // in the server's list of monitors
};

// How an output's frame is read.
using frameReader = std::function<base::Result<ScreenImage>()>;
// Waits d unless ctx ends first.
using retryPause = std::function<void(const base::Context& ctx, std::chrono::milliseconds d)>;
// base::SleepFor on ctx.
retryPause realRetryPause();

// Up to kScreenshotAttempts reads until one is not mostly black, with a
// pause after each that is not; the frame is turned by rotation and fitted
// to rect. Fails with "screen capture captured only black frames" when a
// black frame was seen, else with the failures joined by "; ", else "screen
// capture did not capture a usable frame". A frame read after ctx ended
// counts as a failure with ctx's error.
base::Result<ScreenImage> acquireX11NonBlackFrame(const base::Context& ctx, const platform::screen::Rect& rect,
                                                  int rotation, const frameReader& read, const retryPause& pause);

// The captures of the outputs: each monitor not left out by scope (with
// "primary" only the first whose rectangle contains the origin) through
// acquireX11NonBlackFrame. With no capture: "screen capture did not capture
// a frame: %s" (the failures joined by "; "), or "screen capture found no
// attached desktop outputs".
using monitorReader = std::function<base::Result<ScreenImage>(const platform::screen::Rect& r)>;
base::Result<std::vector<x11OutputCapture>> captureX11Outputs(const base::Context& ctx,
                                                              const std::vector<platform::screen::Monitor>& monitors,
                                                              std::string_view scope, const monitorReader& read,
                                                              const retryPause& pause);

// True for an empty or malformed image, or when fewer than 1 % of a grid of
// about 64 x 64 samples have red + green + blue above 24.
bool isMostlyBlack(const ScreenImage& image);
// image turned for an output rotated by rotation (2: a quarter turn
// clockwise, 3: a half turn, 4: three quarters); any other value leaves it.
ScreenImage rotateDXGIOutputImage(ScreenImage image, int rotation);
// image scaled to rect's size with the Catmull-Rom kernel; unchanged when it
// has that size already or rect is empty.
base::Result<ScreenImage> fitImageToRect(ScreenImage image, const platform::screen::Rect& rect);
// A capture of a rectangle already in the list replaces the earlier one
// only when that was black and this is not; a new rectangle is appended.
void appendOrReplaceDXGICapture(std::vector<x11OutputCapture>& captures, x11OutputCapture capture);
// One image of the captures' bounds, each copied to its place: RGB when
// every capture is RGB and together they cover the bounds, else RGBA with
// the rest transparent. "no frames captured"; "captured desktop bounds are
// empty".
base::Result<ScreenImage> stitchDXGIOutputs(const std::vector<x11OutputCapture>& captures);

// The file name for a requested one: its last path element with its
// extension made ".png" (kept when it already is, in any case); with none,
// "screenshot-YYYYMMDD-HHMMSS-<uuid>.png" in local time at now.
std::string screenshotArtifactFileName(std::string_view requested, std::string_view uuid,
                                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Writes png into folder (made with its parents) under the requested name,
// replacing a file of that name, and describes it. "empty screenshot result".
base::Result<SkillMediaArtifact> saveScreenshotArtifact(const std::filesystem::path& folder,
                                                        std::string_view requested, std::string_view png);

}  // namespace brindell::skillcontrol
