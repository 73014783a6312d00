/*
 * Runs real sockets in temporary folders to check the file mode, the socket type and the peer
 * check. The first test goes through both kinds with client and server in one process; the second
 * puts the client in a child process under another uid. Both accept through a helper with a time
 * limit, so a client that fails to connect ends in a failed assertion and not a hang.
 */
#include "platform/ipc.h"

#include "platform/process/test_util.h"
#include "testing/common/other_user.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace brindell::platform::ipc {
namespace {

// Asks the kernel for the socket's type; 0 is left when the call fails, which matches neither
// expected type.
int TypeOf(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
  return type;
}

// The listener is non-blocking, so poll does the waiting, up to 20 seconds. A timeout gives an
// empty descriptor, which the callers assert on.
UniqueFd AcceptOne(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return UniqueFd();
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

TEST(PrivateSocket, EachKindIsOwnerOnlyAndKnowsItsPeer) {
  struct Case {
    SocketKind kind;
    int type;
  };
  for (const auto& c : {Case{SocketKind::kMessage, SOCK_SEQPACKET}, Case{SocketKind::kStream, SOCK_STREAM}}) {
    testkit::TempDir dir;
    const auto path = dir.path() / "app.sock";
    {
      // A stale file of a dead owner is replaced.
      std::FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    }
    auto listener = ListenPrivate(path, 4, c.kind);
    ASSERT_TRUE(listener) << listener.error().message();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(TypeOf(listener->get()), c.type);

    auto client = Connect(path, c.kind);
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(TypeOf(client->get()), c.type);
    UniqueFd conn = AcceptOne(listener->get());
    ASSERT_TRUE(conn);
    // A value set beforehand, so that the comparison below shows the call really wrote the uid.
    uid_t peer = 12345;
    EXPECT_TRUE(PeerIsThisUser(conn.get(), &peer));
    EXPECT_EQ(peer, ::getuid());

    // A client of the other kind is refused by the socket itself.
    auto other = Connect(path, c.kind == SocketKind::kStream ? SocketKind::kMessage : SocketKind::kStream);
    EXPECT_FALSE(other);
  }
}

TEST(PrivateSocket, PeerOfAnotherUserIsNotThisUser) {
  if (!::brindell::testkit::CanRunAsAnotherUser()) GTEST_SKIP() << "starting a client of another uid needs root";
  testkit::TempDir dir;
  const auto path = dir.path() / "app.sock";
  auto listener = ListenPrivate(path, 4, SocketKind::kStream);
  ASSERT_TRUE(listener) << listener.error().message();
  pid_t child = ::brindell::testkit::StartAsAnotherUser([&] {
    auto fd = Connect(path, SocketKind::kStream);
    // The exit code tells the parent which step failed: 2 for connecting, 3 for a recv that saw
    // anything but an orderly close.
    if (!fd) return 2;
    char c = 0;
    // Holds the connection until the server has looked at it and closed it.
    return ::recv(fd->get(), &c, 1, 0) == 0 ? 0 : 3;
  });
  ASSERT_GT(child, 0);
  UniqueFd conn = AcceptOne(listener->get());
  ASSERT_TRUE(conn);
  uid_t peer = 0;
  EXPECT_FALSE(PeerIsThisUser(conn.get(), &peer));
  EXPECT_EQ(peer, ::brindell::testkit::kNobodyUid);
  // Must come before the wait: the child sits in recv until this end closes, and only then exits
  // with 0.
  conn.reset();
  EXPECT_EQ(::brindell::testkit::WaitChild(child), std::optional<int>(0));
}

}  // namespace
}  // namespace brindell::platform::ipc
