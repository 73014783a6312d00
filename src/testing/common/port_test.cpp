#include "testing/common/port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace brindell::testkit {
namespace {

// Whether a listener can take 127.0.0.1:port now, as the servers the tests
// start take theirs: with SO_REUSEADDR, so that a connection of an earlier
// test lingering in TIME_WAIT on that port does not count as the port taken.
bool Listenable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// A child given the port binds it some time later: in between, the test's
// own outgoing connections must not be handed it.
TEST(FreeLoopbackPortTest, PortsForAChildLieBelowTheEphemeralRangeAndAreFree) {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  if (low <= 12000) GTEST_SKIP() << "the ephemeral range starts at " << low;
  for (int i = 0; i < 20; ++i) {
    const int one = FreeLoopbackPort();
    EXPECT_GE(one, 10000);
    EXPECT_LT(one, low);
    EXPECT_TRUE(Listenable(one)) << one;
    const int pair = FreeLoopbackPortPair();
    EXPECT_GE(pair, 10000);
    EXPECT_LT(pair + 1, low);
    EXPECT_TRUE(Listenable(pair) && Listenable(pair + 1)) << pair;
  }
}

}  // namespace
}  // namespace brindell::testkit
