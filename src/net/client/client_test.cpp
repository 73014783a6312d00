/*
 * Exercises an HTTP client end to end over loopback: tests register canned replies or handlers on
 * an in-process server, send requests with the client, then compare the outcome with the requests
 * the server recorded. Small body readers and a hand-written socket server supply timings and
 * connection drops that canned replies do not cover. Later tests run the event-stream reader over
 * live responses and in-memory bodies, and check the guarded fetch, which judges addresses, URLs
 * and redirect hops through hooks in its options. Threads and servers stop in destructors, so
 * declaration order and block scopes often decide when a step is over.
 */
#include "net/client/client.h"
#include "base/text/text.h"
#include "net/client/guard.h"
#include "net/client/sse.h"
#include "testing/common/descriptors.h"
#include "testing/http/fake_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <future>
#include <set>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brindell::net {
namespace {

using namespace std::chrono_literals;
using brindell::testkit::FakeServer;
using brindell::testkit::Reply;

base::Context Bg() { return base::Context(); }

TEST(ClientTest, RoundTripsAndReusesOneConnection) {
  FakeServer fake;
  fake.Handle("POST", "/echo", [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody();
    // Sends the request's token back under another name, so one round trip checks both header
    // directions.
    w.Headers().Set("X-Seen", r.header.Get("X-Token"));
    WriteBody(w, 201, "application/json", body ? *body : "");
  });
  Client client;
  for (int i = 0; i < 3; ++i) {
    ClientRequest req;
    req.method = "POST";
    req.url = fake.URL("/echo");
    req.header.Set("X-Token", "t" + std::to_string(i));
    // Token and body differ per round: for i = 2 they are "t2" and {"i":2}, so an answer left over
    // from an earlier round on the shared connection would not match.
    req.body = R"({"i":)" + std::to_string(i) + "}";
    auto resp = client.Do(Bg(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->header.Get("x-seen"), "t" + std::to_string(i));
    EXPECT_EQ(resp->body, req.body);
  }
  // Each connection has its own source port and so its own remote address; the set collapses
  // repeats, and a second connection would raise its size to 2.
  std::set<std::string> peers;
  for (const auto& r : fake.Requests()) peers.insert(r.remote_addr);
  EXPECT_EQ(peers.size(), 1u);  // one kept-alive connection served all three
}

TEST(ClientTest, HeaderValuesCannotAddHeadersOrRequests) {
  FakeServer fake;
  fake.Respond("GET", "/h", {.body = "ok", .content_type = "text/plain"});
  Client client;
  ClientRequest req;
  req.url = fake.URL("/h");
  // A key or name read from settings or a client could carry line breaks.
  req.header.Set("Authorization", "Bearer k\r\nX-Injected: 1");
  // A bare line feed, unlike the CR LF pair above: some parsers end a line at either, so both
  // forms have to be neutralised.
  req.header.Set("X-Name", "a\nGET /evil HTTP/1.1");
  auto r = client.Do(Bg(), req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(fake.WaitForRequests(1));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].header.Has("X-Injected"));
  // CR and LF are each replaced by one space, which is why two spaces stand between "k" and
  // "X-Injected". The text stays part of the value instead of becoming a header.
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer k  X-Injected: 1");
  EXPECT_EQ(fake.CountPath("/evil"), 0u);
}

TEST(ClientTest, HttpsRedirectsOnlyRefusesARedirectToPlainHttp) {
  FakeServer fake;
  // The start URL is itself plain http, so the option judges the redirect's target and not the URL
  // the caller asked for.
  fake.Respond("GET", "/start", {.status = 302, .headers = {{"Location", fake.URL("/plain")}}});
  fake.Respond("GET", "/plain", {.body = "swapped", .content_type = "text/plain"});
  Client client({.https_redirects_only = true});
  auto resp = client.Get(Bg(), fake.URL("/start"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), kRedirectRefusedCode)) << resp.error().message();
  EXPECT_NE(resp.error().message().find("refused a redirect that leaves https"), std::string::npos);
  // The error alone could also come after a fetch whose answer was thrown away; the count shows
  // the target was not contacted.
  EXPECT_EQ(fake.CountPath("/plain"), 0u);
  // Without the option the same redirect is followed.
  Client plain;
  auto followed = plain.Get(Bg(), fake.URL("/start"));
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->body, "swapped");
}

TEST(ClientTest, FollowsRedirectsUpToTheLimit) {
  FakeServer fake;
  // Builds the chain /r0 -> /r1 -> /r2 -> /r3, three redirects in all, with relative Location
  // values that the client has to resolve against the current URL.
  for (int i = 0; i < 3; ++i) {
    fake.Respond("GET", "/r" + std::to_string(i),
                 {.status = 302, .headers = {{"Location", "/r" + std::to_string(i + 1)}}});
  }
  fake.Respond("GET", "/r3", {.body = "end", .content_type = "text/plain"});
  {
    Client client;
    auto resp = client.Get(Bg(), fake.URL("/r0"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "end");
    // The response carries the URL of the last hop, not the one requested.
    EXPECT_EQ(resp->url, fake.URL("/r3"));
  }
  {
    // The limit counts redirects, not requests: /r0 -> /r1 and /r1 -> /r2 use it up, and the
    // redirect answered by /r2 is the one that fails.
    Client client({.max_redirects = 2});
    auto resp = client.Get(Bg(), fake.URL("/r0"));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), kTooManyRedirectsCode)) << resp.error().message();
    EXPECT_NE(resp.error().message().find("stopped after 2 redirects"), std::string::npos);
  }
  {
    // Zero turns following off and is not a limit to run into: the 302 itself comes back as a
    // successful response.
    Client client({.max_redirects = 0});
    auto resp = client.Get(Bg(), fake.URL("/r0"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 302);
  }
}

