/*
 * Unpacks a ZIP file into a folder with libarchive, refusing entries that would land elsewhere.
 * ExtractZipArchive reads the archive twice, once to count entries and once to write them, and
 * pairs each failure with the step it happened in. Each entry name passes through SafeZipEntryPath
 * before a target path is built from it. Unzip is a thin wrapper with fixed options that drops the
 * step and returns just the error.
 */
#include "runtime/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/file.h"
#include "base/text.h"

namespace brindell::runtime {

namespace fs = std::filesystem;

namespace {

// Used as a mask, so it removes bits and never adds them: an entry with 04777 ends up 0755, one
// with 0600 stays 0600.
constexpr mode_t kMaxMode = 0755;

// Frees the handle on every way out, including the many early returns during extraction.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

base::Result<ArchivePtr> OpenZip(const std::string& path) {
  ArchivePtr a(archive_read_new());
  // Only the ZIP reader is enabled, so other archive formats are not recognised.
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const char* msg = archive_error_string(a.get());
    return base::Err("open zip {}: {}", path, msg ? msg : "unknown error");
  }
  return a;
}

std::string ArchiveError(archive* a) {
  const char* msg = archive_error_string(a);
  return msg ? msg : "unknown archive error";
}

// The UTF-8 form can be null when the name cannot be converted; the raw name is then used. With
// neither, the name is empty and a file entry is refused later.
std::string EntryName(archive_entry* e) {
  const char* p = archive_entry_pathname_utf8(e);
  if (p == nullptr) p = archive_entry_pathname(e);
  return p ? p : "";
}

tl::unexpected<ZipExtractError> Fail(ZipFailure f, base::Error e) {
  return tl::unexpected(ZipExtractError{f, std::move(e)});
}

}  // namespace

