#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace brindell::platform {

namespace {

// True iff path is a real folder (not a link) owned by us that nobody else may enter or change.
bool IsPrivateFolder(const std::filesystem::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace

base::Result<std::filesystem::path> RuntimeDirectory() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    if (IsPrivateFolder(xdg)) return std::filesystem::path(xdg);
  }
  std::filesystem::path fallback = "/tmp/brindell-" + std::to_string(geteuid());
  if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Err(base::ErrnoError("mkdir " + fallback.string(), errno));
  }
  if (!IsPrivateFolder(fallback)) {
    return base::Err("runtime folder {} is not a folder private to this user", fallback.string());
  }
  return fallback;
}

}  // namespace brindell::platform
