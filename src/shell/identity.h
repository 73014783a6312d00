// Who the window says it is: the application's name and title, the
// webview's data folder, and the two theme icons with the switcher that
// follows the web panel between its light and dark themes.
#pragma once

#include "base/error/error.h"
#include "shell/application.h"
#include "shell/window/window.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace brindell::shell {

// The panel's event when its theme changes; its data is "light" or "dark".
inline constexpr std::string_view kThemeChangedEvent = "app:theme-changed";

// "Brindell", or "Brindell Dev" in a development build. Also the tray's tooltip.
std::string desktopAppName();
// The name, a blank and version; the name alone when version is blank.
std::string desktopWindowTitle(std::string_view version);
// desktopWindowTitle with this build's version.
std::string desktopWindowTitle();
// "<data folder>/webview2" with forward slashes; "" for a blank folder.
std::string desktopWebviewUserDataPath(std::string_view data_dir);

// The 1024 x 1024 PNG icons carried in the executable; the dark one is also
// the application's icon.
std::string_view LightThemeIcon();
std::string_view DarkThemeIcon();

class windowThemeIconController {
 public:
  virtual ~windowThemeIconController() = default;
  // The light icons for exactly "light", the dark ones otherwise.
  virtual void SetTheme(std::string_view theme) = 0;
  // Destroys the icons; safe to call more than once.
  virtual void Close() = 0;
};

class windowsThemeIcons : public windowThemeIconController {
 public:
  explicit windowsThemeIcons(std::shared_ptr<Window> window) : window_(std::move(window)) {}
  ~windowsThemeIcons() override { Close(); }
  void SetTheme(std::string_view theme) override;
  void Close() override;

 private:
  friend base::Result<std::unique_ptr<windowThemeIconController>> newWindowThemeIconController(
      std::shared_ptr<Window> window, std::string_view light, std::string_view dark);

  std::shared_ptr<Window> window_;
  IconHandle lightLarge = 0, lightSmall = 0, darkLarge = 0, darkSmall = 0;
  std::once_flag closeOnce;
};

// Makes the four icons (light large and small, dark large and small); a
// failure destroys those already made.
base::Result<std::unique_ptr<windowThemeIconController>> newWindowThemeIconController(
    std::shared_ptr<Window> window, std::string_view light, std::string_view dark);

// Follows kThemeChangedEvent: the window's icons, the tray's icons and its
// tooltip. Returns the action that stops following and destroys the icons.
base::Result<std::function<void()>> registerThemeIconSwitcher(Application& app, std::shared_ptr<Window> window,
                                                               std::shared_ptr<Tray> tray);

}  // namespace brindell::shell
