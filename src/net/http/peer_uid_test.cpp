/*
 * Checks the lookup of the uid that owns the peer end of a loopback TCP connection. The first
 * tests build socket tables by hand, with Row4 and the address constants, and give them to
 * FindTcpSocketUid as a string or to FindTcpSocketUidInFiles as files. The later ones make real
 * connections: Listen opens a port, a client connects, and Accept returns both addresses as text
 * for LoopbackPeerUid. These also check through PeerUidRoad which way the answer came. The last
 * test needs root, since it compares the uids of two accounts.
 */
#include "net/http/peer_uid.h"

#include "testing/common/other_user.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace brindell::net {
namespace {

// The tables' rows as this (little-endian) machine's kernel prints them.
constexpr char kHeading[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
// A row of the IPv4 table: local, remote, state, uid.
std::string Row4(std::string_view local, std::string_view remote, std::string_view state, std::string_view uid) {
  // The uid is padded to five columns, so a short one leaves a run of spaces before it that the
  // parser has to pass. The inode is the fixed 41234 because Orphaned and WithoutInode find their
  // place in the row by that text.
  return fmt::format("   7: {} {} {} 00000000:00000000 00:00000000 00000000 {:>5}        0 41234 1 "
                     "0000000000000000 20 4 30 10 -1\n",
                     local, remote, state, uid);
}
// The row of a socket no process holds any more.
std::string Orphaned(std::string row) { return row.replace(row.find(" 41234 "), 7, " 0 "); }
// A row cut after its timeout column.
std::string WithoutInode(std::string row) { return row.substr(0, row.find(" 41234 ")) + "\n"; }
// 127.0.0.1:50000, 127.0.0.1:8080 and 127.0.0.1:8081.
constexpr char kPeer4[] = "0100007F:C350";
constexpr char kServer4[] = "0100007F:1F90";
constexpr char kOther4[] = "0100007F:1F91";
// [::1]:50000, [::1]:8080; [::ffff:127.0.0.1]:50000 and :8080.
constexpr char kPeer6[] = "00000000000000000000000001000000:C350";
// An IPv6 address is printed as four 32-bit words, each with its bytes turned round, so the final
// 1 of ::1 shows as 01000000 in the last word.
constexpr char kServer6[] = "00000000000000000000000001000000:1F90";
constexpr char kPeerMapped[] = "0000000000000000FFFF00000100007F:C350";
constexpr char kServerMapped[] = "0000000000000000FFFF00000100007F:1F90";

// Uses EXPECT because ASSERT can't stand in a function that returns a value. A text that fails to
// parse marks the test failed and gives a default endpoint, so the caller runs on.
SocketEndpoint End(std::string_view text) {
  auto e = ParseSocketEndpoint(text);
  EXPECT_TRUE(e) << text;
  return e.value_or(SocketEndpoint{});
}

TEST(PeerUidTest, ParsesEndpointsWithIPv4AsItsMappedForm) {
  EXPECT_EQ(End("127.0.0.1:50000"), End("[::ffff:127.0.0.1]:50000"));
  EXPECT_NE(End("127.0.0.1:50000"), End("[::1]:50000"));
  EXPECT_NE(End("127.0.0.1:50000"), End("127.0.0.1:50001"));
  // Ports must be there, unsigned and at most 65535; IPv6 needs its brackets, IPv4 must not have
  // them, and host names are not resolved.
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "127.0.0.1:-1", "::1:80", "[::1]",
                          "host:80", "[127.0.0.1]:80"}) {
    EXPECT_FALSE(ParseSocketEndpoint(bad)) << bad;
  }
}