TEST(ClientTest, CancellationEndsWaitingAndBodyReads) {
  FakeServer fake;
  fake.Respond("GET", "/slow-head", {.body = "x", .delay = 20s});
  // The head and the first 10 bytes can leave at once, then 20 s pass before the next chunk, so
  // the cancel arrives during the body read. The other path is cancelled while still waiting for
  // the head.
  fake.Respond("GET", "/slow-body", {.body = std::string(100, 'b'), .chunk_size = 10, .chunk_delay = 20s});
  Client client;
  for (const char* path : {"/slow-head", "/slow-body"}) {
    auto [ctx, cancel] = base::WithCancel(Bg());
    auto start = std::chrono::steady_clock::now();
    // The cancel function is copied into the lambda. The thread is declared after the context and
    // joins in its destructor, so it has finished before the context of this iteration goes away.
    std::jthread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
    auto resp = client.Get(ctx, fake.URL(path));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp) << path;
    EXPECT_TRUE(base::Is(resp.error(), base::kCanceledCode)) << resp.error().message();
    // The bound lies far above the 300 ms before the cancel, to tolerate a slow machine, and well
    // below the 20 s delay.
    EXPECT_LT(took, 10s) << path;  // long before the server would have answered
  }
}

TEST(ClientTest, TimeoutsAndBrokenBodiesAreErrors) {
  FakeServer fake;
  fake.Respond("GET", "/slow", {.body = "x", .delay = 20s});
  // Two ways for a body to break off that must stay distinguishable: ending short of its 1000
  // bytes is reported as truncated, a reset as a closed connection.
  fake.Respond("GET", "/truncated", {.body = std::string(1000, 'x'), .truncate_after = 10});
  fake.Respond("GET", "/reset", {.body = std::string(100000, 'x'), .reset_after = 10});
  Client hasty({.timeout = 500ms});
  auto slow = hasty.Get(Bg(), fake.URL("/slow"));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), kTimeoutCode)) << slow.error().message();
  // No time limit for the rest: on a busy machine one would be a false failure.
  Client client;
  auto truncated = client.Get(Bg(), fake.URL("/truncated"));
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(base::Is(truncated.error(), kBodyTruncatedCode)) << truncated.error().message();
  auto reset = client.Get(Bg(), fake.URL("/reset"));
  ASSERT_FALSE(reset);
  EXPECT_TRUE(base::Is(reset.error(), kConnectionClosedCode)) << reset.error().message();
  // Relies on nothing listening on port 1 of the loopback address, so that the connect attempt is
  // refused.
  auto refused = client.Get(Bg(), "http://127.0.0.1:1/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kConnectFailedCode));
  // Transport errors start with the method in title case and the quoted URL, which lets a caller
  // see from the message alone which request failed.
  EXPECT_TRUE(base::HasPrefix(refused.error().message(), "Get \"http://127.0.0.1:1/\": "));
}

// Counts processor time of the calling thread only. Time spent blocked adds nothing, and neither
// does the work of server threads, so the difference of two readings on one thread shows whether a
// wait was spinning.
std::chrono::nanoseconds ThreadCPUTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A request body that takes its time: a piece every 100 ms.
class SlowBody : public BodyReader {
 public:
  // Delivers one 'u' per call and 0 as the end of the body. Six calls make "uuuuuu" and take about
  // 600 ms together.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (left_ == 0) return 0;
    std::this_thread::sleep_for(100ms);
    --left_;
    buf[0] = 'u';
    return std::min<std::size_t>(n, 1);
  }

 private:
  // Pieces still to come. Six pieces of 100 ms outlast the 300 ms header limit in the test below,
  // which is what makes that check meaningful; with fewer than four the upload could finish inside
  // the limit.
  int left_ = 6;
};

