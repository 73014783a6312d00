#include "service/work/workspace/store_open.h"

#include "base/aside.h"
#include "base/file.h"
#include "base/text/text.h"
#include "logger/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace brindell::service::work {

namespace {

namespace fs = std::filesystem;

// The store folder and the state folder's "cron" below it.
constexpr int kListDepth = 3;

// Failures that say nothing against the file: another holder, a full or
// read-only disk, an unreadable folder. Setting the store aside for them
// would hide intact records behind a fresh, empty store. A folder, or a file
// that cannot be read, in the store's place is damage whatever the open said
// ("unable to open database file" for a folder).
bool NotDamage(const std::string& path, const base::Error& why) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    if (S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) != 0) return false;
  }
  const std::string& m = why.message();
  for (std::string_view sign : {"database is locked", "database table is locked", "database is busy",
                                "database or disk is full", "No space left on device", "readonly database",
                                "Read-only file system", "disk I/O error", "Permission denied",
                                "unable to open database file"}) {
    if (base::Contains(m, sign)) return true;
  }
  return false;
}

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYYMMDDThhmmssZ", then "-n" when that name was taken: what SetAside
// writes after the marker, and nothing else (a companion ends "-wal", ...).
bool IsAsideStamp(std::string_view s) {
  if (s.size() < 16 || !Digits(s.substr(0, 8)) || s[8] != 'T' || !Digits(s.substr(9, 6)) || s[15] != 'Z') return false;
  s.remove_prefix(16);
  return s.empty() || (s[0] == '-' && Digits(s.substr(1)));
}

}  // namespace

base::Result<std::string> workSetStoreAside(const std::string& path, std::string_view holds, const base::Error& why) {
  if (NotDamage(path, why)) return base::Err("work: store {} cannot be opened, but is not damaged: {}", path, why.message());
  if (!base::Exists(path)) return base::Err("work: store {} is not there: {}", path, why.message());
  auto aside = base::SetAside(path, base::Time::Now());
  if (!aside) {
    logger::Errorf("work: store {} cannot be opened ({}) nor set aside: {}", path, why.message(),
                   aside.error().message());
    return aside;
  }
  logger::Warnf("work: store {} cannot be opened ({}); set aside as {} and a fresh one made: {} it held are not loaded",
                path, why.message(), *aside, holds);
  return aside;
}

std::vector<workSetAsideStore> workStoresSetAsideAt(const std::vector<std::string>& stores) {
  std::vector<workSetAsideStore> out;
  for (const std::string& store : stores) {
    const fs::path path(store);
    const std::string prefix = path.filename().string() + std::string(base::kAsideMarker);
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!base::HasPrefix(name, prefix) || !IsAsideStamp(std::string_view(name).substr(prefix.size()))) continue;
      std::error_code kind_ec;
      if (!it->is_regular_file(kind_ec) && !it->is_directory(kind_ec)) continue;
      out.push_back({.Store = store, .Aside = it->path().string()});
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Aside < b.Aside; });
  return out;
}

std::vector<workSetAsideStore> workStoresSetAside(const std::string& folder) {
  std::vector<workSetAsideStore> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it.depth() >= kListDepth - 1) it.disable_recursion_pending();
    const std::string name = it->path().filename().string();
    const std::size_t at = name.rfind(base::kAsideMarker);
    if (at == std::string::npos || at == 0 || !IsAsideStamp(std::string_view(name).substr(at + base::kAsideMarker.size()))) continue;
    if (!it->is_regular_file(ec)) continue;
    out.push_back({.Store = (it->path().parent_path() / name.substr(0, at)).string(), .Aside = it->path().string()});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Aside < b.Aside; });
  return out;
}

}  // namespace brindell::service::work
