/*
 * Finds free local ports by opening real sockets on randomly drawn numbers and closing them again.
 * The public functions supply a range and perhaps a list of ports to skip, and hand both to
 * detail::FindRandomPort. That search gets its randomness and its port test as callbacks, so it
 * can be run without the generator or the kernel. In real use the callbacks are a draw from one
 * locked generator shared by the whole program and IsPortInUse.
 */
#include "platform/port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

namespace brindell::platform {

namespace {

// The one generator every search draws from, seeded once with the time.
struct SharedRandom {
  std::mutex mu;  // guards engine
  std::mt19937_64 engine{static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count())};

  // Both ends are possible: a span of 3 gives 0, 1, 2 or 3. The lock is needed because drawing
  // changes the engine's state.
  int Draw(int span) {
    std::uniform_int_distribution<int> dist(0, span);
    std::lock_guard lock(mu);
    return dist(engine);
  }
};

SharedRandom& Random() {
  static SharedRandom r;
  return r;
}

// Opens a socket of type on port on every local address (IPv6 dual stack,
// else IPv4); true iff that worked. TCP sockets also listen.
bool CanOpen(int type, int port) {
  int fd = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  bool ok = false;
  if (fd >= 0) {
    int zero = 0;
    // With the IPv6-only flag off, one bind claims the port for IPv4 as well, so a program holding
    // it on IPv4 alone still makes the bind fail.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (type == SOCK_STREAM) {
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in6 addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && (type != SOCK_STREAM || listen(fd, 1) == 0);
    close(fd);
    // Once an IPv6 socket exists its answer is final; IPv4 is tried just when none can be made.
    return ok;
  }
  fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (type == SOCK_STREAM) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && (type != SOCK_STREAM || listen(fd, 1) == 0);
  close(fd);
  return ok;
}

}  // namespace

bool IsPortInUse(int port) {
  // The range check also protects the 16-bit cast in CanOpen, where 70000 would turn into 4464.
  if (port < 1 || port > 65535) return true;
  return !(CanOpen(SOCK_STREAM, port) && CanOpen(SOCK_DGRAM, port));
}

namespace detail {

base::Result<int> FindRandomPort(int lowest, int highest, const std::vector<int>* exclude,
                                 const std::function<int(int)>& draw, const std::function<bool(int)>& in_use) {
  // Lowest is settled first because highest is compared with it: 0 and 0 become 1024 and then
  // 65535.
  if (lowest <= 0) lowest = 1024;
  if (highest <= lowest) highest = 65535;
  int span = highest - lowest;
  // Whole-number division: 20000..20003 has a span of 3 and gets one try, and 5000..5001 gets none
  // and fails at once. Draws may repeat, so the tries need not cover the range.
  int tries = span / 2;
  for (int i = 0; i < tries; ++i) {
    int candidate = lowest + draw(span);
    if (exclude != nullptr && std::find(exclude->begin(), exclude->end(), candidate) != exclude->end()) continue;
    if (!in_use(candidate)) return candidate;
  }
  if (exclude != nullptr) return base::Err("无法在{}次尝试内找到可用端口（已排除指定端口）", tries);
  return base::Err("无法在{}次尝试内找到可用端口", tries);
}

}  // namespace detail

base::Result<int> GetRandomAvailablePort(int lowest, int highest) {
  return detail::FindRandomPort(
      lowest, highest, nullptr, [](int span) { return Random().Draw(span); }, IsPortInUse);
}

base::Result<int> GetRandomAvailablePortExclude(int lowest, int highest, const std::vector<int>& exclude) {
  return detail::FindRandomPort(
      lowest, highest, &exclude, [](int span) { return Random().Draw(span); }, IsPortInUse);
}

base::Result<int> GetDefaultRandomPort() { return GetRandomAvailablePort(1024, 65535); }

base::Result<int> GetDefaultRandomPortExclude(const std::vector<int>& exclude) {
  return GetRandomAvailablePortExclude(1024, 65535, exclude);
}

}  // namespace brindell::platform