// A server that goes silent before its head, or part-way through the body,
// ends the request with a time-out; waiting for it costs no busy CPU.
TEST(ClientTest, StalledServersEndInATimeOut) {
  FakeServer fake;
  fake.Respond("GET", "/mute", {.body = "x", .stall_head = true});
  fake.Respond("GET", "/midway", {.body = std::string(100000, 'x'), .stall_after = 1000});
  fake.Handle("POST", "/upload", [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody();
    WriteText(w, 200, body ? *body : "");
  });
  // Both limits are equal, so the tests tell them apart by message: one speaks of awaiting
  // response headers, the other of no data received.
  Client client({.response_header_timeout = 300ms, .idle_timeout = 300ms});

  auto mute = client.Get(Bg(), fake.URL("/mute"));
  ASSERT_FALSE(mute);
  EXPECT_TRUE(base::Is(mute.error(), kTimeoutCode)) << mute.error().message();
  EXPECT_EQ(mute.error().message(), "Get \"" + fake.URL("/mute") + "\": timeout awaiting response headers");

  ClientRequest get;
  get.url = fake.URL("/midway");
  // Send returns once the head is in and leaves the body unread, so the stall after 1000 of 100000
  // bytes is met inside ReadAll, between the two clock readings.
  auto resp = client.Send(Bg(), get);
  ASSERT_TRUE(resp) << resp.error().message();
  auto cpu = ThreadCPUTime();
  auto body = (*resp)->ReadAll();
  cpu = ThreadCPUTime() - cpu;
  ASSERT_FALSE(body);
  EXPECT_TRUE(base::Is(body.error(), kTimeoutCode)) << body.error().message();
  EXPECT_NE(body.error().message().find("no data received for 300ms"), std::string::npos) << body.error().message();
  // The wait lasts about 300 ms. A busy loop would burn close to that much processor time, a
  // blocking one almost none, so 100 ms separates the two.
  EXPECT_LT(cpu, 100ms) << "the wait polls instead of spinning";

  // The head limit starts once the request body is out, however long that takes.
  SlowBody slow;
  ClientRequest post;
  post.method = "POST";
  post.url = fake.URL("/upload");
  post.body_reader = &slow;
  // The upload lasts about 600 ms, twice either limit, and still has to succeed. A header limit
  // counted from the start of the request would fail it half-way.
  auto up = client.Do(Bg(), post);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->body, "uuuuuu");
}

// Parallel requests leave their connections in the pool for the next round
// as long as the pool is large enough (libcurl alone keeps four).
TEST(ClientTest, PoolKeepsAsManyConnectionsAsAskedFor) {
  // Must stay above the four connections that libcurl keeps by itself, or the test would pass
  // without the option having any effect.
  constexpr int kParallel = 6;
  FakeServer fake;
  std::mutex mu;  // guards arrived
  std::condition_variable cv;
  int arrived = 0;
  // Each answer waits for the whole round, so that a round needs kParallel connections.
  fake.Handle("GET", "/x", [&](ResponseWriter& w, Request&) {
    std::unique_lock lock(mu);
    // Numbers the round from the arrival order: arrivals 0 to 5 belong to round 1 and wait for 6,
    // arrivals 6 to 11 belong to round 2 and wait for 12.
    int round = arrived++ / kParallel + 1;
    cv.notify_all();
    // The 10 s bound lets a handler answer even if part of its round never arrives, so a failure
    // shows up in the counts below and not as a hang.
    cv.wait_for(lock, 10s, [&] { return arrived >= round * kParallel; });
    // Writing under the lock would make the answers go out one after another and hold up handlers
    // still waiting to wake.
    lock.unlock();
    WriteText(w, 200, "ok");
  });
  Client client({.max_idle_connections = 100});
  for (int round = 0; round < 2; ++round) {
    // Lives for one round only. Its destructor joins the callers, so all six requests are over,
    // and their connections idle, before the next round starts.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kParallel; ++i) {
      callers.emplace_back([&] { EXPECT_TRUE(client.Get(Bg(), fake.URL("/x"))); });
    }
  }
  std::set<std::string> peers;
  for (const auto& r : fake.Requests()) peers.insert(r.remote_addr);
  EXPECT_EQ(fake.Requests().size(), 2u * kParallel);
  // Twelve requests from six peers: the second round opened no connection of its own. More than
  // six means the pool let some go in between.
  EXPECT_EQ(peers.size(), static_cast<std::size_t>(kParallel));
}

// Every transfer runs in a multi handle of its own, and each handle holds
// a wake-up socket pair: a burst of transfers must not leave one pair per
// transfer open once it is over, for the process's clients live until exit.
TEST(ClientTest, ABurstOfTransfersLeavesOnlyAFewWakeUpSocketsOpen) {
  constexpr int kParallel = 24;
  FakeServer fake;
  std::mutex mu;  // guards arrived
  std::condition_variable cv;
  int arrived = 0;
  fake.Handle("GET", "/x", [&](ResponseWriter& w, Request&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // There is just one round here, so the threshold is fixed: no answer leaves before all 24
    // transfers are open at the same time, unless the 10 s run out.
    cv.wait_for(lock, 10s, [&] { return arrived >= kParallel; });
    lock.unlock();
    WriteText(w, 200, "ok");
  });
  fake.Respond("GET", "/one", {.body = "ok", .content_type = "text/plain"});
  Client client;
  // A first request before the baseline is taken, so that descriptors opened once on first use are
  // already in the count and are not blamed on the burst.
  ASSERT_TRUE(client.Get(Bg(), fake.URL("/one")));
  const auto before = testkit::CountOpenDescriptors();
  {
    // The enclosing block joins all callers before the second count; counting earlier would
    // include transfers still running.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kParallel; ++i) {
      callers.emplace_back([&] { EXPECT_TRUE(client.Get(Bg(), fake.URL("/x"))); });
    }
  }
  // If each of the 24 transfers left its pair open, the count would grow by 48. The allowance of 8
  // covers four kept handles.
  const auto after = testkit::CountOpenDescriptors();
  // A few handles are kept for the next requests, two sockets each.
  EXPECT_LE(after.unix_sockets, before.unix_sockets + 8) << "before: " << before.unix_sockets;
}

