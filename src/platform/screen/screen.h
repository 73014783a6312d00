// The X11 screen: the one place that talks to the X server about what is on
// the screen. The process's captures go through one capture owner
// (DescribeScreen, ReadScreen): one thread, one connection to $DISPLAY kept
// open and reopened after an error, and a deadline on every call, because
// Xlib used from several threads at once corrupts the heap and a stopped
// server would otherwise hold its callers forever. It lists the outputs
// (RandR monitors, in root coordinates) and reads rectangles of the root
// window as 8-bit RGBA or RGB, through MIT-SHM when the server offers it.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::platform::screen {

// A rectangle in root-window coordinates; right and bottom are exclusive.
struct Rect {
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  std::int32_t Right = 0;
  std::int32_t Bottom = 0;

  std::int64_t Width() const { return static_cast<std::int64_t>(Right) - Left; }
  std::int64_t Height() const { return static_cast<std::int64_t>(Bottom) - Top; }
  bool operator==(const Rect&) const = default;
};

// One output of the screen.
struct Monitor {
  std::string Name;  // the RandR monitor's name ("screen" when the server has no RandR monitors)
  Rect Bounds;
  bool Primary = false;  // RandR's primary flag
};

// What a pixel of an Image holds. The screen's pixels are opaque, so RGB
// loses nothing and holds a large screen a quarter smaller (an 8192 x 8192
// one in 192 MiB instead of 256).
enum class PixelFormat {
  kRGBA,  // R, G, B, A (255)
  kRGB,   // R, G, B
};

// The bytes of one pixel in format.
constexpr int ChannelsOf(PixelFormat format) { return format == PixelFormat::kRGB ? 3 : 4; }

// 8-bit rows, top row first, of Format's channels.
struct Image {
  int Width = 0;
  int Height = 0;
  PixelFormat Format = PixelFormat::kRGBA;
  std::vector<unsigned char> Pixels;

  int Channels() const { return ChannelsOf(Format); }
};

// How the pixels of a rectangle are fetched.
enum class ReadPath {
  kAuto,          // shared memory when the connection has it, else XGetImage
  kSharedMemory,  // MIT-SHM only (fails without it)
  kGetImage,      // the plain request, which copies the pixels through the socket
};

// How the server lays out a pixel of an image (the ZPixmap of the visual).
struct PixelLayout {
  int BitsPerPixel = 32;  // 8, 16, 24 or 32
  bool BigEndian = false;  // a pixel's most significant byte comes first
  unsigned long RedMask = 0xff0000;
  unsigned long GreenMask = 0xff00;
  unsigned long BlueMask = 0xff;
};

// The pixels of data (height rows of bytes_per_line bytes) in format (alpha
// 255), each channel scaled from its mask's width to 8 bits. Fails on a
// layout it cannot read or rows shorter than width pixels.
base::Result<Image> ConvertPixels(const unsigned char* data, std::size_t bytes_per_line, int width, int height,
                                  const PixelLayout& layout, PixelFormat format = PixelFormat::kRGBA);

// An open connection to one X display of its own, for tools and tests that
// need one; the program's captures use DescribeScreen and ReadScreen. Its
// calls take the process's Xlib lock, so they never run beside the capture
// owner's, but they have no deadline.
class Connection {
 public:
  virtual ~Connection() = default;
  // The root window's rectangle (its origin is always (0, 0)).
  virtual Rect Root() const = 0;
  // Whether MIT-SHM reads work on this connection (local server, shared
  // memory attached).
  virtual bool SharedMemory() const = 0;
  // The active RandR monitors in the server's order; the whole root as one
  // monitor when the server has none.
  virtual base::Result<std::vector<Monitor>> Monitors() = 0;
  // The pixels of r in format, which must lie inside the root window. Errors
  // read "<X11 call> failed: <reason>".
  virtual base::Result<Image> Read(const Rect& r, ReadPath path = ReadPath::kAuto,
                                   PixelFormat format = PixelFormat::kRGBA) = 0;
  // Whether the server hands buffers to a GPU client (DRI2 or DRI3).
  virtual bool HasDirectRendering() = 0;
};

// The display named as $DISPLAY names it. An empty display fails with
// "no X11 display", or, when wayland_display is set, says that a Wayland
// session without X11 is not supported.
base::Result<std::unique_ptr<Connection>> Open(std::string_view display, std::string_view wayland_display = {});
// Open over $DISPLAY and $WAYLAND_DISPLAY as they are now.
base::Result<std::unique_ptr<Connection>> OpenFromEnvironment();

// The longest a call of the capture owner waits, whatever its caller's
// context allows: past it the call fails with "screen capture timed out
// after 5s" and the connection is dropped (the next call opens a new one).
inline constexpr std::chrono::seconds kCaptureBound{5};

// What the screen of $DISPLAY shows now.
struct Layout {
  Rect Root;
  std::vector<Monitor> Monitors;  // as Connection::Monitors lists them
  bool SharedMemory = false;
};

// The layout of $DISPLAY, asked by the capture owner. Fails with ctx's error
// when ctx ends first, with "screen capture timed out after 5s" past the
// bound, and with Open's and Monitors' errors.
base::Result<Layout> DescribeScreen(const base::Context& ctx);
// The pixels of r on $DISPLAY in format, read by the capture owner; errors
// as DescribeScreen's and Connection::Read's.
base::Result<Image> ReadScreen(const base::Context& ctx, const Rect& r, ReadPath path = ReadPath::kAuto,
                               PixelFormat format = PixelFormat::kRGBA);

}  // namespace brindell::platform::screen
