// The frame-source contract of the visual monitor and the desktop's source:
// what a monitor session asks for, what a capture delivers (the image of
// the screen with its label and time) and the factory the monitor calls
// once per session. The desktop source takes its pictures through a
// capturer handed in by start-up (the X11 screen of skill control).
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/fields.h"
#include "base/text/time.h"
#include "utils/image/image.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brindell::shell {

// The input of "monitor.start"; every key is left out when empty.
struct MonitorStartRequest {
  std::string SourceType;  // "desktop" or "window"
  std::string Scope;       // for the desktop: "virtual" or "primary"
  std::string WindowTitle;  // reserved for a window source
  std::int64_t PID = 0;     // reserved for a window source
  std::string HWND;         // reserved for a window source
  std::string WorkThreadID;  // the agent conversation events are addressed to
  double MaxFPS = 0;
  std::int64_t MinIntervalMs = 0;
  std::int64_t MaxImages = 0;  // how many images the visual context returns
  std::string Purpose;         // the caller's free text, stored only
};
template <class V>
void Fields(V& v, MonitorStartRequest& r) {
  v("source_type", r.SourceType, base::kOmitEmpty);
  v("scope", r.Scope, base::kOmitEmpty);
  v("window_title", r.WindowTitle, base::kOmitEmpty);
  v("pid", r.PID, base::kOmitEmpty);
  v("hwnd", r.HWND, base::kOmitEmpty);
  v("work_thread_id", r.WorkThreadID, base::kOmitEmpty);
  v("max_fps", r.MaxFPS, base::kOmitEmpty);
  v("min_interval_ms", r.MinIntervalMs, base::kOmitEmpty);
  v("max_images", r.MaxImages, base::kOmitEmpty);
  v("purpose", r.Purpose, base::kOmitEmpty);
}

// A frame's pixels: RGB (channels 3) for an opaque screen, which is how
// captures come, so that a large one is held a quarter smaller; RGBA where
// parts of the picture are transparent (outputs that leave gaps). Every
// user reads either.
using FrameImage = utils::image::Picture;

// One capture. A null image is no frame at all; a zero time or an empty
// label is filled in by the monitor.
struct Frame {
  std::shared_ptr<const FrameImage> Image;
  std::string Source;
  base::Time CapturedAt;
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Called on the session's own task with its context; returns promptly
  // once that context ends.
  virtual base::Result<Frame> Capture(const base::Context& ctx, const MonitorStartRequest& req) = 0;
};

// What a source that holds something offers besides; the monitor calls it
// once when the session's task ends.
class FrameSourceCloser {
 public:
  virtual ~FrameSourceCloser() = default;
  virtual base::Status Close() = 0;
};

// Called once per session at start with the normalised request.
using FrameSourceFactory = std::function<base::Result<std::shared_ptr<FrameSource>>(const MonitorStartRequest&)>;

// Takes a picture of the screen for a scope ("virtual" or "primary").
using ScreenCapturer =
    std::function<base::Result<FrameImage>(const base::Context& ctx, const std::string& scope)>;

class desktopVisualFrameSource : public FrameSource {
 public:
  explicit desktopVisualFrameSource(ScreenCapturer capture) : capture_(std::move(capture)) {}
  // The picture of the request's scope, "desktop:<scope>" and the time it
  // was taken; the capturer's error unchanged.
  base::Result<Frame> Capture(const base::Context& ctx, const MonitorStartRequest& req) override;

 private:
  ScreenCapturer capture_;
};

// The frame source for req: refuses a source type other than blank or
// "desktop" ("visual monitor source %q is not implemented").
base::Result<std::shared_ptr<FrameSource>> newDesktopVisualFrameSource(const MonitorStartRequest& req,
                                                                      ScreenCapturer capture);
// newDesktopVisualFrameSource over capture as the monitor's factory.
FrameSourceFactory DesktopVisualFrameSourceFactory(ScreenCapturer capture);

}  // namespace brindell::shell
