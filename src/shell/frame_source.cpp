#include "shell/frame_source.h"

#include "base/text/text.h"

namespace brindell::shell {

base::Result<Frame> desktopVisualFrameSource::Capture(const base::Context& ctx, const MonitorStartRequest& req) {
  if (!capture_) return base::Err("no display to capture");
  auto image = capture_(ctx, req.Scope);
  if (!image) return tl::unexpected(image.error());
  return Frame{std::make_shared<const FrameImage>(std::move(*image)), "desktop:" + req.Scope, base::Time::Now()};
}

base::Result<std::shared_ptr<FrameSource>> newDesktopVisualFrameSource(const MonitorStartRequest& req,
                                                                      ScreenCapturer capture) {
  std::string_view type = base::TrimSpace(req.SourceType);
  if (!type.empty() && type != "desktop") {
    return base::Err("visual monitor source {} is not implemented", base::Quote(req.SourceType));
  }
  return std::shared_ptr<FrameSource>(std::make_shared<desktopVisualFrameSource>(std::move(capture)));
}

FrameSourceFactory DesktopVisualFrameSourceFactory(ScreenCapturer capture) {
  return [capture = std::move(capture)](const MonitorStartRequest& req) {
    return newDesktopVisualFrameSource(req, capture);
  };
}

}  // namespace brindell::shell
