/*
 * Opens Unix domain sockets by file path, for a listener or for a client, and tells whether a
 * connected peer has this process's uid. Both ends turn the path into a socket address through the
 * same helper, so a path that one refuses for its length the other refuses too. Descriptors are
 * owned by UniqueFd from the moment they are created, so each early error return closes them.
 */
#include "platform/ipc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brindell::platform::ipc {
namespace {

base::Result<sockaddr_un> Address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The terminating NUL must fit as well: with Linux's 108-byte sun_path the longest path taken is
  // 107 bytes.
  if (p.empty() || p.size() >= sizeof(addr.sun_path)) return base::Err("socket path empty or too long: {}", p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

int SocketType(SocketKind kind) { return kind == SocketKind::kStream ? SOCK_STREAM : SOCK_SEQPACKET; }

}  // namespace

base::Result<UniqueFd> ListenPrivate(const std::filesystem::path& path, int backlog, SocketKind kind) {
  auto addr = Address(path);
  if (!addr) return tl::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SocketType(kind) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Err(base::ErrnoError("socket", errno));
  ::unlink(path.c_str());
  // The mask makes the file private from the moment it exists; the chmod
  // covers a file system that ignores it.
  mode_t old_mask = ::umask(0177);
  int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  // Kept at once, because the calls before the error is built could overwrite errno.
  int bind_err = errno;
  ::umask(old_mask);
  if (rc != 0) return base::Err(base::ErrnoError(fmt::format("bind {}", path.string()), bind_err));
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), backlog) != 0) return base::Err(base::ErrnoError("listen", errno));
  return fd;
}

base::Result<UniqueFd> Connect(const std::filesystem::path& path, SocketKind kind) {
  auto addr = Address(path);
  if (!addr) return tl::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SocketType(kind) | SOCK_CLOEXEC, 0));
  if (!fd) return base::Err(base::ErrnoError("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return base::Err(base::ErrnoError(fmt::format("connect {}", path.string()), errno));
  }
  return fd;
}

bool PeerIsThisUser(int fd, uid_t* peer_uid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  // On failure the caller gets -1 and not the zero left in cred, which would read as root.
  if (peer_uid != nullptr) *peer_uid = known ? cred.uid : static_cast<uid_t>(-1);
  // A peer whose credentials can't be read counts as another user.
  return known && cred.uid == ::getuid();
}

}  // namespace brindell::platform::ipc