base::Result<std::string> SafeZipEntryPath(std::string_view name) {
  // Backslashes are turned first, or "..\x" would pass the checks below as one harmless-looking
  // name.
  std::string n = base::ReplaceAll(name, "\\", "/");
  auto refuse = [&] { return base::Err("archive entry {} leaves the destination folder", base::Quote(name)); };
  if (!n.empty() && n[0] == '/') return refuse();
  if (n.size() >= 2 && n[1] == ':' && std::isalpha(static_cast<unsigned char>(n[0]))) return refuse();
  // After normalising, a ".." can remain only at the front, so looking at the start is enough:
  // "a/../b" becomes "b", while "a/../../x" becomes "../x" and is refused.
  fs::path clean = fs::path(n).lexically_normal();
  std::string s = clean.generic_string();
  if (s == "." || s.empty()) return std::string();
  if (s == ".." || base::HasPrefix(s, "../")) return refuse();
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

tl::expected<int, ZipExtractError> ExtractZipArchive(const std::string& archive_path, const std::string& dest,
                                                     const ZipExtractOptions& options) {
  // Count first, so progress can be reported as a share of all entries.
  int n = 0;
  {
    auto a = OpenZip(archive_path);
    if (!a) return Fail(ZipFailure::kOpen, a.error());
    archive_entry* e = nullptr;
    int r;
    while ((r = archive_read_next_header(a->get(), &e)) == ARCHIVE_OK) ++n;
    // A listing that cannot be read to its end fails here, before anything is written.
    if (r != ARCHIVE_EOF) return Fail(ZipFailure::kOpen, base::Error(ArchiveError(a->get())));
  }
  // libarchive reads an archive forwards only, so the second pass needs a new handle.
  auto a = OpenZip(archive_path);
  if (!a) return Fail(ZipFailure::kOpen, a.error());
  const fs::path root(dest);
  int files = 0;
  archive_entry* e = nullptr;
  for (int k = 1;; ++k) {
    int r = archive_read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Fail(ZipFailure::kOpenEntry, base::Error(ArchiveError(a->get())));
    }
    // This runs before the name is checked, so a caller has already been told the number of an
    // entry that is then refused.
    if (options.before_entry) {
      if (auto st = options.before_entry(k, n); !st) return Fail(ZipFailure::kAborted, st.error());
    }
    const std::string name = EntryName(e);
    auto rel = SafeZipEntryPath(name);
    if (!rel) return Fail(ZipFailure::kUnsafeEntry, rel.error());
    const mode_t type = archive_entry_filetype(e);
    // A link made by one entry could carry a later entry's data out of the destination, so links
    // are refused by target name as well as by type.
    if (archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr || type == AE_IFLNK) {
      return Fail(ZipFailure::kUnsafeEntry, base::Error("archive entry " + base::Quote(name) + " is a link"));
    }
    const fs::path target = rel->empty() ? root : root / *rel;
    if (type == AE_IFDIR) {
      // The result is dropped on purpose of the loop: a file below this folder has its parents
      // made again and reports the failure then.
      if (options.create_folder_entries) (void)base::MakeDirs(target, options.dir_mode);
      continue;
    }
    if (type != AE_IFREG) {
      return Fail(ZipFailure::kUnsafeEntry, base::Error("archive entry " + base::Quote(name) + " is not a file"));
    }
    if (rel->empty()) {
      return Fail(ZipFailure::kUnsafeEntry, base::Error("archive entry " + base::Quote(name) + " has no file name"));
    }
    // Needed for each file, since an archive may hold files without entries for their folders.
    if (auto st = base::MakeDirs(target.parent_path(), options.dir_mode); !st) {
      return Fail(ZipFailure::kMakeDir, st.error());
    }
    mode_t mode = options.keep_entry_mode ? (archive_entry_perm(e) & kMaxMode) : (options.file_mode & kMaxMode);
    // A link planted at the target must not redirect the write.
    std::error_code ec;
    if (fs::is_symlink(target, ec)) fs::remove(target, ec);
    // O_NOFOLLOW makes the open fail if a link appears at the target after the check above.
    // O_TRUNC drops the content of a file that was already there.
    int flags = O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (options.keep_entry_mode ? O_RDWR : O_WRONLY);
    // The mode given here is reduced by the umask and ignored for an existing file, so fchmod sets
    // it again afterwards.
    int fd = ::open(target.c_str(), flags, mode);
    if (fd < 0) return Fail(ZipFailure::kCreateFile, base::ErrnoError("open " + target.string(), errno));
    ::fchmod(fd, mode);
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // Holds the first error instead of returning at once, so that the descriptor is closed before
    // the failure is reported.
    base::Status copied = base::Ok();
    for (;;) {
      int rr = archive_read_data_block(a->get(), &buf, &size, &offset);
      if (rr == ARCHIVE_EOF) break;
      if (rr != ARCHIVE_OK && rr != ARCHIVE_WARN) {
        copied = base::Err("read {}: {}", name, ArchiveError(a->get()));
        break;
      }
      // Each block carries its own offset and may leave a gap after the previous one, so the
      // position is set every time.
      if (::lseek(fd, offset, SEEK_SET) < 0) {
        copied = tl::unexpected(base::ErrnoError("seek " + target.string(), errno));
        break;
      }
      const char* p = static_cast<const char*>(buf);
      // write may take fewer bytes than asked; p and size move on by what was taken until the
      // block is done.
      while (size > 0) {
        ssize_t w = ::write(fd, p, size);
        if (w < 0) {
          if (errno == EINTR) continue;
          copied = tl::unexpected(base::ErrnoError("write " + target.string(), errno));
          break;
        }
        p += w;
        size -= static_cast<size_t>(w);
      }
      // The break after a failed write leaves just the inner loop; this one ends the reading too.
      if (!copied) break;
    }
    // Some write errors surface only on close. An earlier error is kept, as it is the cause.
    if (::close(fd) != 0 && copied) copied = tl::unexpected(base::ErrnoError("close " + target.string(), errno));
    if (!copied) return Fail(ZipFailure::kCopy, copied.error());
    ++files;
    if (options.after_file) options.after_file(k, n);
  }
  return files;
}

base::Status Unzip(const std::string& archive, const std::string& dest) {
  if (auto st = base::MakeDirs(dest, 0755); !st) return st;
  ZipExtractOptions options;
  options.create_folder_entries = false;
  options.keep_entry_mode = false;
  options.file_mode = 0644;
  auto r = ExtractZipArchive(archive, dest, options);
  if (!r) return tl::unexpected(r.error().error);
  return base::Ok();
}

}  // namespace brindell::runtime
