// The desktop frame source: how the visual monitor takes pictures of the
// screen. The capture itself comes from the backend that has a display
// (X11 under the WebKitGTK backend); without one every capture fails.
#pragma once

#include "base/context.h"
#include "base/error.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace brindell::shell {

struct MonitorStartRequest {
  std::string SourceType;  // "" or "desktop"
  std::string Scope;       // which part of the screen; "" for all of it
};

struct Frame {
  std::string Image;  // PNG bytes
  std::string Source;
  std::chrono::system_clock::time_point CapturedAt;
};

// Takes a picture of the screen for a scope; PNG bytes.
using ScreenCapturer = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& scope)>;

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual base::Result<Frame> Capture(const base::Context& ctx, const MonitorStartRequest& req) = 0;
};

class desktopVisualFrameSource : public FrameSource {
 public:
  explicit desktopVisualFrameSource(ScreenCapturer capture) : capture_(std::move(capture)) {}
  // The picture, "desktop:<scope>" and the time it was taken.
  base::Result<Frame> Capture(const base::Context& ctx, const MonitorStartRequest& req) override;

 private:
  ScreenCapturer capture_;
};

// The frame source for req: refuses a source type other than blank or
// "desktop" ("visual monitor source %q is not implemented").
base::Result<std::shared_ptr<FrameSource>> newDesktopVisualFrameSource(const MonitorStartRequest& req,
                                                                      ScreenCapturer capture);

}  // namespace brindell::shell
