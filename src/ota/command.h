// The "ota" command of the executable: "ota apply", run by the update
// helper copy (and by the application's own executable, which then starts
// such a copy). The command root adds it; a failure travels back as a
// base::CommandError, which the root prints as one line before exiting 1.
#pragma once

#include <string>

#include "base/error/error.h"
#include "ota/apply.h"

namespace CLI {
class App;
}

namespace brindell::ota {

struct ApplyFlags {
  std::string target;
  std::string package;
  std::string sha256;
  std::string temp_dir;
  // The elevated step: check, unpack and exchange only.
  bool exchange_only = false;
};

// The work of "ota apply" after its logging is set up.
base::Status RunOtaApply(const ApplyFlags& flags, const ApplyDeps& deps);

// Sets up the helper's logging: "ota.log" with the log section of
// ~/.brindell/config.yaml ("Brindell.log" at debug level on the console in a
// "dev" build); nothing when the home folder or the configuration cannot be read.
void initOtaLogger();

// Adds "ota" with "apply" to parent and returns it. The test seams of
// ota/apply.h are read from the environment when "apply" runs.
CLI::App* NewOtaRootCmd(CLI::App& parent, ApplyDeps deps = {});

}  // namespace brindell::ota
