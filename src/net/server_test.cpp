#include "base/text/text.h"
#include "net/http/body_limit.h"
#include "net/http/router.h"
#include "net/server.h"
#include "net/test_util.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace brindell::net {
namespace {

using namespace std::chrono_literals;

using testraw::Raw;

class ServerTest : public ::testing::Test {
 protected:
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
  std::pair<std::string, std::string> Get(std::string_view target, std::string_view method = "GET") {
    Raw c(port_);
    c.Send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", method, target));
    return c.ReadResponse();
  }

  Router router_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ServerTest, RoutesWithParamsGroupsAnyAndFallbacks) {
  router_.GET("/v1/models", [](ResponseWriter& w, Request&) { WriteText(w, 200, "list"); });
  router_.GET("/v1/models/:id", [](ResponseWriter& w, Request& r) { WriteText(w, 200, "model=" + r.Param("id")); });
  router_.GET("/files/*rest", [](ResponseWriter& w, Request& r) { WriteText(w, 200, "rest=" + r.Param("rest")); });
  router_.Any("/work/artifacts", [](ResponseWriter& w, Request& r) { WriteText(w, 200, "any " + r.method); });
  auto apps = router_.Group("/api/apps", {[](ResponseWriter& w, Request& r, const Handler& next) {
                              w.Headers().Set("X-Group", "apps");
                              next(w, r);
                            }});
  apps.GET("", [](ResponseWriter& w, Request&) { WriteText(w, 200, "apps"); });
  apps.POST("/:name/start", [](ResponseWriter& w, Request& r) { WriteText(w, 200, "start " + r.Param("name")); });
  Start();

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/v1/models", 200, "list"},
      {"GET", "/v1/models/qwen%2F7b?x=1", 200, "model=qwen/7b"},
      {"GET", "/files/a/b.txt", 200, "rest=/a/b.txt"},
      {"DELETE", "/work/artifacts", 200, "any DELETE"},
      {"GET", "/api/apps", 200, "apps"},
      {"POST", "/api/apps/tavern/start", 200, "start tavern"},
      {"GET", "/nowhere", 404, "404 page not found"},
      {"POST", "/v1/models", 405, "405 method not allowed"},
  };
  for (const Case& c : cases) {
    auto [head, body] = Get(c.target, c.method);
    EXPECT_NE(head.find(fmt::format("HTTP/1.1 {} ", c.status)), std::string::npos) << c.target << "\n" << head;
    EXPECT_EQ(body, c.body) << c.target;
  }
  auto [head, body] = Get("/v1/models", "PUT");
  EXPECT_NE(head.find("Allow: GET, HEAD"), std::string::npos) << head;
  auto [ghead, gbody] = Get("/api/apps");
  EXPECT_NE(ghead.find("X-Group: apps"), std::string::npos);
  EXPECT_TRUE(router_.HasRoute("POST", "/api/apps/x/start"));
  EXPECT_FALSE(router_.HasRoute("GET", "/api/apps/x/start"));
  // The methods a path is served with by routes of its own, for a catch-all
  // that tells a wrong method from a missing route; a route for every method
  // names none.
  EXPECT_EQ(router_.MethodsServing("/v1/models?x=1"), (std::vector<std::string>{"GET", "HEAD"}));
  EXPECT_EQ(router_.MethodsServing("/api/apps/x/start"), (std::vector<std::string>{"POST"}));
  EXPECT_EQ(router_.MethodsServing("/files/a/b"), (std::vector<std::string>{"GET", "HEAD"}));
  EXPECT_TRUE(router_.MethodsServing("/work/artifacts").empty());
  EXPECT_TRUE(router_.MethodsServing("/nowhere").empty());
}

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsShareOneConnection) {
  std::atomic<int> n{0};
  router_.POST("/echo", [&](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody();
    ++n;
    WriteText(w, 200, body ? *body : "error");
  });
  Start();
  Raw c(port_);
  // Two requests in one send; the second body is left for the parser's buffer.
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n");
  auto [h1, b1] = c.ReadResponse();
  auto [h2, b2] = c.ReadResponse();
  EXPECT_EQ(b1, "abc");
  EXPECT_EQ(b2, "def");
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz");
  EXPECT_EQ(c.ReadResponse().second, "z");
  EXPECT_EQ(n.load(), 3);
}

