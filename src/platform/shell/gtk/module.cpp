// The window module's entry point: the program loads this file only when it
// opens a window (see platform/shell/desktop_module.h).
#include "platform/shell/desktop_module.h"
#include "platform/shell/gtk/gtk.h"

namespace {

const brindell::platform::shell::DesktopModule kModule{
    &brindell::platform::shell::gtk::DisplayAvailable,
    &brindell::platform::shell::gtk::GtkBackend,
    &brindell::platform::shell::gtk::NewDesktopNotifier,
    &brindell::platform::shell::gtk::CaptureScreenImage,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const brindell::platform::shell::DesktopModule*
brindell_desktop_module_v1() {
  return &kModule;
}
