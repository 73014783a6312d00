// ZIP extraction over libarchive with the archive safety rules: every entry
// must land inside the destination (no "..", no absolute or drive names, no
// existing link on the way), only files and folders are written, and modes
// come from us (0750), never from the archive, so no setuid, setgid or
// sticky bit can arrive.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/file.h"
#include "base/text.h"
#include "runtime/toolchain/internal.h"
#include "runtime/toolchain/toolchain.h"

namespace brindell::runtime::toolchain {

namespace fs = std::filesystem;

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::string ArchiveMessage(archive* a) {
  const char* msg = archive_error_string(a);
  return msg != nullptr ? msg : "unknown archive error";
}

base::Error Escapes() { return base::Error("toolchain ZIP path escapes destination"); }

// Creates the folders of rel (a cleaned relative path) under dest one by
// one, refusing any that already exists as a link: a link planted earlier
// would carry later entries out of dest.
base::Status MakeDirsInside(const fs::path& dest, const fs::path& rel) {
  fs::path at = dest;
  for (const auto& part : rel) {
    at /= part;
    struct stat sb {};
    if (::lstat(at.c_str(), &sb) == 0) {
      if (S_ISLNK(sb.st_mode)) return tl::unexpected(Escapes());
      if (!S_ISDIR(sb.st_mode)) return tl::unexpected(base::ErrnoError("mkdir " + at.string(), ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return tl::unexpected(base::ErrnoError("lstat " + at.string(), errno));
    if (::mkdir(at.c_str(), 0750) != 0 && errno != EEXIST) {
      return tl::unexpected(base::ErrnoError("mkdir " + at.string(), errno));
    }
  }
  return base::Ok();
}

// Writes the current entry's data to target.
base::Status WriteEntry(archive* a, const std::string& target) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0750);
  if (fd < 0) {
    // ELOOP: the target exists as a link.
    if (errno == ELOOP) return tl::unexpected(Escapes());
    return tl::unexpected(base::ErrnoError("open " + target, errno));
  }
  std::vector<base::Error> errors;
  char buf[1 << 16];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) {
      errors.push_back(base::Error(fmt::format("read ZIP entry for {}: {}", target, ArchiveMessage(a))));
      break;
    }
    if (n == 0) break;
    const char* p = buf;
    std::size_t left = static_cast<std::size_t>(n);
    bool failed = false;
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        errors.push_back(base::ErrnoError("write " + target, errno));
        failed = true;
        break;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    if (failed) break;
  }
  if (::close(fd) != 0 && errno != EINTR) errors.push_back(base::ErrnoError("close " + target, errno));
  if (auto joined = detail::joinErrors(errors)) return tl::unexpected(*joined);
  return base::Ok();
}

}  // namespace

base::Status ExtractZIP(const std::string& archive_path, const std::string& dest) {
  ArchivePtr a(archive_read_new());
  if (!a) return base::Err("open {}: out of memory", archive_path);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return base::Err("open {}: {}", archive_path, ArchiveMessage(a.get()));
  }
  if (auto st = base::MakeDirs(dest, 0750); !st) return st;
  const fs::path root = fs::path(dest).lexically_normal();

  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return base::Err("read {}: {}", archive_path, ArchiveMessage(a.get()));
    }
    const char* stored = archive_entry_pathname_utf8(entry);
    if (stored == nullptr) stored = archive_entry_pathname(entry);
    if (stored == nullptr) return base::Err("toolchain ZIP contains an unsafe path");
    std::string raw = base::ReplaceAll(stored, "\\", "/");
    auto name = detail::safeArchiveName(raw);
    if (!name) return tl::unexpected(name.error());
    if (name->empty()) continue;

    mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFLNK || archive_entry_symlink(entry) != nullptr) {
      return base::Err("toolchain ZIP cannot contain symbolic links");
    }
    if (archive_entry_hardlink(entry) != nullptr) return base::Err("toolchain ZIP cannot contain links");
    bool is_dir = type == AE_IFDIR || base::HasSuffix(raw, "/");
    if (!is_dir && type != AE_IFREG && type != 0) {
      return base::Err("toolchain ZIP entry {} is neither a file nor a folder", base::Quote(*name));
    }

    fs::path target = (root / *name).lexically_normal();
    fs::path rel = target.lexically_relative(root);
    std::string rel_text = rel.generic_string();
    if (rel.empty() || rel.is_absolute() || rel_text == ".." || base::HasPrefix(rel_text, "../")) {
      return tl::unexpected(Escapes());
    }
    // A trailing "/" leaves an empty last element; drop it for the walk.
    if (!rel.empty() && rel.filename().empty()) rel = rel.parent_path();

    if (is_dir) {
      if (auto st = MakeDirsInside(root, rel); !st) return st;
      continue;
    }
    if (auto st = MakeDirsInside(root, rel.parent_path()); !st) return st;
    if (auto st = WriteEntry(a.get(), (root / rel).string()); !st) return st;
  }
  return base::Ok();
}

}  // namespace brindell::runtime::toolchain