TEST_F(ServerTest, ExpectContinueAndHeadRequests) {
  router_.POST("/up", [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody();
    WriteText(w, 200, body ? *body : "error");
  });
  router_.GET("/page", [](ResponseWriter& w, Request&) { WriteText(w, 200, "page body"); });
  Start();
  Raw c(port_);
  c.Send("POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hello");
  EXPECT_EQ(c.ReadResponse().second, "hello");
  c.Send("HEAD /page HTTP/1.1\r\nHost: x\r\n\r\nGET /page HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(c.ReadResponse().second, "page body");  // the HEAD answer carried no body
}

TEST_F(ServerTest, HeadersCommitLazilyAndFlushSwitchesToChunkedWithTrailers) {
  router_.GET("/lazy", [](ResponseWriter& w, Request&) {
    w.WriteHeader(500);
    EXPECT_FALSE(w.Written());
    w.Headers().Set("X-Late", "yes");  // still before the first byte
    w.WriteHeader(201);                // replaces the status: nothing has left yet
    (void)w.Write("hello");
    EXPECT_TRUE(w.Written());
    w.WriteHeader(500);  // too late now
  });
  router_.GET("/stream", [](ResponseWriter& w, Request&) {
    w.Headers().Set("Trailer", "X-Audio-Error");
    (void)w.Write("part1");
    (void)w.Flush();
    (void)w.Write("part2");
    w.Trailers().Set("X-Audio-Error", "boom");
  });
  Start();
  auto [head, body] = Get("/lazy");
  EXPECT_NE(head.find("HTTP/1.1 201 Created"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Late: yes"), std::string::npos);
  EXPECT_NE(head.find("Content-Length: 5"), std::string::npos);
  EXPECT_EQ(body, "hello");

  Raw c(port_);
  c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string all = c.ReadUntil("X-Audio-Error: boom\r\n\r\n");
  EXPECT_NE(all.find("Transfer-Encoding: chunked"), std::string::npos) << all;
  EXPECT_NE(all.find("5\r\npart1\r\n5\r\npart2\r\n0\r\n"), std::string::npos) << all;
}

TEST_F(ServerTest, SseEventReachesClientBeforeHandlerReturns) {
  std::promise<void> release;
  auto released = release.get_future().share();
  router_.GET("/events", [&](ResponseWriter& w, Request&) {
    PrepareSSE(w);
    ASSERT_TRUE(WriteSSE(w, "message", "{\"n\":1}"));
    released.wait_for(30s);
    (void)WriteSSE(w, "", "[DONE]");
  });
  Start();
  Raw c(port_);
  c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = c.ReadUntil("data: {\"n\":1}\n\n");
  EXPECT_NE(first.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(first.find("event: message\n"), std::string::npos);
  release.set_value();
  EXPECT_NE(c.ReadUntil("data: [DONE]\n\n").find("[DONE]"), std::string::npos);
}

TEST_F(ServerTest, EachRequestsContextEndsWithItAndTheNextOneStartsLive) {
  // A connection's requests may share one context while nobody else holds
  // it; one kept by a handler, or waited on, still ends with its request.
  std::mutex mu;  // guards kept
  std::vector<base::Context> kept;
  std::atomic<int> callbacks_ran{0};
  router_.GET("/plain", [](ResponseWriter& w, Request& r) { WriteText(w, 200, r.ctx.Done() ? "done" : "live"); });
  router_.GET("/keep", [&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    kept.push_back(r.ctx);
    WriteText(w, 200, r.ctx.Done() ? "done" : "live");
  });
  router_.GET("/callback", [&](ResponseWriter& w, Request& r) {
    r.ctx.OnDone([&] { callbacks_ran++; });
    WriteText(w, 200, r.ctx.Done() ? "done" : "live");
  });
  router_.GET("/value", [](ResponseWriter& w, Request& r) {
    r.ctx = base::WithValue(r.ctx, "user", 7);
    WriteText(w, 200, r.ctx.Done() ? "done" : "live");
  });
  Start();
  Raw c(port_);
  int keeps = 0, calls = 0;
  for (std::string_view target :
       {"/plain", "/plain", "/keep", "/plain", "/callback", "/plain", "/value", "/plain", "/keep", "/keep", "/plain"}) {
    SCOPED_TRACE(target);
    c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target));
    auto [head, body] = c.ReadResponse();
    EXPECT_EQ(body, "live");
    if (target == "/keep") ++keeps;
    if (target == "/callback") ++calls;
    // Ended before its answer went out.
    std::lock_guard lock(mu);
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(keeps));
    for (const auto& k : kept) EXPECT_TRUE(k.Done());
    EXPECT_EQ(callbacks_ran.load(), calls);
  }
}

TEST_F(ServerTest, ClientGoingAwayCancelsRequestContext) {
  std::promise<bool> waited, streamed;
  std::latch entered(2);
  router_.GET("/wait", [&](ResponseWriter&, Request& r) {
    entered.count_down();
    waited.set_value(r.ctx.WaitFor(60s));
  });
  router_.GET("/stream", [&](ResponseWriter& w, Request& r) {
    entered.count_down();
    // The client's FIN ends the context, a failed flush at the latest.
    for (int i = 0; i < 3000 && !r.ctx.Done(); ++i) {
      (void)WriteSSE(w, "", "tick");
      std::this_thread::sleep_for(10ms);
    }
    streamed.set_value(r.ctx.Done());
  });
  Start();
  auto wait_done = waited.get_future();
  auto stream_done = streamed.get_future();
  {
    Raw reset(port_);
    reset.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    Raw closed(port_);
    closed.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    closed.ReadUntil("data: tick\n\n");
    entered.wait();
    reset.Reset();
  }  // closes the streaming client's socket
  ASSERT_EQ(wait_done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(wait_done.get());
  ASSERT_EQ(stream_done.wait_for(40s), std::future_status::ready);
  EXPECT_TRUE(stream_done.get());
}

TEST_F(ServerTest, AClientsFinCancelsItsRequestAndTheOnesPipelinedBeforeIt) {
  // A handler that never writes finds no failed flush: only the FIN can
  // tell it that its client has gone.
  std::mutex mu;  // guards waits
  std::vector<bool> waits;
  std::condition_variable changed;
  router_.POST("/wait", [&](ResponseWriter&, Request& r) {
    (void)r.ReadBody();
    const bool cancelled = r.ctx.WaitFor(20s);
    std::lock_guard lock(mu);
    waits.push_back(cancelled);
    changed.notify_all();
  });
  Start();
  for (bool half : {false, true}) {
    SCOPED_TRACE(half ? "half-close" : "close");
    {
      std::lock_guard lock(mu);
      waits.clear();
    }
    Raw c(port_);
    const std::string wait = "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
    c.Send(wait + wait);  // the second waits in the server's buffer
    if (half) {
      c.HalfClose();
    } else {
      c.Close();
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return waits.size() == 2; })) << "a request outlived its client";
    EXPECT_EQ(waits, (std::vector<bool>{true, true}));
  }
}

