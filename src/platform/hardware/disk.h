// Disk questions of storage moves and installers: free space on the volume
// of a path, and whether two paths lie on the same volume (a rename instead
// of a copy). A path that does not exist yet is answered for its nearest
// existing parent folder.
#pragma once

#include "base/error/error.h"

#include <cstdint>
#include <filesystem>

namespace brindell::platform {

struct DiskSpace {
  std::uint64_t total = 0;      // bytes of the volume
  std::uint64_t free = 0;       // bytes free, including those reserved for root
  std::uint64_t available = 0;  // bytes this user may still write
};

base::Result<DiskSpace> GetDiskSpace(const std::filesystem::path& path);
// The bytes this user may still write on the volume of path.
base::Result<std::uint64_t> FreeDiskSpace(const std::filesystem::path& path);
// True iff both paths lie on the same mounted file system.
base::Result<bool> SameVolume(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace brindell::platform
