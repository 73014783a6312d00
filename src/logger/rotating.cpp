/*
 * Appends log records to one live file, renames it aside when the next record would not fit, and
 * tidies the old copies on a background thread. Write opens the file when needed and rotates
 * through RotateLocked and OpenNewLocked; RequestMill then starts or re-arms MillLoop, whose
 * passes in MillOnce delete and compress copies. The copies are tracked by file name alone:
 * BackupName writes the time into the name and ParseBackupTime reads it back, so the two must
 * agree. file_mu_ is taken before mill_mu_, and the clean-up thread never takes file_mu_.
 */
#include "logger/rotating.h"

#include "base/file.h"
#include "base/text/text.h"
#include "base/text/time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>

namespace brindell::logger {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCompressSuffix = ".gz";
// BackupName adds a dot and three millisecond digits to this 19-character stamp, which gives the
// 23 characters ParseBackupTime insists on.
constexpr char kBackupTimeLayout[] = "%Y-%m-%dT%H-%M-%S";

struct NameParts {
  std::string dir;
  std::string stem;  // file name without extension
  std::string ext;   // ".log", or empty
};

// The extension starts at the last dot, so "a.tar.gz" gives stem "a.tar" and ext ".gz". A name
// whose only dot comes first, such as ".log", is all stem.
NameParts SplitName(const std::string& filename) {
  fs::path p(filename);
  NameParts parts;
  parts.dir = p.parent_path().string();
  std::string name = p.filename().string();
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) {
    parts.stem = name;
  } else {
    parts.stem = name.substr(0, dot);
    parts.ext = name.substr(dot);
  }
  return parts;
}

// Reads "YYYY-MM-DDTHH-MM-SS.mmm" (UTC) back into a time point.
bool ParseBackupTime(std::string_view text, std::chrono::system_clock::time_point* out) {
  // The fixed positions read below rely on this exact length.
  if (text.size() != 23) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    bool sep = i == 4 || i == 7 || i == 10 || i == 13 || i == 16 || i == 19;
    if (sep ? digit : !digit) return false;
  }
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != '-' || text[16] != '-' || text[19] != '.') {
    return false;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2024-01 is stored as 124 and 0.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm reads the fields as UTC, as BackupName wrote them; mktime would shift the time by the
  // local zone.
  time_t secs = timegm(&tm);
  *out = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
  return true;
}

struct Backup {
  std::string path;
  std::string name;
  std::chrono::system_clock::time_point time;
  bool compressed = false;
};

// Compresses src into dst with gzip and removes src; on failure dst is removed
// and src stays for the next attempt.
void CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return;
  struct stat st {};
  // The compressed copy takes over the source's mode. The umask can trim the mode given to open,
  // so fchmod sets it again.
  mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0644;
  int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    ::close(in);
    return;
  }
  (void)::fchmod(out, mode);
  // From here gz owns the out descriptor and gzclose closes it. When gzdopen fails the descriptor
  // is still ours to close.
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return;
  }
  bool ok = true;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // gzclose writes the last buffered data and the trailer, so a full disk may show up only here.
  // The source must not be removed before this result is known.
  if (gzclose(gz) != Z_OK) ok = false;
  if (ok) {
    ::unlink(src.c_str());
  } else {
    ::unlink(dst.c_str());
  }
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options) : options_(std::move(options)) {}

// mill_thread_ is joined after this body, while the mutexes and flags it uses still exist.
RotatingFileWriter::~RotatingFileWriter() {
  std::lock_guard lock(file_mu_);
  CloseLocked();
}

std::chrono::system_clock::time_point RotatingFileWriter::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

std::string RotatingFileWriter::BackupName(const std::string& filename, std::chrono::system_clock::time_point t) {
  NameParts parts = SplitName(filename);
  base::Time utc = base::Time::FromSystem(t).UTC();
  // Padding keeps the width fixed: 7 ms becomes "007". Names for one log file therefore also sort
  // by time.
  std::string stamp = fmt::format("{}.{:03d}", utc.Format(kBackupTimeLayout), utc.Nanosecond() / 1000000);
  std::string name = parts.stem + "-" + stamp + parts.ext;
  return parts.dir.empty() ? name : (fs::path(parts.dir) / name).string();
}

