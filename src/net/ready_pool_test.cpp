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

struct Pair : ReadyPool::Item {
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
      [&](ReadyPool::Item*) {
        ++inside;
        auto until = std::chrono::steady_clock::now() + 30s;
        while (inside.load() < kSockets && std::chrono::steady_clock::now() < until) pause();
      },
      1024);
  EXPECT_TRUE(pool);
  if (!pool) return false;
  std::vector<Pair> pairs(kSockets);
  for (auto& p : pairs) {
    EXPECT_TRUE((*pool)->Add(p.fd[0], &p));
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
      [&](ReadyPool::Item*) {
        char b;
        EXPECT_EQ(::read(p.fd[0], &b, 1), 1);
        ++served;
        EXPECT_TRUE((*self)->Park(p.fd[0], &p));
      },
      4);
  ASSERT_TRUE(pool);
  self = &*pool;
  ASSERT_TRUE((*pool)->Add(p.fd[0], &p));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
    ASSERT_TRUE(testkit::Eventually([&] { return served.load() == i; })) << "write " << i;
  }
  (*pool)->Forget(p.fd[0], &p);
  (*pool)->Stop();
}

// Bytes that reach a socket while it is served, with its edges on or off,
// are never left unread: either Park refuses and the serve reads them, or
// another serve comes for them. Each serve reads what is there without
// waiting and, before it parks, has the peer send the next byte.
TEST(ReadyPoolTest, BytesThatComeDuringAServeAreServed) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "edges off during the serve" : "edges on");
    constexpr int kBytes = 200;
    Pair p;
    std::atomic<int> got{0};
    std::unique_ptr<ReadyPool>* self = nullptr;
    auto pool = ReadyPool::Create(
        [&](ReadyPool::Item*) {
          if (quiet) (*self)->Quiet(p.fd[0], &p);
          for (;;) {
            char b[64];
            ssize_t n;
            while ((n = ::recv(p.fd[0], b, sizeof b, MSG_DONTWAIT)) > 0) got += static_cast<int>(n);
            if (got.load() < kBytes) EXPECT_EQ(::write(p.fd[1], "x", 1), 1);
            if ((*self)->Park(p.fd[0], &p)) return;
          }
        },
        4);
    ASSERT_TRUE(pool);
    self = &*pool;
    ASSERT_TRUE((*pool)->Add(p.fd[0], &p));
    ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
    EXPECT_TRUE(testkit::Eventually([&] { return got.load() == kBytes; })) << got.load() << " bytes read";
    (*pool)->Forget(p.fd[0], &p);
    (*pool)->Stop();
  }
}

// One socket whose serve blocks leaves its set no thread; sockets added to
// that set afterwards, when the watchdog has long gone quiet, still get one.
TEST(ReadyPoolTest, StreamsThatComeTogetherAgainAreAllServedAtOnceEachTime) {
  // Serves that say they hold their thread (streamed answers) leave threads
  // waiting in their sets; round after round every stream must still start
  // at once, each on a thread of its own, and parked sockets serve again.
  constexpr int kSockets = 8;
  std::vector<Pair> pairs(kSockets);
  std::atomic<int> inside{0};
  std::atomic<int> target{kSockets};
  ReadyPool* self = nullptr;
  auto pool = ReadyPool::Create(
      [&](ReadyPool::Item* item) {
        auto* p = static_cast<Pair*>(item);
        // Bytes that came before the park are the next round's stream.
        do {
          char c;
          if (::recv(p->fd[0], &c, 1, MSG_DONTWAIT) != 1) continue;  // nothing new: park again
          self->Holding(item);
          const int round_end = target.load();
          ++inside;
          auto until = std::chrono::steady_clock::now() + 30s;
          while (inside.load() < round_end && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
          }
        } while (!self->Park(p->fd[0], item));
      },
      64);
  ASSERT_TRUE(pool);
  self = pool->get();
  for (auto& p : pairs) ASSERT_TRUE((*pool)->Add(p.fd[0], &p));
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    target = round * kSockets;
    for (auto& p : pairs) ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
    // Well under the 10 s after which an idle thread looks again on its own.
    EXPECT_TRUE(testkit::Eventually([&] { return inside.load() == round * kSockets; }, 5s)) << inside.load();
  }
  (*pool)->Stop();
}