// Echoes each request's body (sized by Content-Length) on kept-alive
// connections, except that the first connection takes a second request and
// closes without a word, as an engine that drops its connection after an
// answer does when the next request is already on its way.
class DroppingServer {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname reads it back for URL().
  // Listening starts before the constructor returns, which lets a client connect at once, and the
  // thread starts last because Serve needs the ready descriptor.
  DroppingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  // Shutting the socket down wakes an accept that is blocked, Serve sees the error and returns,
  // and the thread member then joins. Serve can also be blocked in recv on an open connection, so
  // clients have to be gone before the server is destroyed.
  ~DroppingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/echo"; }
  int connections() const { return connections_; }

 private:
  // Handles one connection at a time: the next is accepted only after the current one is closed.
  // The loop ends when accept fails, which is how the destructor stops it.
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      const bool first = connections_++ == 0;
      // Belongs to the connection, not to the request: bytes received beyond one request stay here
      // for the next.
      std::string in;
      for (int served = 0;; ++served) {
        auto body = ReadRequest(c, in);
        if (!body) break;
        // Comes after ReadRequest, so the second request on the first connection is taken in
        // completely and then dropped with no answer. On later connections the loop goes on until
        // the peer closes.
        if (first && served == 1) break;
        std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n" + *body;
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and end the whole test process.
        if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(c);
    }
  }
  // Returns the body of the next request, or nothing when the peer closes or recv fails before the
  // request is complete. Only Content-Length framing is understood: a request without that header
  // counts as having an empty body.
  static std::optional<std::string> ReadRequest(int c, std::string& in) {
    auto fill = [&] {
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    // Header names are case-insensitive, so the search runs on a lowered copy; the body is later
    // cut from the original and keeps its case.
    std::string head = base::ToLowerASCII(in.substr(0, end));
    std::size_t at = head.find("content-length:");
    // 15 is the length of "content-length:". For "content-length: 3" stoul skips the space, reads
    // 3 and stops at the line's end.
    std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
    while (in.size() < end + 4 + length) {
      if (!fill()) return std::nullopt;
    }
    std::string body = in.substr(end + 4, length);
    // Removes head, the four bytes of the blank line and the body, so the next call starts exactly
    // at the following request.
    in.erase(0, end + 4 + length);
    return body;
  }

  int fd_ = -1;
  int port_ = 0;
  // Written by the serving thread and read by the test thread through connections().
  std::atomic<int> connections_{0};
  // Declared last, hence destroyed first: the join happens while the members Serve uses still
  // exist.
  std::jthread thread_;
};

// Hands its bytes out once.
class OnceBody : public BodyReader {
 public:
  explicit OnceBody(std::string data) : data_(std::move(data)) {}
  // Erases what it hands out, and 0 follows once the data is used up. Only Read is overridden, so
  // there is no way back to the first byte.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), k);
    data_.erase(0, k);
    return k;
  }

 private:
  std::string data_;
};

// A kept-alive connection the server closed under a request is no failure
// when the body can be sent again: curl asks for it from its start and
// sends the request on a fresh connection. A body that cannot start over is
// a clear error.
TEST(ClientTest, ARequestOnAConnectionTheServerDroppedIsSentAgain) {
  enum class Kind { kFixed, kRewindable, kOnce };
  for (Kind kind : {Kind::kFixed, Kind::kRewindable, Kind::kOnce}) {
    SCOPED_TRACE(static_cast<int>(kind));
    DroppingServer server;
    // Server and client are new for each kind, since only a server's first connection drops. The
    // client is declared second and so destroyed first, which lets its connections end before the
    // server joins its thread.
    Client client;
    auto post = [&](const std::string& text) {
      ClientRequest req;
      req.method = "POST";
      req.url = server.URL();
      // The request holds only a raw pointer, so the reader is owned here, outside the branch, and
      // outlives the call to Do.
      std::unique_ptr<BodyReader> reader;
      if (kind == Kind::kFixed) {
        req.body = text;
      } else {
        reader = kind == Kind::kRewindable ? StringBody(text) : std::make_unique<OnceBody>(text);
        req.body_reader = reader.get();
        // A stated length makes the client send Content-Length, the one framing the server here
        // can read.
        req.body_length = static_cast<std::int64_t>(text.size());
      }
      return client.Do(Bg(), req);
    };
    auto first = post("one");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->body, "one");
    // Goes out on the connection kept from the first call; the server reads it and closes. The
    // client then has to start the body over on a new connection, which makes two connections in
    // all.
    auto second = post("two");
    if (kind == Kind::kOnce) {
      EXPECT_FALSE(second);
    } else {
      ASSERT_TRUE(second) << second.error().message();
      EXPECT_EQ(second->body, "two");
      EXPECT_EQ(server.connections(), 2);
    }
  }
}

