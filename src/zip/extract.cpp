#include "zip/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/file.h"
#include "base/text/text.h"

namespace brindell::zip {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kMaxMode = 0755;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  // Closes the descriptor, returning close's errno (0 when it succeeded).
  int Close() {
    int fd = std::exchange(fd_, -1);
    if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return 0;
    return errno;
  }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

std::string ArchiveError(archive* a) {
  const char* msg = archive_error_string(a);
  return msg ? msg : "unknown archive error";
}

base::Result<ArchivePtr> OpenArchive(const std::string& path, bool accept_tar) {
  std::string_view kind = accept_tar ? "archive" : "zip";
  ArchivePtr a(archive_read_new());
  if (!a) return base::Err("open {} {}: out of memory", kind, path);
  archive_read_support_format_zip(a.get());
  if (accept_tar) {
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    archive_read_support_filter_gzip(a.get());
    // sherpa-onnx packages and model archives come as ".tar.bz2".
    archive_read_support_filter_bzip2(a.get());
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return base::Err("open {} {}: {}", kind, path, ArchiveError(a.get()));
  }
  return a;
}

bool IsTar(archive* a) { return (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR; }

std::string EntryName(archive_entry* e) {
  const char* p = archive_entry_pathname_utf8(e);
  if (p == nullptr) p = archive_entry_pathname(e);
  return p ? p : "";
}

using Failed = tl::unexpected<ZipExtractError>;

Failed Fail(ZipFailure f, base::Error e) { return tl::unexpected(ZipExtractError{f, std::move(e)}); }

// An unsafe-entry failure; name is the entry's stored name, rel its cleaned one.
Failed Refuse(ZipUnsafe why, std::string_view name, std::string rel) {
  std::string_view what;
  switch (why) {
    case ZipUnsafe::kLeavesDestination:
      what = "leaves the destination folder";
      break;
    case ZipUnsafe::kThroughLink:
      what = "would be written through a link in the destination folder";
      break;
    case ZipUnsafe::kSymbolicLink:
    case ZipUnsafe::kHardLink:
      what = "is a link";
      break;
    case ZipUnsafe::kLinkLeaves:
      what = "is a link that leads out of the destination folder";
      break;
    case ZipUnsafe::kSpecial:
      what = "is not a file";
      break;
    case ZipUnsafe::kNoName:
    case ZipUnsafe::kNone:
      what = "has no file name";
      break;
  }
  return tl::unexpected(ZipExtractError{ZipFailure::kUnsafeEntry,
                                        base::Error(fmt::format("archive entry {} {}", base::Quote(name), what)), why,
                                        std::move(rel)});
}

// Where an entry goes: the destination folder, opened once, and the names
// that identify the entry in errors.
struct Place {
  int root_fd;
  const fs::path& root;
  std::string_view name;  // as stored
  const std::string& rel;
};

// True iff at names a link under dir_fd (not following it).
bool IsLinkAt(int dir_fd, const char* at) {
  struct stat sb {};
  return ::fstatat(dir_fd, at, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode);
}

// Opens folder dir (a cleaned relative path) under the destination, making
// missing folders one element at a time. Each element is opened without
// following links, from the folder opened before it, so a link already in
// the destination (or one swapped in meanwhile) cannot carry the entry out.
tl::expected<Fd, ZipExtractError> OpenDirInside(const Place& place, const fs::path& dir, mode_t mode) {
  Fd at(::fcntl(place.root_fd, F_DUPFD_CLOEXEC, 0));
  if (at.get() < 0) return Fail(ZipFailure::kMakeDir, base::ErrnoError("open " + place.root.string(), errno));
  fs::path shown = place.root;
  for (const auto& part : dir) {
    if (part.empty() || part == ".") continue;
    shown /= part;
    bool made = false;
    for (;;) {
      int fd = ::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        at = Fd(fd);
        break;
      }
      int err = errno;
      if (err == ENOENT && !made) {
        if (::mkdirat(at.get(), part.c_str(), mode) != 0 && errno != EEXIST) {
          return Fail(ZipFailure::kMakeDir, base::ErrnoError("mkdir " + shown.string(), errno));
        }
        made = true;
        continue;
      }
      if ((err == ELOOP || err == ENOTDIR) && IsLinkAt(at.get(), part.c_str())) {
        return Refuse(ZipUnsafe::kThroughLink, place.name, place.rel);
      }
      return Fail(ZipFailure::kMakeDir, base::ErrnoError("mkdir " + shown.string(), err));
    }
  }
  return at;
}

// Creates file leaf in dir_fd afresh with mode. A file already there is
// removed first rather than truncated, so one that is a hard link to a file
// elsewhere is not written through; a link there is refused.
tl::expected<Fd, ZipExtractError> CreateFileInside(const Place& place, int dir_fd, const std::string& leaf,
                                                   const fs::path& shown, mode_t mode) {
  struct stat sb {};
  if (::fstatat(dir_fd, leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(sb.st_mode)) return Refuse(ZipUnsafe::kThroughLink, place.name, place.rel);
    if (S_ISDIR(sb.st_mode)) return Fail(ZipFailure::kCreateFile, base::ErrnoError("open " + shown.string(), EISDIR));
    if (::unlinkat(dir_fd, leaf.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(ZipFailure::kCreateFile, base::ErrnoError("remove " + shown.string(), errno));
    }
  }
  // O_EXCL: whatever appeared meanwhile, a link included, is not opened.
  int fd = ::openat(dir_fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    if (IsLinkAt(dir_fd, leaf.c_str())) return Refuse(ZipUnsafe::kThroughLink, place.name, place.rel);
    return Fail(ZipFailure::kCreateFile, base::ErrnoError("open " + shown.string(), err));
  }
  Fd file(fd);
  // The exact mode, whatever the umask.
  if (::fchmod(file.get(), mode) != 0) {
    return Fail(ZipFailure::kCreateFile, base::ErrnoError("chmod " + shown.string(), errno));
  }
  return file;
}

// Copies the current entry's data to fd.
base::Status CopyData(archive* a, int fd, std::string_view name, const fs::path& shown) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int rr = archive_read_data_block(a, &buf, &size, &offset);
    if (rr == ARCHIVE_EOF) return base::Ok();
    if (rr != ARCHIVE_OK && rr != ARCHIVE_WARN) return base::Err("read {}: {}", name, ArchiveError(a));
    if (::lseek(fd, offset, SEEK_SET) < 0) return tl::unexpected(base::ErrnoError("seek " + shown.string(), errno));
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      ssize_t w = ::write(fd, p, size);
      if (w < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(base::ErrnoError("write " + shown.string(), errno));
      }
      p += w;
      size -= static_cast<size_t>(w);
    }
  }
}

