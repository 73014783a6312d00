// Named locks shared between processes of the same user (the Windows named
// mutexes of single-instance checks and exclusive tasks): an flock on a file
// in the runtime folder, released when the holder lets go or dies.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "platform/process/process.h"

#include <filesystem>
#include <memory>
#include <string>

namespace brindell::platform {

// Code of the error when another holder has the lock.
inline constexpr std::string_view kLockHeldCode = "lock_held";

class NamedLock {
 public:
  NamedLock(std::string name, std::filesystem::path path, UniqueFd fd)
      : name_(std::move(name)), path_(std::move(path)), fd_(std::move(fd)) {}
  // Releases the lock.
  ~NamedLock() = default;

  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::string name_;
  std::filesystem::path path_;
  UniqueFd fd_;
};

// The lock file of name: "<runtime folder>/<name>.lock", with every character
// other than ASCII letters, digits, ".", "-" and "_" replaced by "_".
base::Result<std::filesystem::path> NamedLockPath(const std::string& name);

// An flock on the file at path (created 0600 when missing), for a lock that
// belongs to a folder rather than to a login session; the same rules as
// TryAcquireNamedLock, with the path as the lock's name.
base::Result<std::unique_ptr<NamedLock>> TryLockFile(const std::filesystem::path& path);

// Takes the lock at once or fails with kLockHeldCode ("named lock "<name>" is held by another holder").
base::Result<std::unique_ptr<NamedLock>> TryAcquireNamedLock(const std::string& name);
// Waits for the lock until ctx ends (then ctx's error).
base::Result<std::unique_ptr<NamedLock>> AcquireNamedLock(const base::Context& ctx, const std::string& name);

}  // namespace brindell::platform
