#include "base/text/text.h"
#include "platform/screen/screen.h"

namespace brindell::platform::screen {
// Xlib defines Status as a macro; the name is taken before its headers come.
using okOrError = base::Status;
}  // namespace brindell::platform::screen

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace brindell::platform::screen {
namespace {

// Taken around every Xlib call of ours: the capture owner's jobs and the
// calls on a connection Open handed out. Recursive because a connection's
// call may run inside a job.
std::recursive_mutex& XlibMu() {
  static std::recursive_mutex mu;
  return mu;
}

// Xlib reports a failed request to one process-wide handler, and the default
// one ends the process. While a call of ours waits for its reply, the
// handler records errors of our connection on this thread; errors of other
// connections go to the handler it replaced (the GTK window's, say).
struct errorTrap {
  Display* display = nullptr;
  int code = 0;
  std::string text;
};
thread_local errorTrap* tTrap = nullptr;

std::mutex handlerMu;  // guards the three below
int handlerUsers = 0;
XErrorHandler previousHandler = nullptr;
XIOErrorHandler previousIOHandler = nullptr;
std::multiset<Display*> ourDisplays;

int OnXError(Display* d, XErrorEvent* e) {
  if (tTrap != nullptr && tTrap->display == d) {
    if (tTrap->code == 0) {
      tTrap->code = e->error_code;
      char buf[256] = {};
      XGetErrorText(d, e->error_code, buf, sizeof buf);
      tTrap->text = buf;
    }
    return 0;
  }
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(handlerMu);
    // A late error of ours that no call waits for any more is dropped.
    if (ourDisplays.contains(d)) return 0;
    previous = previousHandler;
  }
  return previous != nullptr ? previous(d, e) : 0;
}

// A lost connection of ours returns to Xlib, which then calls the
// connection's exit handler (OnConnectionLost); Xlib's own handler would end
// the process.
int OnXIOError(Display* d) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(handlerMu);
    if (ourDisplays.contains(d)) return 0;
    previous = previousIOHandler;
  }
  return previous != nullptr ? previous(d) : 0;
}

// Installs the handlers while any connection of ours is open and tells them
// which displays are ours.
void AddDisplay(Display* d) {
  std::lock_guard lock(handlerMu);
  if (handlerUsers++ == 0) {
    previousHandler = XSetErrorHandler(&OnXError);
    previousIOHandler = XSetIOErrorHandler(&OnXIOError);
  }
  ourDisplays.insert(d);
}

void RemoveDisplay(Display* d) {
  std::lock_guard lock(handlerMu);
  if (auto it = ourDisplays.find(d); it != ourDisplays.end()) ourDisplays.erase(it);
  if (--handlerUsers == 0) {
    XSetErrorHandler(previousHandler);
    XSetIOErrorHandler(previousIOHandler);
    previousHandler = nullptr;
    previousIOHandler = nullptr;
  }
}

// Catches the errors of the requests made while it lives; Check waits for
// the server to answer them all.
class trapScope {
 public:
  trapScope(Display* d, const bool* lost) : lost_(lost), saved_(tTrap) {
    trap_.display = d;
    tTrap = &trap_;
  }
  ~trapScope() { tTrap = saved_; }
  trapScope(const trapScope&) = delete;
  trapScope& operator=(const trapScope&) = delete;

  // The error of the first failed request, as "<call> failed: <reason>".
  okOrError Check(std::string_view call) {
    if (!*lost_) XSync(trap_.display, False);
    if (*lost_) return base::Err("{} failed: the connection to the X server was lost", call);
    if (trap_.code == 0) return base::Ok();
    return base::Err("{} failed: {}", call, trap_.text.empty() ? "error " + std::to_string(trap_.code) : trap_.text);
  }

 private:
  errorTrap trap_;
  const bool* lost_;
  errorTrap* saved_;
};

// MADV_POPULATE_READ (Linux 5.14), which older C headers do not name.
#ifdef MADV_POPULATE_READ
constexpr int kPopulateRead = MADV_POPULATE_READ;
#else
constexpr int kPopulateRead = 22;
#endif

int LowBit(unsigned long mask) { return mask == 0 ? 0 : std::countr_zero(mask); }

