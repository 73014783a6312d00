/*
 * Answers where a path lives, how large a tree is and how much room a volume has, and copies trees
 * with progress. Paths that do not exist yet are resolved to their nearest existing parent, so a
 * target can be judged before it is created. A copy first measures the whole tree, then walks it
 * depth first with one running byte count and one buffer shared by all levels. StorageMigration
 * puts the capacity check and the migration mark on top; the mark is an atomic flag in the
 * manager's context.
 */
#include "manager/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/file.h"
#include "downloader/downloader.h"
#include "manager/context.h"

namespace brindell::manager {

namespace fs = std::filesystem;

namespace {

// 1 MiB, the size of the one buffer that a whole tree copy reuses.
constexpr std::size_t kCopyBlock = 1 << 20;

// The path itself when it exists, else its nearest existing parent: the
// file system a folder would be created on.
base::Result<fs::path> ExistingAncestor(const std::string& path) {
  std::error_code ec;
  // Made absolute first, so that going up from parent to parent ends at the root and not at an
  // empty path.
  fs::path p = fs::absolute(path, ec);
  if (ec) return base::Err("{}: {}", path, ec.message());
  p = p.lexically_normal();
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
    // A missing entry or a file in the middle of the path means going one level up. For
    // /data/new/models with only /data present, the loop tries /data/new and then returns /data.
    // Other errors, such as a denied permission, are returned, since the parent might be on a
    // different file system.
    if (errno != ENOENT && errno != ENOTDIR) return tl::unexpected(base::ErrnoError("stat " + p.string(), errno));
    if (!p.has_relative_path()) return p;  // the root always exists
    p = p.parent_path();
  }
}

base::Result<dev_t> DeviceOf(const std::string& path) {
  auto p = ExistingAncestor(path);
  if (!p) return tl::unexpected(p.error());
  struct stat st {};
  if (::stat(p->c_str(), &st) != 0) return tl::unexpected(base::ErrnoError("stat " + p->string(), errno));
  return st.st_dev;
}

// Owns one descriptor and closes it on every way out. It cannot be copied, or two objects would
// close the same number.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close is seen.
  base::Status Close(const std::string& what) {
    int fd = fd_;
    // Given up before the close, so the destructor does not close the number a second time, even
    // when this close fails; by then it could belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return tl::unexpected(base::ErrnoError("close " + what, errno));
    return {};
  }

 private:
  int fd_;
};

base::Status copyFileWithProgress(const fs::path& source, const fs::path& target, std::int64_t& copied,
                                  std::vector<char>& buffer) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return tl::unexpected(base::ErrnoError("open " + source.string(), errno));
  Fd out(::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return tl::unexpected(base::ErrnoError("create " + target.string(), errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return tl::unexpected(base::ErrnoError("stat " + source.string(), errno));
  for (;;) {
    // A read may return less than the buffer holds; only 0 means the end of the file. An
    // interrupted read is repeated.
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(base::ErrnoError("read " + source.string(), errno));
    }
    if (n == 0) break;
    if (auto st_write = base::WriteAll(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !st_write) {
      return st_write;
    }
    copied += n;
  }
  // The mode given to open is cut by the umask: 0666 under umask 022 becomes 0644, and a program
  // would lose its execute bits. fchmod ignores the umask, and it runs after the writes because
  // writing can clear the set-user-ID and set-group-ID bits.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) {
    return tl::unexpected(base::ErrnoError("chmod " + target.string(), errno));
  }
  // Some file systems report a failed write only at close, so the result of the close decides
  // whether the copy succeeded.
  return out.Close(target.string());
}

base::Status copyDirRecursiveWithProgress(const fs::path& source, const fs::path& target, std::int64_t total,
                                          std::int64_t& copied, const CopyProgressFunc& progress,
                                          std::vector<char>& buffer) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The listing is complete, and its folder handle closed, before the recursion starts, so a deep
  // tree does not keep one open handle per level. Sorting gives the copy and its messages a fixed
  // order.
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return base::Err("read {}: {}", source.string(), ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    const fs::path to = target / entry.path().filename();
    // Does not follow links; otherwise a link to a folder would be walked and copied as a folder.
    const fs::file_status st = entry.symlink_status(ec);
    if (ec) return base::Err("stat {}: {}", entry.path().string(), ec.message());
    if (fs::is_directory(st)) {
      fs::create_directories(to, ec);
      if (!ec) fs::permissions(to, st.permissions(), ec);
      if (ec) return base::Err("mkdir {}: {}", to.string(), ec.message());
      if (auto r = copyDirRecursiveWithProgress(entry.path(), to, total, copied, progress, buffer); !r) return r;
      continue;
    }
    if (fs::is_symlink(st)) {
      // Engine packages carry library links; copying their targets instead
      // would double the files and break the package's own layout.
      fs::copy_symlink(entry.path(), to, ec);
      if (ec) return base::Err("copy link {}: {}", entry.path().string(), ec.message());
      // getDirSize counts a link's own bytes, the length of its target.
      copied += static_cast<std::int64_t>(fs::read_symlink(to, ec).native().size());
    } else if (fs::is_regular_file(st)) {
      if (auto r = copyFileWithProgress(entry.path(), to, copied, buffer); !r) return r;
    } else {
      continue;
    }
    // A total of 0 would divide by zero.
    if (progress && total > 0) {
      const double share = static_cast<double>(copied) / static_cast<double>(total) * 100.0;
      // The fraction is cut off: 1 of 3 bytes gives 33. The cap matters when files grow after the
      // tree was measured and copied passes total.
      progress(std::min(100, static_cast<int>(share)), "复制文件: " + entry.path().filename().string());
    }
  }
  return {};
}

}  // namespace

