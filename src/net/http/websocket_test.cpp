/*
 * Runs both ends of WebSocket connections over loopback: a Server on a free port, a Router handler
 * that calls Upgrade, and DialWebSocket as the client. One fixture keeps the server end inside an
 * echo handler and learns how it ended through a promise; the other passes the server end out to
 * the test, so either side can close first. The remaining tests set up their own server with a
 * handler for their case, and the refusal test writes its requests on a raw socket. The waits on
 * another thread's result are limited to 30 seconds.
 */
#include "net/http/websocket.h"

#include "net/http/router.h"
#include "net/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brindell::net {
namespace {

using namespace std::chrono_literals;

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.GET("/ws", [this](ResponseWriter& w, Request& r) {
      // On refusal Upgrade has already written the HTTP error, so the handler has nothing left to
      // send.
      auto ws = Upgrade(w, r);
      if (!ws) return;
      (void)(*ws)->WriteText("hello");
      for (;;) {
        auto m = (*ws)->Read();
        if (!m) {
          // A promise accepts one value and throws on a second, so a test on this fixture may open
          // only one connection that gets past Upgrade.
          peer_close_.set_value((*ws)->close_code());
          return;
        }
        if (m->data == "bye") {
          (void)(*ws)->Close(4001, "done");
          // -1 cannot be a close code, so it marks the end that this side began after "bye".
          peer_close_.set_value(-1);
          return;
        }
        (void)(*ws)->Write(m->type, "echo:" + m->data);
      }
    });
    server_ = std::make_unique<Server>(router_.AsHandler());
    // Port 0 lets the system choose a free port; the returned endpoint carries the real one into
    // url_.
    auto ep = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(ep);
    url_ = "ws://" + ep->String() + "/ws";
  }
  void TearDown() override {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    (void)server_->Stop(ctx);
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::string url_;
  std::promise<int> peer_close_;
};

TEST_F(WebSocketTest, EchoesTextAndBinaryAndClosesWithCode) {
  auto ws = DialWebSocket(base::Context(), url_);
  ASSERT_TRUE(ws) << ws.error().message();
  auto hello = (*ws)->Read();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->data, "hello");
  ASSERT_TRUE((*ws)->WriteText("hi"));
  auto echo = (*ws)->Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->type, MessageType::kText);
  EXPECT_EQ(echo->data, "echo:hi");
  // The explicit length 3 matters: the literal starts with a NUL, and without a length the string
  // would be empty.
  ASSERT_TRUE((*ws)->Write(MessageType::kBinary, std::string("\0\1\2", 3)));
  auto bin = (*ws)->Read();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->type, MessageType::kBinary);
  // 8 is the 5 bytes of "echo:" plus the 3 payload bytes, so a NUL that cut the data short
  // anywhere on the way would show.
  EXPECT_EQ(bin->data, std::string("echo:\0\1\2", 8));
  ASSERT_TRUE((*ws)->Ping("p"));
  ASSERT_TRUE((*ws)->WriteText("bye"));
  // The pong for the ping above is consumed inside this Read, which goes on to the handler's close
  // frame and fails with its code.
  auto end = (*ws)->Read();
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), kWebSocketClosedCode));
  EXPECT_EQ((*ws)->close_code(), 4001);
  EXPECT_EQ((*ws)->close_reason(), "done");
}

TEST_F(WebSocketTest, ClientCloseReachesTheServerWithItsCode) {
  auto ws = DialWebSocket(base::Context(), url_);
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->Read());
  // Close may be used here because no other thread is inside Read; it does its own reading while
  // it waits for the answer.
  ASSERT_TRUE((*ws)->Close(1000, "client done"));
  auto f = peer_close_.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), 1000);
}

TEST_F(WebSocketTest, AbortWakesABlockedRead) {
  auto ws = DialWebSocket(base::Context(), url_);
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->Read());
  auto reader = std::async(std::launch::async, [&] { return (*ws)->Read(); });
  // Gives the reader time to block. If it is still late, Read meets a socket that is already shut
  // down and fails as well, so the result does not depend on the timing.
  std::this_thread::sleep_for(100ms);
  (*ws)->Abort();
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(reader.get());
}

