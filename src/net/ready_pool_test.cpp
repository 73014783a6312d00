#include "net/ready_pool.h"

#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace brindell::net::detail {
namespace {

using namespace std::chrono_literals;

struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

TEST(ReadyPoolTest, ServesThatBlockDoNotHoldUpTheOtherSockets) {
  // More sockets than there are epoll sets, so that sets hold several, and
  // every serve blocks until all of them run at once.
  constexpr int kSockets = 48;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  auto pool = ReadyPool::Create(
      [&](void*) {
        std::unique_lock lock(mu);
        ++inside;
        cv.notify_all();
        cv.wait_for(lock, 30s, [&] { return inside >= kSockets; });
      },
      1024);
  ASSERT_TRUE(pool);
  std::vector<Pair> pairs(kSockets);
  for (auto& p : pairs) {
    ASSERT_TRUE((*pool)->Park(p.fd[0], &p, true));
    ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
  }
  EXPECT_TRUE(testkit::Eventually([&] {
    std::lock_guard lock(mu);
    return inside == kSockets;
  }));
  (*pool)->Stop();
}

TEST(ReadyPoolTest, AParkedAgainSocketIsServedAgain) {
  Pair p;
  std::atomic<int> served{0};
  std::unique_ptr<ReadyPool>* self = nullptr;
  auto pool = ReadyPool::Create(
      [&](void*) {
        char b;
        EXPECT_EQ(::read(p.fd[0], &b, 1), 1);
        ++served;
        EXPECT_TRUE((*self)->Park(p.fd[0], &p, false));
      },
      4);
  ASSERT_TRUE(pool);
  self = &*pool;
  ASSERT_TRUE((*pool)->Park(p.fd[0], &p, true));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
    ASSERT_TRUE(testkit::Eventually([&] { return served.load() == i; })) << "write " << i;
  }
  (*pool)->Forget(p.fd[0]);
  (*pool)->Stop();
}

}  // namespace
}  // namespace brindell::net::detail
