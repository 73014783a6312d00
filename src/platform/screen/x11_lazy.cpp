// Xlib and its MIT-SHM and RandR extensions, loaded on the first call of
// one of their functions rather than at the program's start
// (base/library.h): only a screenshot or the visual monitor opens a display.
// The functions x11.cpp calls are defined here. Should a library fail to
// load, opening a display fails (XOpenDisplay answers null), so nothing
// else is reached, and every other call fails as Xlib reports a failure.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include "base/library.h"

namespace {

constinit brindell::base::LazyLibrary kX11("libX11.so.6");
constinit brindell::base::LazyLibrary kXext("libXext.so.6");
constinit brindell::base::LazyLibrary kXrandr("libXrandr.so.2");

#define BRINDELL_X_REAL(lib, name) static const auto real = lib.Function<decltype(&::name)>(#name)

}  // namespace

extern "C" {

Display* XOpenDisplay(_Xconst char* name) {
  BRINDELL_X_REAL(kX11, XOpenDisplay);
  return real != nullptr ? real(name) : nullptr;
}

int XCloseDisplay(Display* display) {
  BRINDELL_X_REAL(kX11, XCloseDisplay);
  return real != nullptr ? real(display) : 0;
}

int XFree(void* data) {
  BRINDELL_X_REAL(kX11, XFree);
  return real != nullptr ? real(data) : 0;
}

int XSync(Display* display, Bool discard) {
  BRINDELL_X_REAL(kX11, XSync);
  return real != nullptr ? real(display, discard) : 0;
}

XErrorHandler XSetErrorHandler(XErrorHandler handler) {
  BRINDELL_X_REAL(kX11, XSetErrorHandler);
  return real != nullptr ? real(handler) : nullptr;
}

XIOErrorHandler XSetIOErrorHandler(XIOErrorHandler handler) {
  BRINDELL_X_REAL(kX11, XSetIOErrorHandler);
  return real != nullptr ? real(handler) : nullptr;
}

void XSetIOErrorExitHandler(Display* display, XIOErrorExitHandler handler, void* user_data) {
  BRINDELL_X_REAL(kX11, XSetIOErrorExitHandler);
  if (real != nullptr) real(display, handler, user_data);
}

int XGetErrorText(Display* display, int code, char* buffer, int length) {
  BRINDELL_X_REAL(kX11, XGetErrorText);
  if (real != nullptr) return real(display, code, buffer, length);
  if (buffer != nullptr && length > 0) buffer[0] = '\0';
  return 0;
}

Bool XQueryExtension(Display* display, _Xconst char* name, int* major_opcode, int* first_event, int* first_error) {
  BRINDELL_X_REAL(kX11, XQueryExtension);
  return real != nullptr ? real(display, name, major_opcode, first_event, first_error) : False;
}

XImage* XGetImage(Display* display, Drawable d, int x, int y, unsigned int width, unsigned int height,
                  unsigned long plane_mask, int format) {
  BRINDELL_X_REAL(kX11, XGetImage);
  return real != nullptr ? real(display, d, x, y, width, height, plane_mask, format) : nullptr;
}

char* XGetAtomName(Display* display, Atom atom) {
  BRINDELL_X_REAL(kX11, XGetAtomName);
  return real != nullptr ? real(display, atom) : nullptr;
}

Bool XShmQueryExtension(Display* display) {
  BRINDELL_X_REAL(kXext, XShmQueryExtension);
  return real != nullptr ? real(display) : False;
}

Bool XShmAttach(Display* display, XShmSegmentInfo* info) {
  BRINDELL_X_REAL(kXext, XShmAttach);
  return real != nullptr ? real(display, info) : False;
}

Bool XShmDetach(Display* display, XShmSegmentInfo* info) {
  BRINDELL_X_REAL(kXext, XShmDetach);
  return real != nullptr ? real(display, info) : False;
}

XImage* XShmCreateImage(Display* display, Visual* visual, unsigned int depth, int format, char* data,
                        XShmSegmentInfo* info, unsigned int width, unsigned int height) {
  BRINDELL_X_REAL(kXext, XShmCreateImage);
  return real != nullptr ? real(display, visual, depth, format, data, info, width, height) : nullptr;
}

Bool XShmGetImage(Display* display, Drawable d, XImage* image, int x, int y, unsigned long plane_mask) {
  BRINDELL_X_REAL(kXext, XShmGetImage);
  return real != nullptr ? real(display, d, image, x, y, plane_mask) : False;
}

Bool XRRQueryExtension(Display* display, int* event_base, int* error_base) {
  BRINDELL_X_REAL(kXrandr, XRRQueryExtension);
  return real != nullptr ? real(display, event_base, error_base) : False;
}

Status XRRQueryVersion(Display* display, int* major, int* minor) {
  BRINDELL_X_REAL(kXrandr, XRRQueryVersion);
  return real != nullptr ? real(display, major, minor) : 0;
}

XRRMonitorInfo* XRRGetMonitors(Display* display, Window window, Bool get_active, int* count) {
  BRINDELL_X_REAL(kXrandr, XRRGetMonitors);
  if (real != nullptr) return real(display, window, get_active, count);
  if (count != nullptr) *count = 0;
  return nullptr;
}

void XRRFreeMonitors(XRRMonitorInfo* monitors) {
  BRINDELL_X_REAL(kXrandr, XRRFreeMonitors);
  if (real != nullptr) real(monitors);
}

}  // extern "C"
