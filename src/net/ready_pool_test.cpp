#include "net/ready_pool.h"

#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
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

// Parks kSockets sockets, more than there are epoll sets so that sets hold
// several, and makes each readable; every serve holds its thread until all
// of them run at once, passing the time with pause (which sleeps or
// computes). True iff they all came.
bool AllServedAtOnce(void (*pause)()) {
  constexpr int kSockets = 48;
  std::atomic<int> inside{0};
  auto pool = ReadyPool::Create(
      [&](void*) {
        ++inside;
        auto until = std::chrono::steady_clock::now() + 30s;
        while (inside.load() < kSockets && std::chrono::steady_clock::now() < until) pause();
      },
      1024);
  EXPECT_TRUE(pool);
  if (!pool) return false;
  std::vector<Pair> pairs(kSockets);
  for (auto& p : pairs) {
    EXPECT_TRUE((*pool)->Park(p.fd[0], &p, true));
    EXPECT_EQ(::write(p.fd[1], "x", 1), 1);
  }
  bool all = testkit::Eventually([&] { return inside.load() == kSockets; });
  (*pool)->Stop();
  return all;
}

TEST(ReadyPoolTest, ServesThatBlockDoNotHoldUpTheOtherSockets) {
  EXPECT_TRUE(AllServedAtOnce([] { std::this_thread::sleep_for(1ms); }));
}

TEST(ReadyPoolTest, ServesThatKeepRunningDoNotHoldUpTheOtherSockets) {
  // A serve that computes never sleeps in the kernel; its set still gets
  // another thread, so that a handler busy for long holds up no other
  // connection of its set.
  EXPECT_TRUE(AllServedAtOnce([] { std::this_thread::yield(); }));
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
