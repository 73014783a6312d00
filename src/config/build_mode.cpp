#include "config/build_mode.h"

#include "base/text/text.h"
#include "config/config.h"

#include <mutex>

// Only this file sees the mode, so switching it rebuilds one object.
#ifndef BRINDELL_BUILD_MODE
#define BRINDELL_BUILD_MODE "prod"
#endif

namespace brindell::config {

namespace {

std::mutex g_mode_mu;  // guards g_mode_override
std::optional<std::string> g_mode_override;

}  // namespace

std::string BuildMode() {
  std::lock_guard lock(g_mode_mu);
  return g_mode_override ? *g_mode_override : std::string(BRINDELL_BUILD_MODE);
}

void SetBuildModeForTesting(std::optional<std::string> mode) {
  std::lock_guard lock(g_mode_mu);
  g_mode_override = std::move(mode);
}

bool IsDevBuildMode(std::string_view mode) { return base::EqualFoldASCII(base::TrimSpace(mode), "dev"); }

bool IsDevMode() { return IsDevBuildMode(BuildMode()); }

}  // namespace brindell::config
