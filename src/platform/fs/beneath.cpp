/*
 * Opens files, makes folders and writes files relative to a folder descriptor, without passing
 * through symbolic links. OpenBeneath screens the path and asks openat2; once the kernel answers
 * ENOSYS, a process-wide flag sends that open and later ones to a walk that holds one folder
 * descriptor at a time. MakeFoldersBeneath takes the same single step after each mkdirat, and the
 * descriptor it returns can serve as the folder for WriteFileAtomicAt. Errors travel as plain
 * errno values.
 */
#include "platform/fs/beneath.h"

#include <fcntl.h>
#include <stdio.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

namespace brindell::platform {

namespace {

// Set once the kernel has said it has no openat2.
std::atomic<bool> no_openat2{false};

// Drops empty and "." parts, so "./docs//a.txt" gives "docs" and "a.txt", and "" gives no
// elements. ".." is kept for the callers to refuse.
std::vector<std::string> Elements(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t from = 0;
  // After a trailing "/" from equals rel.size() for one last round: substr still accepts that
  // position and gives an empty part, which is dropped.
  while (from <= rel.size()) {
    std::size_t to = rel.find('/', from);
    if (to == std::string_view::npos) to = rel.size();
    std::string_view part = rel.substr(from, to - from);
    if (!part.empty() && part != ".") out.emplace_back(part);
    from = to + 1;
  }
  return out;
}

// The folder element of dir, never through a link: O_PATH, as search
// permission is all a step needs.
tl::expected<OwnedFd, int> Step(int dir, const std::string& element) {
  // The walk refuses ".." wherever it stands, even in "docs/../docs/a.txt", which would end up
  // inside: it keeps no record of the folders above the current one.
  if (element == "..") return tl::unexpected(EXDEV);
  const int fd = ::openat(dir, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return OwnedFd(fd);
  const int e = errno;
  struct stat st {};
  // O_PATH | O_NOFOLLOW would open a link itself; O_DIRECTORY turns that into ENOTDIR.
  if (e == ENOTDIR && ::fstatat(dir, element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return tl::unexpected(ELOOP);
  }
  return tl::unexpected(e);
}

tl::expected<OwnedFd, int> OpenByElements(int dir, std::string_view rel, int flags, mode_t mode) {
  const std::vector<std::string> elements = Elements(rel);
  // No elements means dir itself, which is reopened through "." to give the caller a separate
  // descriptor with the requested flags.
  if (elements.empty()) {
    const int fd = ::openat(dir, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return tl::unexpected(errno);
    return OwnedFd(fd);
  }
  // held owns the folder reached so far, while at is only a borrowed number, at first the caller's
  // dir, which must not be closed here.
  OwnedFd held;
  int at = dir;
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    auto next = Step(at, elements[i]);
    if (!next) return next;
    // The next folder is already open by now, so the assignment can close its parent; at must then
    // be refreshed, as it still names the closed descriptor.
    held = std::move(*next);
    at = held.get();
  }
  if (elements.back() == "..") return tl::unexpected(EXDEV);
  const int fd = ::openat(at, elements.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return tl::unexpected(errno);
  OwnedFd out(fd);
  // O_NOFOLLOW makes an ordinary open fail on a link, but together with O_PATH it succeeds and
  // yields the link itself, so the type has to be checked on the open descriptor.
  if ((flags & O_PATH) != 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return tl::unexpected(errno);
    if (S_ISLNK(st.st_mode)) return tl::unexpected(ELOOP);
  }
  return out;
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
    // owner.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

static tl::expected<OwnedFd, int> OpenResolved(int dir, std::string_view rel, int flags, mode_t mode);

tl::expected<OwnedFd, int> OpenBeneath(int dir, std::string_view rel, int flags, mode_t mode) {
  auto fd = OpenResolved(dir, rel, flags, mode);
  // O_DIRECTORY | O_NOFOLLOW on a link says ENOTDIR; it is the link that
  // stopped the open. (The name is looked at again only to word the error.)
  if (!fd && fd.error() == ENOTDIR && !rel.empty()) {
    struct stat st {};
    if (::fstatat(dir, std::string(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return tl::unexpected(ELOOP);
    }
  }
  return fd;
}

static tl::expected<OwnedFd, int> OpenResolved(int dir, std::string_view rel, int flags, mode_t mode) {
  // Needed for the walk too: Elements would drop the leading "/" and turn "/etc/passwd" into
  // "etc/passwd" beneath dir.
  if (!rel.empty() && rel.front() == '/') return tl::unexpected(EXDEV);
  // The system calls take C strings, so a name with a NUL inside would be cut there and open
  // something other than what was asked for.
  if (rel.find('\0') != std::string_view::npos) return tl::unexpected(EINVAL);
  if ((flags & (O_CREAT | O_TMPFILE)) == 0) mode = 0;
  if (!no_openat2.load(std::memory_order_relaxed)) {
    const std::string path = rel.empty() ? std::string(".") : std::string(rel);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename elsewhere raced a ".."; the kernel asks for a retry.
    for (int attempt = 0; attempt < 64; ++attempt) {
      const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
      if (fd >= 0) return OwnedFd(static_cast<int>(fd));
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno != ENOSYS) return tl::unexpected(errno);
      no_openat2.store(true, std::memory_order_relaxed);
      break;
    }
    // Still unset means that all 64 attempts were interrupted or raced. That is reported as
    // EAGAIN, since the walk is meant for kernels without openat2.
    if (!no_openat2.load(std::memory_order_relaxed)) return tl::unexpected(EAGAIN);
  }
  return OpenByElements(dir, rel, flags, mode);
}

tl::expected<OwnedFd, int> MakeFoldersBeneath(int dir, std::string_view rel, mode_t mode) {
  if (!rel.empty() && rel.front() == '/') return tl::unexpected(EXDEV);
  OwnedFd held;
  {
    const int fd = ::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(errno);
    held = OwnedFd(fd);
  }
  for (const std::string& element : Elements(rel)) {
    if (element == "..") return tl::unexpected(EXDEV);
    // EEXIST also covers a file or a link of that name; the Step that follows tells them apart,
    // with ENOTDIR for a file and ELOOP for a link.
    if (::mkdirat(held.get(), element.c_str(), mode) != 0 && errno != EEXIST) return tl::unexpected(errno);
    auto next = Step(held.get(), element);
    if (!next) return next;
    held = std::move(*next);
  }
  return held;
}

tl::expected<void, int> WriteFileAtomicAt(int dir, std::string_view name, std::string_view data, mode_t mode,
                                          bool replace) {
  // The name must be a single entry of dir, because the temporary name is built around it and both
  // must lie in the same folder for the rename.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return tl::unexpected(EINVAL);
  }
  static constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string tmp;
  int fd = -1;
  // O_EXCL makes a taken temporary name fail with EEXIST, the one error that leads to another
  // random suffix. For "f.txt" the result looks like ".f.txt.tmp-" plus six letters or digits.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return tl::unexpected(EIO);
    tmp = "." + std::string(name) + ".tmp-";
    for (unsigned char c : random) tmp += kAlnum[c % (sizeof kAlnum - 1)];
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return tl::unexpected(errno);
  }
  if (fd < 0) return tl::unexpected(EEXIST);
  // Takes the error by value, before close and unlinkat can overwrite errno.
  auto fail = [&](int e) -> tl::expected<void, int> {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return tl::unexpected(e);
  };
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // The umask narrowed what openat made.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  // The descriptor is released even when close reports an error, so fd is cleared first to keep
  // fail from closing a number that another thread may have been given since.
  fd = -1;
  if (closed != 0) return fail(errno);
  const std::string target(name);
  // RENAME_NOREPLACE lets the kernel test and rename in one step; a separate existence check would
  // leave a gap in which the name could be taken.
  const int renamed = replace ? ::renameat(dir, tmp.c_str(), dir, target.c_str())
                              : ::renameat2(dir, tmp.c_str(), dir, target.c_str(), RENAME_NOREPLACE);
  if (renamed != 0) return fail(errno);
  // The rename is the write: it is durable once the folder is (dir may be
  // a handle that cannot be synced itself).
  const int dfd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace detail {
void SetNoOpenat2(bool on) { no_openat2.store(on); }
}  // namespace detail

}  // namespace brindell::platform
