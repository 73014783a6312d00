/*
 * Decides whether a folder belongs to this user alone, and finds or makes such folders.
 * RuntimeDirectory takes the one from the environment if it passes IsPrivateFolder, else a fixed
 * name under /tmp that must pass the same test. MakePrivateFolder is stricter: it also takes away
 * read access.
 */
#include "platform/fs/folders.h"

#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace brindell::platform {

bool IsPrivateFolder(const std::filesystem::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  // 022 covers the write bits of group and others, so 0755 passes and 0775 does not. lstat reports
  // a link as a link, which fails S_ISDIR.
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

std::filesystem::path PrivateRuntimeDirFromEnv() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg == nullptr || xdg[0] != '/' || !IsPrivateFolder(xdg)) return {};
  return xdg;
}

base::Result<std::filesystem::path> RuntimeDirectory() {
  if (auto xdg = PrivateRuntimeDirFromEnv(); !xdg.empty()) return xdg;
  std::filesystem::path fallback = "/tmp/brindell-" + std::to_string(geteuid());
  // EEXIST is normal after the first run, but anyone can create names in /tmp, so the check below
  // decides whether the folder is used.
  if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Err(base::ErrnoError("mkdir " + fallback.string(), errno));
  }
  if (!IsPrivateFolder(fallback)) {
    return base::Err("runtime folder {} is not a folder private to this user", fallback.string());
  }
  return fallback;
}

base::Status MakePrivateFolder(const std::filesystem::path& dir) {
  if (dir.empty()) return base::Err("no folder named");
  if (dir.has_parent_path()) {
    if (auto st = base::MakeDirs(dir.parent_path(), 0755); !st) return st;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Err(base::ErrnoError("mkdir " + dir.string(), errno));
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return base::Err(base::ErrnoError("lstat " + dir.string(), errno));
  // Someone else's folder (or a link planted in a shared folder) would let
  // them read or swap what we keep there.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return base::Err("{} is not a folder of this user", dir.string());
  }
  // 077 also covers reading and entering: a folder with mode 0755, which IsPrivateFolder accepts,
  // is narrowed to 0700 here.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    return base::Err(base::ErrnoError("chmod " + dir.string(), errno));
  }
  return base::Ok();
}

}  // namespace brindell::platform
