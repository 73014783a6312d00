/*
 * Answers questions about space and volumes with statvfs and stat, after Existing has moved each
 * path up to something that exists. FreeDiskSpace is the available figure of GetDiskSpace, so both
 * share its rules and errors.
 */
#include "platform/hardware/disk.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

namespace brindell::platform {

namespace {

namespace fs = std::filesystem;

// path, or its nearest existing parent.
base::Result<fs::path> Existing(const fs::path& path) {
  if (path.empty()) return base::Err("path is empty");
  std::error_code ec;
  // Made absolute and normalised first, so that each parent_path step really goes up one folder
  // and the climb ends at "/".
  fs::path p = fs::absolute(path, ec).lexically_normal();
  if (ec) return base::Err("{}: {}", path.string(), ec.message());
  while (true) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0) return p;
    // A missing part means trying the parent: "/data/not/yet" goes to "/data/not" and then
    // "/data". Other errors, such as denied access, end the search.
    if (errno != ENOENT && errno != ENOTDIR) return base::Err(base::ErrnoError("stat " + p.string(), errno));
    fs::path parent = p.parent_path();
    // The root is its own parent, which would otherwise loop forever.
    if (parent == p || parent.empty()) return p;
    p = parent;
  }
}

}  // namespace

base::Result<DiskSpace> GetDiskSpace(const fs::path& path) {
  auto p = Existing(path);
  if (!p) return tl::unexpected(p.error());
  struct statvfs vfs;
  if (statvfs(p->c_str(), &vfs) != 0) return base::Err(base::ErrnoError("statvfs " + p->string(), errno));
  // The block counts are in units of f_frsize; f_bsize serves when that is zero.
  std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  DiskSpace d;
  d.total = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
  d.free = static_cast<std::uint64_t>(vfs.f_bfree) * unit;
  d.available = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
  return d;
}

base::Result<std::uint64_t> FreeDiskSpace(const fs::path& path) {
  auto d = GetDiskSpace(path);
  if (!d) return tl::unexpected(d.error());
  return d->available;
}

base::Result<bool> SameVolume(const fs::path& a, const fs::path& b) {
  auto pa = Existing(a);
  if (!pa) return tl::unexpected(pa.error());
  auto pb = Existing(b);
  if (!pb) return tl::unexpected(pb.error());
  struct stat sa, sb;
  if (stat(pa->c_str(), &sa) != 0) return base::Err(base::ErrnoError("stat " + pa->string(), errno));
  if (stat(pb->c_str(), &sb) != 0) return base::Err(base::ErrnoError("stat " + pb->string(), errno));
  return sa.st_dev == sb.st_dev;
}

}  // namespace brindell::platform
