// Folders private to the user: the per-user runtime folder, where named locks
// and the link trees live, and the folders that hold what other users must
// not read or swap (pasted images, code workspaces). Other users could
// otherwise plant links there or hold our locks.
#pragma once

#include "base/error/error.h"

#include <filesystem>

namespace brindell::platform {

// $XDG_RUNTIME_DIR when it is an absolute folder owned by us and closed to
// others; otherwise /tmp/brindell-<uid>, created with mode 0700 and checked
// the same way. Errors when neither is usable.
base::Result<std::filesystem::path> RuntimeDirectory();

// $XDG_RUNTIME_DIR when it is set, absolute and a private folder; empty otherwise.
std::filesystem::path PrivateRuntimeDirFromEnv();

// True iff path is a real folder (not a link) owned by us that nobody else
// may change.
bool IsPrivateFolder(const std::filesystem::path& path);

// Creates dir (mode 0700, missing parents 0755) and checks that it is a real
// folder (not a link) of this user, closing it to others when it is open.
base::Status MakePrivateFolder(const std::filesystem::path& dir);

}  // namespace brindell::platform
