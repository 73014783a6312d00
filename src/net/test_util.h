// For the server's tests and those of the owner-only guards above it: a bare
// TCP client on loopback, so that tests control every byte on the wire (every
// read has a 30 s deadline); and HTTP requests sent from a child process
// running as another local account (uid 65534, group 65534, no supplementary
// groups), or as this process's own, with each answer's status handed back
// through a pipe. Only root can make the other account's child.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

namespace brindell::net::testowner {

inline constexpr uid_t kOtherUid = 65534;

// One request: its raw bytes, to 127.0.0.1:port on a connection of its own.
struct Probe {
  int port;
  std::string bytes;
};

// The status of the answer on fd ("HTTP/1.1 403 ..."), or 0 without one.
// System calls only: it runs in a forked copy of a threaded process.
inline int ReadStatus(int fd) {
  char head[16];
  std::size_t got = 0;
  while (got < 12) {
    ssize_t n = ::recv(fd, head + got, 12 - got, 0);
    if (n <= 0) return 0;
    got += static_cast<std::size_t>(n);
  }
  if (head[8] != ' ') return 0;
  int status = 0;
  for (int i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    status = status * 10 + (head[i] - '0');
  }
  return status;
}

// The statuses of probes sent as uid (this process's own when nullopt), in
// order; empty when the child could not be started or did not take the uid.
inline std::vector<int> StatusesAs(std::optional<uid_t> uid, const std::vector<Probe>& probes) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    if (uid) {
      // The socket's owner is the file-system uid, which setresuid moves too.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0 ||
          ::geteuid() != *uid) {
        ::_exit(120);
      }
    }
    for (const Probe& p : probes) {
      int status = 0;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(p.port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      timeval tv{60, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::send(fd, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(p.bytes.size())) {
        status = ReadStatus(fd);
      }
      if (fd >= 0) ::close(fd);
      if (::write(fds[1], &status, sizeof status) != sizeof status) ::_exit(121);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<int> out;
  int status = 0;
  while (out.size() < probes.size() && ::read(fds[0], &status, sizeof status) == sizeof status) out.push_back(status);
  ::close(fds[0]);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
  }
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) return {};
  return out;
}

// A request with its Host, optional extra header lines and body.
inline std::string RequestText(const std::string& method, const std::string& path, int port,
                               const std::string& body = "", const std::string& extra = "") {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + extra;
  if (!body.empty() || method == "POST" || method == "PUT") {
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + body;
}

}  // namespace brindell::net::testowner
