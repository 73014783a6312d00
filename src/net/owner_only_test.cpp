// The owner-only guard over real connections: the peer's uid comes from the
// kernel's socket table, so another account's child is refused where this
// process's own requests pass.
#include "net/http/middleware.h"
#include "net/http/router.h"
#include "net/server.h"
#include "net/test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

namespace brindell::net {
namespace {

using namespace std::chrono_literals;
using testowner::Probe;
using testowner::RequestText;
using testowner::StatusesAs;

class OwnerOnlyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Group("/private", {OwnerOnlyMiddleware()}).Any("/*rest", [](ResponseWriter& w, Request&) {
      WriteText(w, 200, "private");
    });
    router_.GET("/open", [](ResponseWriter& w, Request&) { WriteText(w, 200, "open"); });
    router_.GET("/whoami", [this](ResponseWriter& w, Request& r) {
      auto uid = r.PeerUid();
      {
        std::lock_guard lock(mu_);
        seen_.push_back({r.remote_addr, r.local_addr, uid ? static_cast<long>(*uid) : -1});
      }
      WriteText(w, 200, "ok");
    });
  }
  void Start(const std::string& host) {
    server_ = std::make_unique<Server>(router_.AsHandler());
    auto ep = server_->Listen(host, 0);
    ASSERT_TRUE(ep) << ep.error().message();
    port_ = ep->port;
  }
  void TearDown() override {
    if (server_) {
      auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
      (void)server_->Stop(ctx);
    }
  }

  struct Seen {
    std::string remote, local;
    long uid;
  };
  Router router_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::mutex mu_;  // guards seen_
  std::vector<Seen> seen_;
};

TEST_F(OwnerOnlyServerTest, AnotherAccountIsRefusedWhereTheOwnerPasses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send requests as another account";
  Start("127.0.0.1");
  const std::vector<Probe> probes = {
      {port_, RequestText("GET", "/private/screen", port_)},
      {port_, RequestText("POST", "/private/call", port_, R"({"service":"x"})")},
      {port_, RequestText("GET", "/open", port_)},
  };
  EXPECT_EQ(StatusesAs(testowner::kOtherUid, probes), (std::vector<int>{403, 403, 200}));
  EXPECT_EQ(StatusesAs(std::nullopt, probes), (std::vector<int>{200, 200, 200}));
}

// A dual-stack listener sees an IPv4 client as "::ffff:127.0.0.1"; its
// socket's row is in the IPv4 table all the same. Both requests of a
// kept-alive connection get the answer.
TEST_F(OwnerOnlyServerTest, ThePeerOfAMappedAddressIsFoundForEveryRequestOfItsConnection) {
  server_ = std::make_unique<Server>(router_.AsHandler());
  auto ep = server_->Listen("::", 0);
  if (!ep) GTEST_SKIP() << "no IPv6 listener here: " << ep.error().message();
  port_ = ep->port;
  testraw::Raw c(port_);
  c.Send("GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().second, "ok");
  c.Send("GET /whoami HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().second, "ok");
  std::lock_guard lock(mu_);
  ASSERT_EQ(seen_.size(), 2u);
  for (const Seen& s : seen_) {
    EXPECT_EQ(s.remote.rfind("[::ffff:127.0.0.1]:", 0), 0u) << s.remote;
    EXPECT_EQ(s.local, fmt::format("[::ffff:127.0.0.1]:{}", port_));
    EXPECT_EQ(s.uid, static_cast<long>(::geteuid()));
  }
}

}  // namespace
}  // namespace brindell::net
