/*
 * Takes exclusive flock locks on files and wraps each in a NamedLock, whose open descriptor is
 * what holds the lock. A name becomes a path in the runtime folder through NamedLockPath, while
 * TryLockFile uses a path as given; both routes end in LockAt, which tries without waiting.
 * AcquireNamedLock adds the waiting by repeating the attempt. The file stays on disk after
 * release: the flock on it counts, not its existence.
 */
#include "platform/fs/lock.h"

#include "base/text/text.h"
#include "platform/fs/folders.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace brindell::platform {

base::Result<std::filesystem::path> NamedLockPath(const std::string& name) {
  if (name.empty()) return base::Err("lock name is empty");
  std::string file;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    // Works byte by byte, so a multi-byte character becomes several underscores, and names such as
    // "a/b" and "a_b" share one lock file.
    file += ok ? c : '_';
  }
  auto dir = RuntimeDirectory();
  if (!dir) return tl::unexpected(dir.error());
  return *dir / (file + ".lock");
}

namespace {

base::Result<std::unique_ptr<NamedLock>> LockAt(const std::string& name, const std::filesystem::path* path) {
  // Close-on-exec: a child must never keep our lock alive after we are gone.
  UniqueFd fd(open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::Err(base::ErrnoError("open " + path->string(), errno));
  // An flock belongs to one opening of the file, so a second attempt is refused within the same
  // process too. LOCK_NB reports a held lock as EWOULDBLOCK instead of blocking; a call
  // interrupted by a signal is repeated.
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return base::Err(base::Error(fmt::format("named lock {} is held by another holder", base::Quote(name)),
                                   std::string(kLockHeldCode)));
    }
    return base::Err(base::ErrnoError("flock " + path->string(), errno));
  }
  return std::make_unique<NamedLock>(name, *path, std::move(fd));
}

}  // namespace

base::Result<std::unique_ptr<NamedLock>> TryLockFile(const std::filesystem::path& path) {
  return LockAt(path.string(), &path);
}

base::Result<std::unique_ptr<NamedLock>> TryAcquireNamedLock(const std::string& name) {
  auto path = NamedLockPath(name);
  if (!path) return tl::unexpected(path.error());
  return LockAt(name, &*path);
}

base::Result<std::unique_ptr<NamedLock>> AcquireNamedLock(const base::Context& ctx, const std::string& name) {
  while (true) {
    auto lock = TryAcquireNamedLock(name);
    // A held lock is the one error worth another try; success and other errors go straight back to
    // the caller.
    if (lock || !base::Is(lock.error(), kLockHeldCode)) return lock;
    if (auto st = base::SleepFor(ctx, std::chrono::milliseconds(100)); !st) return tl::unexpected(st.error());
  }
}

}  // namespace brindell::platform
