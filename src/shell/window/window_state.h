// Where the main window reopens: the saved size, position and maximised
// state of the configuration's window section made safe for the screens
// present now, and the store that writes the state back, debounced, while
// the window moves and resizes.
#pragma once

#include "base/error/error.h"
#include "base/sync/clock.h"
#include "config/loader.h"
#include "logger/logger.h"
#include "shell/window/window.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brindell::shell {

inline constexpr std::int64_t kMinWindowWidth = 1270;
inline constexpr std::int64_t kMinWindowHeight = 720;
inline constexpr std::int64_t kDefaultWindowWidth = 1280;
inline constexpr std::int64_t kDefaultWindowHeight = 720;

struct windowStateOptions {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t X = 0;
  std::int64_t Y = 0;
  bool Positioned = false;  // X and Y are to be used
  bool StartMaximized = false;

  bool operator==(const windowStateOptions&) const = default;
};

struct windowStateRect {
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;

  bool operator==(const windowStateRect&) const = default;
};

struct windowStateScreen {
  windowStateRect WorkArea;
  windowStateRect Bounds;
};

// Size held at or above the minimum (0 or less takes the default), the saved
// position kept when the rectangle is visible on some screen, else centred
// on the first usable screen; not positioned when nothing is saved or no
// screen is usable.
windowStateOptions windowStateOptionsFromConfig(std::int64_t width, std::int64_t height, std::int64_t x,
                                                std::int64_t y, bool positioned, bool maximized,
                                                const std::vector<windowStateScreen>& screens);

// True iff enough of rect lies on one screen's usable area: at least
// 200 x 120 pixels (each capped at rect's own side) or a quarter of rect.
// An empty screen list counts as visible.
bool windowStateRectVisible(const windowStateRect& rect, const std::vector<windowStateScreen>& screens);

// The overlap of a and b, or nullopt when they do not overlap.
std::optional<windowStateRect> windowStateIntersect(const windowStateRect& a, const windowStateRect& b);

// Writes the window's state into a freshly loaded configuration and saves
// it. The size and position change only for a normal window at least the
// minimum size; maximized is always written.
base::Status saveWindowStateConfig(const config::ConfigLoader& loader, std::int64_t width, std::int64_t height,
                                   std::int64_t x, std::int64_t y, bool maximised, bool minimised);

// Saves the main window's state: at once, or once after a burst of window
// events has been quiet for the delay (measured on clock). Owns one timer
// thread.
class windowStateStore {
 public:
  windowStateStore(std::shared_ptr<const config::ConfigLoader> loader, std::shared_ptr<Window> window,
                   std::shared_ptr<logger::Logger> log,
                   std::shared_ptr<const base::Clock> clock = base::SteadyClock());
  // Drops a pending save and joins the timer.
  ~windowStateStore();
  windowStateStore(const windowStateStore&) = delete;
  windowStateStore& operator=(const windowStateStore&) = delete;

  // Replaces any pending save by one after delay.
  void ScheduleSave(std::chrono::milliseconds delay);
  // Cancels the pending save and saves now. A failure is logged.
  void SaveNow();

 private:
  void TimerLoop(std::stop_token stop);

  std::shared_ptr<const config::ConfigLoader> loader_;
  std::shared_ptr<Window> window_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<const base::Clock> clock_;
  std::mutex mu_;  // guards timer_
  std::condition_variable_any timer_changed_;
  std::optional<base::Clock::TimePoint> timer_;
  std::jthread timer_thread_;
};

// Wires the main window to store: a move, a resize or un-maximising saves
// 750 ms later, maximising 250 ms later; closing saves at once, hides the
// window and keeps the application running; the first time the webview is
// ready the window is maximised when start_maximised says so.
void wireWindowState(Window& window, std::shared_ptr<windowStateStore> store, bool start_maximised);

// The show-window action of the tray, a notification and a second launch:
// shows the window, restores it when minimised and gives it the focus.
void ShowWindowAction(Window* window);

}  // namespace brindell::shell
