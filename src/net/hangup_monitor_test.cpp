#include "net/hangup_monitor.h"

#include "net/http/router.h"
#include "net/server.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

namespace brindell::net {
namespace {

// Lowers the descriptor limit so that only `spare` more descriptors can be
// opened, and puts the old limit back at the end of the scope.
class FewDescriptors {
 public:
  explicit FewDescriptors(int spare) {
    int lowest = ::dup(0);  // the number the next descriptor would get
    ::close(lowest);
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(lowest + spare);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

TEST(HangupMonitorTest, MissingDescriptorsFailCreationAndListen) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime reads /proc itself (UBSan's type checks), so
  // without a spare descriptor it reports a false finding.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime would lack";
#endif
  {
    FewDescriptors limit(1);  // epoll gets one, eventfd none
    ASSERT_TRUE(limit.ok());
    auto m = detail::HangupMonitor::Create();
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message().find("eventfd"), std::string::npos) << m.error().message();
  }
  {
    Router router;
    Server server(router.AsHandler());
    FewDescriptors limit(0);
    ASSERT_TRUE(limit.ok());
    auto ep = server.Listen("127.0.0.1", 0);
    ASSERT_FALSE(ep);
    EXPECT_NE(ep.error().message().find("epoll_create1"), std::string::npos) << ep.error().message();
  }
  // With descriptors back, the same server starts.
  Router router;
  Server server(router.AsHandler());
  EXPECT_TRUE(server.Listen("127.0.0.1", 0));
}

}  // namespace
}  // namespace brindell::net
