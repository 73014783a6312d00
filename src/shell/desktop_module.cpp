#include "shell/desktop_module.h"

#include "logger/logger.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace brindell::shell {
namespace {

bool DisplayNamed() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

base::Result<const DesktopModule*> Load() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Err("cannot find the program's own folder: {}", ec.message());
  auto path = exe.parent_path() / std::string(kDesktopModuleFile);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return base::Err("cannot load the window module {}: {}", path.string(), why != nullptr ? why : "unknown error");
  }
  auto entry = reinterpret_cast<DesktopModuleEntry>(::dlsym(handle, kDesktopModuleEntry));
  if (entry == nullptr) return base::Err("the window module {} has no entry point", path.string());
  // The module stays loaded for the life of the process.
  return entry();
}

}  // namespace

base::Result<const DesktopModule*> LoadDesktopModule() {
  static std::once_flag once;
  static base::Result<const DesktopModule*> loaded = base::Err("not loaded");
  std::call_once(once, [] { loaded = Load(); });
  return loaded;
}

BackendFactory ChooseDesktopBackend(bool headless, HeadlessOptions headless_options, bool* window) {
  if (window != nullptr) *window = false;
  if (headless) return HeadlessBackend(std::move(headless_options));
  if (!DisplayNamed()) {
    logger::Infof("no display is named: serving the panel headless");
    return HeadlessBackend(std::move(headless_options));
  }
  auto module = LoadDesktopModule();
  if (!module) {
    logger::Warnf("{}: serving the panel headless", module.error().message());
    return HeadlessBackend(std::move(headless_options));
  }
  if (!(*module)->DisplayAvailable()) {
    logger::Warnf("the display cannot be opened: serving the panel headless");
    return HeadlessBackend(std::move(headless_options));
  }
  if (window != nullptr) *window = true;
  return (*module)->WindowBackend();
}

}  // namespace brindell::shell
