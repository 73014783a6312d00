/*
 * Reads, writes and sweeps files through raw POSIX calls, turning each reported failure into an
 * Error that carries the reason. The bounded read gets its descriptor from OpenBoundedRegularFile
 * and counts bytes again as they arrive. An atomic write fills a temporary file beside the target
 * and renames it into place. IsAtomicWriteTempName recognises the names that write makes, and
 * RemoveAtomicWriteLeftovers deletes by that answer, so the name pattern and the matcher have to
 * change together.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace brindell::base {

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(ErrnoError(fmt::format("open {}", path.string()), errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return Err(ErrnoError(fmt::format("read {}", path.string()), e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<int> OpenBoundedRegularFile(const fs::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK: an open of a FIFO waits for a writer, and a device's driver
  // may wait too; neither may hold the caller (nor the program's shutdown).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Err(ErrnoError(fmt::format("open {}", path.string()), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Err(ErrnoError(fmt::format("stat {}", path.string()), e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err("{} is not a regular file", path.string());
  }
  // The limit is inclusive: a file of exactly max_bytes passes.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return Err("{} is larger than {} bytes", path.string(), max_bytes);
  }
  return fd;
}

Result<std::string> ReadFile(const fs::path& path, std::uint64_t max_bytes) {
  auto opened = OpenBoundedRegularFile(path, max_bytes);
  if (!opened) return tl::unexpected(opened.error());
  // From here the descriptor belongs to this function, so every exit below closes it.
  const int fd = *opened;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Err(ErrnoError(fmt::format("read {}", path.string()), e));
    }
    if (n == 0) break;
    // The size seen at the open is no promise: the file may be growing.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return Err("{} is larger than {} bytes", path.string(), max_bytes);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(ErrnoError("write", errno));
    }
    // A write may take only part of the data: if 4 of 10 bytes go out, the next round offers the
    // remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// The process's file mode mask, read without changing it; 0 when unknown.
mode_t CurrentUmask() {
  // umask() reports the mask only by setting a new one, which would change it for every thread for
  // a moment; the proc file gives it without that.
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  // One byte is held back for the terminator that strstr needs.
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // The leading newline ties the match to the start of a line. The pattern is 7 characters long,
  // so at + 7 is just past the colon; strtoul skips the blank and reads octal, so "0022" gives
  // 022.
  const char* at = std::strstr(buf, "\nUmask:");
  if (at == nullptr) return 0;
  return static_cast<mode_t>(std::strtoul(at + 7, nullptr, 8) & 0777);
}

}  // namespace

namespace detail {

Status WriteFileAtomicWithHook(const fs::path& path, std::string_view data, mode_t mode,
                               const std::function<void()>& before_rename) {
  fs::path dir = path.parent_path();
  // A bare file name has no parent; "." lets both the temporary name and the folder sync below
  // work for it.
  if (dir.empty()) dir = ".";
  // The same folder means the same file system, which rename needs to swap the file in one step.
  // For config.json the pattern is .config.json.tmp-XXXXXX.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Err(ErrnoError(fmt::format("create temporary file for {}", path.string()), errno));
  std::string tmp(name.data());
  // Only for steps taken while fd is open: it closes fd itself, so the failures from the close
  // onward clean up on their own.
  auto fail = [&](std::string_view what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Err(ErrnoError(fmt::format("{} {}", what, path.string()), e));
  };
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<std::size_t>(n);
  }
  // The mode as a plain create would give it: a program that keeps its files
  // private (a mask of 077) gets private files here too.
  if (::fchmod(fd, mode & ~CurrentUmask()) != 0) return fail("chmod");
  // The data must be on disk before the rename, or a crash could leave the new name on a file
  // whose content never arrived.
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err(ErrnoError(fmt::format("close {}", path.string()), e));
  }
  if (before_rename) before_rename();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err(ErrnoError(fmt::format("rename {}", path.string()), e));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure here is not reported: the rename has already happened and path holds the new
  // content.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace detail

Status WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  return detail::WriteFileAtomicWithHook(path, data, mode, nullptr);
}

bool IsAtomicWriteTempName(std::string_view name) {
  // mkostemp fills the six X of the pattern with letters and digits.
  constexpr std::string_view kMarker = ".tmp-";
  constexpr std::size_t kRandom = 6;
  // The shortest name is 13 characters: the dot, one character of target name, 5 of marker and 6
  // random. ".tmp-abcdef" has 11 and is refused.
  if (name.size() < 1 + 1 + kMarker.size() + kRandom || name.front() != '.') return false;
  const std::string_view random = name.substr(name.size() - kRandom);
  for (char c : random) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return name.substr(name.size() - kRandom - kMarker.size(), kMarker.size()) == kMarker;
}

std::vector<fs::path> RemoveAtomicWriteLeftovers(const fs::path& dir) {
  std::vector<fs::path> removed;
  std::error_code ec;
  // A folder that cannot be opened sets ec, so the loop body never runs; an error while advancing
  // ends the sweep and keeps the list so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!IsAtomicWriteTempName(path.filename().string())) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a regular file passes it and needs the second
    // test.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

Status MakeDirs(const fs::path& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Err("mkdir {}: not a directory", path.string());
  }
  fs::path parent = path.parent_path();
  // The root is its own parent, so without the comparison the recursion would not end there.
  if (!parent.empty() && parent != path) {
    if (auto s = MakeDirs(parent, mode); !s) return s;
  }
  // Another process may create the folder between the stat above and this call, so EEXIST is no
  // failure.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Err(ErrnoError(fmt::format("mkdir {}", path.string()), errno));
  }
  return {};
}

bool Exists(const fs::path& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling link exists; any failure of the call counts as
  // absent.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace brindell::base
