/*
 * These tests put one side of a BytePipe on a second thread, since a non-empty Write blocks until
 * its bytes are read or an end closes.
 */
#include "base/sync/pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace brindell::base {
namespace {

// Stops at the end of input and at an error alike. With chunk 3, "world" arrives as 3 bytes and
// then 2; chunk must not exceed buf's 16.
std::string ReadAll(BytePipe& p, std::size_t chunk = 3) {
  std::string out;
  char buf[16];
  while (true) {
    auto n = p.Read(buf, chunk);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(BytePipe, AWriteReturnsOnceTheReaderTookItsBytes) {
  BytePipe p;
  std::string read;
  std::thread reader([&] { read = ReadAll(p); });
  ASSERT_TRUE(p.Write("hello "));
  ASSERT_TRUE(p.Write(""));
  ASSERT_TRUE(p.Write("world"));
  p.CloseWrite();
  reader.join();
  EXPECT_EQ(read, "hello world");
  EXPECT_EQ(p.Write("late").error().message(), "write on closed pipe");
}

TEST(BytePipe, ClosingTheReadEndFailsTheWaitingAndLaterWrites) {
  BytePipe p;
  std::thread writer([&] { EXPECT_EQ(p.Write("never read").error().message(), "runtime gone"); });
  // Either order gives the same error: a Write already waiting is woken, and one that comes later
  // fails on entry.
  p.CloseRead(Error("runtime gone"));
  writer.join();
  p.CloseRead(Error("second close"));
  EXPECT_EQ(p.Write("x").error().message(), "runtime gone") << "the first close counts";

  BytePipe q;
  q.CloseRead();
  EXPECT_EQ(q.Write("x").error().message(), "write on closed pipe");
}

}  // namespace
}  // namespace brindell::base
