// For the server's tests: a bare TCP client on loopback, so that tests
// control every byte on the wire. Every read has a 30 s deadline.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace brindell::net::testraw {

class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Raw() { Close(); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends the connection with a TCP reset instead of a FIN.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  // Stops sending; the server's answer can still be read.
  void HalfClose() { ::shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }
  // How long a read or a send may wait (30 s unless changed).
  void SetTimeout(std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  void Send(std::string_view s) { ASSERT_TRUE(TrySend(s)); }
  // Sends all of s; false once the server has closed or reset the connection.
  bool TrySend(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until buf_ holds needle; returns everything up to and including
  // it, or all that came when the connection ended first.
  std::string ReadUntil(std::string_view needle) {
    for (;;) {
      if (auto p = buf_.find(needle); p != std::string::npos) {
        std::string out = buf_.substr(0, p + needle.size());
        buf_.erase(0, p + needle.size());
        return out;
      }
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        std::string out = std::move(buf_);
        buf_.clear();
        return out;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  std::string ReadN(std::size_t n) {
    while (buf_.size() < n) {
      char tmp[4096];
      ssize_t k = ::recv(fd_, tmp, sizeof tmp, 0);
      if (k <= 0) break;
      buf_.append(tmp, static_cast<std::size_t>(k));
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }
  // One response with a Content-Length body: {head, body}.
  std::pair<std::string, std::string> ReadResponse() {
    std::string head = ReadUntil("\r\n\r\n");
    std::size_t len = 0;
    auto p = head.find("Content-Length: ");
    if (p != std::string::npos) len = std::stoul(head.substr(p + 16));
    return {head, ReadN(len)};
  }
  std::string ReadAllUntilClose() { return ReadUntil(std::string("\0\0never\0", 8)); }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace brindell::net::testraw
