// Where the program keeps its files: the user's home, the data and cache
// folders under it, and the effective log folder. The loader, the logger and
// every command that opens "config.yaml" share these rules.
#pragma once

#include "base/error/error.h"
#include "config/config.h"

#include <string>
#include <string_view>

namespace brindell::config {

// The user's home directory: $HOME, else the password database entry.
base::Result<std::string> UserHomeDir();

// Lexical clean of a path: one separator between parts, no "." parts, ".."
// resolved where possible, no trailing separator; the empty path is ".".
std::string CleanPath(std::string_view path);
// a and b joined with the separator and cleaned; empty parts are skipped.
std::string JoinPath(std::string_view a, std::string_view b);
// path with the native separator written as "/" (the identity on Linux).
std::string ToSlash(std::string_view path);

// HOME/.brindell; an empty home is written "~".
std::string defaultDataDirForHome(std::string_view home);
// HOME/.cache/brindell; an empty home is written "~".
std::string defaultCacheDirForHome(std::string_view home);
// defaultDataDirForHome in forward slashes: the folder that holds "config.yaml".
std::string DefaultDataDirForHome(std::string_view home);
// CACHE/logs, or "logs" when the cache folder is blank.
std::string defaultLogDirForCacheDir(std::string_view cache_dir);

// Trims Dir and FilePath in place and derives Dir from the legacy FilePath
// (its folder when it names a ".log" file, else itself). Null does nothing.
void NormalizeLegacyLogConfig(LogConfig* log);

// The folder where log files go: the section's Dir (cleaned) when set, else
// HOME/.cache/brindell/logs, or "logs" without a home. Normalises the section
// in place first; pass sections the loader has already completed.
std::string ResolveLogDir(LogConfig* log);
// The same for a section that must not change.
std::string ResolveLogDir(const LogConfig& log);

}  // namespace brindell::config
