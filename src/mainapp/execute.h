// The command-line root of the executable. Without a subcommand it runs the
// desktop application; the maintenance subcommands do their work and exit.
#pragma once

#include "base/error/error.h"

#include <functional>
#include <string>
#include <vector>

namespace brindell::mainapp {

struct DesktopOptions {
  bool ota_update = false;  // the first start after an update
  bool headless = false;    // serve the panel on loopback for a browser instead of a window
};

using DesktopEntry = std::function<base::Status(const DesktopOptions&)>;

// Runs the command that args names (args[0] is the program path) and returns
// the process exit status: 0 on success; a command error carrying an exit
// status returns that status; any other error is written as one line on
// standard error and returns 1.
int Execute(const std::vector<std::string>& args, const DesktopEntry& desktop);

}  // namespace brindell::mainapp