base::Result<bool> checkSameDisk(const std::string& a, const std::string& b) {
  auto da = DeviceOf(a);
  if (!da) return tl::unexpected(da.error());
  auto db = DeviceOf(b);
  if (!db) return tl::unexpected(db.error());
  return *da == *db;
}

base::Result<std::int64_t> getDirSize(const std::string& path) {
  std::int64_t size = 0;
  std::error_code ec;
  // Links to folders are not entered, and a folder that may not be read is an error instead of
  // being skipped, so the sum is not silently too small. A 10-byte file and a link to "a.so" add
  // up to 14.
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) {
      return tl::unexpected(base::ErrnoError("stat " + it->path().string(), errno));
    }
    size += info.st_size;
  }
  if (ec) return base::Err("walk {}: {}", path, ec.message());
  return size;
}

base::Result<std::int64_t> getAvailableDiskSpace(const std::string& path) {
  auto p = ExistingAncestor(path);
  if (!p) return tl::unexpected(p.error());
  struct statvfs vfs {};
  if (::statvfs(p->c_str(), &vfs) != 0) return tl::unexpected(base::ErrnoError("statvfs " + p->string(), errno));
  // f_bavail counts in units of f_frsize: 1000 free blocks of 4096 bytes are 4096000 bytes.
  return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

base::Status copyDirWithProgress(const std::string& source, const std::string& target,
                                 const CopyProgressFunc& progress) {
  auto total = getDirSize(source);
  if (!total) return tl::unexpected(total.error());
  std::int64_t copied = 0;
  std::vector<char> buffer(kCopyBlock);
  return copyDirRecursiveWithProgress(source, target, *total, copied, progress, buffer);
}

StorageMigration::StorageMigration(ManagerContext& ctx) : ctx_(&ctx) {}

bool StorageMigration::IsStorageMigrating() const { return ctx_->IsStorageMigrating(); }

base::Result<StorageMigrationHold> StorageMigration::BeginStorageMigration() {
  // Two moves of the same folders at once would each take the other's half.
  bool expected = false;
  // Sets the flag only if it was clear, in one step, so of two callers at once just one gets the
  // hold and the other leaves the mark alone.
  if (!ctx_->storage_migrating_.compare_exchange_strong(expected, true)) return base::Err("{}", kStorageMigrationInProgress);
  // The hold points at the flag inside the context, so the context has to outlive it.
  return StorageMigrationHold(&ctx_->storage_migrating_);
}

namespace {

base::Result<std::int64_t> availableDiskSpace(ManagerContext& ctx, const std::string& path) {
  // A function set in the options replaces the question to the file system.
  if (ctx.options_.available_disk_space) return ctx.options_.available_disk_space(path);
  return getAvailableDiskSpace(path);
}

}  // namespace

base::Status StorageMigration::EnsureMigrationCapacity(const std::string& source, const std::string& target) {
  auto needed = getDirSize(source);
  if (!needed) return tl::unexpected(needed.error());
  auto available = availableDiskSpace(*ctx_, target);
  if (!available) return tl::unexpected(available.error());
  // Exactly enough room passes. Nothing is reserved, so other writers can still use up the space
  // afterwards.
  if (*available < *needed) return base::Err("目标磁盘空间不足，需要 {} 字节，可用 {} 字节", *needed, *available);
  return {};
}

base::Status StorageMigration::CancelAllDownloads() {
  // Without a downloader there is nothing to cancel, which counts as success.
  if (!ctx_->downloader_) return {};
  return ctx_->downloader_->CancelAllDownloads();
}

}  // namespace brindell::manager
