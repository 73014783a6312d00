#include "net/socket_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace brindell::net::detail {

namespace beast = boost::beast;

bool WaitFd(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int ms = timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1;
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

void LingerAfterAnswer(int fd, std::size_t max_bytes, std::chrono::milliseconds limit,
                       std::chrono::milliseconds quiet) {
  ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + limit;
  char sink[16384];
  std::size_t taken = 0;
  while (taken < max_bytes) {
    ssize_t n = ::recv(fd, sink, std::min(sizeof sink, max_bytes - taken), MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return;  // the client's FIN: it has what it wanted
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // A client that has stopped sending is not waited for: it holds this
    // thread only while its body still comes.
    if (left.count() <= 0 || !WaitFd(fd, POLLIN, std::min(left, quiet))) return;
  }
}

std::size_t SocketStream::ReadOne(void* data, std::size_t size, beast::error_code& ec) {
  // Try first and wait only when nothing is there: a busy keep-alive
  // connection then costs one system call per read.
  bool no_wait = no_wait_;
  no_wait_ = false;
  for (;;) {
    ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n > 0) {
      drained_ = static_cast<std::size_t>(n) < size;
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = beast::error_code(errno, boost::system::system_category());
      return 0;
    }
    drained_ = true;
    if (no_wait) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    if (before_wait_) before_wait_();
    if (!WaitFd(fd_, POLLIN, ReadWait())) {
      ec = beast::error::timeout;
      return 0;
    }
  }
}

bool SocketStream::SendAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_DONTWAIT on a blocking socket: the wait below is then the only
    // one, and it has the time-out.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFd(fd_, POLLOUT, timeout_)) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::chrono::milliseconds SocketStream::ReadWait() const {
  if (!deadline_) return timeout_;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
  left = std::max(left, std::chrono::milliseconds(1));
  return timeout_.count() > 0 ? std::min(timeout_, left) : left;
}

}  // namespace brindell::net::detail