// One channel of a pixel value scaled to 8 bits.
unsigned char Channel(unsigned long pixel, unsigned long mask, int shift, int bits) {
  const unsigned long v = (pixel & mask) >> shift;
  if (bits >= 8) return static_cast<unsigned char>(v >> (bits - 8));
  return static_cast<unsigned char>(v * 255 / ((1ul << bits) - 1));
}

// Why rows of this layout cannot be converted, if they cannot.
okOrError CheckConvertible(std::size_t bytes_per_line, int width, int height, const PixelLayout& layout) {
  const int bpp = layout.BitsPerPixel;
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    return base::Err("convert screen image: {} bits per pixel are not supported", bpp);
  }
  if (width < 0 || height < 0) return base::Err("convert screen image: negative size {}x{}", width, height);
  if (bytes_per_line < static_cast<std::size_t>(bpp / 8) * static_cast<std::size_t>(width)) {
    return base::Err("convert screen image: rows of {} bytes hold fewer than {} pixels", bytes_per_line, width);
  }
  return base::Ok();
}

// Writes height rows in format to dst (width pixels a row, no gaps); the
// layout has passed CheckConvertible.
void ConvertRows(const unsigned char* data, std::size_t bytes_per_line, int width, int height,
                 const PixelLayout& layout, PixelFormat format, unsigned char* dst) {
  const int bpp = layout.BitsPerPixel;
  const std::size_t bytes = static_cast<std::size_t>(bpp / 8);
  const bool common = bpp == 32 && !layout.BigEndian && layout.RedMask == 0xff0000 && layout.GreenMask == 0xff00 &&
                      layout.BlueMask == 0xff;
  const bool rgb = format == PixelFormat::kRGB;
  const std::size_t out = static_cast<std::size_t>(ChannelsOf(format));
  if (common) {
    // The layout of nearly every true-colour server: B, G, R, pad. One loop
    // per format keeps the inner one free of a test per pixel.
    for (int y = 0; y < height; ++y) {
      const unsigned char* src = data + static_cast<std::size_t>(y) * bytes_per_line;
      if (rgb) {
        for (int x = 0; x < width; ++x, src += 4, dst += 3) {
          dst[0] = src[2];
          dst[1] = src[1];
          dst[2] = src[0];
        }
      } else {
        for (int x = 0; x < width; ++x, src += 4, dst += 4) {
          dst[0] = src[2];
          dst[1] = src[1];
          dst[2] = src[0];
          dst[3] = 255;
        }
      }
    }
    return;
  }
  const int rs = LowBit(layout.RedMask), gs = LowBit(layout.GreenMask), bs = LowBit(layout.BlueMask);
  const int rb = std::popcount(layout.RedMask), gb = std::popcount(layout.GreenMask), bb = std::popcount(layout.BlueMask);
  for (int y = 0; y < height; ++y) {
    const unsigned char* src = data + static_cast<std::size_t>(y) * bytes_per_line;
    for (int x = 0; x < width; ++x, src += bytes, dst += out) {
      unsigned long p = 0;
      for (std::size_t i = 0; i < bytes; ++i) {
        const std::size_t at = layout.BigEndian ? i : bytes - 1 - i;
        p = (p << 8) | src[at];
      }
      dst[0] = rb > 0 ? Channel(p, layout.RedMask, rs, rb) : 0;
      dst[1] = gb > 0 ? Channel(p, layout.GreenMask, gs, gb) : 0;
      dst[2] = bb > 0 ? Channel(p, layout.BlueMask, bs, bb) : 0;
      if (!rgb) dst[3] = 255;
    }
  }
}

// The server's pixels come over in bands of about this many bytes, each
// converted into the one output picture as it arrives: a whole-screen
// XImage or segment beside the picture would double a capture's memory
// (448 MiB for an 8192 x 8192 screen read as RGB instead of 192).
constexpr std::size_t kBandBytes = std::size_t{4} << 20;

int BandRows(std::int64_t width, int bits_per_pixel) {
  const std::size_t row = static_cast<std::size_t>(width) * static_cast<std::size_t>(std::max(bits_per_pixel, 8) / 8);
  return static_cast<int>(std::max<std::size_t>(1, kBandBytes / std::max<std::size_t>(row, 1)));
}

