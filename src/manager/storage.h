// Folder-level helpers behind moving the models or runtimes folder: whether
// two paths share a file system, how much a tree holds, how much room a
// volume has, and a tree copy that reports its progress file by file. The
// capacity check of the front end's storage migration uses them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error/error.h"

namespace brindell::manager {

// Whether a and b (made absolute) live on the same file system, by device
// id. A path that does not exist yet is judged by its nearest existing parent.
base::Result<bool> checkSameDisk(const std::string& a, const std::string& b);

// The bytes of every entry under path that is not a folder (links count
// their own size, not their target's); the first walk error is returned.
base::Result<std::int64_t> getDirSize(const std::string& path);

// The bytes the calling user may still write on the file system of path
// (or of its nearest existing parent).
base::Result<std::int64_t> getAvailableDiskSpace(const std::string& path);

// Called after each copied file with the whole percentage copied so far
// (at most 100) and "复制文件: <file name>".
using CopyProgressFunc = std::function<void(int percent, const std::string& message)>;

// Copies the tree under source into target, which must exist: folders and
// files keep their permission bits, symbolic links are copied as links,
// sockets, pipes and devices are left out. progress may be empty; a tree of
// 0 bytes never calls it. The first error ends the copy and is returned;
// what was copied stays.
base::Status copyDirWithProgress(const std::string& source, const std::string& target,
                                 const CopyProgressFunc& progress);

}  // namespace brindell::manager