TEST(ReadyPoolTest, SocketsAddedBesideABlockingServeAreServed) {
  constexpr int kLater = 20;  // more than there are sets, so one shares the blocked one's
  Pair first;
  std::vector<Pair> later(kLater);
  std::atomic<bool> first_in{false};
  std::atomic<bool> release{false};
  std::atomic<int> served{0};
  auto pool = ReadyPool::Create(
      [&](ReadyPool::Item* item) {
        if (item == &first) {
          first_in = true;
          while (!release.load()) std::this_thread::sleep_for(1ms);
          return;
        }
        ++served;
      },
      64);
  ASSERT_TRUE(pool);
  ASSERT_TRUE((*pool)->Add(first.fd[0], &first));
  ASSERT_EQ(::write(first.fd[1], "x", 1), 1);
  if (!testkit::Eventually([&] { return first_in.load(); })) {
    release = true;  // a late first serve must not hold the pool's stop
    FAIL() << "the first socket was not served";
  }
  for (auto& p : later) {
    ASSERT_TRUE((*pool)->Add(p.fd[0], &p));
    ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
  }
  EXPECT_TRUE(testkit::Eventually([&] { return served.load() == kLater; })) << served.load() << " served";
  release = true;
  (*pool)->Stop();
}

// An item forgotten and added again with another socket lands in another
// set; its serve's Quiet and Park, and its next bytes, must reach the set
// that it is in now.
TEST(ReadyPoolTest, ItemsAddedAgainWithOtherSocketsAreServedWhereTheyAreNow) {
  constexpr int kSockets = 12;  // enough to fill several sets
  std::vector<Pair> pairs(kSockets);
  std::vector<ReadyPool::Item> items(kSockets);
  std::vector<std::atomic<int>> fd_of(kSockets);
  std::atomic<int> got{0};
  std::atomic<int> unparked{0};
  std::unique_ptr<ReadyPool>* self = nullptr;
  auto pool = ReadyPool::Create(
      [&](ReadyPool::Item* item) {
        int fd = fd_of[static_cast<std::size_t>(item - items.data())].load();
        (*self)->Quiet(fd, item);
        for (int tries = 0; tries < 1000; ++tries) {
          char b[8];
          ssize_t n;
          while ((n = ::recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0) got += static_cast<int>(n);
          if ((*self)->Park(fd, item)) return;
        }
        ++unparked;
      },
      4);
  ASSERT_TRUE(pool);
  self = &*pool;
  // Each round adds the items with the pairs in another order, and writes to
  // every socket twice, the second time after the first bytes were served.
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "added again in reverse" : "added first");
    int before = got.load();
    for (int i = 0; i < kSockets; ++i) {
      Pair& p = pairs[static_cast<std::size_t>(reversed ? kSockets - 1 - i : i)];
      fd_of[static_cast<std::size_t>(i)] = p.fd[0];
      ASSERT_TRUE((*pool)->Add(p.fd[0], &items[static_cast<std::size_t>(i)]));
    }
    for (int pass = 1; pass <= 2; ++pass) {
      for (auto& p : pairs) ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
      EXPECT_TRUE(testkit::Eventually([&] { return got.load() == before + pass * kSockets; }))
          << got.load() - before << " bytes read in pass " << pass;
    }
    for (int i = 0; i < kSockets; ++i) {
      (*pool)->Forget(fd_of[static_cast<std::size_t>(i)].load(), &items[static_cast<std::size_t>(i)]);
    }
  }
  EXPECT_EQ(unparked.load(), 0);
  (*pool)->Stop();
}

}  // namespace
}  // namespace brindell::net::detail