// Called once Xlib has lost the connection (the server went away). Xlib's
// default here ends the process; the program outlives its display, so the
// connection is only marked lost and every later call on it fails.
void OnConnectionLost(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

class x11Connection final : public Connection {
 public:
  explicit x11Connection(Display* d) : display_(d) {
    AddDisplay(d);
    XSetIOErrorExitHandler(d, &OnConnectionLost, &lost_);
    root_ = DefaultRootWindow(d);
    const int screen = DefaultScreen(d);
    width_ = DisplayWidth(d, screen);
    height_ = DisplayHeight(d, screen);
    visual_ = DefaultVisual(d, screen);
    depth_ = DefaultDepth(d, screen);
    shm_ = XShmQueryExtension(d) && probeSharedMemory();
  }
  ~x11Connection() override {
    XCloseDisplay(display_);
    RemoveDisplay(display_);
  }
  x11Connection(const x11Connection&) = delete;
  x11Connection& operator=(const x11Connection&) = delete;

  Rect Root() const override { return Rect{0, 0, width_, height_}; }
  bool SharedMemory() const override { return shm_; }
  // Whether Xlib has given the connection up; every later call fails.
  bool Lost() const { return lost_; }
  // The connection's socket, which the capture owner shuts down to end a
  // read the server does not answer.
  int Socket() const { return ConnectionNumber(display_); }

  base::Result<std::vector<Monitor>> Monitors() override {
    if (lost_) return base::Err("XRRGetMonitors failed: the connection to the X server was lost");
    std::vector<Monitor> out;
    int event = 0, error = 0, major = 0, minor = 0;
    if (XRRQueryExtension(display_, &event, &error) && XRRQueryVersion(display_, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
      trapScope trap(display_, &lost_);
      int n = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(display_, root_, True, &n);
      if (auto st = trap.Check("XRRGetMonitors"); !st) {
        if (monitors != nullptr) XRRFreeMonitors(monitors);
        return tl::unexpected(st.error());
      }
      for (int i = 0; i < n; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        Monitor mon;
        if (char* name = m.name != None ? XGetAtomName(display_, m.name) : nullptr) {
          mon.Name = name;
          XFree(name);
        }
        mon.Bounds = Rect{m.x, m.y, m.x + m.width, m.y + m.height};
        mon.Primary = m.primary != 0;
        out.push_back(std::move(mon));
      }
      if (monitors != nullptr) XRRFreeMonitors(monitors);
    }
    if (out.empty()) out.push_back(Monitor{.Name = "screen", .Bounds = Root(), .Primary = true});
    return out;
  }

  base::Result<Image> Read(const Rect& r, ReadPath path, PixelFormat format) override {
    if (lost_) return base::Err("read screen: the connection to the X server was lost");
    if (r.Width() <= 0 || r.Height() <= 0 || r.Left < 0 || r.Top < 0 || r.Right > width_ || r.Bottom > height_) {
      return base::Err("read screen: rectangle {},{} {}x{} is not inside the root window {}x{}", r.Left, r.Top,
                       r.Width(), r.Height(), width_, height_);
    }
    if (path == ReadPath::kSharedMemory && !shm_) {
      return base::Err("XShmGetImage failed: the server offers no shared memory to this connection");
    }
    if (path == ReadPath::kGetImage || !shm_) return readGetImage(r, format);
    return readSharedMemory(r, format);
  }

  bool HasDirectRendering() override {
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(display_, "DRI3", &opcode, &event, &error) ||
           XQueryExtension(display_, "DRI2", &opcode, &event, &error);
  }

 private:
  // Whether a segment attaches: a server on another machine, or in another
  // IPC namespace, answers the extension but cannot see our memory.
  bool probeSharedMemory() {
    XShmSegmentInfo info{};
    info.shmid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (info.shmid < 0) return false;
    info.shmaddr = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    bool ok = info.shmaddr != reinterpret_cast<char*>(-1);
    if (ok) {
      info.readOnly = False;
      trapScope trap(display_, &lost_);
      XShmAttach(display_, &info);
      ok = static_cast<bool>(trap.Check("XShmAttach"));
      if (ok) {
        XShmDetach(display_, &info);
        XSync(display_, False);
      }
      shmdt(info.shmaddr);
    }
    shmctl(info.shmid, IPC_RMID, nullptr);
    return ok;
  }

  PixelLayout layoutOf(const XImage& img) const {
    return PixelLayout{.BitsPerPixel = img.bits_per_pixel,
                       .BigEndian = img.byte_order == MSBFirst,
                       .RedMask = visual_->red_mask,
                       .GreenMask = visual_->green_mask,
                       .BlueMask = visual_->blue_mask};
  }

  // The picture of r in format, its rows filled a band at a time by
  // read(top, rows, dst), which converts them into dst.
  template <class ReadBand>
  base::Result<Image> readBands(const Rect& r, PixelFormat format, ReadBand read) {
    Image out{.Width = static_cast<int>(r.Width()), .Height = static_cast<int>(r.Height()), .Format = format,
              .Pixels = {}};
    const std::size_t row = static_cast<std::size_t>(out.Width) * static_cast<std::size_t>(out.Channels());
    out.Pixels.resize(row * static_cast<std::size_t>(out.Height));
    const int band = BandRows(r.Width(), 32);
    for (int top = 0; top < out.Height; top += band) {
      const int rows = std::min(band, out.Height - top);
      unsigned char* dst = out.Pixels.data() + static_cast<std::size_t>(top) * row;
      if (auto st = read(r.Top + top, rows, dst); !st) return tl::unexpected(st.error());
    }
    return out;
  }

  base::Result<Image> readGetImage(const Rect& r, PixelFormat format) {
    return readBands(r, format, [&](int top, int rows, unsigned char* dst) -> okOrError {
      trapScope trap(display_, &lost_);
      XImage* img = XGetImage(display_, root_, r.Left, top, static_cast<unsigned>(r.Width()),
                              static_cast<unsigned>(rows), AllPlanes, ZPixmap);
      auto st = trap.Check("XGetImage");
      if (!st || img == nullptr) {
        if (img != nullptr) XDestroyImage(img);
        return base::Err(st ? base::Error("XGetImage failed: no image returned") : st.error());
      }
      const PixelLayout layout = layoutOf(*img);
      const auto pitch = static_cast<std::size_t>(img->bytes_per_line);
      auto ok = CheckConvertible(pitch, img->width, img->height, layout);
      if (ok && (img->width != r.Width() || img->height != rows)) {
        ok = base::Err("XGetImage failed: the server sent {}x{} pixels for {}x{}", img->width, img->height, r.Width(),
                       rows);
      }
      if (ok) {
        ConvertRows(reinterpret_cast<const unsigned char*>(img->data), pitch, img->width, rows, layout, format, dst);
      }
      XDestroyImage(img);
      return ok;
    });
  }

  // One segment of a band's size is attached once and read into band after
  // band.
  base::Result<Image> readSharedMemory(const Rect& r, PixelFormat format) {
    const int band = static_cast<int>(std::min<std::int64_t>(BandRows(r.Width(), 32), r.Height()));
    XShmSegmentInfo info{};
    XImage* img = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &info,
                                  static_cast<unsigned>(r.Width()), static_cast<unsigned>(band));
    if (img == nullptr) return base::Err("XShmCreateImage failed: no image returned");
    const std::size_t size = static_cast<std::size_t>(img->bytes_per_line) * static_cast<std::size_t>(img->height);
    info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (info.shmid < 0) {
      XDestroyImage(img);
      return base::Err("shmget failed: {}", std::strerror(errno));
    }
    info.shmaddr = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    if (info.shmaddr == reinterpret_cast<char*>(-1)) {
      const int err = errno;
      shmctl(info.shmid, IPC_RMID, nullptr);
      XDestroyImage(img);
      return base::Err("shmat failed: {}", std::strerror(err));
    }
    img->data = info.shmaddr;
    info.readOnly = False;
    base::Result<Image> out;
    {
      trapScope trap(display_, &lost_);
      XShmAttach(display_, &info);
      auto attached = trap.Check("XShmAttach");
      // Marked for removal now: it goes once both sides have detached, even
      // if this process ends first.
      shmctl(info.shmid, IPC_RMID, nullptr);
      if (!attached) {
        out = tl::unexpected(attached.error());
      } else {
        const PixelLayout layout = layoutOf(*img);
        const auto pitch = static_cast<std::size_t>(img->bytes_per_line);
        if (auto ok = CheckConvertible(pitch, img->width, band, layout); !ok) {
          out = tl::unexpected(ok.error());
        } else {
          out = readBands(r, format, [&](int top, int rows, unsigned char* dst) -> okOrError {
            // The last band may be shorter; the request takes the image's height.
            img->height = rows;
            const bool got = XShmGetImage(display_, root_, img, r.Left, top, AllPlanes);
            if (auto st = trap.Check("XShmGetImage"); !st) return st;
            if (!got) return base::Err("XShmGetImage failed: the server sent no image");
            // Map the segment's pages in one call rather than one fault per
            // page as the conversion walks them. Older kernels refuse the
            // advice; the faults then come as before.
            (void)madvise(info.shmaddr, pitch * static_cast<std::size_t>(rows), kPopulateRead);
            ConvertRows(reinterpret_cast<const unsigned char*>(img->data), pitch, img->width, rows, layout, format,
                        dst);
            return base::Ok();
          });
        }
        XShmDetach(display_, &info);
        if (!lost_) XSync(display_, False);
      }
    }
    img->data = nullptr;  // the segment is not Xlib's to free
    XDestroyImage(img);
    shmdt(info.shmaddr);
    return out;
  }

  Display* display_;
  ::Window root_ = 0;
  int width_ = 0;
  int height_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  bool shm_ = false;
  bool lost_ = false;  // set by Xlib's exit handler, read on this connection's thread
};

// A connection for a caller of Open: each call under the process's Xlib lock.
class lockedConnection final : public Connection {
 public:
  explicit lockedConnection(std::unique_ptr<x11Connection> c) : c_(std::move(c)) {}
  ~lockedConnection() override {
    std::lock_guard lock(XlibMu());
    c_.reset();
  }
  lockedConnection(const lockedConnection&) = delete;
  lockedConnection& operator=(const lockedConnection&) = delete;

  Rect Root() const override { return c_->Root(); }
  bool SharedMemory() const override { return c_->SharedMemory(); }
  base::Result<std::vector<Monitor>> Monitors() override {
    std::lock_guard lock(XlibMu());
    return c_->Monitors();
  }
  base::Result<Image> Read(const Rect& r, ReadPath path, PixelFormat format) override {
    std::lock_guard lock(XlibMu());
    return c_->Read(r, path, format);
  }
  bool HasDirectRendering() override {
    std::lock_guard lock(XlibMu());
    return c_->HasDirectRendering();
  }

 private:
  std::unique_ptr<x11Connection> c_;
};

base::Result<std::unique_ptr<x11Connection>> OpenX11(std::string_view display, std::string_view wayland_display) {
  if (base::TrimSpace(display).empty()) {
    if (!base::TrimSpace(wayland_display).empty()) {
      return base::Err("no X11 display: screen capture is not supported on a Wayland session without X11");
    }
    return base::Err("no X11 display");
  }
  const std::string name(display);
  std::lock_guard lock(XlibMu());
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return base::Err("XOpenDisplay failed: cannot open display {}", base::Quote(name));
  return std::make_unique<x11Connection>(d);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The socket path of a local display (":N", ":N.S", "unix:N"); empty for a
// display on another host, which the probe leaves to Xlib.
std::string LocalSocketPath(std::string_view display) {
  if (display.starts_with("unix:")) display.remove_prefix(4);
  if (!display.starts_with(":")) return "";
  display.remove_prefix(1);
  std::size_t n = 0;
  while (n < display.size() && display[n] >= '0' && display[n] <= '9') ++n;
  if (n == 0 || (n < display.size() && display[n] != '.')) return "";
  return "/tmp/.X11-unix/X" + std::string(display.substr(0, n));
}

// Whether the server of a local display answers a connection's opening
// within the bound. XOpenDisplay waits for that answer without a limit and
// nothing can end it from outside (its socket is not ours until it
// returns), so a stopped server is found here first, on a socket of our own
// that the poll bounds. Any answer (even "authentication required") will do.
okOrError ProbeLocalServer(std::string_view display, std::chrono::milliseconds bound) {
  const std::string path = LocalSocketPath(display);
  if (path.empty()) return base::Ok();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Ok();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  okOrError st = base::Ok();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS ||
      errno == EAGAIN) {
    // The connection setup: little-endian, protocol 11.0, no authorisation.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto left = [&] {
      return static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    };
    bool answered = false;
    if (::poll(&p, 1, left()) == 1 && (p.revents & POLLOUT) != 0 &&
        ::send(fd, setup, sizeof setup, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof setup)) {
      p.events = POLLIN;
      int r = 0;
      while ((r = ::poll(&p, 1, left())) < 0 && errno == EINTR) {
      }
      answered = r == 1;
    }
    if (!answered) {
      st = base::Err("XOpenDisplay failed: the X server of {} did not answer within {}", base::Quote(display),
                     base::FormatDuration(bound));
    }
  }
  // A socket that cannot be reached is left to XOpenDisplay, which says so.
  ::close(fd);
  return st;
}