TEST_F(ServerTest, BodyIsReadWhileTheResponseStreams) {
  router_.POST("/duplex", [](ResponseWriter& w, Request& r) {
    char buf[64];
    for (;;) {
      auto n = r.Body().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      (void)w.Write(std::string("got:") + std::string(buf, *n) + "\n");
      (void)w.Flush();
    }
  });
  Start();
  Raw c(port_);
  c.Send("POST /duplex HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n");
  EXPECT_NE(c.ReadUntil("got:one\n").find("got:one"), std::string::npos);
  c.Send("3\r\ntwo\r\n");
  EXPECT_NE(c.ReadUntil("got:two\n").find("got:two"), std::string::npos);
  c.Send("0\r\n\r\n");
  EXPECT_NE(c.ReadUntil("0\r\n\r\n").find("0\r\n\r\n"), std::string::npos);
}

TEST_F(ServerTest, SizeLimitsAnswer431And413) {
  router_.POST("/up", [](ResponseWriter& w, Request& r) {
    auto b = r.ReadBody();
    WriteText(w, 200, b ? "ok" : b.error().message());
  });
  ServerOptions o;
  o.max_header_bytes = 1024;
  o.max_body_bytes = 10;
  Start(o);
  {
    Raw c(port_);
    c.Send("GET /up HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n");
    EXPECT_NE(c.ReadResponse().first.find("431"), std::string::npos);
  }
  {
    Raw c(port_);
    c.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n01234567890");
    EXPECT_NE(c.ReadResponse().first.find("413"), std::string::npos);
  }
  {
    Raw c(port_);  // a chunked body only trips the limit while the handler reads
    c.Send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n01234567890\r\n0\r\n\r\n");
    auto [head, body] = c.ReadResponse();
    EXPECT_EQ(body, "http: request body too large");
  }
}