// Both ends of fresh connections in the test's hands: the server's handler
// gives its end away and returns, the hijacked socket living on in it.
class WebSocketPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.GET("/pair", [this](ResponseWriter& w, Request& r) {
      auto ws = Upgrade(w, r);
      std::lock_guard lock(mu_);
      if (ws) accepted_.push_back(std::move(*ws));
      // Notifies after a failed Upgrade too; the waiter's predicate then finds accepted_ still
      // empty and keeps waiting.
      changed_.notify_all();
    });
    server_ = std::make_unique<Server>(router_.AsHandler());
    auto ep = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(ep);
    url_ = "ws://" + ep->String() + "/pair";
  }
  void TearDown() override {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    (void)server_->Stop(ctx);
  }
  // {client end, server end}
  std::pair<std::unique_ptr<WebSocket>, std::unique_ptr<WebSocket>> Connect() {
    auto client = DialWebSocket(base::Context(), url_);
    EXPECT_TRUE(client) << client.error().message();
    std::unique_lock lock(mu_);
    // The client's handshake can finish before the handler has stored its end, so a successful
    // dial alone does not mean accepted_ is filled.
    EXPECT_TRUE(changed_.wait_for(lock, 30s, [&] { return !accepted_.empty(); }));
    if (!client || accepted_.empty()) return {};
    auto server_end = std::move(accepted_.front());
    accepted_.erase(accepted_.begin());
    return {std::move(*client), std::move(server_end)};
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::string url_;
  std::mutex mu_;  // guards accepted_
  std::condition_variable changed_;
  std::vector<std::unique_ptr<WebSocket>> accepted_;
};

TEST_F(WebSocketPairTest, SendCloseLeavesTheLastMessagesAndTheAnswerToTheReader) {
  // Both roles are run because SendClose builds its own frame: masked with a key when the client
  // closes, unmasked when the server does.
  for (bool client_closes : {true, false}) {
    SCOPED_TRACE(client_closes ? "the client closes" : "the server closes");
    auto [client, server_end] = Connect();
    ASSERT_TRUE(client && server_end);
    WebSocket& closer = client_closes ? *client : *server_end;
    WebSocket& peer = client_closes ? *server_end : *client;
    ASSERT_TRUE(peer.WriteText("a"));
    auto a = closer.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->data, "a");

    struct Got {
      std::vector<std::string> messages;
      std::optional<base::Error> end;
    };
    // Keeps a Read going across SendClose, the situation in which Close must not be used.
    auto reader = std::async(std::launch::async, [&closer] {
      Got got;
      for (;;) {
        auto m = closer.Read();
        if (!m) {
          got.end = m.error();
          return got;
        }
        got.messages.push_back(m->data);
      }
    });
    ASSERT_TRUE(closer.SendClose(4000, "done"));
    // The repeat reports success without writing a frame, which is why the peer below still sees
    // 4000 and "done".
    ASSERT_TRUE(closer.SendClose(4001, "again"));  // nothing more goes out
    EXPECT_FALSE(closer.WriteText("late"));
    // What the peer still sends before it reads the close reaches the reader.
    ASSERT_TRUE(peer.WriteText("b"));
    ASSERT_TRUE(peer.Write(MessageType::kBinary, "c"));
    // Reading the close frame also makes the peer send its answer. "b" and "c" were written before
    // that, so the closer's reader gets them first and the close last.
    auto answered = peer.Read();
    ASSERT_FALSE(answered);
    EXPECT_TRUE(base::Is(answered.error(), kWebSocketClosedCode)) << answered.error().message();
    EXPECT_EQ(peer.close_code(), 4000);
    EXPECT_EQ(peer.close_reason(), "done");

    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    Got got = reader.get();
    EXPECT_EQ(got.messages, (std::vector<std::string>{"b", "c"}));
    ASSERT_TRUE(got.end);
    EXPECT_TRUE(base::Is(*got.end, kWebSocketClosedCode)) << got.end->message();
    EXPECT_EQ(closer.close_code(), 4000);  // the peer answers with our code
  }
}

