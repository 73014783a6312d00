/*
 * Decides where the window opens from the saved settings and writes its geometry back as it
 * changes. At start, windowStateOptionsFromConfig checks the saved place against the present
 * screens. Later, wireWindowState turns window events into ScheduleSave calls, and the store's
 * timer thread runs SaveNow once the deadline passes; closing the window saves at once. The
 * deadline timer_ is shared between callers and the timer thread under mu_, which must not be held
 * when SaveNow is called.
 */
#include "shell/window/window_state.h"

#include <algorithm>

namespace brindell::shell {

namespace {

// The area of a screen a window may use: its work area when that has a
// size, else its full bounds.
windowStateRect UsableArea(const windowStateScreen& s) {
  if (s.WorkArea.Width >= 1 && s.WorkArea.Height >= 1) return s.WorkArea;
  return s.Bounds;
}

std::optional<windowStateRect> CentreOnFirstScreen(std::int64_t width, std::int64_t height,
                                                   const std::vector<windowStateScreen>& screens) {
  for (const auto& s : screens) {
    windowStateRect area = UsableArea(s);
    if (area.Width <= 0 || area.Height <= 0) continue;
    windowStateRect out{area.X, area.Y, width, height};
    // On an area 1920 wide starting at X 0, a 1280 wide window lands at X 320. One wider than the
    // area stays at its left edge, which keeps its top left corner in reach.
    if (width < area.Width) out.X += (area.Width - width) / 2;
    if (height < area.Height) out.Y += (area.Height - height) / 2;
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<windowStateRect> windowStateIntersect(const windowStateRect& a, const windowStateRect& b) {
  std::int64_t left = std::max(a.X, b.X);
  std::int64_t right = std::min(a.X + a.Width, b.X + b.Width);
  std::int64_t top = std::max(a.Y, b.Y);
  std::int64_t bottom = std::min(a.Y + a.Height, b.Y + b.Height);
  // Rectangles that merely touch do not overlap. With X 0 and X 60, both 100 wide, left is 60 and
  // right 100, giving a width of 40.
  if (left >= right || top >= bottom) return std::nullopt;
  return windowStateRect{left, top, right - left, bottom - top};
}

// True if one screen alone shows enough of rect; parts on several screens are not added up.
bool windowStateRectVisible(const windowStateRect& rect, const std::vector<windowStateScreen>& screens) {
  if (rect.Width < 1 || rect.Height < 1) return false;
  // With no screen known there is nothing to judge by, so the saved position is trusted.
  if (screens.empty()) return true;
  // A 1280x720 window needs a 200x120 piece in view; a window smaller than that must be in view
  // whole, or pass the area test below.
  const std::int64_t need_w = std::min<std::int64_t>(rect.Width, 200);
  const std::int64_t need_h = std::min<std::int64_t>(rect.Height, 120);
  const std::int64_t area = rect.Width * rect.Height;
  for (const auto& s : screens) {
    windowStateRect usable = UsableArea(s);
    if (usable.Width <= 0 || usable.Height <= 0) continue;
    auto overlap = windowStateIntersect(rect, usable);
    if (!overlap) continue;
    if (overlap->Width >= need_w && overlap->Height >= need_h) return true;
    // A quarter of the area is enough, compared in whole numbers: for a 100x100 window with 50x50
    // in view, 2500 * 100 equals 10000 * 25 and passes.
    if (area > 0 && overlap->Width * overlap->Height * 100 >= area * 25) return true;
  }
  return false;
}

windowStateOptions windowStateOptionsFromConfig(std::int64_t width, std::int64_t height, std::int64_t x,
                                                std::int64_t y, bool positioned, bool maximized,
                                                const std::vector<windowStateScreen>& screens) {
  windowStateOptions out;
  // A size of zero or less means none was saved and takes the default; a positive one that is too
  // small is raised to the minimum.
  out.Width = std::max(width <= 0 ? kDefaultWindowWidth : width, kMinWindowWidth);
  out.Height = std::max(height <= 0 ? kDefaultWindowHeight : height, kMinWindowHeight);
  out.StartMaximized = maximized;
  if (!positioned) return out;
  // A screen left of or above the main one has negative coordinates, so
  // the sign of a saved position says nothing about whether it is on screen.
  if (windowStateRectVisible({x, y, out.Width, out.Height}, screens)) {
    out.X = x;
    out.Y = y;
    out.Positioned = true;
    return out;
  }
  // Reached when screens are known but show too little of the saved place. If none of them has a
  // usable area, the result stays unpositioned.
  if (auto centred = CentreOnFirstScreen(out.Width, out.Height, screens)) {
    out.X = centred->X;
    out.Y = centred->Y;
    out.Positioned = true;
  }
  return out;
}

base::Status saveWindowStateConfig(const config::ConfigLoader& loader, std::int64_t width, std::int64_t height,
                                   std::int64_t x, std::int64_t y, bool maximised, bool minimised) {
  // A configuration that cannot be read ends the save here, before anything is written. This copy
  // is also the fallback if the second read below fails.
  auto loaded = loader.Load();
  if (!loaded) return tl::unexpected(loaded.error());
  config::Config cfg = std::move(*loaded);
  return loader.Update(&cfg, [&](config::Config& c) {
    // Read the file again under the writer lock: a service that saved between
    // the first read and now would otherwise lose its change to this write.
    if (auto fresh = loader.Load()) c = std::move(*fresh);
    c.Window.Maximized = maximised;
    // A maximised or minimised window does not report its normal geometry, so the last normal size
    // and place stay in the file for when it is restored. Maximized itself is written either way.
    if (!minimised && !maximised && width >= kMinWindowWidth && height >= kMinWindowHeight) {
      c.Window.Width = width;
      c.Window.Height = height;
      c.Window.X = x;
      c.Window.Y = y;
      c.Window.Positioned = true;
    }
  });
}

windowStateStore::windowStateStore(std::shared_ptr<const config::ConfigLoader> loader, std::shared_ptr<Window> window,
                                   std::shared_ptr<logger::Logger> log, std::shared_ptr<const base::Clock> clock)
    : loader_(std::move(loader)), window_(std::move(window)), log_(std::move(log)), clock_(std::move(clock)) {
  // Started in the constructor's body, when the members the loop reads are already initialised.
  timer_thread_ = std::jthread([this](std::stop_token stop) { TimerLoop(stop); });
}

// Wakes the timer thread so that it can end. A save still waiting for its deadline is dropped, so
// whoever needs it calls SaveNow first.
windowStateStore::~windowStateStore() {
  timer_thread_.request_stop();
  timer_changed_.notify_all();
}

void windowStateStore::ScheduleSave(std::chrono::milliseconds delay) {
  if (!loader_ || !window_) return;
  {
    std::lock_guard lock(mu_);
    // Replaces any earlier deadline, so a burst of events ends in one save: with a 750 ms delay,
    // events at 0 and 500 ms save at 1250 ms.
    timer_ = clock_->Now() + delay;
  }
  timer_changed_.notify_all();
}

void windowStateStore::SaveNow() {
  if (!loader_ || !window_) return;
  {
    std::lock_guard lock(mu_);
    // This save covers whatever was scheduled, so the pending deadline is dropped.
    timer_.reset();
  }
  timer_changed_.notify_all();
  std::int64_t w = 0, h = 0, x = 0, y = 0;
  window_->Size(&w, &h);
  window_->Position(&x, &y);
  auto st = saveWindowStateConfig(*loader_, w, h, x, y, window_->IsMaximised(), window_->IsMinimised());
  if (!st && log_) log_->Warn("save window state failed", {{"error", st.error().message()}});
}

void windowStateStore::TimerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!timer_) {
      timer_changed_.wait(lock, stop, [&] { return timer_.has_value(); });
      continue;
    }
    // A copy, because ScheduleSave can replace timer_ while the wait has released the lock; the
    // predicate compares the two.
    auto due = *timer_;
    // A new schedule or a SaveNow moves or clears the deadline; wait again then.
    if (clock_->WaitUntil(timer_changed_, lock, stop, due, [&] { return timer_ != due; })) continue;
    // A stop request also ends the wait, and must not be taken for a deadline reached.
    if (stop.stop_requested()) break;
    timer_.reset();
    // SaveNow locks mu_ itself and would deadlock if it were still held here.
    lock.unlock();
    SaveNow();
    lock.lock();
  }
}

void wireWindowState(Window& window, std::shared_ptr<windowStateStore> store, bool start_maximised) {
  using std::chrono::milliseconds;
  // The store holds the window, so the window's handlers hold the store weakly.
  std::weak_ptr<windowStateStore> weak = store;
  auto schedule = [weak](milliseconds delay) {
    return [weak, delay] {
      if (auto s = weak.lock()) s->ScheduleSave(delay);
    };
  };
  // A plain pointer is enough: the window owns the handlers that use it.
  Window* w = &window;
  // Closing only hides the window: the geometry is saved while it is still shown, and returning
  // true makes ShouldClose refuse the close.
  window.SetClosingHook([weak, w] {
    if (auto s = weak.lock()) s->SaveNow();
    w->Hide();
    return true;
  });
  window.On(WindowEvent::kMoved, schedule(milliseconds(750)));
  window.On(WindowEvent::kResized, schedule(milliseconds(750)));
  window.On(WindowEvent::kMaximised, schedule(milliseconds(250)));
  window.On(WindowEvent::kUnmaximised, schedule(milliseconds(750)));
  // Fire copies its handlers and std::once_flag cannot be copied, so the copies share one flag. A
  // webview that becomes ready again does not maximise a window the user has since restored.
  auto maximised_once = std::make_shared<std::once_flag>();
  window.On(WindowEvent::kWebviewReady, [w, start_maximised, maximised_once] {
    if (start_maximised) std::call_once(*maximised_once, [w] { w->Maximise(); });
  });
}

void ShowWindowAction(Window* window) {
  if (window == nullptr) return;
  window->Show();
  // Restored before it is focused, since a minimised window has nothing on screen to take the
  // focus.
  if (window->IsMinimised()) window->Restore();
  window->Focus();
}

}  // namespace brindell::shell