TEST_F(ServerTest, IdleAndSlowHeaderConnectionsAreClosed) {
  router_.GET("/ok", [](ResponseWriter& w, Request&) { WriteText(w, 200, "fine"); });
  ServerOptions o;
  o.idle_timeout = std::chrono::milliseconds(200);
  o.header_timeout = std::chrono::milliseconds(200);
  Start(o);
  Raw kept(port_);
  kept.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(kept.ReadResponse().second, "fine");
  EXPECT_EQ(kept.ReadAllUntilClose(), "");  // closed by the server once idle
  Raw slow(port_);
  slow.Send("GET /ok HTTP/1.1\r\nHo");  // never finishes its head
  EXPECT_EQ(slow.ReadAllUntilClose(), "");
  EXPECT_EQ(Get("/ok").second, "fine");
}

TEST_F(ServerTest, AtTheCapTheLongestIdleKeptAliveConnectionMakesRoom) {
  router_.GET("/ok", [](ResponseWriter& w, Request&) { WriteText(w, 200, "fine"); });
  std::atomic<bool> release{false};
  router_.GET("/hold", [&](ResponseWriter& w, Request& r) {
    while (!release && !r.ctx.WaitFor(5ms)) {
    }
    WriteText(w, 200, "held");
  });
  ServerOptions o;
  o.max_connections = 3;
  Start(o);
  auto ask = [](Raw& c, std::string_view path = "/ok") {
    c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path));
    return c.ReadResponse().second;
  };
  auto wait_idle = [&](std::size_t n) {
    ASSERT_TRUE(testkit::Eventually([&] { return server_->IdleConnections() == n; })) << server_->IdleConnections();
  };
  Raw a(port_), b(port_), busy(port_);
  // Each waits to be seen idle before the next, so that the order is known.
  ASSERT_EQ(ask(a), "fine");
  wait_idle(1);
  ASSERT_EQ(ask(b), "fine");
  busy.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  wait_idle(2);
  // a has waited longest: it goes, the newcomer is served, b stays.
  Raw c(port_);
  EXPECT_EQ(ask(c), "fine");
  EXPECT_EQ(a.ReadAllUntilClose(), "");
  wait_idle(2);
  EXPECT_EQ(ask(b), "fine");
  // Now c has waited longer than b, whose last request came after c's.
  wait_idle(2);
  Raw d(port_);
  EXPECT_EQ(ask(d), "fine");
  EXPECT_EQ(c.ReadAllUntilClose(), "");
  EXPECT_EQ(ask(b), "fine");
  release = true;
  EXPECT_EQ(busy.ReadResponse().second, "held");
}

