// Setting a store aside: a file the program cannot open at start is renamed
// beside itself, with the companions SQLite keeps next to a database, so a
// fresh one can take its place and nothing of the old one is lost.
#pragma once

#include "base/error/error.h"
#include "base/text/time.h"

#include <string>
#include <string_view>

namespace brindell::base {

// The marker between a store's name and the time it was set aside.
inline constexpr std::string_view kAsideMarker = ".bad-";

// The files SQLite keeps beside a database, which belong to it and go with it.
inline constexpr const char* kSQLiteCompanions[] = {"-wal", "-shm", "-journal"};

// Renames path to "<path>.bad-<YYYYMMDDThhmmssZ of at>[-n]", the first such
// name free with each of its companions, and each companion of path that is
// there to the same name with its suffix; the new name of path. No name is
// ever replaced. Fails with nothing moved when path cannot be renamed; a
// companion that cannot follow is named in the error, and path is then put
// back, so a fresh database never meets an old write-ahead log.
Result<std::string> SetAside(const std::string& path, Time at);

// Renames from to to only when to is free (never replacing it); the error
// names both. Both lie in one file system.
Status RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace brindell::base
