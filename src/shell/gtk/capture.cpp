/*
 * Answers whether this display can be drawn with a GPU, and turns the X11 screen or a rectangle of
 * it into PNG bytes. The capture settles the rectangle first, against the screen's current layout,
 * then reads the pixels and encodes them in memory. Its failures come back as errors that begin
 * with "capture screen", except that a context already ended returns its own error.
 */
#include "shell/gtk/gtk.h"

#include "base/text/text.h"
#include "platform/screen/screen.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace brindell::shell::gtk {

bool DisplayDrawsWithGPU() {
  bool node = false;
  std::error_code ec;
  // When /dev/dri is missing, ec is set and the loop ends at once, so the answer is false and
  // nothing throws.
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0 && ::access(it->path().c_str(), R_OK | W_OK) == 0) {
      node = true;
    }
  }
  if (!node) return false;
  // A Wayland compositor shares buffers with its clients' GPU; an X server
  // only with DRI2 or DRI3.
  const char* name = std::getenv("DISPLAY");
  // Without an X display name, or with one that cannot be opened, the render node alone decides
  // and the answer is true.
  if (name == nullptr || *name == '\0') return true;
  auto x = platform::screen::Open(name);
  if (!x) return true;
  return (*x)->HasDirectRendering();
}

base::Result<std::string> CaptureScreenImage(const base::Context& ctx, const std::string& scope) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  // Through the process's one capture owner: never Xlib beside another
  // capture, and never past the deadline on a stalled server.
  auto layout = platform::screen::DescribeScreen(ctx);
  if (!layout) return base::WrapErr(layout.error(), "capture screen: {}");
  const platform::screen::Rect root = layout->Root;
  platform::screen::Rect r = root;
  if (!base::TrimSpace(scope).empty()) {
    auto parts = base::Split(base::TrimSpace(scope), ",");
    if (parts.size() != 4) return base::Err("capture screen: scope {} is not x,y,width,height", base::Quote(scope));
    int x = 0, y = 0, w = 0, h = 0;
    try {
      // std::stoi throws for text that starts with no number and for values beyond int; both end
      // in the catch below.
      x = std::stoi(parts[0]);
      y = std::stoi(parts[1]);
      w = std::stoi(parts[2]);
      h = std::stoi(parts[3]);
    } catch (const std::exception&) {
      return base::Err("capture screen: scope {} is not x,y,width,height", base::Quote(scope));
    }
    // The sums are taken in 64 bits because x = 2147483647 with w = 1 would overflow int. Past
    // this check they are no larger than the screen's edges, so the int sums in the rectangle
    // below fit.
    if (x < 0 || y < 0 || w < 1 || h < 1 || x + static_cast<std::int64_t>(w) > root.Right ||
        y + static_cast<std::int64_t>(h) > root.Bottom) {
      return base::Err("capture screen: scope {} is outside the screen", base::Quote(scope));
    }
    // The rectangle holds edges, not sizes: "10,20,64,32" becomes 10, 20, 74, 52.
    r = platform::screen::Rect{x, y, x + w, y + h};
  }
  // Read as RGB, the PNG's own form: no second copy of the pixels.
  auto image =
      platform::screen::ReadScreen(ctx, r, platform::screen::ReadPath::kAuto, platform::screen::PixelFormat::kRGB);
  if (!image) return base::WrapErr(image.error(), "capture screen: {}");
  const int w = image->Width, h = image->Height;
  std::string png;
  auto append = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  };
  // Rows are passed as tightly packed, three bytes a pixel: a width of 64 gives a stride of 192.
  if (!stbi_write_png_to_func(append, &png, w, h, 3, image->Pixels.data(), w * 3)) {
    return base::Err("capture screen: PNG encoding failed");
  }
  return png;
}

}  // namespace brindell::shell::gtk