TEST_F(ServerTest, BodyLimitRefusesADeclaredLengthBeforeReadingIt) {
  std::atomic<int> reached{0};
  auto limited = router_.Group("", {BodyLimitMiddleware(100)});
  limited.POST("/up", [&](ResponseWriter& w, Request& r) {
    ++reached;
    auto b = r.ReadBody();
    WriteText(w, b ? 200 : 413, b ? "read " + std::to_string(b->size()) : b.error().message());
  });
  Start();
  struct Case {
    const char* name;
    std::string head;  // sent; no body byte follows unless given
    std::string body;
    std::string status, answer;
    bool reaches;
  } cases[] = {
      {"declared over the limit", "Content-Length: 101\r\n", std::string(101, 'x'), "413",
       "413 Request Entity Too Large", false},
      {"declared far over the limit, body held back", "Content-Length: 1000000000\r\n", "", "413",
       "413 Request Entity Too Large", false},
      {"waiting for 100 Continue", "Content-Length: 101\r\nExpect: 100-continue\r\n", "", "413",
       "413 Request Entity Too Large", false},
      {"at the limit", "Content-Length: 100\r\n", std::string(100, 'x'), "200", "read 100", true},
      {"chunked past the limit", "Transfer-Encoding: chunked\r\n", "65\r\n" + std::string(101, 'x') + "\r\n0\r\n\r\n",
       "413", "http: request body too large", true},
  };
  for (const Case& c : cases) {
    int before = reached.load();
    Raw raw(port_);
    raw.Send("POST /up HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body);
    auto [head, body] = raw.ReadResponse();
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 " + c.status) << c.name << "\n" << head;
    EXPECT_EQ(body, c.answer) << c.name;
    EXPECT_EQ(reached.load() - before, c.reaches ? 1 : 0) << c.name;
  }
}

// A refused connection lingers so that its client can read the answer, but
// only so many at once: a peer that keeps its refused requests trickling in
// holds no more than that many of the server's threads, and past them a
// refused connection is closed at once.
TEST_F(ServerTest, OnlySoManyRefusedConnectionsLingerAtOnce) {
  auto limited = router_.Group("", {BodyLimitMiddleware(100)});
  limited.POST("/up", [](ResponseWriter& w, Request&) { WriteText(w, 200, "read"); });
  Start();
  constexpr int kHeld = kMaxLingeringConnections;
  std::vector<std::unique_ptr<Raw>> conns;
  auto refused = [&] {
    conns.push_back(std::make_unique<Raw>(port_));
    conns.back()->Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n");
    auto [head, body] = conns.back()->ReadResponse();
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 413") << head;
  };
  // The bodies go on trickling, so that each linger waits for more; a
  // connection the server has closed whole stops taking it.
  std::atomic<bool> trickling{true};
  std::mutex mu;
  std::vector<bool> refusing(kHeld + 1, false);
  std::thread trickle([&] {
    while (trickling) {
      {
        std::lock_guard lock(mu);
        for (std::size_t i = 0; i < conns.size(); ++i) {
          if (!conns[i]->TrySend("x")) refusing[i] = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < kHeld; ++i) {
    std::lock_guard lock(mu);
    refused();
  }
  // A client reads its answer before the server's thread has begun to
  // linger: the one past the cap comes once all of them have.
  const bool all_lingering = testkit::Eventually([&] { return server_->LingeringConnections() == kHeld; });
  {
    std::lock_guard lock(mu);
    refused();
  }
  auto closed = [&](std::size_t i) {
    std::lock_guard lock(mu);
    return static_cast<bool>(refusing[i]);
  };
  // The one past the cap ends while the others still linger.
  const bool past_closed = testkit::Eventually([&] { return closed(kHeld); });
  std::vector<int> ended;
  for (int i = 0; i < kHeld; ++i) {
    if (closed(static_cast<std::size_t>(i))) ended.push_back(i);
  }
  trickling = false;
  trickle.join();
  ASSERT_TRUE(all_lingering) << server_->LingeringConnections();
  EXPECT_TRUE(past_closed) << "the connection past the cap lingered too";
  EXPECT_TRUE(ended.empty()) << ended.size() << " lingering connections ended before the one past the cap";
}

// An answer given before the body is read reaches a client that reads only
// once it has sent its whole body, through a send buffer too small to hold
// it (as a client beyond the loopback has): the server takes the rest of
// the body in and drops it instead of resetting the connection under it.
// Whoever answers early (a handler, a body limit, the server's own limit)
// and whatever the status.
TEST_F(ServerTest, AnAnswerBeforeTheBodyIsReadReachesAClientStillSendingIt) {
  for (int status : {400, 401, 403}) {
    router_.POST("/refuse/" + std::to_string(status),
                 [status](ResponseWriter& w, Request&) { WriteText(w, status, "refused"); });
  }
  auto limited = router_.Group("", {BodyLimitMiddleware(1u << 20)});
  limited.POST("/limited", [](ResponseWriter& w, Request& r) {
    auto b = r.ReadBody();
    WriteText(w, b ? 200 : 413, b ? "read" : b.error().message());
  });
  Start();
  constexpr std::size_t kBody = 3u << 20;
  const std::string body(kBody, 'x');
  struct Case {
    std::string target;
    std::string framing;  // the body's header field
    std::string status;
  } cases[] = {
      {"/refuse/400", fmt::format("Content-Length: {}", kBody), "400"},
      {"/refuse/401", fmt::format("Content-Length: {}", kBody), "401"},
      {"/refuse/403", fmt::format("Content-Length: {}", kBody), "403"},
      {"/limited", fmt::format("Content-Length: {}", kBody), "413"},
      {"/limited", "Transfer-Encoding: chunked", "413"},
      // Over the server's own limit: refused as the head is read.
      {"/limited", "Content-Length: 4294967296", "413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.framing);
    Raw raw(port_);
    int small = 256 * 1024;
    ASSERT_EQ(::setsockopt(raw.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const bool chunked = c.framing.find("chunked") != std::string::npos;
    const std::string sent = fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n{}\r\n\r\n", c.target, c.framing) +
                             (chunked ? fmt::format("{:x}\r\n", kBody) : "") + body;
    EXPECT_TRUE(raw.TrySend(sent)) << "the server reset the connection under the body";
    auto [head, answer] = raw.ReadResponse();
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 " + c.status) << head;
  }
}

TEST_F(ServerTest, ThrowingHandlerGets500AndServerKeepsServing) {
  router_.GET("/boom", [](ResponseWriter& w, Request&) {
    w.Headers().Set("X-Half", "1");
    (void)w.Write("half an answer");  // buffered, so it can still be replaced
    throw std::runtime_error("bad");
  });
  router_.GET("/ok", [](ResponseWriter& w, Request&) { WriteText(w, 200, "fine"); });
  Start();
  auto [head, body] = Get("/boom");
  EXPECT_NE(head.find("HTTP/1.1 500"), std::string::npos);
  EXPECT_EQ(head.find("X-Half"), std::string::npos);
  EXPECT_EQ(body, "");
  EXPECT_EQ(Get("/ok").second, "fine");
}

TEST_F(ServerTest, StopWaitsForRunningRequestThenForcesAtDeadline) {
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  router_.GET("/slow", [&](ResponseWriter& w, Request&) {
    entered.count_down();
    released.wait_for(30s);
    WriteText(w, 200, "done");
  });
  std::atomic<bool> saw_cancel{false};
  router_.GET("/stuck", [&](ResponseWriter&, Request& r) {
    entered.count_down();
    saw_cancel = r.ctx.WaitFor(60s);
  });
  Start();
  // Graceful: the running request completes and the client gets its answer.
  Raw idle(port_);  // an idle keep-alive connection is closed at once
  Raw c(port_);
  c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.wait();
  auto stopped = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
    return server_->Stop(ctx);
  });
  // Stop has begun once the idle connection is closed; only then may the
  // running request finish, so that its answer says the connection ends.
  EXPECT_EQ(idle.ReadAllUntilClose(), "");
  release.set_value();
  auto [head, body] = c.ReadResponse();
  EXPECT_EQ(body, "done");
  EXPECT_NE(head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(server_->OpenConnections(), 0u);
}

// A server moving to another address: the old one stops accepting at once
// and gives its address up, and a response still streaming goes on to its
// end before the connection closes.
TEST_F(ServerTest, StopAcceptingFreesTheAddressWhileARunningResponseStreamsOn) {
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  router_.GET("/stream", [&](ResponseWriter& w, Request&) {
    (void)w.Write("first ");
    (void)w.Flush();
    entered.count_down();
    released.wait_for(30s);
    (void)w.Write("last");
  });
  Start();
  Raw idle(port_);
  Raw c(port_);
  c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.wait();
  server_->StopAccepting();
  EXPECT_EQ(idle.ReadAllUntilClose(), "") << "an idle connection is closed at once";

  // The address is free: another server takes it while the response runs.
  Router next_router;
  next_router.GET("/stream", [](ResponseWriter& w, Request&) { WriteText(w, 200, "next"); });
  Server next(next_router.AsHandler());
  auto bound = next.Listen("127.0.0.1", port_);
  ASSERT_TRUE(bound) << bound.error().message();
  {
    Raw fresh(port_);
    fresh.Send("GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(fresh.ReadResponse().second, "next");
  }

  release.set_value();
  // All of the chunked response, then the close.
  const std::string got = c.ReadAllUntilClose();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("first "), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("4\r\nlast\r\n0\r\n\r\n")) << got;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
  EXPECT_TRUE(server_->Stop(ctx));
  EXPECT_TRUE(next.Stop(ctx));
}

TEST_F(ServerTest, StopPastDeadlineCancelsHandlersAndJoinsThem) {
  std::latch entered(1);
  std::atomic<bool> saw_cancel{false};
  router_.GET("/stuck", [&](ResponseWriter&, Request& r) {
    entered.count_down();
    saw_cancel = r.ctx.WaitFor(60s);
  });
  Start();
  Raw c(port_);
  c.Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.wait();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 200ms);
  auto st = server_->Stop(ctx);
  EXPECT_FALSE(st);
  EXPECT_TRUE(saw_cancel.load());  // the handler has returned: Stop joined it
}

TEST_F(ServerTest, AmbiguousBodyFramingIsRefused) {
  std::atomic<int> served{0};
  router_.POST("/up", [&](ResponseWriter& w, Request& r) {
    ++served;
    auto b = r.ReadBody();
    WriteText(w, 200, b ? *b : "error");
  });
  Start();
  // Each would let a front end and this server disagree on where the body ends.
  const char* heads[] = {
      "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
      "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n",
      "Transfer-Encoding: chunked, identity\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: xchunked\r\n",
      "Content-Length: 3\r\nContent-Length: 4\r\n",
  };
  for (const char* h : heads) {
    Raw c(port_);
    c.Send(fmt::format("POST /up HTTP/1.1\r\nHost: x\r\n{}\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n", h));
    std::string all = c.ReadAllUntilClose();
    EXPECT_TRUE(base::HasPrefix(all, "HTTP/1.1 400 ")) << h << "\n" << all;
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << h << "\n" << all;  // one answer, then closed
  }
  EXPECT_EQ(served.load(), 0);
}

TEST_F(ServerTest, TargetsThatAreNoPathAreRefused) {
  router_.Any("/*rest", [](ResponseWriter& w, Request& r) { WriteText(w, 200, "rest=" + r.Param("rest")); });
  Start();
  EXPECT_NE(Get("@127.0.0.1:1").first.find("HTTP/1.1 400 "), std::string::npos);
  EXPECT_NE(Get("evil.example").first.find("HTTP/1.1 400 "), std::string::npos);
  EXPECT_EQ(Get("/a/b").second, "rest=/a/b");
  EXPECT_EQ(Get("*", "OPTIONS").first.find("HTTP/1.1 400 "), std::string::npos);
}

TEST_F(ServerTest, EndlessChunkExtensionsAndTrailersAreCutOff) {
  router_.POST("/up", [](ResponseWriter& w, Request& r) {
    auto b = r.ReadBody();
    WriteText(w, 200, b ? "read" : b.error().message());
  });
  ServerOptions o;
  o.max_header_bytes = 4096;
  Start(o);
  for (std::string start : {"1;ext=", "1\r\nx\r\n0\r\nX-Trailer: "}) {
    Raw c(port_);
    c.Send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + start);
    // Without a cap the server would buffer all of it, waiting for a line end.
    std::string filler(64 * 1024, 'a');
    std::size_t sent = 0;
    while (sent < (256u << 20) && c.TrySend(filler)) sent += filler.size();
    EXPECT_LT(sent, 256u << 20) << start;
  }
}

TEST_F(ServerTest, HeaderTimeoutBoundsTheWholeHead) {
  router_.GET("/ok", [](ResponseWriter& w, Request&) { WriteText(w, 200, "fine"); });
  ServerOptions o;
  o.header_timeout = std::chrono::milliseconds(1000);
  Start(o);
  Raw slow(port_);
  slow.Send("GET /ok HTTP/1.1\r\nHost: x\r\n");
  // One header byte at a time, each well within the time-out, never ending the head.
  bool closed = false;
  for (int i = 0; i < 400 && !closed; ++i) {
    closed = !slow.TrySend("X");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, HeaderValuesCannotSplitTheResponse) {
  router_.GET("/name", [](ResponseWriter& w, Request& r) {
    w.Headers().Set("Content-Disposition", "attachment; filename=\"" + r.Query("f") + "\"");
    w.Headers().Set("X-Bad\r\nSet-Cookie", "a=b");
    WriteText(w, 200, "ok");
  });
  router_.GET("/trailer", [](ResponseWriter& w, Request& r) {
    (void)w.Write("x");
    (void)w.Flush();
    w.Trailers().Set("X-Error", r.Query("e"));
  });
  Start();
  {
    Raw c(port_);
    c.Send("GET /trailer?e=a%0d%0a%0d%0aHTTP/1.1%20200%20OK HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string all = c.ReadAllUntilClose();
    EXPECT_NE(all.find("0\r\nX-Error: a    HTTP/1.1 200 OK\r\n\r\n"), std::string::npos) << all;
  }
  auto [head, body] = Get("/name?f=a%0d%0aSet-Cookie:%20evil=1%0d%0a");
  EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Disposition: attachment; filename=\"a  Set-Cookie: evil=1  \""), std::string::npos)
      << head;
  EXPECT_EQ(body, "ok");
}

TEST(ServerStopTest, ConnectionGoingIdleDuringStopIsClosedAtOnce) {
  // Stop right after an answer arrives: the connection may turn idle just
  // after Stop looked at it, and must still be closed rather than waited for.
  for (int i = 0; i < 20; ++i) {
    Router router;
    router.GET("/ok", [](ResponseWriter& w, Request&) { WriteText(w, 200, "fine"); });
    Server server(router.AsHandler());
    auto ep = server.Listen("127.0.0.1", 0);
    ASSERT_TRUE(ep);
    Raw c(ep->port);
    c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(c.ReadResponse().second, "fine");
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
    auto st = server.Stop(ctx);
    ASSERT_TRUE(st) << "round " << i << ": " << st.error().message();
  }
}

TEST_F(ServerTest, ConcurrentStopsBothWaitForTheHandlers) {
  std::latch entered(1);
  std::atomic<bool> returned{false};
  router_.GET("/stuck", [&](ResponseWriter&, Request& r) {
    entered.count_down();
    r.ctx.WaitFor(60s);
    std::this_thread::sleep_for(50ms);  // still busy a moment after the cancel
    returned = true;
  });
  Start();
  Raw c(port_);
  c.Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.wait();
  auto stop = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 200ms);
    (void)server_->Stop(ctx);
    return returned.load();  // no handler may run once Stop has returned
  };
  auto a = std::async(std::launch::async, stop);
  auto b = std::async(std::launch::async, stop);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST(EndpointTest, FormatsHostAndPort) {
  EXPECT_EQ((Endpoint{"127.0.0.1", 80}.String()), "127.0.0.1:80");
  EXPECT_EQ((Endpoint{"::1", 80}.String()), "[::1]:80");
}

}  // namespace
}  // namespace brindell::net
