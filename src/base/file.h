// File helpers: whole-file reads, crash-safe writes and folder creation.
// Stores write through WriteFileAtomic so a crash never leaves a half file.
#pragma once

#include "base/error/error.h"

#include <sys/types.h>

#include <cstdint>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::base {

namespace fs = std::filesystem;

// The whole content of path.
Result<std::string> ReadFile(const fs::path& path);

// A regular file of at most max_bytes, opened for reading without waiting
// (a FIFO with no writer, a device or a folder is refused, never read), links
// followed: the descriptor, closed by the caller. "open <path>: <reason>",
// "<path> is not a regular file", "<path> is larger than <max_bytes> bytes".
Result<int> OpenBoundedRegularFile(const fs::path& path, std::uint64_t max_bytes);

// The whole content of the regular file at path, opened as
// OpenBoundedRegularFile opens it; a file that grows past max_bytes while it
// is read fails the same way, so memory stays bounded whatever lies there.
Result<std::string> ReadFile(const fs::path& path, std::uint64_t max_bytes);

// Writes data to a temporary file beside path, flushes it to disk, gives it
// mode less the process's file mask and renames it over path. On failure
// path is untouched and the temporary file is removed.
Status WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode = 0644);

// True iff name is one of the temporary names WriteFileAtomic writes beside
// its target (".<target name>.tmp-XXXXXX").
bool IsAtomicWriteTempName(std::string_view name);

// Removes the temporary files of WriteFileAtomic that a kill between write
// and rename left directly in dir (regular files of those names only; other
// entries and subfolders are kept). Only for a folder no other writer uses
// at the time: start-up calls it as the one running instance. Returns the
// paths removed; a missing folder removes nothing.
std::vector<fs::path> RemoveAtomicWriteLeftovers(const fs::path& dir);

// Creates path and any missing parents with mode (before the umask); an
// existing folder is fine, an existing non-folder is an error.
Status MakeDirs(const fs::path& path, mode_t mode = 0755);

// Writes all of data to fd, retrying short writes and EINTR; "write: <reason>" on failure.
Status WriteAll(int fd, std::string_view data);

// True iff path names an existing entry (without following a final link).
bool Exists(const fs::path& path);

namespace detail {
// WriteFileAtomic with a hook run after the data is flushed and before the
// rename; tests use it to die at the worst moment.
Status WriteFileAtomicWithHook(const fs::path& path, std::string_view data, mode_t mode,
                               const std::function<void()>& before_rename);
}  // namespace detail

}  // namespace brindell::base