bool HasDriveLetter(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]));
}

// True iff a link at rel (cleaned, relative to the destination) with this
// target resolves inside the destination. The folders on the link's own way
// are real ones (never links, see OpenDirInside), so a leading ".." climbs
// exactly one of them; a ".." after a named element is refused, since that
// element may itself be a link and the climb would start from wherever it
// points. Every kept link thus stays inside, and so does a chain of them.
bool LinkStaysInside(const std::string& rel, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) return false;
  int depth = 0;
  for (const auto& part : fs::path(rel).parent_path()) {
    if (!part.empty() && part != ".") ++depth;
  }
  bool named = false;
  for (std::string_view part : base::Split(target, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (named || --depth < 0) return false;
    } else {
      named = true;
    }
  }
  return true;
}

// Makes symbolic link leaf in dir_fd pointing at target. Whatever file or
// link is at its place goes first; a folder there is an error.
base::Status CreateLinkInside(int dir_fd, const std::string& leaf, const std::string& target, const fs::path& shown) {
  struct stat sb {};
  if (::fstatat(dir_fd, leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(sb.st_mode)) return tl::unexpected(base::ErrnoError("symlink " + shown.string(), EISDIR));
    if (::unlinkat(dir_fd, leaf.c_str(), 0) != 0 && errno != ENOENT) {
      return tl::unexpected(base::ErrnoError("remove " + shown.string(), errno));
    }
  }
  if (::symlinkat(target.c_str(), dir_fd, leaf.c_str()) != 0) {
    return tl::unexpected(base::ErrnoError("symlink " + shown.string(), errno));
  }
  return base::Ok();
}

// The one top folder under which every entry of a tar archive sits, or "".
// Names that would leave the destination give "": the extraction refuses them.
std::string TarTopFolder(archive* a) {
  std::string top;
  bool any = false;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    const std::string name = EntryName(e);
    auto rel = SafeZipEntryPath(name);
    if (!rel) return "";
    if (rel->empty()) continue;
    const bool is_dir = archive_entry_filetype(e) == AE_IFDIR || base::HasSuffix(name, "/");
    auto slash = rel->find('/');
    std::string first = rel->substr(0, slash);
    if (slash == std::string::npos && !is_dir) return "";  // something at the top itself
    if (any && first != top) return "";
    top = first;
    any = true;
  }
  return top;
}

}  // namespace