TEST(WebSocketDialTest, HeadersAndURLCannotAddHandshakeLines) {
  Router router;
  std::mutex seen_mu;  // guards seen
  std::vector<Header> seen;
  router.GET("/ws", [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(seen_mu);
      // Recorded before Upgrade, so a request that the handshake refuses would be counted too.
      seen.push_back(r.header);
    }
    auto ws = Upgrade(w, r);
    // Stays in Read so that the client's Close gets its answer.
    if (ws) (void)(*ws)->Read();
  });
  Server server(router.AsHandler());
  auto ep = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(ep);
  std::string url = "ws://" + ep->String() + "/ws";
  DialOptions opts;
  opts.header.Set("X-Key", "a\r\nX-Injected: 1");
  auto ws = DialWebSocket(base::Context(), url, opts);
  ASSERT_TRUE(ws) << ws.error().message();
  (void)(*ws)->Close();
  // The space, CR and LF are all bytes up to 0x20, so the dialler rejects the URL before it
  // resolves or connects, and seen stays at one entry.
  EXPECT_FALSE(DialWebSocket(base::Context(), url + " HTTP/1.1\r\nX-Injected: 1\r\nX:"));
  std::lock_guard lock(seen_mu);
  ASSERT_EQ(seen.size(), 1u);
  // CR and LF each became one space, hence the two spaces; the rest stays inside the X-Key value.
  EXPECT_EQ(seen[0].Get("X-Key"), "a  X-Injected: 1");
  EXPECT_FALSE(seen[0].Has("X-Injected"));
}

TEST(WebSocketFramesTest, PongsNeverSplitFramesWrittenByOtherThreads) {
  constexpr int kMessages = 300;
  Router router;
  router.GET("/burst", [](ResponseWriter& w, Request& r) {
    auto ws = Upgrade(w, r);
    if (!ws) return;
    WebSocket* conn = ws->get();
    // Declared after ws, so it is joined before the connection that conn points to is destroyed.
    std::jthread writer([conn] {
      for (int i = 0; i < kMessages; ++i) {
        // Messages of 300000 bytes keep a write in progress long enough for pings to arrive in the
        // middle of it.
        if (!conn->WriteText(std::to_string(i) + ":" + std::string(300000, 'x'))) return;
      }
    });
    while ((*ws)->Read()) {  // answers the client's pings meanwhile
    }
  });
  Server server(router.AsHandler());
  auto ep = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(ep);
  auto ws = DialWebSocket(base::Context(), "ws://" + ep->String() + "/burst");
  ASSERT_TRUE(ws);
  std::jthread pinger([&](std::stop_token st) {
    while (!st.stop_requested() && (*ws)->Ping("p")) std::this_thread::sleep_for(std::chrono::microseconds(50));
  });
  for (int i = 0; i < kMessages; ++i) {
    auto m = (*ws)->Read();
    ASSERT_TRUE(m) << i << ": " << m.error().message();
    // Compares the whole content, since a pong written inside a frame would corrupt the bytes or
    // break the framing.
    ASSERT_EQ(m->data, std::to_string(i) + ":" + std::string(300000, 'x'));
  }
  // The pinger is joined before Abort, so no ping is under way when the socket is shut down. Abort
  // then ends the server's Read, and its handler can return before Stop.
  pinger.request_stop();
  pinger.join();
  (*ws)->Abort();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  (void)server.Stop(ctx);
}

TEST_F(WebSocketTest, RefusesForeignOriginsAndPlainRequests) {
  auto port = std::stoi(url_.substr(url_.rfind(':') + 1));
  auto exchange = [&](const std::string& extra) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Each line in extra brings its own CRLF, so the last one here is the blank line that ends the
    // headers. The upgrade case sends a second Connection header, and the token search looks
    // through all values.
    std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    // recv returns -1 on error, which as a size would be huge; such a result becomes an empty
    // string and the searches below fail.
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  EXPECT_NE(exchange("").find("HTTP/1.1 400"), std::string::npos);
  // The origin is checked after the upgrade headers and version, so these must be valid for the
  // answer to be 403 and not 400.
  EXPECT_NE(exchange(upgrade + "Origin: https://evil.example\r\n").find("HTTP/1.1 403"), std::string::npos);
  Request r;
  r.host = "127.0.0.1:9000";
  // The accepted origins pass as absent or loopback whatever their port; "[::1]:1" is reduced to
  // "::1". The last one is compared with r.host, without its port, and differs.
  for (auto [origin, ok] : std::vector<std::pair<std::string, bool>>{{"", true},
                                                                    {"http://localhost:3000", true},
                                                                    {"http://[::1]:1", true},
                                                                    {"http://127.0.0.1:5173", true},
                                                                    {"https://evil.example", false}}) {
    r.header.Set("Origin", origin);
    // Removes the header again, so the empty entry tests a request with no Origin at all.
    if (origin.empty()) r.header.Del("Origin");
    EXPECT_EQ(DefaultOriginCheck(r), ok) << origin;
  }
}

}  // namespace
}  // namespace brindell::net
