// The desktop backends under a display: the WebKitGTK 4.1 window with an
// Ayatana tray icon, the X11 screen capture, and the choice between this
// backend and the headless one at start-up.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "shell/application.h"
#include "shell/desktop_module.h"
#include "shell/headless.h"
#include "shell/notifications.h"

#include <string>

namespace brindell::shell::gtk {

// The URI scheme the window's pages are served under; the panel's origin
// is "brindell://app".
inline constexpr std::string_view kPanelScheme = "brindell";
inline constexpr std::string_view kPanelOrigin = kWindowPanelOrigin;

// True iff a display is named ($DISPLAY or $WAYLAND_DISPLAY) and GTK can open it.
bool DisplayAvailable();

// Whether WebKit can draw pages on a GPU here: a render node this user may
// open and, on X11, a server that hands buffers to it (DRI2 or DRI3). Xvfb
// and virtual machines without acceleration have neither, and there
// WebKit's GPU paths show a black window; the backend then draws in software.
bool DisplayDrawsWithGPU();

// The WebKitGTK backend. Must be made, run and ended on one thread (the
// process's main thread); fails when GTK cannot open the display.
BackendFactory GtkBackend();

// The WebKitGTK backend when a display is available and headless is not
// asked for, else the headless one with headless_options.
BackendFactory DesktopBackend(bool headless, HeadlessOptions headless_options = {});

// A picture of the X11 screen ($DISPLAY) as PNG bytes. Scope "" is the whole
// screen; "x,y,width,height" a part of it.
base::Result<std::string> CaptureScreenImage(const base::Context& ctx, const std::string& scope);

// The desktop's notification server (org.freedesktop.Notifications on the
// session bus); fails when there is no session bus. app_name names the sender.
base::Result<std::shared_ptr<Notifier>> NewDesktopNotifier(std::string app_name);

}  // namespace brindell::shell::gtk
