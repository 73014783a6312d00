/*
 * Runs the reverse proxy end to end over loopback: a client calls a real Server, whose Router
 * handlers forward to a FakeServer that plays the engine. The tests compare what the client
 * received with what the fake servers recorded. Listen has to succeed before a URL can be built,
 * since the port is known only from the endpoint it returns. The handlers capture the engine by
 * reference, so it is declared before the server that runs them.
 */
#include "net/client/proxy.h"

#include "net/client/sse.h"
#include "net/http/router.h"
#include "net/server.h"
#include "testing/http/fake_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace brindell::net {
namespace {

using namespace std::chrono_literals;
using brindell::testkit::FakeServer;

// Wraps another body and turns 'q' and 'z' into capitals as the bytes pass. The length never
// changes, so it works on whatever chunks Read delivers and needs no state between calls.
class UpperQZ : public BodyReader {
 public:
  explicit UpperQZ(BodyReader& in) : in_(in) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = in_.Read(buf, n);
    if (got) {
      for (std::size_t i = 0; i < *got; ++i) {
        // In ASCII 'q' is 113, and 113 - 97 + 65 gives 81, which is 'Q'.
        if (buf[i] == 'q' || buf[i] == 'z') buf[i] = static_cast<char>(buf[i] - 'a' + 'A');
      }
    }
    return got;
  }

 private:
  // Not owned: the wrapped body has to outlive this reader.
  BodyReader& in_;
};

TEST(ReverseProxyTest, StreamsBothWaysAndRewritesHeaders) {
  FakeServer engine;
  engine.RespondSSE("POST", "/v1/chat/completions", {.events = {"q", "z"}, .interval = 10ms});
  engine.Respond("GET", "/v1/models", {.status = 418, .body = "{}", .headers = {{"X-Engine", "1"}}});
  Router router;
  router.POST("/v1/chat/completions", [&](ResponseWriter& w, Request& r) {
    // The hook sees the engine's answer before the client does: it replaces a header and swaps in
    // a body that reads from the engine's own, so the events are changed on their way through.
    ServeReverseProxy(w, r, engine.URL(), {.modify_response = [](ClientResponse& resp, std::unique_ptr<BodyReader>* body) {
                                             resp.header.Set("Content-Type", "text/event-stream; charset=utf-8");
                                             *body = std::make_unique<UpperQZ>(resp.Body());
                                           }});
  });
  router.GET("/v1/models", [&](ResponseWriter& w, Request& r) { ServeReverseProxy(w, r, engine.URL()); });
  router.GET("/down", [&](ResponseWriter& w, Request& r) {
    ServeReverseProxy(w, r, "http://127.0.0.1:1", {.error_handler = [](ResponseWriter& w, Request&, const base::Error& e) {
                                                     WriteText(w, 502, "Proxy error: " + e.message());
                                                   }});
  });
  Server server(router.AsHandler());
  auto ep = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(ep);
  std::string base = "http://" + ep->String();
  Client client;

  ClientRequest chat;
  chat.method = "POST";
  chat.url = base + "/v1/chat/completions?trace=1";
  chat.header.Set("Content-Type", "application/json");
  // Connection names X-Secret-Hop, which makes that header hop-by-hop: it belongs to this one
  // connection and a proxy must not forward it. Authorization is not listed and has to get
  // through.
  chat.header.Set("Connection", "keep-alive, X-Secret-Hop");
  chat.header.Set("X-Secret-Hop", "drop me");
  chat.header.Set("Authorization", "Bearer k");
  chat.body = R"({"stream":true})";
  auto resp = client.Send(base::Context(), chat);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->status, 200);
  EXPECT_EQ((*resp)->header.Get("Content-Type"), "text/event-stream; charset=utf-8");
  SseReader sse((*resp)->Body());
  std::vector<std::string> data;
  while (auto ev = sse.Next()) {
    if (!*ev) break;
    data.push_back((*ev)->data);
  }
  // The engine is given only q and z; the closing [DONE] comes from the fake server, and passes
  // the wrapper unchanged because it holds no lower-case q or z.
  EXPECT_EQ(data, (std::vector<std::string>{"Q", "Z", "[DONE]"}));

  ASSERT_TRUE(engine.WaitForRequests(1));
  auto seen = engine.Requests().at(0);
  EXPECT_EQ(seen.target, "/v1/chat/completions?trace=1");
  EXPECT_EQ(seen.body, R"({"stream":true})");
  EXPECT_EQ(seen.header.Get("Authorization"), "Bearer k");
  EXPECT_EQ(seen.header.Get("X-Forwarded-For"), "127.0.0.1");
  EXPECT_FALSE(seen.header.Has("X-Secret-Hop"));
  EXPECT_EQ(seen.header.Get("Host"), engine.HostPort());

  auto models = client.Get(base::Context(), base + "/v1/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 418);
  EXPECT_EQ(models->header.Get("X-Engine"), "1");
  EXPECT_EQ(models->body, "{}");

  auto down = client.Get(base::Context(), base + "/down");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 502);
  // With position 0, rfind can match only at the start, making this a prefix test.
  EXPECT_TRUE(down->body.rfind("Proxy error: ", 0) == 0) << down->body;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  (void)server.Stop(ctx);
}

