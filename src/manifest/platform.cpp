/*
 * Picks the operating system and processor names from compiler macros, so the answer is fixed at
 * build time and other targets fail to compile.
 */
#include "manifest/platform.h"

namespace brindell::manifest {

Platform CurrentPlatform() {
  Platform p;
#if defined(_WIN32)
  p.os = "windows";
#elif defined(__APPLE__)
  p.os = "darwin";
#elif defined(__linux__)
  p.os = "linux";
#else
#error "unknown operating system"
#endif
#if defined(__x86_64__) || defined(_M_X64)
  p.arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  p.arch = "arm64";
#else
#error "unknown processor architecture"
#endif
  return p;
}

}  // namespace brindell::manifest
