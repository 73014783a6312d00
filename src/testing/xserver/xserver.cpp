#include "testing/xserver/xserver.h"

#include "base/file.h"
#include "base/sync/context.h"
#include "base/text/text.h"
#include "testing/common/wait.h"

namespace brindell::testkit {
// Xlib defines Status as a macro; the name is taken before its headers come.
using okOrError = base::Status;
}  // namespace brindell::testkit

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace brindell::testkit {
namespace {

// Millimetres of n pixels at 96 dots per inch, as xrandr's geometry wants them.
int Millimetres(std::int64_t n) { return static_cast<int>(std::max<std::int64_t>(1, n * 254 / 960)); }

class xPatternClient final : public PatternClient {
 public:
  explicit xPatternClient(::Display* d) : d_(d) {}
  ~xPatternClient() override { XCloseDisplay(d_); }

  okOrError Show(const platform::screen::Rect& r, int seed) override {
    const int w = static_cast<int>(r.Width()), h = static_cast<int>(r.Height());
    if (w <= 0 || h <= 0) return base::Err("show pattern: empty rectangle");
    const int screen = DefaultScreen(d_);
    Visual* visual = DefaultVisual(d_, screen);
    const int depth = DefaultDepth(d_, screen);
    ::Window root = RootWindow(d_, screen);
    auto* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(w) * h * 4));
    XImage* img = XCreateImage(d_, visual, static_cast<unsigned>(depth), ZPixmap, 0, data, static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 32, 0);
    if (img == nullptr) {
      std::free(data);
      return base::Err("show pattern: XCreateImage failed");
    }
    const int rs = std::countr_zero(visual->red_mask), gs = std::countr_zero(visual->green_mask),
              bs = std::countr_zero(visual->blue_mask);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        auto c = PatternAt(seed, x, y);
        XPutPixel(img, x, y,
                  (static_cast<unsigned long>(c[0]) << rs) | (static_cast<unsigned long>(c[1]) << gs) |
                      (static_cast<unsigned long>(c[2]) << bs));
      }
    }
    Pixmap pm = XCreatePixmap(d_, root, static_cast<unsigned>(w), static_cast<unsigned>(h), static_cast<unsigned>(depth));
    GC gc = XCreateGC(d_, pm, 0, nullptr);
    XPutImage(d_, pm, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d_, gc);
    XDestroyImage(img);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixmap = pm;
    ::Window win = XCreateWindow(d_, root, r.Left, r.Top, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, depth,
                                 InputOutput, visual, CWOverrideRedirect | CWBackPixmap, &attrs);
    XFreePixmap(d_, pm);  // the window keeps its own reference
    XMapRaised(d_, win);
    // The server paints a mapped window's background before it answers later requests.
    XSync(d_, False);
    return base::Ok();
  }

 private:
  ::Display* d_;
};

}  // namespace

namespace {

// True when the X lock file at path names a process that is running.
bool LockHolderAlive(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::filesystem::exists(path);  // unreadable: leave it be
  const long pid = std::atol(text->c_str());
  if (pid <= 0) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::string XServerMissing() {
  if (::access(kXvfbProgram, X_OK) != 0) return "Xvfb is not installed (scripts/install-deps installs it)";
  if (::access(kXrandrProgram, X_OK) != 0) return "xrandr is not installed (scripts/install-deps installs x11-xserver-utils)";
  return "";
}

base::Result<std::unique_ptr<XServer>> XServer::Start(int width, int height) {
  if (std::string missing = XServerMissing(); !missing.empty()) return base::Err("{}", missing);
  for (int n = 100 + ::getpid() % 400, tries = 0; tries < 50; ++n, ++tries) {
    // A number is taken while its lock names a live process. A lock left by a
    // server that was killed outright names a dead one: Xvfb clears such a
    // lock and the socket beside it itself.
    if (LockHolderAlive("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    platform::StartOptions so;
    so.executable = kXvfbProgram;
    so.args = {":" + std::to_string(n), "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
               "-br", "-nolisten", "tcp", "-noreset"};
    auto p = platform::StartProcess(so);
    if (!p) return tl::unexpected(p.error());
    // Two tests may try one number at once: the server is ours only when its
    // lock file names our child, and ready once its socket is there too.
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    const pid_t pid = (*p)->pid();
    const std::string display = ":" + std::to_string(n);
    auto ours = [&] {
      auto text = base::ReadFile(lock);
      return text && std::atol(text->c_str()) == pid && std::filesystem::exists(socket);
    };
    // The socket's file is there from its bind, a moment before the server
    // listens on it: ready is when a client gets through.
    auto accepts = [&] {
      ::Display* d = XOpenDisplay(display.c_str());
      if (d == nullptr) return false;
      XCloseDisplay(d);
      return true;
    };
    if (!Eventually([&] { return (ours() && accepts()) || !(*p)->Running(); })) {
      (void)(*p)->Kill();
      return base::Err("Xvfb did not start on :{}", n);
    }
    if (!(*p)->Running()) continue;  // another server took the number first
    return std::unique_ptr<XServer>(new XServer(*p, display));
  }
  return base::Err("no free X display number");
}

XServer::~XServer() {
  if (!xvfb_) return;
  // Asked to end, Xvfb removes its lock file and socket; killed, it leaves
  // them behind for the next run to step over.
  (void)xvfb_->Signal(SIGTERM);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
  if (!xvfb_->Wait(ctx)) {
    (void)xvfb_->Kill();
    (void)xvfb_->Wait(base::Context());
  }
}

okOrError XServer::SetMonitors(const std::vector<platform::screen::Monitor>& monitors) {
  platform::CommandOptions opts;
  opts.timeout = std::chrono::seconds(30);
  opts.env = std::vector<std::string>{"DISPLAY=" + display_};
  opts.combine_output = true;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const platform::screen::Rect& b = monitors[i].Bounds;
    const std::string geometry = fmt::format("{}/{}x{}/{}+{}+{}", b.Width(), Millimetres(b.Width()), b.Height(),
                                             Millimetres(b.Height()), b.Left, b.Top);
    auto run = platform::RunCommand(base::Context(), kXrandrProgram,
                                    {"--setmonitor", monitors[i].Name, geometry, i == 0 ? "screen" : "none"}, opts);
    if (!run) return base::WrapErr(run.error(), "xrandr --setmonitor {}: {}", monitors[i].Name);
    if (run->status.signal != 0 || run->status.code != 0) {  // Xlib takes the name Success
      return base::Err("xrandr --setmonitor {}: {}: {}", monitors[i].Name, run->status.String(),
                       base::TrimmedCopy(run->output));
    }
  }
  auto conn = platform::screen::Open(display_);
  if (!conn) return tl::unexpected(conn.error());
  auto listed = (*conn)->Monitors();
  if (!listed) return tl::unexpected(listed.error());
  if (listed->size() != monitors.size()) {
    return base::Err("the server lists {} monitors, not {}", listed->size(), monitors.size());
  }
  return base::Ok();
}

std::array<unsigned char, 3> PatternAt(int seed, int x, int y) {
  return {static_cast<unsigned char>(40 + (x * 7 + seed * 50) % 200),
          static_cast<unsigned char>(40 + (y * 5 + seed * 90) % 200),
          static_cast<unsigned char>(40 + ((x + y) * 3 + seed * 30) % 200)};
}

base::Result<std::unique_ptr<PatternClient>> PatternClient::Open(const std::string& display) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return base::Err("cannot open display {}", display);
  return std::unique_ptr<PatternClient>(std::make_unique<xPatternClient>(d));
}

}  // namespace brindell::testkit
