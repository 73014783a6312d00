// The `skill` command of the executable: seven areas (models, image, speech,
// audio, screenshot, monitor, env with its runtime sub-area) whose commands
// check their flags, send one operation to the running desktop process over
// the skill socket and print its one JSON answer, ending with status 0 (ok),
// 2 (usage), 3 (the request did not go through) or 4 (the answer says no).
#pragma once

#include "skillcontrol/command/output.h"

namespace CLI {
class App;
}

namespace brindell::skillcontrol {

// Adds "skill" with its whole subtree to parent. Every run action reports
// through io and fails with CLIError(code), which the command root turns into
// the exit status; the tree prints no usage or error text of its own.
CLI::App* NewCommand(CLI::App& parent, CommandIO io = DefaultCommandIO());

}  // namespace brindell::skillcontrol