TEST(PeerUidTest, FindsThePeersOwnRowInEachTableForm) {
  const SocketEndpoint peer4 = End("127.0.0.1:50000");
  const SocketEndpoint server4 = End("127.0.0.1:8080");
  const SocketEndpoint peer6 = End("[::1]:50000");
  const SocketEndpoint server6 = End("[::1]:8080");
  struct Case {
    const char* name;
    std::string table;
    SocketEndpoint socket, remote;
    std::optional<std::uint32_t> want;
  };
  // The malformed case puts a good row last, so a scan that stopped at a bad line would not reach
  // uid 1000. Its bad rows include a uid beyond 32 bits (99999999999), a one-digit state, a G
  // among the hex digits and a three-digit port.
  const Case cases[] = {
      {"ipv4 row", kHeading + Row4(kPeer4, kServer4, "01", "1000"), peer4, server4, 1000},
      {"this end's row is not the peer's",
       kHeading + Row4(kServer4, kPeer4, "01", "0") + Row4(kPeer4, kServer4, "01", "65534"), peer4, server4, 65534},
      {"ipv6 row", kHeading + Row4(kPeer6, kServer6, "01", "1000"), peer6, server6, 1000},
      {"dual-stack socket's mapped row", kHeading + Row4(kPeerMapped, kServerMapped, "01", "1000"), peer4, server4,
       1000},
      {"mapped addresses find an ipv4 row", kHeading + Row4(kPeer4, kServer4, "01", "1000"),
       End("[::ffff:127.0.0.1]:50000"), End("[::ffff:127.0.0.1]:8080"), 1000},
      {"half-closed peer", Row4(kPeer4, kServer4, "05", "1000"), peer4, server4, 1000},
      // A peer that closed its socket leaves a FIN_WAIT2 row of uid 0 that
      // no process holds (inode 0): the owner's uid when it runs as root.
      {"closed peer's FIN_WAIT2 remnant", Orphaned(Row4(kPeer4, kServer4, "05", "0")), peer4, server4, std::nullopt},
      {"row without an inode", WithoutInode(Row4(kPeer4, kServer4, "01", "1000")), peer4, server4, std::nullopt},
      {"missing row", kHeading + Row4(kPeer4, kOther4, "01", "1000"), peer4, server4, std::nullopt},
      {"empty table", "", peer4, server4, std::nullopt},
      // A closed socket's TIME_WAIT row says uid 0 whoever opened it.
      {"time-wait row", Row4(kPeer4, kServer4, "06", "0"), peer4, server4, std::nullopt},
      {"listening row", Row4(kPeer4, kServer4, "0A", "0"), peer4, server4, std::nullopt},
      {"last line without a newline", std::string(kHeading) + "   7: " + kPeer4 + " " + kServer4 +
                                          " 01 00000000:00000000 00:00000000 00000000 1000 0 41234",
       peer4, server4, 1000},
      {"malformed lines are skipped",
       std::string("garbage\n\n   1:\n   2: ") + kPeer4 + "\n   3: " + kPeer4 + " " + kServer4 + "\n" +
           Row4(kPeer4, kServer4, "01", "uid") + Row4(kPeer4, kServer4, "01", "99999999999") +
           Row4(kPeer4, kServer4, "1", "1000") + Row4("0100007G:C350", kServer4, "01", "1000") +
           Row4("0100007F:C35", kServer4, "01", "1000") + Row4(kPeer4, kServer4, "01", "-1") +
           Row4(kPeer4, kServer4, "01", "1000"),
       peer4, server4, 1000},
      {"an overlong line is no row", std::string(600, ' ') + Row4(kPeer4, kServer4, "01", "1000"), peer4, server4,
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = FindTcpSocketUid(c.table, c.socket, c.remote);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The matching row lies past the 4096-byte limit. The result must be an error and not an empty
// success, as a table read only in part can't show that a row is missing.
TEST(PeerUidTest, AHugeTableIsRefusedNotReadOn) {
  std::string table = kHeading;
  while (table.size() < 8192) table += Row4(kPeer4, kOther4, "01", "1000");
  table += Row4(kPeer4, kServer4, "01", "1000");
  const TcpTableLimits small{.max_bytes = 4096};
  EXPECT_FALSE(FindTcpSocketUid(table, End("127.0.0.1:50000"), End("127.0.0.1:8080"), small));

  testkit::TempDir dir;
  std::ofstream(dir / "tcp") << table;
  EXPECT_FALSE(FindTcpSocketUidInFiles({dir / "tcp"}, End("127.0.0.1:50000"), End("127.0.0.1:8080"), small));
}

TEST(PeerUidTest, FilesAreReadInPiecesAndInOrder) {
  testkit::TempDir dir;
  // Rows across the reader's 16 KiB pieces: the match lies beyond several.
  std::string filler = kHeading;
  while (filler.size() < 70000) filler += Row4(kPeer4, kOther4, "01", "1");
  // At 16384 bytes a piece, 70000 bytes of filler fill four pieces and put this row in the fifth.
  // The filler's uid is 1, so a wrong match would show.
  std::ofstream(dir / "tcp") << filler << Row4(kPeer4, kServer4, "01", "1000");
  std::ofstream(dir / "tcp6") << kHeading << Row4(kPeerMapped, kServerMapped, "01", "2000");
  const SocketEndpoint peer = End("127.0.0.1:50000");
  const SocketEndpoint server = End("127.0.0.1:8080");

  auto first = FindTcpSocketUidInFiles({dir / "tcp", dir / "tcp6"}, peer, server);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 1000u);
  auto v6 = FindTcpSocketUidInFiles({dir / "missing", dir / "tcp6"}, peer, server);
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(*v6, 2000u);
  auto none = FindTcpSocketUidInFiles({dir / "missing"}, peer, End("127.0.0.1:9"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A listening socket on a loopback address of family, closed when it goes.
struct Listener {
  int fd = -1;
  sockaddr_storage addr{};
  socklen_t len = 0;
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// False when the family has no loopback here.
bool Listen(int family, Listener* l) {
  l->fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd < 0) return false;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&l->addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l->len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&l->addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    l->len = sizeof *a;
  }
  // The port is still 0 from the zeroed addr, so bind picks a free one. getsockname then writes
  // the real port back into addr, where the tests take it for connect.
  return ::bind(l->fd, reinterpret_cast<sockaddr*>(&l->addr), l->len) == 0 && ::listen(l->fd, 16) == 0 &&
         ::getsockname(l->fd, reinterpret_cast<sockaddr*>(&l->addr), &l->len) == 0;
}

std::string Text(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
}

// One accepted connection: the peer's and this end's addresses as text.
struct Accepted {
  int fd = -1;
  std::string peer, local;
};
Accepted Accept(int listener) {
  Accepted out;
  sockaddr_storage peer{}, local{};
  socklen_t peer_len = sizeof peer, local_len = sizeof local;
  out.fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
  if (out.fd < 0) return out;
  ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  out.peer = Text(peer);
  out.local = Text(local);
  return out;
}

// A real loopback connection: the kernel names this process's uid for the
// client's socket, and forgets it once the client has closed it.
TEST(PeerUidTest, ALiveLoopbackPeerIsThisProcesssUid) {
  for (int family : {AF_INET, AF_INET6}) {
    Listener listener;
    if (!Listen(family, &listener)) {
      // Only IPv6 may be absent; it comes second, so a skip happens after the IPv4 round has run.
      ASSERT_EQ(family, AF_INET6) << "cannot listen on IPv4 loopback";
      GTEST_SKIP() << "no IPv6 loopback here";
    }
    int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the handshake into the listen backlog, so connect returns before Accept
    // is called and one thread can play both ends.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&listener.addr), listener.len), 0);
    Accepted conn = Accept(listener.fd);
    ASSERT_GE(conn.fd, 0);
    PeerUidRoad road = PeerUidRoad::kTable;
    auto uid = LoopbackPeerUid(conn.peer, conn.local, &road);
    ASSERT_TRUE(uid) << uid.error().message();
    EXPECT_EQ(*uid, ::geteuid());
    EXPECT_EQ(road, PeerUidRoad::kNetlink) << "the kernel was not asked for the one socket";
    // The same socket read from the tables.
    auto row = FindTcpSocketUidInFiles({"/proc/net/tcp", "/proc/net/tcp6"}, End(conn.peer), End(conn.local));
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(*row, ::geteuid());
    EXPECT_FALSE(LoopbackPeerUid("192.168.1.9:50000", conn.local));

    // Closed, the client's socket lingers as FIN_WAIT2 with nobody holding it.
    ::close(client);
    // conn.fd is still open here, which keeps the client's end in FIN_WAIT2; closing it first
    // would move that end on to TIME_WAIT.
    auto gone = LoopbackPeerUid(conn.peer, conn.local, &road);
    EXPECT_FALSE(gone) << "a closed peer passed as uid " << *gone;
    EXPECT_EQ(road, PeerUidRoad::kNetlink);
    ::close(conn.fd);
  }
}

// Opens argv[1] loopback connections to itself, connects once to the port
// argv[2] and prints that socket's port, then holds everything until its
// input closes. Each client binds an address of its own in 127.78.0.0/16 at
// the listener's port, so that no ephemeral port of the machine is taken.
constexpr char kHoldConnections[] = R"(
import resource, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
n, port = int(sys.argv[1]), int(sys.argv[2])
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(128)
at = ls.getsockname()
held = []
for i in range(1, n + 1):
    c = socket.socket()
    # A run of a minute ago may have left the same address and port in TIME_WAIT.
    c.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    c.bind(("127.78.%d.%d" % (i >> 8, i & 255), at[1]))
    c.connect(at)
    held.append(c)
    held.append(ls.accept()[0])
one = socket.create_connection(("127.0.0.1", port))
print(one.getsockname()[1], flush=True)
sys.stdin.read()
)";

// Another account's thousands of loopback connections: the kernel is still
// asked for the one socket, and both accounts' answers are right.
TEST(PeerUidTest, AnotherAccountsThousandsOfSocketsLeaveTheKernelsAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can open sockets as uid 65534 (setpriv)";
  for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/python3"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  constexpr int kPairs = 5000;
  Listener listener;
  ASSERT_TRUE(Listen(AF_INET, &listener));
  const std::string port =
      std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&listener.addr)->sin_port));

  int out[2], in[2];
  // dup2 in the child makes copies without the close-on-exec flag, so of these pipes only its
  // descriptors 0 and 1 survive the exec. If it kept in[1] as well, its read of the input would
  // never end.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const std::string pairs = std::to_string(kPairs);
  // Built before the fork, so the child has nothing to allocate between fork and exec. The
  // pointers refer to pairs and port, which must stay alive until then.
  std::vector<const char*> argv = {"/usr/bin/setpriv", "--reuid",  "65534",  "--regid",         "65534",
                                   "--clear-groups",   "--",       "/usr/bin/python3", "-c", kHoldConnections,
                                   pairs.c_str(),      port.c_str(), nullptr};
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  // From here the parent gives up the child's pipe ends. While it held out[1], the read below
  // could never see the end of the output after a child that died.
  ASSERT_GT(child, 0);
  ::close(in[0]);
  ::close(out[1]);
  // The input must close before waitpid: the script ends only when its stdin does, and waiting
  // first would hang. in[1] becomes -1 so that it is not closed again.
  auto finish = [&] {
    if (in[1] >= 0) ::close(in[1]);
    in[1] = -1;
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(out[0]);
  };

  // The child prints its port once every connection is open.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + testkit::Scaled(std::chrono::seconds(120));
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // Wakes every 200 ms at the latest, so that the deadline is looked at even when the child
    // stays silent.
    pollfd p{.fd = out[0], .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  if (line.find('\n') == std::string::npos) {
    // Must come before FAIL, which returns from the test and would leave the child running.
    finish();
    FAIL() << "the child of uid 65534 did not open its connections: " << line;
  }

  std::ifstream table("/proc/net/tcp");
  std::size_t rows = 0;
  for (std::string row; std::getline(table, row);) ++rows;
  // 5000 pairs give 10000 rows, a client and an accepted one each; the heading and the listening
  // sockets bring the count above that.
  EXPECT_GT(rows, 2u * kPairs) << "the socket table did not grow";

  // The child connected before it printed its port and this process has not connected yet, so the
  // first connection in the queue is the child's.
  Accepted theirs = Accept(listener.fd);
  ASSERT_GE(theirs.fd, 0);
  EXPECT_EQ(theirs.peer, "127.0.0.1:" + line.substr(0, line.find('\n')));
  int mine = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(mine, reinterpret_cast<sockaddr*>(&listener.addr), listener.len), 0);
  Accepted ours = Accept(listener.fd);
  ASSERT_GE(ours.fd, 0);

  struct Case {
    const Accepted& conn;
    std::uint32_t want;
  };
  // Both owners are asked for, because a lookup that gave one fixed uid would pass for one of
  // them.
  for (const Case& c : {Case{ours, ::geteuid()}, Case{theirs, testkit::kNobodyUid}}) {
    PeerUidRoad road = PeerUidRoad::kTable;
    auto uid = LoopbackPeerUid(c.conn.peer, c.conn.local, &road);
    ASSERT_TRUE(uid) << c.conn.peer << ": " << uid.error().message();
    EXPECT_EQ(*uid, c.want) << c.conn.peer;
    EXPECT_EQ(road, PeerUidRoad::kNetlink) << c.conn.peer;
  }
  ::close(mine);
  ::close(ours.fd);
  ::close(theirs.fd);
  // Last, because the child has to hold its end open while its owner is looked up.
  finish();
}

}  // namespace
}  // namespace brindell::net
