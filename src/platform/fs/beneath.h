// Opening paths beneath a folder held open, for code that acts on paths a
// model names: every step is taken from the folder's descriptor, no link is
// followed on the way or at the end, and ".." cannot climb out, so a folder
// swapped for a link while the call runs cannot lead it outside. openat2
// does it in the kernel; where that is missing each element is opened in
// turn with O_NOFOLLOW.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace brindell::platform {

// A descriptor, closed with its owner.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens rel beneath the folder dir with openat's flags and mode (O_CLOEXEC
// and O_NOFOLLOW are added). rel is relative and "/"-separated; "" or "."
// opens dir itself. Fails with errno: ELOOP for a link met, EXDEV for a path
// that would leave dir (an absolute one, or ".." above it).
tl::expected<OwnedFd, int> OpenBeneath(int dir, std::string_view rel, int flags, mode_t mode = 0);

// The folder rel beneath dir, made (mode) with the folders on its way where
// missing, none of them through a link; opened O_DIRECTORY. Fails with errno.
tl::expected<OwnedFd, int> MakeFoldersBeneath(int dir, std::string_view rel, mode_t mode = 0755);

// Replaces name in the folder dir with a new file of data (mode): written to
// a temporary file beside it (".<name>.tmp-XXXXXX"), flushed and renamed over
// name in the same folder, so a link at name is replaced, never followed.
// Fails with errno; the temporary file is removed then. Without replace, a
// name that is taken by the time of the rename fails with EEXIST and is
// left as it is.
tl::expected<void, int> WriteFileAtomicAt(int dir, std::string_view name, std::string_view data, mode_t mode,
                                          bool replace = true);

namespace detail {
// For tests: resolve element by element, as where openat2 is missing.
void SetNoOpenat2(bool on);
}  // namespace detail

}  // namespace brindell::platform
