/*
 * Wraps a socket taken from the HTTP server in an object that owns the descriptor. Hijack asks the
 * request's connection for the descriptor and hands it to a RawConnection, whose calls then go
 * straight to the socket. A negative fd_ marks the socket as gone, so Close, Reset and the
 * destructor may follow one another in any order.
 */
#include "net/http/hijack.h"

#include "net/http/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace brindell::net {

RawConnection::~RawConnection() { Close(); }

base::Status RawConnection::Write(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tl::unexpected(base::ErrnoError("raw connection write", errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::size_t> RawConnection::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t k = ::recv(fd_, buf, n, 0);
    if (k >= 0) return static_cast<std::size_t>(k);
    if (errno != EINTR) return tl::unexpected(base::ErrnoError("raw connection read", errno));
  }
}

void RawConnection::Close() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

void RawConnection::Reset() {
  if (fd_ < 0) return;
  linger l{1, 0};  // a zero linger time makes close() send RST
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

base::Result<std::unique_ptr<RawConnection>> Hijack(Request& r, std::string* buffered) {
  if (r.connection() == nullptr) return base::Err("http: request has no connection to hijack");
  std::string extra;
  auto fd = r.connection()->Hijack(&extra);
  if (!fd) return tl::unexpected(fd.error());
  // Without buffered, the bytes read ahead are dropped here.
  if (buffered) *buffered = std::move(extra);
  return std::make_unique<RawConnection>(*fd);
}

void AbortConnection(Request& r) {
  if (r.connection() != nullptr) r.connection()->Abort();
}

}  // namespace brindell::net