TEST(ClientTest, FixedBodiesArriveWholeWithTheirMethodAlsoAfterARedirect) {
  FakeServer fake;
  // A 307 obliges the client to repeat the same method and body at the new place, unlike a 302,
  // after which a POST is commonly turned into a GET.
  fake.Respond("POST", "/moved", {.status = 307, .headers = {{"Location", "/echo"}}});
  for (const char* method : {"POST", "PUT", "PATCH"}) fake.Respond(method, "/echo", {.body = "ok"});
  struct Case {
    const char* method;
    const char* path;
    std::size_t size;
  };
  // Sizes on both sides of the bodies that leave with the request head.
  const Case cases[] = {{"POST", "/echo", 0},         {"POST", "/echo", 138},      {"PUT", "/echo", 5},
                        {"PATCH", "/echo", 61439},    {"POST", "/echo", 61440},    {"POST", "/echo", 1 << 20},
                        {"POST", "/moved", 138},      {"POST", "/moved", 1 << 20}};
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + std::to_string(c.size));
    std::string body(c.size, 'x');
    // Puts a changing letter at every 997th byte, for example 'a' at 0 and 'j' at 997, so that
    // lost, repeated or shifted blocks show in a body otherwise made of 'x'.
    for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
    // Leaves only this case's requests in the log, so back() below is its final hop: for /moved
    // the second of two requests.
    fake.ClearRequests();
    ClientRequest req;
    req.method = c.method;
    req.url = fake.URL(c.path);
    req.body = body;
    auto resp = client.Do(Bg(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    auto got = fake.Requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().method, c.method);
    EXPECT_EQ(got.back().path, "/echo");
    // Holds for size 0 as well: an empty POST still has to announce a length of 0.
    EXPECT_EQ(got.back().header.Get("Content-Length"), std::to_string(c.size));
    // Comparing inside EXPECT_TRUE keeps bodies of up to 1 MiB out of the failure output; the
    // arrived size is printed instead.
    EXPECT_TRUE(got.back().body == body) << got.back().body.size() << " bytes arrived";
  }
}

// A body of unknown length, produced piece by piece.
class Pieces : public BodyReader {
 public:
  // Yields "piece0;" to "piece4;", one per call, then 0 for the end.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (i_ == 5) return 0;
    std::string piece = "piece" + std::to_string(i_++) + ";";
    std::size_t k = std::min(n, piece.size());
    std::memcpy(buf, piece.data(), k);
    return k;
  }

 private:
  int i_ = 0;
};