// The process's one capture owner: callers queue jobs, its thread runs them
// one at a time on the one connection it keeps. A caller waits for its job
// only until its deadline; a job the server does not answer is ended by
// shutting the connection's socket down, which makes Xlib's read fail and
// the job return, so the thread is never lost to a stopped server. The only
// wait nothing can end is XOpenDisplay's, in the moment between the probe
// and the open; callers then time out until the server goes on. The owner
// lives as long as the process and its thread ends with it: no caller ever
// waits on the thread beyond its deadline, so nothing joins it.
class captureOwner {
 public:
  using Work = std::function<void(x11Connection* conn, const base::Error* open_error)>;

  struct job {
    Work work;
    bool cancelled = false;  // guarded by mu_
  };

  captureOwner() : thread_([this] { run(); }) {}

  void Submit(const std::shared_ptr<job>& j) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(j);
    }
    cv_.notify_one();
  }

  // Gives j up: a waiting job is never run; a running one has its socket
  // shut down so that the thread comes back and drops the connection.
  void Abandon(const std::shared_ptr<job>& j) {
    std::lock_guard lock(mu_);
    j->cancelled = true;
    if (running_ == j) {
      if (running_socket_ >= 0) ::shutdown(running_socket_, SHUT_RDWR);
      return;
    }
    // Gone from the queue at once: while the thread is held up, callers
    // that give up must not pile their jobs up behind it.
    std::erase(queue_, j);
  }

 private:
  void run() {
    // A write to a socket shut down under it raises SIGPIPE; held back on
    // this thread the write fails instead and Xlib reports a lost connection.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    for (;;) {
      std::shared_ptr<job> j;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        j = std::move(queue_.front());
        queue_.pop_front();
        if (j->cancelled) continue;
      }
      std::lock_guard xlib(XlibMu());
      base::Error open_error("");
      x11Connection* conn = connection(open_error);
      {
        std::lock_guard lock(mu_);
        if (j->cancelled) continue;
        running_ = j;
        running_socket_ = conn != nullptr ? conn->Socket() : -1;
      }
      j->work(conn, conn != nullptr ? nullptr : &open_error);
      bool abandoned = false;
      {
        std::lock_guard lock(mu_);
        abandoned = j->cancelled;
        running_.reset();
        running_socket_ = -1;
      }
      // A connection whose read was cut off may hold half a reply; a lost
      // one answers nothing. The next job opens a fresh one.
      if (conn_ != nullptr && (abandoned || conn_->Lost())) dropConnection();
    }
  }

  // Whether the server has closed the kept connection (it ended, and a new
  // one may now have its display number): the socket reads end of file.
  bool serverClosed() const {
    char byte = 0;
    const ssize_t n = ::recv(conn_->Socket(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  // Closes the connection without waiting on the server: with the socket
  // shut down first, XCloseDisplay's last sync fails at once rather than
  // waiting for a server that may be stopped.
  void dropConnection() {
    ::shutdown(conn_->Socket(), SHUT_RDWR);
    conn_.reset();
  }

  // The connection for $DISPLAY as it is now, opened when there is none or
  // the display changed.
  x11Connection* connection(base::Error& open_error) {
    const std::string display = Getenv("DISPLAY");
    if (conn_ != nullptr && (display != conn_display_ || serverClosed())) dropConnection();
    if (conn_ != nullptr) return conn_.get();
    if (auto st = ProbeLocalServer(display, kCaptureBound); !st) {
      open_error = st.error();
      return nullptr;
    }
    auto c = OpenX11(display, Getenv("WAYLAND_DISPLAY"));
    if (!c) {
      open_error = c.error();
      return nullptr;
    }
    conn_ = std::move(*c);
    conn_display_ = display;
    return conn_.get();
  }

  std::mutex mu_;  // guards queue_, running_, running_socket_ and the jobs' cancelled flags
  std::condition_variable cv_;
  std::deque<std::shared_ptr<job>> queue_;
  std::shared_ptr<job> running_;
  int running_socket_ = -1;
  // Used by the thread alone.
  std::unique_ptr<x11Connection> conn_;
  std::string conn_display_;
  std::thread thread_;
};

captureOwner& Owner() {
  // Never destroyed: see captureOwner.
  static captureOwner* owner = new captureOwner();
  return *owner;
}

// Runs work on the owner and waits for its result until ctx ends or the
// bound passes.
template <class T>
base::Result<T> OnOwner(const base::Context& ctx, std::function<base::Result<T>(x11Connection&)> work) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  auto result = std::make_shared<std::promise<base::Result<T>>>();
  std::future<base::Result<T>> done = result->get_future();
  auto j = std::make_shared<captureOwner::job>();
  j->work = [result, work = std::move(work)](x11Connection* conn, const base::Error* open_error) {
    if (conn == nullptr) {
      result->set_value(tl::unexpected(*open_error));
      return;
    }
    result->set_value(work(*conn));
  };
  Owner().Submit(j);
  const auto bound = std::chrono::steady_clock::now() + kCaptureBound;
  // A future cannot be woken by the context's end, so the wait goes in short
  // slices, which notice that end soon enough for a capture.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (done.wait_until(std::min(bound, now + kSlice)) == std::future_status::ready) return done.get();
    if (ctx.Done()) {
      Owner().Abandon(j);
      return tl::unexpected(ctx.Err().error());
    }
    if (std::chrono::steady_clock::now() >= bound) {
      Owner().Abandon(j);
      return base::Err("screen capture timed out after {}", base::FormatDuration(kCaptureBound));
    }
  }
}

}  // namespace

