// The owner check's cost per connection: the uid of one loopback peer asked
// of the kernel (sock_diag) and read from /proc/net/tcp, beside an empty
// socket table and beside tens of thousands of other loopback connections.
// The check runs once per connection, so its time is the connection's cost.
//
// The other connections are held by child processes (a process may hold
// fewer descriptors than the table needs). Each client binds its own
// address of 127.78.0.0/16 at its listener's port, so the table grows
// without taking the machine's ephemeral ports from anyone else.
#include "net/http/peer_uid.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using brindell::net::PeerUidRoad;

constexpr int kPairsPerChild = 7500;

sockaddr_in Loopback(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

std::string Text(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(a.sin_port));
}

// In a child: pairs connections from 127.78.<first + i> to a listener of
// its own; writes one byte to ready once they are open and holds them
// until hold closes. System calls only.
[[noreturn]] void HoldPairs(int first, int pairs, int ready, int hold) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at = Loopback("127.0.0.1", 0);
  socklen_t len = sizeof at;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    ::_exit(1);
  }
  for (int i = first; i < first + pairs; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = at.sin_port;
    from.sin_addr.s_addr = htonl((127u << 24) | (78u << 16) | static_cast<std::uint32_t>(i + 1));
    // A run of a minute ago may have left the same address and port in TIME_WAIT.
    const int on = 1;
    if (c < 0 || ::setsockopt(c, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 || ::bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::accept(listener, nullptr, nullptr) < 0) {
      ::_exit(2);
    }
  }
  char byte = 1;
  if (::write(ready, &byte, 1) != 1) ::_exit(3);
  while (::read(hold, &byte, 1) > 0) {
  }
  ::_exit(0);
}

// The other connections of the table, grown or dropped to a size (in
// steps of a child's share).
class Table {
 public:
  ~Table() { Resize(0); }
  // false when a child could not open its connections.
  bool Resize(int pairs) {
    const int children = (pairs + kPairsPerChild - 1) / kPairsPerChild;
    if (children == static_cast<int>(children_.size())) return true;
    Drop();
    for (int k = 0; k < children; ++k) {
      int ready[2], hold[2];
      if (::pipe(ready) != 0 || ::pipe(hold) != 0) return false;
      pid_t pid = ::fork();
      if (pid == 0) {
        // Only the parent may hold a child's pipe open, or none would end.
        for (const Child& c : children_) ::close(c.hold);
        ::close(ready[0]);
        ::close(hold[1]);
        HoldPairs(k * kPairsPerChild, kPairsPerChild, ready[1], hold[0]);
      }
      ::close(ready[1]);
      ::close(hold[0]);
      children_.push_back({pid, hold[1]});
      char byte = 0;
      const bool ok = ::read(ready[0], &byte, 1) == 1;
      ::close(ready[0]);
      if (!ok) return false;
    }
    return true;
  }

 private:
  void Drop() {
    for (const Child& c : children_) ::close(c.hold);
    for (const Child& c : children_) ::waitpid(c.pid, nullptr, 0);
    children_.clear();
  }
  struct Child {
    pid_t pid;
    int hold;
  };
  std::vector<Child> children_;
};

Table& SharedTable() {
  static Table table;
  return table;
}

std::size_t TableRows() {
  std::size_t rows = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) ++rows;
  }
  return rows;
}

// One held loopback connection: the client's address and the accepted end's.
struct Connection {
  int listener = -1, client = -1, accepted = -1;
  std::string peer, local;
  bool Open() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = Loopback("127.0.0.1", 0);
    socklen_t len = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      return false;
    }
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
    sockaddr_in from{};
    len = sizeof from;
    accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &len);
    if (accepted < 0) return false;
    peer = Text(from);
    local = Text(at);
    return true;
  }
  ~Connection() {
    for (int fd : {accepted, client, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

void Prepare(benchmark::State& state, Connection* conn) {
  if (!SharedTable().Resize(static_cast<int>(state.range(0)))) state.SkipWithError("cannot open the other connections");
  if (!conn->Open()) state.SkipWithError("cannot open a loopback connection");
  state.counters["table_rows"] = static_cast<double>(TableRows());
}

// The check as the server makes it: sock_diag first.
void BM_PeerUid(benchmark::State& state) {
  Connection conn;
  Prepare(state, &conn);
  for (auto _ : state) {
    PeerUidRoad road = PeerUidRoad::kTable;
    auto uid = brindell::net::LoopbackPeerUid(conn.peer, conn.local, &road);
    if (!uid || road != PeerUidRoad::kNetlink) {
      state.SkipWithError(uid ? "answered from the tables, not the kernel" : uid.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*uid);
  }
}

// The fallback where netlink is refused: the tables, row by row.
void BM_PeerUidFromTables(benchmark::State& state) {
  Connection conn;
  Prepare(state, &conn);
  const auto peer = brindell::net::ParseSocketEndpoint(conn.peer);
  const auto local = brindell::net::ParseSocketEndpoint(conn.local);
  for (auto _ : state) {
    auto uid = brindell::net::FindTcpSocketUidInFiles({"/proc/net/tcp", "/proc/net/tcp6"}, *peer, *local);
    if (!uid || !*uid) {
      state.SkipWithError("no row for the connection");
      break;
    }
    benchmark::DoNotOptimize(**uid);
  }
}
// The empty table first: the other connections, once closed, would leave
// their TIME_WAIT rows behind for a minute.
BENCHMARK(BM_PeerUid)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerUidFromTables)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerUid)->Arg(30000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerUidFromTables)->Arg(30000)->Unit(benchmark::kMicrosecond);

}  // namespace