TEST(ClientTest, StreamsRequestAndResponseBodies) {
  FakeServer fake;
  fake.Handle("POST", "/up", [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody();
    // Reports the request's transfer encoding along with its body, so the client side can check
    // how the body was framed.
    WriteText(w, 200, r.header.Get("Transfer-Encoding") + "|" + (body ? *body : ""));
  });
  fake.Respond("GET", "/drip", {.body = "abcdef", .chunk_size = 2, .chunk_delay = 10ms});
  Client client;
  Pieces pieces;
  ClientRequest req;
  req.method = "POST";
  req.url = fake.URL("/up");
  // No body_length is set, so the length is unknown in advance and the body has to travel chunked.
  req.body_reader = &pieces;
  auto resp = client.Do(Bg(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "chunked|piece0;piece1;piece2;piece3;piece4;");

  std::vector<std::string> got;
  FullResponse head;
  ClientRequest get;
  get.url = fake.URL("/drip");
  auto st = client.Stream(Bg(), get, [&](std::string_view d) {
    // Makes a string of its own from each view, so the pieces can still be compared after the
    // callback has returned.
    got.emplace_back(d);
    return base::Ok();
  }, &head);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(head.status, 200);
  std::string all;
  for (auto& g : got) all += g;
  EXPECT_EQ(all, "abcdef");
  // The server sends three chunks of two bytes, but neighbours may arrive together, so the exact
  // number is not fixed. A single piece would mean the body was collected first and not streamed.
  EXPECT_GE(got.size(), 2u);
}

// A read takes what arrives straight into its buffer and keeps for the next
// reads what goes beyond it, whether the reads are smaller or larger than
// what libcurl receives at a time.
TEST(ClientTest, ReadsOfAnySizeGetTheWholeBodyInOrder) {
  std::string body(3 << 20, '\0');
  // Neighbouring bytes differ (the first three are 0, 247 and 238), so a block in the wrong place
  // does not go unnoticed.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 5);
  FakeServer fake;
  fake.Respond("GET", "/blob", {.body = body, .content_type = "application/octet-stream"});
  for (std::size_t receive : {std::size_t{0}, std::size_t{256} << 10}) {
    SCOPED_TRACE(receive);
    Client client(ClientOptions{.receive_buffer = receive});
    ClientRequest req;
    req.url = fake.URL("/blob");
    auto resp = client.Send(Bg(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    std::string got;
    std::vector<char> buf(600000);
    // Mixes tiny reads with ones far larger than a network receive, so leftovers must be carried
    // across calls in both directions. The buffer is as large as the largest entry.
    const std::size_t sizes[] = {1, 1000, 70000, 600000, 5, 300000};
    // The cap on rounds keeps a reader that advances too slowly from looping without end; the
    // comparison after the loop then fails.
    for (int round = 0; got.size() < body.size() && round < 100000; ++round) {
      auto n = (*resp)->Body().Read(buf.data(), sizes[round % 6]);
      ASSERT_TRUE(n) << n.error().message();
      // Zero means the end of the body, so here it would be an early end; a short but non-empty
      // read is allowed.
      ASSERT_GT(*n, 0u);
      ASSERT_LE(*n, sizes[round % 6]);
      got.append(buf.data(), *n);
    }
    EXPECT_TRUE(got == body) << "bytes out of order or lost";
    // After the last byte a further read reports the end as 0 and not as an error.
    auto end = (*resp)->Body().Read(buf.data(), buf.size());
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(*end, 0u);
  }
}

// Hands out one piece each time the test allows it, like audio from a microphone.
class PacedBody : public BodyReader {
 public:
  // Blocks until Allow has been called more often than pieces were handed out. The end needs leave
  // too: after p0, p1 and p2 the fourth Allow lets the call return 0.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return allowed_ > sent_; });
    if (sent_ == 3) return 0;
    std::string piece = "p" + std::to_string(sent_++);
    std::memcpy(buf, piece.data(), std::min(n, piece.size()));
    return std::min(n, piece.size());
  }
  void Allow() {
    std::lock_guard lock(mu_);
    ++allowed_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards allowed_ and sent_
  std::condition_variable cv_;
  int allowed_ = 0;
  int sent_ = 0;
};

TEST(ClientTest, DuplexExchangeReadsAnswersWhileTheBodyIsStillComing) {
  FakeServer fake;
  fake.Handle("POST", "/live", [](ResponseWriter& w, Request& r) {
    PrepareSSE(w);
    char buf[64];
    for (;;) {
      auto n = r.Body().Read(buf, sizeof buf);
      // An error and the regular end both leave the loop, and the closing [DONE] event is written
      // either way.
      if (!n || *n == 0) break;
      (void)WriteSSE(w, "", "heard " + std::string(buf, *n));
    }
    (void)WriteSSE(w, "", "[DONE]");
  });
  Client client;
  PacedBody body;
  ClientRequest req;
  req.method = "POST";
  req.url = fake.URL("/live");
  req.body_reader = &body;
  // Makes Send return with the response while the request body is still open. Waiting for the
  // whole body first would hang here, because the second piece is released only after the first
  // answer was read.
  req.duplex = true;
  body.Allow();  // the first piece; each later one only after its answer arrived
  auto resp = client.Send(Bg(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  SseReader sse((*resp)->Body());
  std::vector<std::string> heard;
  for (;;) {
    auto ev = sse.Next();
    ASSERT_TRUE(ev && *ev);
    if ((*ev)->done) break;
    heard.push_back((*ev)->data);
    // Called after each of the three answers. Together with the call before Send that makes four,
    // and the last one ends the body, upon which the server sends [DONE].
    body.Allow();
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"heard p0", "heard p1", "heard p2"}));
}

TEST(ClientTest, UsesTheEnvironmentProxy) {
  FakeServer proxy;
  proxy.Respond("GET", "/*any", {.body = "via proxy", .content_type = "text/plain"});
  FakeServer direct;
  direct.Respond("GET", "/local", {.body = "direct", .content_type = "text/plain"});
  ::setenv("http_proxy", proxy.URL().c_str(), 1);
  ::setenv("no_proxy", "other.example.invalid", 1);
  Client client;
  // Names under .invalid do not exist in DNS, so an answer can only have come through the proxy.
  auto resp = client.Get(Bg(), "http://models.example.invalid/file.bin");
  // The no_proxy value set above names an unrelated host, so it is not what sends this request
  // directly.
  auto local = client.Get(Bg(), direct.URL("/local"));  // loopback is never proxied
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  // The checks wait until both variables are unset: a failing ASSERT leaves the test at once and
  // would otherwise pass the proxy settings on to later tests.
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->body, "direct");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "via proxy");
  ASSERT_EQ(proxy.RequestCount(), 1u);
  // A proxy receives the absolute URL as the request target, where an origin server would see only
  // the path.
  EXPECT_EQ(proxy.Requests()[0].target, "http://models.example.invalid/file.bin");
}

TEST(SseReaderTest, ReadsEventsFromAStreamedResponse) {
  FakeServer fake;
  fake.RespondSSE("POST", "/v1/chat/completions",
                  {.events = {R"({"choices":[{"delta":{"content":"Hi"}}]})", "line1\nline2"}, .interval = 5ms});
  Client client;
  ClientRequest req;
  req.method = "POST";
  req.url = fake.URL("/v1/chat/completions");
  req.body = "{}";
  auto resp = client.Send(Bg(), req);
  ASSERT_TRUE(resp);
  SseReader sse((*resp)->Body());
  std::vector<SseEvent> events;
  for (;;) {
    auto ev = sse.Next();
    ASSERT_TRUE(ev) << ev.error().message();
    // A result that holds no event marks the end of the stream, as opposed to a failed result.
    if (!*ev) break;
    events.push_back(**ev);
  }
  // Two events were configured; the third is the closing marker that the fake server adds,
  // recognised by its done flag.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(base::ParseJSON(events[0].data)->at("choices")[0]["delta"]["content"], "Hi");
  // Event data cannot hold a line break within one line, so it travels as two "data:" lines that
  // the reader joins again with "\n".
  EXPECT_EQ(events[1].data, "line1\nline2");
  EXPECT_TRUE(events[2].done);
}

TEST(SseReaderTest, FramingAndLineLimit) {
  // One input for several framing rules: CR LF and bare LF line ends, a comment line to skip, a
  // field with no space after the colon, and a last event with no blank line behind it. The reader
  // takes the body by reference, so the body has to outlive it.
  auto body = StringBody("event: ping\r\nid: 7\r\ndata: a\r\n: comment\r\n\r\ndata:b\n\ndata: tail");
  SseReader sse(*body);
  auto e1 = sse.Next();
  ASSERT_TRUE(e1 && *e1);
  EXPECT_EQ((*e1)->event, "ping");
  EXPECT_EQ((*e1)->id, "7");
  EXPECT_EQ((*e1)->data, "a");
  EXPECT_EQ((*sse.Next())->data, "b");
  // The stream ends before a blank line closes this event, and it is still handed out; the call
  // after it reports the end.
  EXPECT_EQ((*sse.Next())->data, "tail");
  EXPECT_FALSE(*sse.Next());

  // The line is 106 characters long, well over the limit of 50 given to the reader.
  auto big = StringBody("data: " + std::string(100, 'x') + "\n\n");
  SseReader limited(*big, 50);
  auto r = limited.ReadLine();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kLineTooLongCode));

  // Short lines that never end their event are held to the same limit.
  std::string endless;
  // Each line has 16 characters and passes the limit of 50 alone. Joined, five lines already hold
  // 50 x's and four line breaks, so the limit has to cover the event's collected data too.
  for (int i = 0; i < 1000; ++i) endless += "data: xxxxxxxxxx\n";
  auto lines = StringBody(endless);
  SseReader joined(*lines, 50);
  auto e = joined.Next();
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), kLineTooLongCode));
}

