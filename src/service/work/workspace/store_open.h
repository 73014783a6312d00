// Opening a store of the work agent at start: one the program cannot open is
// set aside (with its SQLite companions) and a fresh one made, the log says
// what was lost, and the set-aside files are listed for the panel, so a
// damaged file never stops the start and nothing of it is deleted.
#pragma once

#include "base/error/error.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work {

// Sets the store at path aside (base::SetAside) because opening it failed
// with why, and logs a warning naming the file, what it held (holds: "the
// conversations", ...) and where it now lies; the new name. Fails, moving
// nothing, when path is not there or cannot be renamed, or when why says
// nothing against the file: a busy or locked database (another handle at
// work), a full or read-only disk. A folder or an unreadable file in the
// store's place is damage, whatever why says.
base::Result<std::string> workSetStoreAside(const std::string& path, std::string_view holds, const base::Error& why);

// open(), and when it fails on a store that is there, the store set aside
// and open() once more on a fresh file. The first error when the store
// cannot be set aside; the second open's when the fresh one fails too.
template <class T>
base::Result<T> workOpenStore(const std::string& path, std::string_view holds,
                              const std::function<base::Result<T>()>& open) {
  base::Result<T> first = open();
  if (first) return first;
  if (auto aside = workSetStoreAside(path, holds, first.error()); !aside) return first;
  return open();
}

// A store file set aside, as the panel lists it.
struct workSetAsideStore {
  std::string Store;  // the path the store is used under
  std::string Aside;  // where its damaged file lies
};

// The stores set aside of those at the paths given: for each, the files
// and folders beside it named "<its name>.bad-<time>[-n]", companions not
// counted; in the order of their paths.
std::vector<workSetAsideStore> workStoresSetAsideAt(const std::vector<std::string>& stores);

// The stores set aside under folder (and its folders, a few levels down), by
// their files named "<store>.bad-<time>[-n]", companions not counted; in
// the order of their paths, so a store's oldest comes first.
std::vector<workSetAsideStore> workStoresSetAside(const std::string& folder);

}  // namespace brindell::service::work
