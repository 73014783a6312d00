/*
 * Packs entries one after another into a new zip file through libarchive, compressing as it goes.
 * Create sets up the file descriptor and the archive handle, which the writer then owns until
 * Close. Both ways of adding an entry follow one sequence: Header declares the size, Data passes
 * the content, and the entry is finished. Header refuses once the handle is gone, so the later
 * steps do not run on a closed archive.
 */
#include "zip/writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace brindell::zip {

namespace {

// Output is gathered into blocks of this size before it goes to the file.
constexpr int kBlockBytes = 64 << 10;
constexpr std::size_t kCopyBytes = 64 << 10;

}  // namespace

base::Result<std::unique_ptr<ZipWriter>> ZipWriter::Create(const std::string& path, mode_t mode) {
  // O_EXCL makes an existing path an error, so nothing already there is truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path, errno));
  archive* a = archive_write_new();
  // No writer exists yet to own the descriptor, so it is closed by hand here.
  if (a == nullptr) {
    ::close(fd);
    return base::Err("zip {}: out of memory", path);
  }
  // From here the writer owns both handles, and each early return below releases them through its
  // destructor.
  std::unique_ptr<ZipWriter> w(new ZipWriter(fd, a, path));
  if (archive_write_set_format_zip(a) != ARCHIVE_OK) return base::Err(w->ArchiveError("zip format").error());
  // Names are written as UTF-8 (and flagged so) whatever the locale.
  if (archive_write_set_options(a, "zip:compression=deflate,zip:hdrcharset=UTF-8") != ARCHIVE_OK) {
    return base::Err(w->ArchiveError("zip options").error());
  }
  archive_write_set_bytes_per_block(a, kBlockBytes);
  // No padding after the end of the archive.
  archive_write_set_bytes_in_last_block(a, 1);
  // libarchive only writes to the descriptor and does not close it; Close does that.
  if (archive_write_open_fd(a, fd) != ARCHIVE_OK) return base::Err(w->ArchiveError("open").error());
  return w;
}

ZipWriter::~ZipWriter() { (void)Close(); }

base::Status ZipWriter::ArchiveError(std::string_view what) {
  const char* msg = a_ != nullptr ? archive_error_string(a_) : nullptr;
  return base::Err("zip {}: {}: {}", path_, what, msg != nullptr ? msg : "archive error");
}

base::Status ZipWriter::Header(std::string_view name, std::int64_t size) {
  if (a_ == nullptr) return base::Err("zip {}: already closed", path_);
  archive_entry* e = archive_entry_new();
  if (e == nullptr) return base::Err("zip {}: out of memory", path_);
  // A string_view need not end in a null character, which the C call requires.
  const std::string n(name);
  archive_entry_set_pathname_utf8(e, n.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, size);
  archive_entry_set_mtime(e, std::time(nullptr), 0);
  const int rc = archive_write_header(a_, e);
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) return ArchiveError("entry " + n);
  return base::Ok();
}

base::Status ZipWriter::Data(std::string_view data) {
  // libarchive may take only part of the data, so the loop goes on with the rest. Empty data skips
  // the call, whose result of 0 would count as an error.
  while (!data.empty()) {
    const la_ssize_t n = archive_write_data(a_, data.data(), data.size());
    if (n <= 0) return ArchiveError("write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

base::Status ZipWriter::AddBytes(std::string_view name, std::string_view data) {
  if (auto st = Header(name, static_cast<std::int64_t>(data.size())); !st) return st;
  if (auto st = Data(data); !st) return st;
  if (archive_write_finish_entry(a_) != ARCHIVE_OK) return ArchiveError("finish entry");
  return base::Ok();
}

base::Status ZipWriter::AddFile(std::string_view name, const std::string& path) {
  // The source is opened and measured before Header, so a missing or unsuitable file leaves the
  // archive untouched and usable.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path, errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return base::Err(base::ErrnoError("stat " + path, errno));
  if (!S_ISREG(sb.st_mode)) return base::Err("{}: not a regular file", path);
  if (auto st = Header(name, static_cast<std::int64_t>(sb.st_size)); !st) return st;
  std::string buf(kCopyBytes, '\0');
  std::int64_t left = sb.st_size;
  while (left > 0) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Err(base::ErrnoError("read " + path, errno));
    // A file that shrank after it was measured would leave the entry short.
    if (got == 0) return base::Err("read {}: file changed while it was packed", path);
    // Content is capped at the declared size: if 100 bytes were measured and 150 are read, only
    // 100 are packed.
    const std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(got, left));
    if (auto st = Data(std::string_view(buf.data(), k)); !st) return st;
    left -= static_cast<std::int64_t>(k);
  }
  if (archive_write_finish_entry(a_) != ARCHIVE_OK) return ArchiveError("finish entry");
  return base::Ok();
}

// The order matters: closing the archive still writes through the descriptor, and the error text
// must be read before the handle is freed. Both fields are reset even after a failure, so a second
// call, such as the destructor's, does nothing.
base::Status ZipWriter::Close() {
  base::Status first = base::Ok();
  if (a_ != nullptr) {
    if (archive_write_close(a_) != ARCHIVE_OK) first = ArchiveError("close");
    archive_write_free(a_);
    a_ = nullptr;
  }
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && first) first = base::Err(base::ErrnoError("close " + path_, errno));
    fd_ = -1;
  }
  return first;
}

}  // namespace brindell::zip
