// A private X server for tests and benchmarks: Xvfb on a free display
// number with one screen of a given size, its RandR monitors set with
// `xrandr --setmonitor`, and a client that covers rectangles with windows
// showing a known pattern, so a capture can be compared pixel for pixel.
#pragma once

#include "base/error/error.h"
#include "platform/process/process.h"
#include "platform/screen/screen.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace brindell::testkit {

inline constexpr const char* kXvfbProgram = "/usr/bin/Xvfb";
inline constexpr const char* kXrandrProgram = "/usr/bin/xrandr";

// Why the X server tests cannot run here ("" when they can): Xvfb or xrandr missing.
std::string XServerMissing();

class XServer {
 public:
  // Xvfb with one 24-bit screen of width x height, kept from resetting when
  // its last client leaves (monitors and windows would go with a reset).
  static base::Result<std::unique_ptr<XServer>> Start(int width, int height);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N", as $DISPLAY names it.
  const std::string& Display() const { return display_; }
  // Replaces the output's monitor with the first of these and adds the others
  // (no outputs of their own), as a user splits a wide screen.
  base::Status SetMonitors(const std::vector<platform::screen::Monitor>& monitors);
  // Sends sig to the server: SIGSTOP stalls it as a hung server would be,
  // SIGCONT lets it go on.
  base::Status Signal(int sig) { return xvfb_->Signal(sig); }

 private:
  XServer(std::shared_ptr<platform::Process> p, std::string display) : xvfb_(std::move(p)), display_(std::move(display)) {}
  std::shared_ptr<platform::Process> xvfb_;
  std::string display_;
};

// The pattern's colour at (x, y) of a rectangle shown with seed: red, green
// and blue, never dark enough to read as black.
std::array<unsigned char, 3> PatternAt(int seed, int x, int y);

// A client connection that keeps pattern windows on the screen while it lives.
class PatternClient {
 public:
  static base::Result<std::unique_ptr<PatternClient>> Open(const std::string& display);
  virtual ~PatternClient() = default;
  // Covers r with an undecorated window whose pixel (x, y) is PatternAt(seed, x, y);
  // returns once the server has drawn it.
  virtual base::Status Show(const platform::screen::Rect& r, int seed) = 0;
};

}  // namespace brindell::testkit
