#include "shell/identity.h"

#include "base/text/text.h"
#include "config/config.h"
#include "embedded/shell_icons.h"

namespace brindell::shell {

std::string desktopAppName() { return config::IsDevMode() ? "Brindell Dev" : "Brindell"; }

std::string desktopWindowTitle(std::string_view version) {
  std::string name = desktopAppName();
  if (base::TrimSpace(version).empty()) return name;
  return name + " " + std::string(version);
}

std::string desktopWindowTitle() { return desktopWindowTitle(BRINDELL_VERSION); }

std::string desktopWebviewUserDataPath(std::string_view data_dir) {
  if (base::TrimSpace(data_dir).empty()) return "";
  std::string dir(data_dir);
  if (!base::HasSuffix(dir, "/") && !base::HasSuffix(dir, "\\")) dir += "/";
  return base::ReplaceAll(dir + "webview2", "\\", "/");
}

std::string_view LightThemeIcon() { return *embedded::shell_icons().Read("light.png"); }
std::string_view DarkThemeIcon() { return *embedded::shell_icons().Read("dark.png"); }

void windowsThemeIcons::SetTheme(std::string_view theme) {
  bool light = theme == "light";
  if (!window_ || window_->NativeHandle() == 0) return;
  window_->SetIcons(light ? lightLarge : darkLarge, light ? lightSmall : darkSmall);
}

void windowsThemeIcons::Close() {
  std::call_once(closeOnce, [this] {
    for (IconHandle* h : {&lightLarge, &lightSmall, &darkLarge, &darkSmall}) {
      if (*h != 0 && window_) window_->DestroyIcon(*h);
      *h = 0;
    }
  });
}

base::Result<std::unique_ptr<windowThemeIconController>> newWindowThemeIconController(
    std::shared_ptr<Window> window, std::string_view light, std::string_view dark) {
  if (!window) return base::Err("create light taskbar icon: no window");
  auto icons = std::make_unique<windowsThemeIcons>(window);
  struct Step {
    IconHandle* handle;
    std::string_view png;
    IconSize size;
    const char* what;
  } steps[] = {
      {&icons->lightLarge, light, IconSize::kLarge, "create light taskbar icon: {}"},
      {&icons->lightSmall, light, IconSize::kSmall, "create light window icon: {}"},
      {&icons->darkLarge, dark, IconSize::kLarge, "create dark taskbar icon: {}"},
      {&icons->darkSmall, dark, IconSize::kSmall, "create dark window icon: {}"},
  };
  for (const auto& s : steps) {
    *s.handle = window->CreateIcon(s.png, s.size);
    if (*s.handle == 0) {
      icons->Close();
      return base::Err(base::Error(fmt::format(fmt::runtime(s.what), "the image could not be made into an icon")));
    }
  }
  return std::unique_ptr<windowThemeIconController>(std::move(icons));
}

base::Result<std::function<void()>> registerThemeIconSwitcher(Application& app, std::shared_ptr<Window> window,
                                                               std::shared_ptr<Tray> tray) {
  auto controller = newWindowThemeIconController(window, LightThemeIcon(), DarkThemeIcon());
  if (!controller) return tl::unexpected(controller.error());
  std::shared_ptr<windowThemeIconController> icons(std::move(*controller));
  std::uint64_t id = app.Events().On(std::string(kThemeChangedEvent), [icons, tray](const nlohmann::json& data) {
    if (!data.is_string()) return;
    const auto& theme = data.get_ref<const std::string&>();
    if (theme != "light" && theme != "dark") return;
    icons->SetTheme(theme);
    if (!tray) return;
    std::string_view image = theme == "light" ? LightThemeIcon() : DarkThemeIcon();
    tray->SetIcon(image);
    tray->SetDarkModeIcon(image);
    tray->SetTooltip(desktopAppName());
  });
  EventHub* events = &app.Events();
  return std::function<void()>([events, id, icons] {
    events->Off(id);
    icons->Close();
  });
}

}  // namespace brindell::shell
