/*
 * Drives each wrapper through real handlers and checks the recorded reply. ServeWrapped runs a
 * handler against a fresh recorder, so replies do not mix, while the state inside the handler,
 * such as the rate limiter's table, carries over from call to call. The rate-limit tests therefore
 * depend on the order of their requests, and they move time by a fake clock instead of waiting.
 * The other tests compare headers and bodies, with gzip bodies unpacked before the comparison.
 */
#include "quarrix/httpapi/wrappers.h"

#include <gtest/gtest.h>

#include "testing/common/fake_clock.h"
#include "testing/common/gunzip.h"
#include "testing/http/recorder.h"

namespace brindell::quarrix::httpapi {
namespace {

struct WrappedAnswer {
  int status;
  net::Header headers;
  std::string body;
};

// Takes the request by value because handlers want a mutable one; the caller's request is left as
// it was.
WrappedAnswer ServeWrapped(const net::Handler& h, net::Request req) {
  testkit::ResponseRecorder rec;
  h(rec, req);
  return {rec.StatusCode(), rec.headers, rec.body};
}

// An empty forwarded text sets no header at all. clientIP reads only remote_ip, so the port in
// remote_addr has no part in the key.
net::Request FromPeer(std::string_view ip, std::string_view forwarded = "") {
  net::Request r = testkit::NewRequest("GET", "/api/search?q=x");
  r.remote_ip = std::string(ip);
  r.remote_addr = std::string(ip) + ":40000";
  if (!forwarded.empty()) r.header.Set("X-Forwarded-For", forwarded);
  return r;
}

// Sets no status itself, so the 200 the tests expect is what the recorder reports for a plain
// write. The calls pointer, when given, must outlive the handler.
net::Handler OkHandler(int* calls = nullptr) {
  return [calls](net::ResponseWriter& w, net::Request&) {
    if (calls != nullptr) ++*calls;
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("ok");
  };
}


TEST(RateLimitTest, CountsEachPeerPerWindow) {
  auto clock = std::make_shared<testkit::FakeClock>();
  RateLimitOptions opts;
  opts.clock = clock;
  int calls = 0;
  net::Handler h = WithRateLimit(OkHandler(&calls), 2, opts);
  EXPECT_EQ(ServeWrapped(h, FromPeer("10.0.0.1")).status, 200);
  EXPECT_EQ(ServeWrapped(h, FromPeer("10.0.0.1")).status, 200);
  WrappedAnswer refused = ServeWrapped(h, FromPeer("10.0.0.1"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "rate limit exceeded\n");
  EXPECT_EQ(refused.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // The refused request did not reach the wrapped handler.
  EXPECT_EQ(calls, 2);
  // Another peer has its own window; a forged header changes nothing for an untrusted peer.
  EXPECT_EQ(ServeWrapped(h, FromPeer("10.0.0.2")).status, 200);
  EXPECT_EQ(ServeWrapped(h, FromPeer("10.0.0.1", "203.0.113.9")).status, 429);

  // The window opened at 0 s and ends at 60 s; a request is let in again only when the time is
  // past that end, hence 61 and not 60.
  clock->Advance(std::chrono::seconds(61));
  EXPECT_EQ(ServeWrapped(h, FromPeer("10.0.0.1")).status, 200);
}

TEST(RateLimitTest, ForwardedClientsBehindATrustedProxy) {
  RateLimitOptions opts;
  opts.trusted_proxies = {"127.0.0.1", "10.9.9.9"};
  opts.clock = std::make_shared<testkit::FakeClock>();
  // The options are passed as a copy, so opts.trusted_proxies is still filled when the cases below
  // use it.
  net::Handler h = WithRateLimit(OkHandler(), 1, opts);
  // With a limit of 1, the first two requests pass although they share a peer, because each
  // forwarded client has its own count; the third repeats the first client and is refused.
  EXPECT_EQ(ServeWrapped(h, FromPeer("127.0.0.1", "198.51.100.1")).status, 200);
  EXPECT_EQ(ServeWrapped(h, FromPeer("127.0.0.1", "198.51.100.2")).status, 200);
  EXPECT_EQ(ServeWrapped(h, FromPeer("127.0.0.1", "198.51.100.1")).status, 429);
  // The entry the trusted proxies added counts, not what the client wrote before it.
  EXPECT_EQ(ServeWrapped(h, FromPeer("127.0.0.1", "1.2.3.4, 198.51.100.2, 10.9.9.9")).status, 429);

  struct Case {
    std::string peer;
    std::string forwarded;
    std::string key;
  };
  // In order: no header falls back to the peer, spaces are trimmed, the rightmost entry wins over
  // what stands before it, a trusted hop is skipped, and an untrusted peer's header is ignored.
  const Case cases[] = {
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", " 198.51.100.7 ", "198.51.100.7"},
      {"127.0.0.1", "forged, 198.51.100.7", "198.51.100.7"},
      {"127.0.0.1", "198.51.100.7, 10.9.9.9", "198.51.100.7"},
      {"192.0.2.1", "198.51.100.7", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " / " + c.forwarded);
    EXPECT_EQ(clientIP(FromPeer(c.peer, c.forwarded), opts.trusted_proxies), c.key);
  }
}

TEST(RateLimitTest, TableIsBounded) {
  RateLimitOptions opts;
  auto clock = std::make_shared<testkit::FakeClock>();
  opts.clock = clock;
  // Two entries fill the table, so the third client forces an eviction while no window has
  // finished.
  opts.max_clients = 2;
  net::Handler h = WithRateLimit(OkHandler(), 1, opts);
  EXPECT_EQ(ServeWrapped(h, FromPeer("10.0.0.1")).status, 200);
  // The one second sets the windows apart: the first client's ends at 60 s, the second's at 61 s,
  // which decides who is pushed out.
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(ServeWrapped(h, FromPeer("10.0.0.2")).status, 200);
  EXPECT_EQ(ServeWrapped(h, FromPeer("10.0.0.2")).status, 429);
  // A third client pushes out the window closest to its end (the first client's).
  EXPECT_EQ(ServeWrapped(h, FromPeer("10.0.0.3")).status, 200);
  // The second client kept its entry, so this is its third request in the same window and is still
  // refused.
  EXPECT_EQ(ServeWrapped(h, FromPeer("10.0.0.2")).status, 429);
  // The first client lost its entry and its count with it, so it starts a new window although its
  // old one had not ended.
  EXPECT_EQ(ServeWrapped(h, FromPeer("10.0.0.1")).status, 200);
}

TEST(CacheHeadersTest, ByPath) {
  net::Handler h = WithCacheHeaders(OkHandler());
  // The target with a query shows that the choice goes by the path alone; "/" and "/about" take
  // the default.
  const std::pair<std::string, std::string> cases[] = {
      {"/search?q=x", "no-store"},     {"/healthz", "no-store"},
      {"/api/search", "no-store"},     {"/robots.txt", "public, max-age=3600"},
      {"/opensearch.xml", "public, max-age=3600"}, {"/", "no-cache"},
      {"/about", "no-cache"},
  };
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(ServeWrapped(h, testkit::NewRequest("GET", target)).headers.Get("Cache-Control"), want);
  }
}

TEST(CORSTest, PreflightEndsHere) {
  int calls = 0;
  net::Handler h = WithCORS(OkHandler(&calls));
  WrappedAnswer pre = ServeWrapped(h, testkit::NewRequest("OPTIONS", "/api/search"));
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(calls, 0);
  WrappedAnswer get = ServeWrapped(h, testkit::NewRequest("GET", "/api/search"));
  EXPECT_EQ(calls, 1);
  // Both replies must carry the headers: the one the wrapper answers and the one it passes on.
  for (const WrappedAnswer* a : {&pre, &get}) {
    EXPECT_EQ(a->headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(a->headers.Get("Access-Control-Allow-Methods"), "GET, OPTIONS");
    EXPECT_EQ(a->headers.Get("Access-Control-Allow-Headers"), "Content-Type");
  }
}

TEST(CompressionTest, GzipStartsWithTheFirstBodyByte) {
  const std::string big(20000, 'q');
  // Writes 7 bytes, flushes, then writes the other 19993, so the flush falls inside a gzip stream
  // already begun. The Content-Length describes the plain body and must not survive compression.
  net::Handler body = [&big](net::ResponseWriter& w, net::Request&) {
    w.Headers().Set("Content-Length", std::to_string(big.size()));
    (void)w.Write(big.substr(0, 7));
    (void)w.Flush();
    (void)w.Write(big.substr(7));
  };
  net::Handler h = WithCompression(body);

  net::Request gz = testkit::NewRequest("GET", "/");
  // Placed second and given a weight, gzip still has to be found.
  gz.header.Set("Accept-Encoding", "deflate, gzip;q=0.5");
  WrappedAnswer zipped = ServeWrapped(h, std::move(gz));
  EXPECT_EQ(zipped.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(zipped.headers.Get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(zipped.headers.Has("Content-Length"));
  EXPECT_LT(zipped.body.size(), big.size());
  // Equal content shows that the flush in the middle neither lost nor doubled any bytes.
  EXPECT_EQ(testkit::Gunzip(zipped.body), big);

  WrappedAnswer plain = ServeWrapped(h, testkit::NewRequest("GET", "/"));
  EXPECT_FALSE(plain.headers.Has("Content-Encoding"));
  EXPECT_FALSE(plain.headers.Has("Vary"));
  EXPECT_EQ(plain.body, big);
}

TEST(CompressionTest, AnswersWithoutABodyOrWithCommittedHeadersCarryNoEncoding) {
  net::Handler not_modified = [](net::ResponseWriter& w, net::Request&) { w.WriteHeader(304); };
  // Here the flush comes before any body byte, so the writer counts as started and "late" goes out
  // plain.
  net::Handler flushed_first = [](net::ResponseWriter& w, net::Request&) {
    (void)w.Flush();
    (void)w.Write("late");
  };
  net::Handler writes_body = OkHandler();
  struct Case {
    std::string name;
    std::string method;
    net::Handler handler;
    int status;
    std::string body;
  };
  // The OPTIONS and 304 replies write no body, so compression does not begin; the HEAD reply does
  // write one and is held back by its method.
  const Case cases[] = {
      {"options", "OPTIONS", WithCompression(WithCORS(writes_body)), 204, ""},
      // The server drops a HEAD answer's body; its headers must still describe a plain one.
      {"head", "HEAD", WithCompression(writes_body), 200, "ok"},
      {"not modified", "GET", WithCompression(not_modified), 304, ""},
      {"flushed first", "GET", WithCompression(flushed_first), 200, "late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request req = testkit::NewRequest(c.method, "/");
    req.header.Set("Accept-Encoding", "gzip");
    WrappedAnswer got = ServeWrapped(c.handler, std::move(req));
    EXPECT_EQ(got.status, c.status);
    EXPECT_FALSE(got.headers.Has("Content-Encoding"));
    EXPECT_EQ(got.body, c.body);
  }
}

}  // namespace
}  // namespace brindell::quarrix::httpapi
