// The per-user runtime folder: where named locks and the link trees live.
// It must be private to the user, since other users could otherwise plant
// links or hold our locks.
#pragma once

#include "base/error.h"

#include <filesystem>

namespace brindell::platform {

// $XDG_RUNTIME_DIR when it is an absolute folder owned by us and closed to
// others; otherwise /tmp/brindell-<uid>, created with mode 0700 and checked
// the same way. Errors when neither is usable.
base::Result<std::filesystem::path> RuntimeDirectory();

}  // namespace brindell::platform