base::Result<std::string> SafeZipEntryPath(std::string_view name) {
  std::string n = base::ReplaceAll(name, "\\", "/");
  auto refuse = [&] { return base::Err("archive entry {} leaves the destination folder", base::Quote(name)); };
  if (!n.empty() && n[0] == '/') return refuse();
  // "./C:x" as well as "C:x": a drive name stays one after a leading "./".
  std::string_view bare = n;
  while (base::HasPrefix(bare, "./")) bare.remove_prefix(2);
  if (HasDriveLetter(bare)) return refuse();
  std::string s = fs::path(n).lexically_normal().generic_string();
  if (s == "." || s.empty()) return std::string();
  if (s == ".." || base::HasPrefix(s, "../")) return refuse();
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

tl::expected<int, ZipExtractError> ExtractZipArchive(const std::string& archive_path, const std::string& dest,
                                                     const ZipExtractOptions& options) {
  const std::string_view kind = options.accept_tar ? "archive" : "zip";
  // Count first, so progress can be reported as a share of all entries and
  // an archive whose listing is broken writes nothing.
  int n = 0;
  bool tar = false;
  {
    auto a = OpenArchive(archive_path, options.accept_tar);
    if (!a) return Fail(ZipFailure::kOpen, a.error());
    archive_entry* e = nullptr;
    int r;
    while ((r = archive_read_next_header(a->get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) ++n;
    if (r != ARCHIVE_EOF) {
      return Fail(ZipFailure::kOpen,
                  base::Error(fmt::format("read {} {}: {}", kind, archive_path, ArchiveError(a->get()))));
    }
    tar = IsTar(a->get());
  }
  std::string top;
  if (tar && options.strip_tar_top_folder) {
    auto a = OpenArchive(archive_path, options.accept_tar);
    if (!a) return Fail(ZipFailure::kOpen, a.error());
    top = TarTopFolder(a->get());
  }
  auto a = OpenArchive(archive_path, options.accept_tar);
  if (!a) return Fail(ZipFailure::kOpen, a.error());

  const mode_t dir_mode = options.dir_mode & kMaxMode;
  const fs::path root(dest);
  if (auto st = base::MakeDirs(root, dir_mode); !st) return Fail(ZipFailure::kMakeDir, st.error());
  // The destination itself is the caller's to choose, so it may be reached
  // through a link; everything below it is not.
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return Fail(ZipFailure::kMakeDir, base::ErrnoError("open " + root.string(), errno));

  int files = 0;
  archive_entry* e = nullptr;
  for (int k = 1;; ++k) {
    int r = archive_read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Fail(ZipFailure::kOpenEntry,
                  base::Error(fmt::format("read {} {}: {}", kind, archive_path, ArchiveError(a->get()))));
    }
    if (options.before_entry) {
      if (auto st = options.before_entry(k, n); !st) return Fail(ZipFailure::kAborted, st.error());
    }
    const std::string name = EntryName(e);
    auto rel = SafeZipEntryPath(name);
    if (!rel) return Refuse(ZipUnsafe::kLeavesDestination, name, "");
    if (!top.empty()) *rel = *rel == top ? std::string() : rel->substr(top.size() + 1);
    const Place place{root_fd.get(), root, name, *rel};

    const mode_t type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) != nullptr) return Refuse(ZipUnsafe::kHardLink, name, *rel);
    const char* link_target = archive_entry_symlink(e);
    if (type == AE_IFLNK || link_target != nullptr) {
      if (!options.keep_inner_links) return Refuse(ZipUnsafe::kSymbolicLink, name, *rel);
      if (rel->empty()) return Refuse(ZipUnsafe::kNoName, name, "");
      const std::string to = link_target ? link_target : "";
      if (!LinkStaysInside(*rel, to)) return Refuse(ZipUnsafe::kLinkLeaves, name, *rel);
      const fs::path rel_path(*rel);
      auto dir = OpenDirInside(place, rel_path.parent_path(), dir_mode);
      if (!dir) return tl::unexpected(dir.error());
      if (auto st = CreateLinkInside(dir->get(), rel_path.filename().string(), to, root / rel_path); !st) {
        return Fail(ZipFailure::kCreateFile, st.error());
      }
      ++files;
      if (options.after_file) options.after_file(k, n);
      continue;
    }
    const bool is_dir = type == AE_IFDIR || base::HasSuffix(name, "/") || base::HasSuffix(name, "\\");
    if (is_dir) {
      if (options.create_folder_entries && !rel->empty()) {
        if (auto dir = OpenDirInside(place, *rel, dir_mode); !dir) return tl::unexpected(dir.error());
      }
      continue;
    }
    // Type 0: an entry that says nothing of its type holds data, like a file.
    if (type != AE_IFREG && type != 0) return Refuse(ZipUnsafe::kSpecial, name, *rel);
    if (rel->empty()) return Refuse(ZipUnsafe::kNoName, name, "");

    const fs::path rel_path(*rel);
    const fs::path target = root / rel_path;
    auto dir = OpenDirInside(place, rel_path.parent_path(), dir_mode);
    if (!dir) return tl::unexpected(dir.error());
    const mode_t mode = (options.keep_entry_mode ? archive_entry_perm(e) : options.file_mode) & kMaxMode;
    auto file = CreateFileInside(place, dir->get(), rel_path.filename().string(), target, mode);
    if (!file) return tl::unexpected(file.error());
    base::Status copied = CopyData(a->get(), file->get(), name, target);
    if (int err = file->Close(); err != 0 && copied) {
      copied = tl::unexpected(base::ErrnoError("close " + target.string(), err));
    }
    if (!copied) return Fail(ZipFailure::kCopy, copied.error());
    ++files;
    if (options.after_file) options.after_file(k, n);
  }
  return files;
}

base::Status Unzip(const std::string& archive, const std::string& dest) {
  ZipExtractOptions options;
  options.create_folder_entries = false;
  options.keep_entry_mode = false;
  options.file_mode = 0644;
  auto r = ExtractZipArchive(archive, dest, options);
  if (!r) return tl::unexpected(r.error().error);
  return base::Ok();
}

}  // namespace brindell::zip