base::Status RotatingFileWriter::Write(std::string_view data) {
  auto len = static_cast<std::int64_t>(data.size());
  if (len > options_.max_size_bytes) {
    return base::Err("write length {} exceeds maximum file size {}", len, options_.max_size_bytes);
  }
  std::lock_guard lock(file_mu_);
  if (fd_ < 0) {
    if (auto s = OpenExistingOrNewLocked(data.size()); !s) return s;
  }
  // With a limit of 10 and 6 bytes in the file, 4 more bytes fit exactly, while 5 would make 11
  // and rotate first. Checking before the write keeps a record whole in one file.
  if (size_ + len > options_.max_size_bytes) {
    if (auto s = RotateLocked(); !s) return s;
  }
  // A write may take just part of the data. size_ grows by what was really written, so it stays
  // right if a later round fails, and the lock held throughout keeps other records from landing in
  // between.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(base::ErrnoError("write " + options_.filename, errno));
    }
    size_ += n;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

base::Status RotatingFileWriter::Rotate() {
  std::lock_guard lock(file_mu_);
  return RotateLocked();
}

// Does not wait for the clean-up thread; WaitIdle does that.
base::Status RotatingFileWriter::Close() {
  std::lock_guard lock(file_mu_);
  CloseLocked();
  return base::Ok();
}

bool RotatingFileWriter::IsOpen() {
  std::lock_guard lock(file_mu_);
  return fd_ >= 0;
}

void RotatingFileWriter::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

// If opening the new file fails, fd_ stays -1 and the next Write tries to open again. The clean-up
// is requested last so that it finds the new copy in the folder.
base::Status RotatingFileWriter::RotateLocked() {
  CloseLocked();
  if (auto s = OpenNewLocked(); !s) return s;
  RequestMill();
  return base::Ok();
}

base::Status RotatingFileWriter::OpenExistingOrNewLocked(std::size_t write_len) {
  // Asking on open as well lets copies from an earlier run be pruned or compressed even if this
  // run never rotates.
  RequestMill();
  // Log files are never opened through a link: one planted in a folder that
  // others may write would lead our records (and a mode change) elsewhere.
  struct stat st {};
  if (::lstat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNewLocked();
    return tl::unexpected(base::ErrnoError("stat " + options_.filename, errno));
  }
  // Reaching the limit exactly is enough here, unlike in Write: with a limit of 10, a 6-byte file
  // and a 4-byte record rotate before the file is opened.
  if (st.st_size + static_cast<std::int64_t>(write_len) >= options_.max_size_bytes) return RotateLocked();
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return OpenNewLocked();  // an unreadable old file (or a link) is moved aside instead
  // A file left by an older, looser setting is brought down to the configured mode.
  if ((st.st_mode & 0777 & ~options_.file_mode) != 0) (void)::fchmod(fd, options_.file_mode);
  fd_ = fd;
  size_ = st.st_size;
  return base::Ok();
}

// Overwrites fd_ without closing it, so callers must arrive with no file open.
base::Status RotatingFileWriter::OpenNewLocked() {
  NameParts parts = SplitName(options_.filename);
  if (!parts.dir.empty()) {
    if (auto s = base::MakeDirs(parts.dir, options_.dir_mode); !s) {
      return base::WrapErr(s.error(), "can't make directories for new logfile: {}");
    }
  }
  if (base::Exists(options_.filename)) {
    // Two rotations in one millisecond must not overwrite each other's copy.
    auto t = Now();
    std::string backup = BackupName(options_.filename, t);
    // The ".gz" name is checked too, because compression frees the plain name while the copy still
    // exists.
    while (base::Exists(backup) || base::Exists(backup + std::string(kCompressSuffix))) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(options_.filename, t);
    }
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) {
      return tl::unexpected(base::ErrnoError("can't rename log file", errno));
    }
  }
  int fd = ::open(options_.filename.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                  options_.file_mode);
  if (fd < 0) return tl::unexpected(base::ErrnoError("can't open new logfile", errno));
  (void)::fchmod(fd, options_.file_mode);
  fd_ = fd;
  size_ = 0;
  return base::Ok();
}