TEST(GuardTest, ClassifiesAddresses) {
  struct Case {
    const char* ip;
    bool pub;
  };
  const Case cases[] = {
      {"8.8.8.8", true},        {"1.1.1.1", true},       {"127.0.0.1", false},   {"10.2.3.4", false},
      {"172.16.0.1", false},    {"172.32.0.1", true},    {"192.168.1.1", false}, {"169.254.169.254", false},
      {"100.64.0.1", false},    {"224.0.0.1", false},    {"0.0.0.0", false},     {"255.255.255.255", false},
      {"::1", false},           {"::", false},           {"fe80::1", false},     {"fc00::1", false},
      {"ff02::1", false},       {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"2606:4700::1111", true},
      {"[::1]", false},         {"not-an-ip", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPublicAddress(c.ip), c.pub) << c.ip;
}

TEST(HTTPSOrLoopbackURLTest, HttpsOrPlainHTTPToLoopbackOnly) {
  struct Case {
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"https://github.com/x.zip", true},
      {"HTTPS://example.com/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost/x", true},
      {"http://[::1]:99/x", true},
      {"http://github.com/x.zip", false},
      {"http://127.0.0.1@evil.example/x", false},
      {"http://evil.example#@127.0.0.1/", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://127.0.0.1\\@evil.example/", false},
      {"http://[::2]/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HTTPSOrLoopbackURL(c.url), c.want) << c.url;
}

TEST(GuardTest, RefusesEverySpellingOfALocalAddress) {
  // No fake server: each must be refused before any connection is tried.
  GuardOptions opts;
  opts.resolve = [](const std::string& host) -> base::Result<std::vector<std::string>> {
    // One public and one private address: a single private one among the results is enough to
    // refuse the host.
    if (host == "mixed.example.test") return std::vector<std::string>{"93.184.216.34", "10.0.0.5"};
    if (host == "mapped.example.test") return std::vector<std::string>{"::ffff:127.0.0.1"};
    return SystemResolve(host);
  };
  Client client({.connect_timeout = 2000ms});
  const char* urls[] = {
      "http://127.0.0.1:1/",        "http://2130706433:1/",      "http://0x7f.0.0.1:1/",
      "http://0177.0.0.1:1/",       "http://127.1:1/",           "http://0.0.0.0:1/",
      "http://[::1]:1/",            "http://[::]:1/",            "http://[::ffff:127.0.0.1]:1/",
      "http://[::ffff:7f00:1]:1/",  "http://[0:0:0:0:0:ffff:7f00:1]:1/",
      "http://localhost:1/",        "http://%31%32%37.0.0.1:1/", "http://user@127.0.0.1:1/",
      "http://mixed.example.test:1/", "http://mapped.example.test:1/", "http://169.254.169.254/latest",
      "ftp://127.0.0.1/",           "gopher://127.0.0.1/",       "file:///etc/passwd",
  };
  for (const char* u : urls) {
    ClientRequest req;
    req.url = u;
    auto r = GuardedFetch(Bg(), client, req, opts);
    ASSERT_FALSE(r) << u;
    // The exact code matters: a plain connection failure on port 1 would also be an error, but it
    // would mean the address had been tried.
    EXPECT_TRUE(base::Is(r.error(), kFetchRefusedCode)) << u << ": " << r.error().message();
  }
}

TEST(GuardTest, CredentialsDoNotFollowARedirectToAnotherHost) {
  FakeServer fake;
  std::string port = std::to_string(fake.port());
  fake.Respond("GET", "/same", {.status = 302, .headers = {{"Location", "/img.png"}}});
  fake.Respond("GET", "/away", {.status = 302, .headers = {{"Location", "http://other.example.test:" + port + "/img.png"}}});
  fake.Respond("GET", "/img.png", {.body = "PNG", .content_type = "image/png"});
  GuardOptions opts;
  // Sends every host name to the fake server, so two names can stand for two hosts while one
  // server records both hops.
  opts.resolve = [](const std::string&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  opts.allow_address = [](std::string_view ip) { return ip == "127.0.0.1"; };
  Client client;
  for (const char* path : {"/same", "/away"}) {
    fake.ClearRequests();
    ClientRequest req;
    req.url = "http://cdn.example.test:" + port + path;
    req.header.Set("Authorization", "Bearer secret");
    req.header.Set("Cookie", "session=1");
    req.header.Set("X-Trace", "t");
    auto r = GuardedFetch(Bg(), client, req, opts);
    ASSERT_TRUE(r) << r.error().message();
    auto reqs = fake.Requests();
    // Index 0 is the request that was redirected, index 1 the one that followed it; the headers of
    // the second are what count.
    ASSERT_EQ(reqs.size(), 2u);
    bool same = std::string(path) == "/same";
    EXPECT_EQ(reqs[1].header.Has("Authorization"), same) << path;
    EXPECT_EQ(reqs[1].header.Has("Cookie"), same) << path;
    // An ordinary header travels along on both paths, so credentials are removed selectively and
    // the rest is kept.
    EXPECT_EQ(reqs[1].header.Get("X-Trace"), "t") << path;
  }
}

TEST(GuardTest, RefusesLoopbackSchemesAndRedirectsIntoPrivateNets) {
  FakeServer fake;
  fake.Respond("GET", "/img.png", {.body = "PNG", .content_type = "image/png"});
  fake.Respond("GET", "/to-private", {.status = 302, .headers = {{"Location", "http://10.1.2.3:9/secret"}}});
  fake.Respond("GET", "/to-ok", {.status = 301, .headers = {{"Location", "/img.png"}}});
  fake.Respond("GET", "/big", {.body = std::string(5000, 'x')});
  Client client;

  ClientRequest direct;
  direct.url = fake.URL("/img.png");
  // Called without options, so the default rules apply, and they refuse the fake server's loopback
  // address.
  auto r = GuardedFetch(Bg(), client, direct);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kFetchRefusedCode)) << r.error().message();

  ClientRequest file;
  file.url = "file:///etc/passwd";
  EXPECT_TRUE(base::Is(GuardedFetch(Bg(), client, file).error(), kFetchRefusedCode));

  // A name that "resolves" to the fake; the fake's own address is admitted
  // for this test only, so the redirect into 10/8 is judged by the real rule.
  GuardOptions opts;
  opts.resolve = [&](const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "cdn.example.test") return std::vector<std::string>{"127.0.0.1"};
    return base::Err("lookup {}: no such host", host);
  };
  opts.allow_address = [](std::string_view ip) { return ip == "127.0.0.1" || IsPublicAddress(ip); };
  opts.max_bytes = 1000;
  // This string shares its name with the namespace, yet base::Is below still compiles: a name in
  // front of "::" is looked up among namespaces and types, not variables.
  std::string base = "http://cdn.example.test:" + std::to_string(fake.port());

  ClientRequest ok;
  ok.url = base + "/to-ok";
  auto got = GuardedFetch(Bg(), client, ok, opts);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "PNG");
  EXPECT_EQ(fake.Requests().back().header.Get("Host"), "cdn.example.test:" + std::to_string(fake.port()));

  fake.ClearRequests();
  ClientRequest bad;
  bad.url = base + "/to-private";
  auto refused = GuardedFetch(Bg(), client, bad, opts);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kFetchRefusedCode)) << refused.error().message();
  // The message names the refused address, so the cause is traceable to the redirect's target and
  // not to the URL requested.
  EXPECT_NE(refused.error().message().find("10.1.2.3"), std::string::npos);
  EXPECT_EQ(fake.RequestCount(), 1u);  // only the redirecting request reached anything

  ClientRequest big;
  big.url = base + "/big";
  // The body has 5000 bytes against max_bytes = 1000. Exceeding the cap is an error, not a
  // shortened body.
  auto capped = GuardedFetch(Bg(), client, big, opts);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(base::Is(capped.error(), kBodyTooLargeCode));
}

