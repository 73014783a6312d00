// The build mode: a text fixed when the program is built. The program that
// scripts/build makes and users run is "prod"; a development build
// (scripts/build --dev, or -DBRINDELL_BUILD_MODE=dev) is "dev". The logger
// set-up compares it exactly; IsDevMode (config/config.h) is lenient.
#pragma once

#include <optional>
#include <string>

namespace brindell::config {

// The mode this process runs in: the compiled-in one unless a test replaced it.
std::string BuildMode();

// Replaces the compiled-in mode for this process; nullopt restores it. Lets
// the tests of one binary exercise both modes.
void SetBuildModeForTesting(std::optional<std::string> mode);

}  // namespace brindell::config
