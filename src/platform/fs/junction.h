// Second paths for folders, made only of a fixed base folder and ASCII names,
// for child programs that cannot cope with the real path. On Linux a
// "junction" is a symbolic link to the folder. Temporary links live under
// BASE/brindell/mapping and are cleared when the program exits; persistent
// ones, one per source folder and namespace, under
// BASE/brindell/persistent-mapping/<namespace>/<hash> and are reused.
#pragma once

#include "base/error/error.h"

#include <filesystem>
#include <string>

namespace brindell::platform {

// The base folder for links to path (the runtime folder, see folders.h);
// creates BASE/brindell. path must be absolute ("路径为空", "路径必须是绝对路径: <path>").
base::Result<std::filesystem::path> GetBaseDirectory(const std::string& path);

// A new temporary link BASE/brindell/mapping/<uuid> to target (not looked up first).
base::Result<std::filesystem::path> CreateJunction(const std::string& target);

// The persistent link to the source folder in namespace (ASCII letters,
// digits, "-" and "_"): returned as it is when it already leads to source,
// otherwise (re)made. A concurrent creator's link is accepted.
base::Result<std::filesystem::path> CreatePersistentJunction(const std::string& source, const std::string& name_space);

// Makes a junction at link (which must not exist) leading to the folder
// target, with the file-system call itself, never through a command line:
// "create junction <link> -> <target>: <reason>" on failure.
base::Status CreateDirectoryJunction(const std::string& link, const std::string& target);

// Removes every entry of folder (links without touching their targets); a
// missing folder is fine. The first failure stops: "删除连接点失败: <cause>".
base::Status ClearJunctions(const std::filesystem::path& folder);

// Removes all temporary links; problems are printed on standard output and never returned.
base::Status ClearAllMappingJunctions();

// The persistent link's file name for an absolute source path: the first 16
// bytes of its SHA-256 in lower-case hexadecimal.
std::string PersistentJunctionHash(const std::string& absolute_source);

}  // namespace brindell::platform
