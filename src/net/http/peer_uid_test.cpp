#include "net/http/peer_uid.h"

#include "testing/common/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

namespace brindell::net {
namespace {

// The tables' rows as this (little-endian) machine's kernel prints them.
constexpr char kHeading[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
// A row of the IPv4 table: local, remote, state, uid.
std::string Row4(std::string_view local, std::string_view remote, std::string_view state, std::string_view uid) {
  return fmt::format("   7: {} {} {} 00000000:00000000 00:00000000 00000000 {:>5}        0 41234 1 "
                     "0000000000000000 20 4 30 10 -1\n",
                     local, remote, state, uid);
}
// 127.0.0.1:50000, 127.0.0.1:8080 and 127.0.0.1:8081.
constexpr char kPeer4[] = "0100007F:C350";
constexpr char kServer4[] = "0100007F:1F90";
constexpr char kOther4[] = "0100007F:1F91";
// [::1]:50000, [::1]:8080; [::ffff:127.0.0.1]:50000 and :8080.
constexpr char kPeer6[] = "00000000000000000000000001000000:C350";
constexpr char kServer6[] = "00000000000000000000000001000000:1F90";
constexpr char kPeerMapped[] = "0000000000000000FFFF00000100007F:C350";
constexpr char kServerMapped[] = "0000000000000000FFFF00000100007F:1F90";

SocketEndpoint End(std::string_view text) {
  auto e = ParseSocketEndpoint(text);
  EXPECT_TRUE(e) << text;
  return e.value_or(SocketEndpoint{});
}

TEST(PeerUidTest, ParsesEndpointsWithIPv4AsItsMappedForm) {
  EXPECT_EQ(End("127.0.0.1:50000"), End("[::ffff:127.0.0.1]:50000"));
  EXPECT_NE(End("127.0.0.1:50000"), End("[::1]:50000"));
  EXPECT_NE(End("127.0.0.1:50000"), End("127.0.0.1:50001"));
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

// A real loopback connection: the client socket's row names this process's uid.
TEST(PeerUidTest, ALiveLoopbackPeerIsThisProcesssUid) {
  for (int family : {AF_INET, AF_INET6}) {
    int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(listener);
      ASSERT_EQ(family, AF_INET6) << "cannot listen on IPv4 loopback";
      GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&ss), len), 0);
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int conn = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    ASSERT_GE(conn, 0);
    auto text = [](const sockaddr_storage& a) {
      char buf[INET6_ADDRSTRLEN] = {0};
      if (a.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        return fmt::format("{}:{}", buf, ntohs(in->sin_port));
      }
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
      return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
    };
    auto uid = LoopbackPeerUid(text(peer), text(ss));
    ASSERT_TRUE(uid) << uid.error().message();
    EXPECT_EQ(*uid, ::geteuid());
    EXPECT_FALSE(LoopbackPeerUid("192.168.1.9:50000", text(ss)));
    ::close(client);
    ::close(conn);
    ::close(listener);
  }
}

}  // namespace
}  // namespace brindell::net