// A handler that read and rewrote the body hands it over whole: the engine
// gets that body with its own length, not what the client sent.
TEST(ReverseProxyTest, AWholeBodyGoesUpInPlaceOfTheRequests) {
  FakeServer engine;
  engine.Respond("POST", "/v1/chat/completions", {.status = 200, .body = "{}"});
  Router router;
  router.POST("/v1/chat/completions", [&](ResponseWriter& w, Request& r) {
    // Reading here uses up the request's body, so the proxy is given the replacement through
    // .body.
    auto sent = r.ReadBody();
    ASSERT_TRUE(sent);
    ServeReverseProxy(w, r, engine.URL(), {.body = R"({"model":"rewritten","was":)" + *sent + "}"});
  });
  Server server(router.AsHandler());
  auto ep = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(ep);
  Client client;
  ClientRequest chat{.method = "POST", .url = "http://" + ep->String() + "/v1/chat/completions", .body = "[1]"};
  chat.header.Set("Content-Type", "application/json");
  auto got = client.Do(base::Context(), chat);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  ASSERT_TRUE(engine.WaitForRequests(1));
  auto seen = engine.Requests().at(0);
  const std::string want = R"({"model":"rewritten","was":[1]})";
  EXPECT_EQ(seen.body, want);
  // The client sent 3 bytes, [1]; the rewritten body has 31, so a Content-Length copied from the
  // client would be wrong.
  EXPECT_EQ(seen.header.Get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(seen.header.Get("Content-Type"), "application/json");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  (void)server.Stop(ctx);
}

TEST(ReverseProxyTest, ATargetWithoutLeadingSlashStaysOnTheEngine) {
  FakeServer engine;
  engine.Respond("GET", "/*any", {.body = "engine", .content_type = "text/plain"});
  FakeServer other;  // stands for any host the request would like to reach
  other.Respond("GET", "/*any", {.body = "other", .content_type = "text/plain"});
  Router router;
  router.Any("/*rest", [&](ResponseWriter& w, Request& r) { ServeReverseProxy(w, r, engine.URL()); });
  Server server(router.AsHandler());
  auto ep = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(ep);
  // A raw socket is used so that the request line can carry a target without its leading slash
  // exactly as written.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(ep->port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Glued to the engine's base URL, "@host" would turn the base into user info.
  std::string req = "GET @" + other.HostPort() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[4096];
  // Connection: close in the request makes the server end the stream, which recv reports as 0; the
  // 30 second receive timeout ends the loop if no answer comes.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Whether the proxy refuses the target or sends it to the engine is left open; only reaching the
  // other host fails.
  EXPECT_EQ(answer.find("other"), std::string::npos) << answer;
  EXPECT_EQ(other.RequestCount(), 0u);
}


// Streams that run at once keep their engine connections for the next
// round, well past libcurl's own four.
TEST(ReverseProxyTest, ParallelStreamsReuseTheirEngineConnections) {
  constexpr int kParallel = 8;
  FakeServer engine;
  std::mutex mu;  // guards arrived
  std::condition_variable cv;
  int arrived = 0;
  // Each answer waits for its whole round, so that a round needs kParallel connections.
  engine.Handle("GET", "/v1/slow", [&](ResponseWriter& w, Request&) {
    std::unique_lock lock(mu);
    // arrived++ yields the count before this request: 0 to 7 give round 1, 8 to 15 round 2, 16 to
    // 23 round 3.
    const int round = arrived++ / kParallel + 1;
    cv.notify_all();
    // After 10 seconds the answer goes out even if the round never fills, so a missing request
    // cannot block the others for ever.
    cv.wait_for(lock, 10s, [&] { return arrived >= round * kParallel; });
    lock.unlock();
    WriteText(w, 200, "ok");
  });
  Router router;
  router.GET("/v1/slow", [&](ResponseWriter& w, Request& r) { ServeReverseProxy(w, r, engine.URL()); });
  Server server(router.AsHandler());
  auto ep = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(ep);
  const std::string url = "http://" + ep->String() + "/v1/slow";
  Client client({.max_idle_connections = 100});
  for (int round = 0; round < 3; ++round) {
    // Destroying the jthreads at the end of the loop body joins them, so rounds never overlap and
    // a later one can reuse the connections of an earlier one.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kParallel; ++i) {
      callers.emplace_back([&] {
        auto got = client.Get(base::Context(), url);
        EXPECT_TRUE(got && got->status == 200 && got->body == "ok");
      });
    }
  }
  std::set<std::string> peers;
  for (const auto& r : engine.Requests()) peers.insert(r.remote_addr);
  EXPECT_EQ(engine.Requests().size(), 3u * kParallel);
  // 24 requests over 8 distinct peers: a connection opened anew in a later round would come from
  // another port and add a ninth.
  EXPECT_EQ(peers.size(), static_cast<std::size_t>(kParallel));
}

}  // namespace
}  // namespace brindell::net
