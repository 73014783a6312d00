// Hostile clients over raw sockets: each attack is bounded in size and time,
// and after each one the server must still answer an ordinary request.
#include "net/http/router.h"
#include "net/server.h"
#include "net/test_util.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace brindell::net {
namespace {

using namespace std::chrono_literals;
using testraw::Raw;

class ServerAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.GET("/ok", [](ResponseWriter& w, Request&) { WriteText(w, 200, "fine"); });
    router_.POST("/up", [](ResponseWriter& w, Request& r) {
      auto b = r.ReadBody();
      WriteText(w, 200, b ? "read " + std::to_string(b->size()) : b.error().message());
    });
    router_.POST("/ignore", [](ResponseWriter& w, Request&) { WriteText(w, 200, "ignored"); });
    auto echo = [](ResponseWriter& w, Request& r) {
      WriteText(w, 200, fmt::format("path={} host={} query={} target={}", r.path, r.host, r.raw_query, r.target));
    };
    router_.Any("/echo", echo);
    router_.Any("/", echo);
  }
  void Start(ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(router_.AsHandler(), opts);
    auto ep = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(ep) << ep.error().message();
    port_ = ep->port;
  }
  void TearDown() override {
    if (server_) {
      auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
      (void)server_->Stop(ctx);
    }
  }
  // An ordinary request on a new connection still gets its answer.
  void ExpectServing(std::string_view after) {
    Raw c(port_);
    c.Send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().second, "fine") << "after " << after;
  }
  // The status line's code of the first answer on c, or "" when none came.
  static std::string Status(Raw& c) {
    std::string head = c.ReadResponse().first;
    return head.size() >= 12 && head.starts_with("HTTP/1.") ? head.substr(9, 3) : "";
  }

  Router router_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ServerAttackTest, OversizedAndNumerousFieldsAreRefusedWithoutKillingTheServer) {
  ServerOptions o;
  o.max_header_bytes = 1 << 20;  // the fields below fit the head limit
  Start(o);
  std::string many_fields;
  for (int i = 0; i < 1000; ++i) many_fields += "a: b\r\n";
  struct Case {
    std::string name, request, want;
  };
  const Case heads[] = {
      {"long value", "GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", "431"},
      {"long name", "GET /ok HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": v\r\n\r\n", "431"},
      {"many fields", "GET /ok HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n", "431"},
  };
  for (const Case& c : heads) {
    Raw raw(port_);
    raw.Send(c.request);
    EXPECT_EQ(Status(raw), c.want) << c.name;
    ExpectServing(c.name);
  }
  const std::string chunked = "POST {} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n";
  const Case trailers[] = {
      {"long trailer read", fmt::format(fmt::runtime(chunked), "/up") + "X-T: " + std::string(100000, 't') + "\r\n\r\n",
       "http: request trailer fields too large"},
      {"long trailer drained",
       fmt::format(fmt::runtime(chunked), "/ignore") + "X-T: " + std::string(100000, 't') + "\r\n\r\n", "ignored"},
      {"many trailers", fmt::format(fmt::runtime(chunked), "/up") + many_fields + "\r\n",
       "http: too many request trailer fields"},
  };
  for (const Case& c : trailers) {
    Raw raw(port_);
    raw.Send(c.request);
    auto [head, body] = raw.ReadResponse();
    EXPECT_EQ(body, c.want) << c.name << "\n" << head;
    // The body was not read to a sound end, so the connection is not reused.
    EXPECT_EQ(raw.ReadAllUntilClose(), "") << c.name;
    ExpectServing(c.name);
  }
}

TEST_F(ServerAttackTest, DefaultHeadLimitIsSizedForRealClients) {
  Start();
  std::string fields;
  for (int i = 0; i < 100; ++i) fields += fmt::format("X-F{}: {}\r\n", i, std::string(1000, 'v'));
  Raw big(port_);
  big.Send("GET /ok HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
  EXPECT_EQ(Status(big), "431");
  fields.clear();
  for (int i = 0; i < 20; ++i) fields += fmt::format("X-F{}: {}\r\n", i, std::string(1000, 'v'));
  Raw fine(port_);
  fine.Send("GET /ok HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
  EXPECT_EQ(fine.ReadResponse().second, "fine");
}

TEST_F(ServerAttackTest, ConnectionsPastTheCapGet503) {
  // Requests in flight and a connection yet to send its first request hold
  // their slots; only kept-alive connections waiting for their next request
  // give theirs up.
  std::atomic<bool> release{false};
  router_.GET("/hold", [&](ResponseWriter& w, Request& r) {
    while (!release && !r.ctx.WaitFor(5ms)) {
    }
    WriteText(w, 200, "held");
  });
  ServerOptions o;
  o.max_connections = 3;
  Start(o);
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Raw>(port_));
    held.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  held.push_back(std::make_unique<Raw>(port_));  // silent so far
  for (int i = 0; i < 500 && server_->OpenConnections() < 3; ++i) std::this_thread::sleep_for(5ms);
  {
    Raw extra(port_);
    EXPECT_EQ(extra.ReadAllUntilClose().substr(0, 12), "HTTP/1.1 503");
  }
  held.front()->Close();
  // The freed slot is taken again once the server has seen the close.
  std::string got;
  for (int i = 0; i < 300 && got != "fine"; ++i) {
    Raw c(port_);
    c.Send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    got = c.ReadResponse().second;
    if (got != "fine") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got, "fine");
  held[2]->Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(held[2]->ReadResponse().second, "fine");
  release = true;
  EXPECT_EQ(held[1]->ReadResponse().second, "held");
}

TEST_F(ServerAttackTest, SlowAndSilentClientsAreCutOff) {
  std::promise<bool> write_failed;
  router_.GET("/big", [&](ResponseWriter& w, Request&) {
    std::string piece(64 * 1024, 'x');
    bool failed = false;
    for (int i = 0; i < 2048 && !failed; ++i) failed = !w.Write(piece);  // 128 MiB at most
    write_failed.set_value(failed);
  });
  ServerOptions o;
  o.io_timeout = 500ms;
  o.header_timeout = 500ms;
  o.idle_timeout = 10min;
  Start(o);
  {
    // A body trickling in a byte at a time, each byte well within the time-out.
    Raw c(port_);
    c.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
    for (int i = 0; i < 200; ++i) {
      if (!c.TrySend("b")) break;
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) break;  // the server has answered
    }
    EXPECT_NE(c.ReadResponse().second.find("timeout"), std::string::npos);
  }
  ExpectServing("trickled body");
  {
    // A declared body that never comes.
    Raw c(port_);
    c.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 2147483648\r\n\r\n");
    EXPECT_NE(c.ReadResponse().second.find("timeout"), std::string::npos);
  }
  ExpectServing("missing body");
  {
    // A client that never reads its answer.
    Raw c(port_);
    int small = 4096;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    auto failed = write_failed.get_future();
    ASSERT_EQ(failed.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(failed.get());
  }
  ExpectServing("unread answer");
  {
    // A connection that never sends a byte is dropped at the header
    // time-out, long before the idle time-out.
    Raw c(port_);
    char b;
    EXPECT_EQ(::recv(c.fd(), &b, 1, 0), 0);  // 0: closed by the server; -1: our own 30 s deadline
  }
  ExpectServing("silent connection");
}

TEST_F(ServerAttackTest, HostFieldAndRequestTargetForms) {
  Start();
  struct Case {
    std::string name, request, want;
  };
  const Case cases[] = {
      {"no host", "GET /echo HTTP/1.1\r\n\r\n", "400"},
      {"two hosts", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"HTTP/1.0 without host", "GET /echo HTTP/1.0\r\n\r\n", "path=/echo host= query= target=/echo"},
      {"absolute form", "GET http://127.0.0.1:9/echo?x=1 HTTP/1.1\r\nHost: other\r\n\r\n",
       "path=/echo host=127.0.0.1:9 query=x=1 target=http://127.0.0.1:9/echo?x=1"},
      {"absolute form without path", "GET HTTP://localhost?y HTTP/1.1\r\nHost: other\r\n\r\n",
       "path=/ host=localhost query=y target=HTTP://localhost?y"},
      {"scheme only in the query", "GET evil?u=http://x/echo HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"other scheme", "GET ftp://x/echo HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"user info", "GET http://u@x/echo HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"empty authority", "GET http:///echo HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
  };
  for (const Case& c : cases) {
    Raw raw(port_);
    raw.Send(c.request);
    auto [head, body] = raw.ReadResponse();
    if (c.want.size() == 3) {
      EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 " + c.want) << c.name << "\n" << head;
    } else {
      EXPECT_EQ(body, c.want) << c.name << "\n" << head;
    }
  }
  ExpectServing("odd targets");
}

}  // namespace
}  // namespace brindell::net
