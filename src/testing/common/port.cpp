#include "testing/common/port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <vector>

namespace brindell::testkit {

namespace {

// A port the kernel picks, released at once: it may be in the ephemeral range.
int KernelPickedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A socket bound to 127.0.0.1:port, or -1.
int BindLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port p with p .. p + width - 1 free, below the kernel's ephemeral range:
// an outgoing connection of a parallel test is never handed it, so it is
// still free when a child binds it after the test has let it go.
int FreeBelowEphemeral(int width) {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const int top = low - width;
  const int bottom = top > 12000 ? 10000 : 1025;
  if (top <= bottom) return KernelPickedPort();
  std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> pick(bottom, top);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int p = pick(gen);
    std::vector<int> held;
    for (int i = 0; i < width; ++i) {
      const int fd = BindLoopback(p + i);
      if (fd < 0) break;
      held.push_back(fd);
    }
    const bool all = static_cast<int>(held.size()) == width;
    for (int fd : held) ::close(fd);
    if (all) return p;
  }
  return KernelPickedPort();
}

}  // namespace

int FreeLoopbackPort() { return FreeBelowEphemeral(1); }

int FreeLoopbackPortPair() { return FreeBelowEphemeral(2); }

SilentLoopbackPort::SilentLoopbackPort() {
  // No SO_REUSEADDR: another socket may not share the port even before it listens.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

SilentLoopbackPort::~SilentLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace brindell::testkit
