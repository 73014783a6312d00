/*
 * Drives the fake mostly over plain sockets, so the tests see the exact bytes, framing and kind of
 * close that a client library might hide. Each test starts its own server, scripts its routes
 * before the first request, then compares what came over the wire, and in part what was recorded,
 * with the script. Since Exchange reads until the connection ends, its requests ask for
 * Connection: close unless the script itself breaks or stalls the connection.
 */
#include "testing/http/fake_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace brindell::testkit {
namespace {

using namespace std::chrono_literals;

// Sends one request over a fresh socket and returns everything the server
// sent until it closed; *reset tells whether the close was a reset, and
// *silent whether the server instead went quiet for `quiet` with the
// connection still open.
std::string Exchange(int port, const std::string& request, bool* reset = nullptr, bool* silent = nullptr,
                     std::chrono::milliseconds quiet = 30s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(quiet).count();
  // 300 ms becomes 0 s and 300000 us, 30 s becomes 30 s and 0 us. The time-out applies to one
  // recv, so it limits the gap between bytes, not the whole exchange.
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // string.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Cleared first so a flag reused from an earlier call cannot carry over.
  if (reset) *reset = false;
  if (silent) *silent = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A clean close is n == 0 and leaves both flags false; when the receive time-out runs out,
    // recv fails with EAGAIN or EWOULDBLOCK.
    if (n < 0 && errno == ECONNRESET && reset) *reset = true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && silent) *silent = true;
    break;
  }
  ::close(fd);
  return out;
}

// extra is whole header lines, each ending in CRLF, as the blank line follows it directly.
std::string Get(int port, const std::string& path, const std::string& extra = "") {
  return Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
}

TEST(FakeServerTest, ScriptedRepliesAreServedAndRequestsRecorded) {
  FakeServer fake;
  fake.RespondJSON("GET", "/health", 200, {{"status", "ok"}});
  // Two replies for the three requests below: 503, 200, then 200 again.
  fake.RespondSequence("GET", "/flaky", {{.status = 503, .body = "busy"}, {.status = 200, .body = "ok"}});
  std::string out = Exchange(fake.port(),
                             "POST /health?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd");
  EXPECT_NE(out.find("405"), std::string::npos);
  out = Get(fake.port(), "/health?model=q");
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(out.find("{\"status\":\"ok\"}"), std::string::npos);
  EXPECT_NE(Get(fake.port(), "/flaky").find("503"), std::string::npos);
  EXPECT_NE(Get(fake.port(), "/flaky").find("200 OK"), std::string::npos);
  EXPECT_NE(Get(fake.port(), "/flaky").find("200 OK"), std::string::npos);

  // The fake counts a request after its reply has gone out, so the client can be done before the
  // record is; the wait closes that gap.
  ASSERT_TRUE(fake.WaitForRequests(5));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "abcd");  // unread by the handler, still recorded
  EXPECT_EQ(reqs[1].Query("model"), "q");
  EXPECT_EQ(fake.CountPath("/flaky"), 3u);
  EXPECT_EQ(fake.URL("/a"), "http://127.0.0.1:" + std::to_string(fake.port()) + "/a");
}

TEST(FakeServerTest, FaultsBreakTheBodyAsScripted) {
  FakeServer fake;
  std::string body(1000, 'x');
  fake.Respond("GET", "/truncated", {.body = body, .truncate_after = 100});
  fake.Respond("GET", "/reset", {.body = body, .reset_after = 10});
  fake.Respond("GET", "/wrong", {.body = "short", .content_length = 50});

  std::string out = Get(fake.port(), "/truncated");
  EXPECT_NE(out.find("Content-Length: 1000"), std::string::npos);
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4).size(), 100u);

  bool reset = false;
  // Only the reset is checked, not the 10 bytes: a reset may discard data the client has not read
  // yet.
  out = Exchange(fake.port(), "GET /reset HTTP/1.1\r\nHost: x\r\n\r\n", &reset);
  EXPECT_TRUE(reset);

  out = Get(fake.port(), "/wrong");
  EXPECT_NE(out.find("Content-Length: 50"), std::string::npos);
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "short");
}

