/*
 * Reads the head of a file through one descriptor and checks the type on that descriptor, so the
 * file checked is the file read.
 */
#include "utils/docread/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace brindell::utils::docread {

base::Result<std::string> ReadFileHead(const std::string& path, std::size_t max_bytes) {
  // Non-blocking, so that a FIFO put in a regular file's place cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Err(base::ErrnoError(fmt::format("open {}", path), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Err("{} is not a regular file", path);
  }
  std::string out;
  char buf[64 << 10];
  // Each read asks only for what is still missing: with max_bytes 100000, a full first read of
  // 65536 leaves 34464 for the second.
  while (out.size() < max_bytes) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::Err(base::ErrnoError(fmt::format("read {}", path), e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace brindell::utils::docread
