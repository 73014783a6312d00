// StorageMigration, the storage part of the inference manager
// (InferenceManager::Storage): the mark a move of the models or runtimes
// folder holds, its capacity check and the cancel of the downloads; and the
// folder-level helpers behind such a move: whether two paths share a file
// system, how much a tree holds, how much room a volume has, and a tree copy
// that reports its progress file by file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error/error.h"
#include "manager/contract/lifecycle.h"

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

struct ManagerContext;

class StorageMigration {
 public:
  explicit StorageMigration(ManagerContext& ctx);

  // Marks a storage migration as running until the hold is dropped: model
  // launches, model installs and runtime installs are refused meanwhile
  // with kStorageMigrationInProgress. Fails with that text while another
  // migration holds the mark.
  base::Result<StorageMigrationHold> BeginStorageMigration();
  bool IsStorageMigrating() const;
  // Fails with both byte counts when the volume of target has less room
  // than the tree under source holds.
  base::Status EnsureMigrationCapacity(const std::string& source, const std::string& target);
  base::Status CancelAllDownloads();

 private:
  ManagerContext* ctx_;
};

}  // namespace brindell::manager