base::Result<Layout> DescribeScreen(const base::Context& ctx) {
  return OnOwner<Layout>(ctx, [](x11Connection& c) -> base::Result<Layout> {
    auto monitors = c.Monitors();
    if (!monitors) return tl::unexpected(monitors.error());
    return Layout{.Root = c.Root(), .Monitors = std::move(*monitors), .SharedMemory = c.SharedMemory()};
  });
}

base::Result<Image> ReadScreen(const base::Context& ctx, const Rect& r, ReadPath path, PixelFormat format) {
  return OnOwner<Image>(ctx, [r, path, format](x11Connection& c) { return c.Read(r, path, format); });
}

base::Result<Image> ConvertPixels(const unsigned char* data, std::size_t bytes_per_line, int width, int height,
                                  const PixelLayout& layout, PixelFormat format) {
  if (auto st = CheckConvertible(bytes_per_line, width, height, layout); !st) return tl::unexpected(st.error());
  Image out{.Width = width, .Height = height, .Format = format, .Pixels = {}};
  out.Pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                    static_cast<std::size_t>(out.Channels()));
  ConvertRows(data, bytes_per_line, width, height, layout, format, out.Pixels.data());
  return out;
}

base::Result<std::unique_ptr<Connection>> Open(std::string_view display, std::string_view wayland_display) {
  auto c = OpenX11(display, wayland_display);
  if (!c) return tl::unexpected(c.error());
  return std::unique_ptr<Connection>(std::make_unique<lockedConnection>(std::move(*c)));
}

base::Result<std::unique_ptr<Connection>> OpenFromEnvironment() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return Open(display != nullptr ? display : "", wayland != nullptr ? wayland : "");
}

}  // namespace brindell::platform::screen
