#include "shell/gtk/gtk.h"

#include "base/text.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace brindell::shell::gtk {

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
struct ImageDestroyer {
  void operator()(XImage* i) const { XDestroyImage(i); }
};

// The position of the lowest set bit of mask, so a channel can be shifted down.
int Shift(unsigned long mask) {
  int s = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

}  // namespace

bool DisplayDrawsWithGPU() {
  bool node = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0 && ::access(it->path().c_str(), R_OK | W_OK) == 0) {
      node = true;
    }
  }
  if (!node) return false;
  // A Wayland compositor shares buffers with its clients' GPU; an X server
  // only with DRI2 or DRI3.
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return true;
  std::unique_ptr<Display, DisplayCloser> x(XOpenDisplay(name));
  if (!x) return true;
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(x.get(), "DRI3", &opcode, &event, &error) ||
         XQueryExtension(x.get(), "DRI2", &opcode, &event, &error);
}

base::Result<std::string> CaptureScreenImage(const base::Context& ctx, const std::string& scope) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return base::Err("capture screen: no X11 display");
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(name));
  if (!display) return base::Err("capture screen: cannot open display {}", name);
  ::Window root = DefaultRootWindow(display.get());
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display.get(), root, &attrs)) return base::Err("capture screen: no root window");
  int x = 0, y = 0, w = attrs.width, h = attrs.height;
  if (!base::TrimSpace(scope).empty()) {
    auto parts = base::Split(base::TrimSpace(scope), ",");
    if (parts.size() != 4) return base::Err("capture screen: scope {} is not x,y,width,height", base::Quote(scope));
    try {
      x = std::stoi(parts[0]);
      y = std::stoi(parts[1]);
      w = std::stoi(parts[2]);
      h = std::stoi(parts[3]);
    } catch (const std::exception&) {
      return base::Err("capture screen: scope {} is not x,y,width,height", base::Quote(scope));
    }
    if (x < 0 || y < 0 || w < 1 || h < 1 || x + w > attrs.width || y + h > attrs.height) {
      return base::Err("capture screen: scope {} is outside the screen", base::Quote(scope));
    }
  }
  std::unique_ptr<XImage, ImageDestroyer> image(
      XGetImage(display.get(), root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap));
  if (!image) return base::Err("capture screen: XGetImage failed");
  const int rs = Shift(image->red_mask), gs = Shift(image->green_mask), bs = Shift(image->blue_mask);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      unsigned long p = XGetPixel(image.get(), col, row);
      unsigned char* out = &rgb[(static_cast<std::size_t>(row) * w + col) * 3];
      out[0] = static_cast<unsigned char>((p & image->red_mask) >> rs);
      out[1] = static_cast<unsigned char>((p & image->green_mask) >> gs);
      out[2] = static_cast<unsigned char>((p & image->blue_mask) >> bs);
    }
  }
  std::string png;
  auto append = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  };
  if (!stbi_write_png_to_func(append, &png, w, h, 3, rgb.data(), w * 3)) {
    return base::Err("capture screen: PNG encoding failed");
  }
  return png;
}

}  // namespace brindell::shell::gtk
