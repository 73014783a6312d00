#include "base/aside.h"

#include "base/file.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace brindell::base {

namespace {

bool NameFree(const std::string& name) {
  if (Exists(name)) return false;
  for (const char* suffix : kSQLiteCompanions) {
    if (Exists(name + suffix)) return false;
  }
  return true;
}

}  // namespace

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  return Err("rename {} to {}: {}", from, to, std::strerror(errno));
}

Result<std::string> SetAside(const std::string& path, Time at) {
  const std::string stem = path + std::string(kAsideMarker) + at.UTC().Format("%Y%m%dT%H%M%SZ");
  std::string aside = stem;
  for (int n = 1; !NameFree(aside); ++n) aside = stem + "-" + std::to_string(n);
  // The logs go first and the database last: a start cut short in between
  // never leaves an old log beside the fresh database made at path, which
  // would replay the old store's pages into it.
  std::vector<std::string> moved;
  auto back = [&] {
    for (const std::string& s : moved) (void)RenameNoReplace(aside + s, path + s);
  };
  for (const char* suffix : kSQLiteCompanions) {
    const std::string companion = path + suffix;
    if (!Exists(companion)) continue;
    if (auto st = RenameNoReplace(companion, aside + suffix); !st) {
      // Back as it was: the store and its log stay together either way.
      back();
      return tl::unexpected(st.error());
    }
    moved.push_back(suffix);
  }
  if (auto st = RenameNoReplace(path, aside); !st) {
    back();
    return tl::unexpected(st.error());
  }
  return aside;
}

}  // namespace brindell::base