void RotatingFileWriter::RequestMill() {
  if (options_.max_backups <= 0 && options_.max_age_days <= 0 && !options_.compress) return;
  std::lock_guard lock(mill_mu_);
  // Set before looking at mill_active_, so a loop that is already running picks the request up.
  mill_requested_ = true;
  if (!mill_active_) {
    // A finished thread only has to be reaped; it no longer needs the lock.
    if (mill_thread_.joinable()) mill_thread_.join();
    mill_active_ = true;
    mill_thread_ = std::jthread([this] { MillLoop(); });
  }
}

// RequestMill marks the thread active before starting it, so waiting straight after a Write does
// not miss its clean-up.
void RotatingFileWriter::WaitIdle() {
  std::unique_lock lock(mill_mu_);
  mill_idle_cv_.wait(lock, [&] { return !mill_active_; });
}

void RotatingFileWriter::MillLoop() {
  std::unique_lock lock(mill_mu_);
  while (mill_requested_) {
    // Cleared before the pass, so a request that arrives during it causes another pass. Several
    // such requests share one.
    mill_requested_ = false;
    lock.unlock();
    MillOnce();
    lock.lock();
  }
  // Done under the same lock as the last test of mill_requested_: a new request is either seen by
  // this loop or finds it inactive and starts a thread.
  mill_active_ = false;
  mill_idle_cv_.notify_all();
}

void RotatingFileWriter::MillOnce() {
  NameParts parts = SplitName(options_.filename);
  const std::string prefix = parts.stem + "-";
  fs::path dir = parts.dir.empty() ? fs::path(".") : fs::path(parts.dir);

  std::vector<Backup> backups;
  std::error_code ec;
  // With ec, a folder that can't be opened gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!fs::is_regular_file(entry.symlink_status(ec))) continue;  // links are not our copies
    std::string name = entry.path().filename().string();
    if (!base::HasPrefix(name, prefix)) continue;
    Backup b;
    b.path = entry.path().string();
    b.name = name;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    std::string gz_ext = parts.ext + std::string(kCompressSuffix);
    // The longer ending goes first. With no extension, the plain test below matches any name and
    // would leave ".gz" in the time text.
    if (base::HasSuffix(rest, gz_ext)) {
      b.compressed = true;
      rest.remove_suffix(gz_ext.size());
    } else if (base::HasSuffix(rest, parts.ext)) {
      rest.remove_suffix(parts.ext.size());
    } else {
      continue;
    }
    // Files that merely share the prefix, such as "app-notes.log", stop here and are never deleted
    // or compressed.
    if (!ParseBackupTime(rest, &b.time)) continue;
    backups.push_back(std::move(b));
  }
  // Newest first, so the count limit below drops the oldest.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> remove;
  if (options_.max_backups > 0 && static_cast<int>(backups.size()) > options_.max_backups) {
    // A copy and its compressed form count once.
    std::set<std::string> preserved;
    std::vector<Backup> remaining;
    for (auto& b : backups) {
      std::string key = b.compressed ? b.name.substr(0, b.name.size() - kCompressSuffix.size()) : b.name;
      preserved.insert(key);
      if (static_cast<int>(preserved.size()) > options_.max_backups) {
        remove.push_back(std::move(b));
      } else {
        remaining.push_back(std::move(b));
      }
    }
    backups = std::move(remaining);
  }
  if (options_.max_age_days > 0) {
    // A copy exactly at the cutoff stays, since the test is strictly older.
    auto cutoff = Now() - std::chrono::hours(24) * options_.max_age_days;
    std::vector<Backup> remaining;
    for (auto& b : backups) {
      if (b.time < cutoff) {
        remove.push_back(std::move(b));
      } else {
        remaining.push_back(std::move(b));
      }
    }
    backups = std::move(remaining);
  }
  // Deleting first saves compressing copies that are about to go.
  for (const auto& b : remove) ::unlink(b.path.c_str());
  if (options_.compress) {
    for (const auto& b : backups) {
      if (!b.compressed) CompressFile(b.path, b.path + std::string(kCompressSuffix));
    }
  }
}

}  // namespace brindell::logger
