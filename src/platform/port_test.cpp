/*
 * Checks the port test against real sockets and the random search against scripted callbacks.
 * HeldPort occupies a port the kernel picks, so the tests need no fixed number that might be taken
 * on the machine. The search tests count draws and port tests through captured variables, which
 * shows how many tries were made and which candidates reached the port test. The last test runs
 * the public functions with the real generator.
 */
#include "platform/port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace brindell::platform {
namespace {

// A socket bound to 127.0.0.1 on a port the system picks, held for the test.
class HeldPort {
 public:
  explicit HeldPort(int type) {
    fd_ = socket(AF_INET, type, 0);
    sockaddr_in addr;
    // The zeroed address leaves port 0, which asks the kernel to choose; getsockname below reads
    // back its choice.
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd_, 1), 0);
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { Release(); }
  // Can be called repeatedly: the descriptor is set to -1, so the destructor does not close it a
  // second time.
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(IsPortInUseTest, HeldTcpOrUdpPortIsInUse) {
  HeldPort tcp(SOCK_STREAM);
  EXPECT_TRUE(IsPortInUse(tcp.port()));
  HeldPort udp(SOCK_DGRAM);
  EXPECT_TRUE(IsPortInUse(udp.port()));
  // The kernel picks UDP and TCP ports independently, so the UDP socket may
  // hold the very number the TCP one frees: both go before the freed check.
  int freed = tcp.port();
  tcp.Release();
  udp.Release();
  EXPECT_FALSE(IsPortInUse(freed));
  EXPECT_TRUE(IsPortInUse(0));
  EXPECT_TRUE(IsPortInUse(70000));
}

TEST(FindRandomPortTest, SkipsAPortHeldByASocket) {
  HeldPort held(SOCK_STREAM);
  HeldPort probe(SOCK_STREAM);
  int free_port = probe.port();
  probe.Release();
  // Draws land on the held port first, then on the free one.
  std::vector<int> draws = {held.port(), free_port};
  std::size_t next = 0;
  std::vector<int> tested;
  int lowest = std::min(held.port(), free_port);
  // The search adds lowest to each draw, so subtracting it here makes the candidates exactly the
  // two ports. The range of 100 allows 50 tries, of which two are used.
  auto r = detail::FindRandomPort(
      lowest, lowest + 100, nullptr, [&](int) { return draws[next++] - lowest; },
      [&](int p) {
        tested.push_back(p);
        return IsPortInUse(p);
      });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, free_port);
  EXPECT_EQ(tested, draws);
}

TEST(FindRandomPortTest, TriesAndErrorTexts) {
  struct Case {
    int lowest, highest;
    int want_span;
    std::string want_error;
  };
  // The second case shows both rules at work: 5000 is not above 5000, so highest becomes 65535,
  // the span 60535 and the tries 30267.
  const Case cases[] = {
      {5000, 5001, 1, "无法在0次尝试内找到可用端口"},
      {5000, 5000, 60535, "无法在30267次尝试内找到可用端口"},
      {0, 0, 64511, "无法在32255次尝试内找到可用端口"},
      {1024, 65535, 64511, "无法在32255次尝试内找到可用端口"},
  };
  for (const auto& c : cases) {
    int spans_seen = -1;
    int tests = 0;
    auto r = detail::FindRandomPort(
        c.lowest, c.highest, nullptr,
        [&](int span) {
          spans_seen = span;
          return 0;
        },
        [&](int) {
          ++tests;
          return true;
        });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want_error);
    // The first case makes no tries, so draw is never called and there is no span to compare.
    if (tests > 0) {
      EXPECT_EQ(spans_seen, c.want_span);
    }
  }
}

TEST(FindRandomPortTest, ExcludedDrawsCountAsTriesWithoutTesting) {
  std::vector<int> exclude;
  for (int p = 6000; p <= 6010; ++p) exclude.push_back(p);
  int draws = 0;
  int tests = 0;
  auto r = detail::FindRandomPort(
      6000, 6010, &exclude,
      [&](int span) {
        ++draws;
        // The span is 10, so the five draws are 1 to 5, that is 6001 to 6005, all of them
        // excluded.
        return draws % (span + 1);
      },
      [&](int) {
        ++tests;
        return false;
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "无法在5次尝试内找到可用端口（已排除指定端口）");
  EXPECT_EQ(draws, 5);
  EXPECT_EQ(tests, 0);
}

TEST(GetRandomAvailablePortTest, ReturnsAFreePortInRangeAndHonoursExclusions) {
  auto p = GetDefaultRandomPort();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_GE(*p, 1024);
  EXPECT_LE(*p, 65535);
  auto q = GetRandomAvailablePortExclude(20000, 20003, {20000, 20001, 20002});
  // A span of 3 allows a single try, which may well land on an excluded port. Failing is therefore
  // a valid result, and just a success is checked.
  if (q) {
    EXPECT_EQ(*q, 20003);
  }
}

}  // namespace
}  // namespace brindell::platform
