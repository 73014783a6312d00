// The main window and the tray as the rest of the program sees them,
// whichever backend draws them: the WebKitGTK window under a display, or the
// headless stand-in whose panel a browser shows. Calls may come from any
// thread; a backend passes the ones that need its UI thread on to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::shell {

// A system icon made from an image by the backend; 0 means none.
using IconHandle = std::uintptr_t;

enum class IconSize { kLarge, kSmall };

enum class WindowEvent { kMoved, kResized, kMaximised, kUnmaximised, kWebviewReady };

class Window {
 public:
  virtual ~Window() = default;

  // Runs fn on every later ev; backends call Fire from their event tasks.
  void On(WindowEvent ev, std::function<void()> fn);
  void Fire(WindowEvent ev);
  // The hook runs before the window closes; returning true keeps it open.
  void SetClosingHook(std::function<bool()> hook);
  // Asks the hook; true iff the close is to go ahead.
  bool ShouldClose();

  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Restores a minimised window.
  virtual void Restore() = 0;
  virtual void Focus() = 0;
  virtual void Maximise() = 0;

  // The current size and position in screen pixels.
  virtual void Size(std::int64_t* width, std::int64_t* height) const = 0;
  virtual void Position(std::int64_t* x, std::int64_t* y) const = 0;
  virtual bool IsMaximised() const = 0;
  virtual bool IsMinimised() const = 0;
  virtual bool IsVisible() const = 0;

  // The backend's own handle of the window, 0 while it has none (not yet
  // realised, or a backend without native windows).
  virtual std::uintptr_t NativeHandle() const = 0;
  // Makes a system icon of size from PNG bytes; 0 when that fails.
  virtual IconHandle CreateIcon(std::string_view png, IconSize size) = 0;
  virtual void DestroyIcon(IconHandle icon) = 0;
  // Puts the icons on the window. Waits for the UI thread.
  virtual void SetIcons(IconHandle big, IconHandle small) = 0;

 private:
  std::mutex handlers_mu_;  // guards handlers_ and closing_hook_
  std::map<WindowEvent, std::vector<std::function<void()>>> handlers_;
  std::function<bool()> closing_hook_;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // PNG bytes of the icon shown on a light panel / on a dark one.
  virtual void SetIcon(std::string_view png) = 0;
  virtual void SetDarkModeIcon(std::string_view png) = 0;
  virtual void SetTooltip(std::string_view text) = 0;
};

}  // namespace brindell::shell
