// The window backend lives in a module of its own (the WebKitGTK stack is
// large: loading it costs a good part of a second and tens of MiB), loaded
// only when a window is wanted and a display is named. The module sits next
// to the executable and resolves the shell's core from it.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "shell/application.h"
#include "shell/headless.h"
#include "shell/notifications.h"

#include <memory>
#include <string>

namespace brindell::shell {

// The origin of the window's pages (the module serves them under its own
// URI scheme): the panel's origin, for the API's cross-origin rules.
inline constexpr std::string_view kWindowPanelOrigin = "brindell://app";

// The module's file name beside the executable.
inline constexpr std::string_view kDesktopModuleFile = "libbrindell-shell-gtk.so";

// What the module offers; its entry point returns one of these.
struct DesktopModule {
  // True iff a display is named and GTK can open it.
  bool (*DisplayAvailable)();
  // The window backend (it must be made, run and ended on the main thread).
  BackendFactory (*WindowBackend)();
  // The desktop's notification server on the session bus.
  base::Result<std::shared_ptr<Notifier>> (*NewDesktopNotifier)(std::string app_name);
  // A picture of the screen as PNG bytes ("" the whole screen, "x,y,width,height" a part).
  base::Result<std::string> (*CaptureScreenImage)(const base::Context& ctx, const std::string& scope);
};

// The entry point's name and type.
inline constexpr const char* kDesktopModuleEntry = "brindell_desktop_module_v1";
using DesktopModuleEntry = const DesktopModule* (*)();

// Loads the module once (later calls give the same answer); an error says
// why it cannot be used.
base::Result<const DesktopModule*> LoadDesktopModule();

// The window backend when headless is not asked, a display is named and the
// module loads and opens it; else the headless backend, with the reason
// logged once. *window (when given) says which it chose.
BackendFactory ChooseDesktopBackend(bool headless, HeadlessOptions headless_options = {}, bool* window = nullptr);

}  // namespace brindell::shell
