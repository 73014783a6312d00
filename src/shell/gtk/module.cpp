// The window module's entry point: the program loads this file only when it
// opens a window (see shell/desktop_module.h).
#include "shell/desktop_module.h"
#include "shell/gtk/gtk.h"

namespace {

const brindell::shell::DesktopModule kModule{
    &brindell::shell::gtk::DisplayAvailable,
    &brindell::shell::gtk::GtkBackend,
    &brindell::shell::gtk::NewDesktopNotifier,
    &brindell::shell::gtk::CaptureScreenImage,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const brindell::shell::DesktopModule*
brindell_desktop_module_v1() {
  return &kModule;
}