TEST(GuardTest, URLCheckSeesEveryHopBeforeItIsFetched) {
  FakeServer fake;
  fake.Respond("GET", "/a", {.status = 302, .headers = {{"Location", "/b"}}});
  fake.Respond("GET", "/b", {.body = "B"});
  Client client;
  GuardOptions opts;
  opts.allow_address = [](std::string_view ip) { return ip == "127.0.0.1"; };
  std::vector<std::pair<std::string, int>> seen;
  bool refuse_b = false;
  // Records each call before deciding, so a refused URL is logged as well. refuse_b is captured by
  // reference: setting it later changes the rule without rebuilding the options.
  opts.check_url = [&](const std::string& url, int hop) -> base::Status {
    seen.emplace_back(url, hop);
    if (refuse_b && base::HasSuffix(url, "/b")) return base::Err("no b for you");
    return base::Ok();
  };
  ClientRequest req;
  req.url = fake.URL("/a");
  auto got = GuardedFetch(Bg(), client, req, opts);
  ASSERT_TRUE(got) << got.error().message();
  // Hop 0 is the URL asked for and hop 1 the first redirect's target, already resolved to an
  // absolute URL.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{fake.URL("/a"), 0}, {fake.URL("/b"), 1}}));

  fake.ClearRequests();
  refuse_b = true;
  auto refused = GuardedFetch(Bg(), client, req, opts);
  ASSERT_FALSE(refused);
  // The hook's own error reaches the caller unchanged, with no prefix added.
  EXPECT_EQ(refused.error().message(), "no b for you");
  EXPECT_EQ(fake.CountPath("/b"), 0u);
}

}  // namespace
}  // namespace brindell::net