// Exchange gives up after 300 ms of quiet and closes its socket, which is what lets the stalled
// handlers end. The final wait allows 15 s, a quarter of the 60 s limit, so it fails if they sit
// out the whole stall.
TEST(FakeServerTest, StallsKeepTheConnectionOpenAndSilentUntilTheClientLeaves) {
  FakeServer fake;
  fake.Respond("GET", "/mute", {.body = "never", .stall_head = true});
  fake.Respond("GET", "/midway", {.body = std::string(1000, 'x'), .stall_after = 10});
  const std::string request = "HTTP/1.1\r\nHost: x\r\n\r\n";

  bool silent = false;
  std::string out = Exchange(fake.port(), "GET /mute " + request, nullptr, &silent, 300ms);
  EXPECT_TRUE(silent);
  EXPECT_EQ(out, "");

  out = Exchange(fake.port(), "GET /midway " + request, nullptr, &silent, 300ms);
  EXPECT_TRUE(silent);
  EXPECT_NE(out.find("Content-Length: 1000"), std::string::npos);
  ASSERT_NE(out.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), std::string(10, 'x'));

  // Both handlers notice that the client hung up, long before the stall limit.
  EXPECT_TRUE(fake.WaitForRequests(2, std::chrono::duration_cast<std::chrono::milliseconds>(kStallLimit) / 4));
}

TEST(FakeServerTest, SseScriptStreamsEventsAndDone) {
  FakeServer fake;
  fake.RespondSSE("POST", "/v1/chat/completions", {.events = {R"({"n":1})", R"({"n":2})"}});
  std::string out = Exchange(fake.port(),
                             "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_NE(out.find("text/event-stream"), std::string::npos);
  auto a = out.find("data: {\"n\":1}\n\n");
  auto b = out.find("data: {\"n\":2}\n\n");
  auto c = out.find("data: [DONE]\n\n");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  // npos is the largest value, so a missing b fails here, but a missing c would pass; hence the
  // check of c that follows.
  EXPECT_LT(b, c);
  EXPECT_NE(c, std::string::npos);
  // Needs no WaitForRequests, because the SSE handler reads the whole body before it sends the
  // head.
  EXPECT_EQ(fake.Requests().at(0).JSON(), base::Json::object());
}

TEST(FakeServerTest, ServesFilesWithRangeAndETag) {
  FakeServer fake;
  fake.ServeBytes("/model.gguf", "model.gguf", "0123456789", "\"v1\"");
  // Both ends of a range count: 2-4 is three bytes, 234 of 0123456789.
  std::string out = Get(fake.port(), "/model.gguf", "Range: bytes=2-4\r\n");
  EXPECT_NE(out.find("206 Partial Content"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Range: bytes 2-4/10"), std::string::npos);
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "234");
  out = Get(fake.port(), "/model.gguf", "If-None-Match: \"v1\"\r\n");
  EXPECT_NE(out.find("304"), std::string::npos);
}

TEST(FakeServerTest, StreamsChunksAndWebSockets) {
  FakeServer fake;
  fake.RespondStream("POST", "/api/chat", {.chunks = {"{\"done\":false}\n", "{\"done\":true}\n"}});
  // Greets with the query value, then echoes until Read yields nothing, which the Close at the end
  // of the test brings about.
  fake.HandleWebSocket("/asr", [](net::WebSocket& ws, net::Request& r) {
    (void)ws.WriteText("model=" + r.Query("model"));
    while (auto m = ws.Read()) (void)ws.Write(m->type, m->data);
  });
  std::string out = Exchange(fake.port(), "POST /api/chat HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("application/x-ndjson"), std::string::npos);
  EXPECT_NE(out.find("{\"done\":false}\n"), std::string::npos);
  EXPECT_NE(out.find("{\"done\":true}\n"), std::string::npos);

  auto ws = net::DialWebSocket(base::Context(), "ws://" + fake.HostPort() + "/asr?model=q");
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ((*ws)->Read()->data, "model=q");
  ASSERT_TRUE((*ws)->Write(net::MessageType::kBinary, "pcm"));
  auto echo = (*ws)->Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->type, net::MessageType::kBinary);
  EXPECT_EQ(echo->data, "pcm");
  (void)(*ws)->Close();
}

}  // namespace
}  // namespace brindell::testkit
