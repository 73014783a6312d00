/*
 * Drives the middleware with in-memory requests and checks what a recorder holds afterwards. Most
 * tests go through one helper that puts a tiny route behind the middleware under test and reports
 * two things: the recorded response and whether the route ran. Tables list inputs next to the
 * expected outcome, and a label streamed into the checks names the failing row. The owner tests
 * set the peer's uid on the request itself, so no real socket is needed.
 */
#include "net/http/middleware.h"
#include "testing/http/recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

namespace brindell::net {
namespace {

using brindell::testkit::NewRequest;
using brindell::testkit::ResponseRecorder;

// What one run leaves behind. The route answers 200 when it runs, so reached stays the direct sign
// that the middleware let the request pass.
struct Served {
  ResponseRecorder w;
  bool reached = false;
};

// Runs m once with a small route as the rest of the chain. The lambda holds s by reference, which
// works because the middleware calls it before m returns. The request is taken by value, so
// callers move theirs in and cannot inspect it afterwards.
Served Through(const Middleware& m, Request r) {
  Served s;
  m(s.w, r, [&](ResponseWriter& w, Request&) {
    s.reached = true;
    WriteText(w, 200, "route");
  });
  return s;
}

// An origin outside the rule still reaches the route: the layer withholds Allow-Origin and leaves
// it to the browser to keep the answer from the page. Without an Origin the answer is "*" and
// carries no Vary, since it does not depend on one.
TEST(CORSMiddlewareTest, FollowsTheOriginTable) {
  Middleware cors = CORSMiddleware({.allowed_origins = {"wails://wails"}});
  struct Case {
    std::string origin;
    std::string allow_origin;  // "" = header absent
    bool vary;
  };
  const Case cases[] = {
      {"http://localhost:3000", "http://localhost:3000", true},
      {"http://127.0.0.1:5173", "http://127.0.0.1:5173", true},
      {"https://LOCALHOST", "https://LOCALHOST", true},
      {"wails://wails", "wails://wails", true},
      {"https://evil.example", "", true},
      {"http://127.0.0.1.evil.example", "", true},
      {"", "*", false},
  };
  for (const Case& c : cases) {
    Request r = NewRequest("GET", "/v1/models");
    if (!c.origin.empty()) r.header.Set("Origin", "  " + c.origin + " ");
    Served s = Through(cors, std::move(r));
    EXPECT_TRUE(s.reached) << c.origin;
    EXPECT_EQ(s.w.headers.Get("Access-Control-Allow-Origin"), c.allow_origin) << c.origin;
    // Get alone cannot tell an absent header from an empty one, so Has settles it for the refused
    // origins.
    EXPECT_EQ(s.w.headers.Has("Access-Control-Allow-Origin"), !c.allow_origin.empty()) << c.origin;
    EXPECT_EQ(s.w.headers.Get("Vary"), c.vary ? "Origin" : "") << c.origin;
    EXPECT_EQ(s.w.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(s.w.headers.Get("Access-Control-Expose-Headers"), "Content-Type, Cache-Control");
    EXPECT_EQ(s.w.headers.Get("Access-Control-Max-Age"), "86400");
    // No row sends Access-Control-Request-Headers, so the default list is expected.
    EXPECT_EQ(s.w.headers.Get("Access-Control-Allow-Headers"),
              "Authorization, Content-Type, Accept, Origin, User-Agent, Cache-Control, X-Requested-With");
  }
}

// A preflight is answered by the layer itself, so the route must not run. The requested header
// list comes back trimmed, " X-Custom " as "X-Custom", in place of the default list.
TEST(CORSMiddlewareTest, PreflightEndsWith204AndEchoesRequestedHeaders) {
  Request r = NewRequest("OPTIONS", "/v1/chat/completions");
  r.header.Set("Origin", "http://localhost:3000");
  r.header.Set("Access-Control-Request-Headers", " X-Custom ");
  Served s = Through(CORSMiddleware(), std::move(r));
  EXPECT_FALSE(s.reached);
  EXPECT_EQ(s.w.StatusCode(), 204);
  EXPECT_EQ(s.w.body, "");
  EXPECT_EQ(s.w.headers.Get("Access-Control-Allow-Headers"), "X-Custom");
}

TEST(GuardMiddlewareTest, HostCheckOnlyWhileLoopbackOnly) {
  bool loopback_only = true;
  // The predicate captures the flag by reference, so the change further down also reaches this
  // already built middleware. That proves the mode is read per request and not once at
  // construction.
  Middleware check = HostCheckMiddleware([&] { return loopback_only; });
  struct Case {
    std::string host;
    bool pass;
  };
  const Case cases[] = {{"localhost:8080", true}, {"127.0.0.1", true},     {"127.8.9.1:1", true},
                        {"[::1]:8080", true},     {"LOCALHOST", true},     {"", true},
                        {"evil.example", false},  {"192.168.1.5:8080", false}, {"localhost.evil.example", false}};
  for (const Case& c : cases) {
    Request r = NewRequest("GET", "/v1/models");
    r.host = c.host;
    Served s = Through(check, std::move(r));
    EXPECT_EQ(s.reached, c.pass) << c.host;
    if (!c.pass) {
      EXPECT_EQ(s.w.StatusCode(), 403) << c.host;
    }
  }
  // The same foreign host that got 403 above now passes, with only the flag changed.
  loopback_only = false;
  Request r = NewRequest("GET", "/v1/models");
  r.host = "evil.example";
  EXPECT_TRUE(Through(check, std::move(r)).reached);
}

TEST(GuardMiddlewareTest, LoopbackOnlyRefusesRemotePeers) {
  for (auto [ip, pass] : std::vector<std::pair<std::string, bool>>{
           {"127.0.0.1", true}, {"::1", true}, {"::ffff:127.0.0.1", true}, {"192.168.1.9", false}, {"10.0.0.2", false}}) {
    Request r = NewRequest("POST", "/api/apps/x/start");
    r.remote_ip = ip;
    Served s = Through(LoopbackOnlyMiddleware(), std::move(r));
    EXPECT_EQ(s.reached, pass) << ip;
    if (!pass) {
      EXPECT_EQ(s.w.StatusCode(), 403);
      EXPECT_NE(s.w.body.find("\"error\""), std::string::npos);
    }
  }
}

TEST(GuardMiddlewareTest, OwnerOnlyAdmitsOnlyThisUidOnLoopback) {
  // Pins the program's uid to 1000 so that the table holds whatever account runs the tests. The
  // peer's uid is whatever SetPeerUid put on the request.
  const OwnerCheck fake{.own_uid = [] { return 1000u; },
                        .peer_uid = [](const Request& r) { return r.PeerUid(); }};
  struct Case {
    const char* name;
    std::string ip;
    // A Result, so that a row can also stand for a failed lookup, which must refuse just like a
    // wrong uid.
    base::Result<std::uint32_t> uid;
    bool pass;
  };
  const Case cases[] = {
      {"the owner", "127.0.0.1", 1000u, true},
      {"the owner over ipv6", "::1", 1000u, true},
      {"another account", "127.0.0.1", 65534u, false},
      {"root when the owner is not", "127.0.0.1", 0u, false},
      {"a peer whose socket is gone", "127.0.0.1", base::Err("no open socket"), false},
      // Another machine is refused before its uid is asked for: that uid
      // would be of this machine's table, and mean nothing.
      {"another machine", "192.168.1.9", 1000u, false},
  };
  for (const Case& c : cases) {
    Request r = NewRequest("POST", "/work");
    r.remote_ip = c.ip;
    r.SetPeerUid(c.uid);
    Served s = Through(OwnerOnlyMiddleware(nullptr, fake), std::move(r));
    EXPECT_EQ(s.reached, c.pass) << c.name;
    if (!c.pass) {
      EXPECT_EQ(s.w.StatusCode(), 403) << c.name;
      // With exceptions turned off, a body that is not JSON parses to a discarded value, which
      // equals nothing; the check then fails with the row's name instead of throwing out of the
      // loop.
      EXPECT_EQ(nlohmann::json::parse(s.w.body, nullptr, false), (nlohmann::json{{"error", kOwnerOnlyMessage}}))
          << c.name;
    }
  }
  // A family's own shape.
  Request r = NewRequest("GET", "/meeting-audio/x");
  // The uid differs from the fake's 1000, so this is refused, and the custom writer must replace
  // the default JSON with the bare message.
  r.SetPeerUid(65534u);
  Served s = Through(OwnerOnlyMiddleware([](ResponseWriter& w, int status,
                                            std::string_view message) { WriteText(w, status, message); },
                                         fake),
                     std::move(r));
  EXPECT_EQ(s.w.StatusCode(), 403);
  EXPECT_EQ(s.w.body, kOwnerOnlyMessage);
}

TEST(GuardMiddlewareTest, OwnerOnlyAsksTheRequestAndThisProcessByDefault) {
  // A request over no socket names no peer: refused.
  Served none = Through(OwnerOnlyMiddleware(), NewRequest("GET", "/work"));
  EXPECT_FALSE(none.reached);
  Request mine = NewRequest("GET", "/work");
  // No OwnerCheck is passed, so the guard compares against geteuid(). The remote address stays as
  // NewRequest set it, and passing the guard requires that to be loopback.
  mine.SetPeerUid(static_cast<std::uint32_t>(::geteuid()));
  EXPECT_TRUE(Through(OwnerOnlyMiddleware(), std::move(mine)).reached);
}

TEST(GuardMiddlewareTest, CrossSiteGuardRefusesForeignPagesAndNonJSONBodies) {
  Middleware guard = CrossSiteGuardMiddleware({.allowed_origins = {"brindell://app"}});
  struct Case {
    std::string method;
    std::string origin;        // "" = no Origin header
    std::string content_type;  // "" = none
    std::string body;
    // The origin is judged before the body: a foreign origin with text/plain expects 403, not 415.
    // An Origin of "null" is a present value that is not allowed, so it is refused, while an empty
    // string here sends no header at all.
    int refused;  // 0 = reaches the route
  };
  const Case cases[] = {
      // A simple cross-site request, as any web page can send one.
      {"POST", "http://evil.example", "text/plain", "{}", 403},
      {"POST", "http://evil.example", "application/json", "{}", 403},
      {"PUT", "https://evil.example", "", "", 403},
      {"DELETE", "null", "", "", 403},
      {"PATCH", "http://127.0.0.1.evil.example", "application/json", "{}", 403},
      // The panel and local pages.
      {"POST", "brindell://app", "application/json", "{}", 0},
      {"POST", "http://127.0.0.1:5173", "application/json; charset=utf-8", "{}", 0},
      {"DELETE", "http://localhost:3000", "", "", 0},
      // Bodies that a page could send without a preflight.
      {"POST", "", "text/plain", "{}", 415},
      {"POST", "", "application/x-www-form-urlencoded", "a=1", 415},
      {"PUT", "", "multipart/form-data; boundary=x", "--x--", 415},
      {"POST", "", "", "{}", 415},
      {"POST", "brindell://app", "text/plain;charset=UTF-8", "{}", 415},
      // Programs without Origin sending JSON or nothing at all.
      {"POST", "", "APPLICATION/JSON", "{}", 0},
      {"POST", "", "", "", 0},
      {"POST", "", "text/plain", "", 0},
      // Reads are never guarded.
      {"GET", "http://evil.example", "text/plain", "", 0},
      {"OPTIONS", "http://evil.example", "", "", 0},
  };
  for (const Case& c : cases) {
    Request r = NewRequest(c.method, "/api/apps/x/install", c.body);
    if (!c.origin.empty()) r.header.Set("Origin", c.origin);
    if (!c.content_type.empty()) r.header.Set("Content-Type", c.content_type);
    Served s = Through(guard, std::move(r));
    const std::string what = c.method + " " + c.origin + " " + c.content_type;
    // Checked for all rows, so a guard that writes a refusal and still calls the route fails here
    // too.
    EXPECT_EQ(s.reached, c.refused == 0) << what;
    if (c.refused != 0) {
      EXPECT_EQ(s.w.StatusCode(), c.refused) << what;
      EXPECT_NE(s.w.body.find("\"error\""), std::string::npos) << what;
    }
  }

  // A chunked body (no declared length) is a body too.
  Request chunked = NewRequest("POST", "/api/apps/x/install", "{}");
  // The length -1 marks a body of undeclared size. A guard that looked for a length above zero
  // would take this request for a bodiless one and let its text/plain through.
  chunked.content_length = -1;
  chunked.header.Set("Content-Type", "text/plain");
  EXPECT_EQ(Through(guard, std::move(chunked)).w.StatusCode(), 415);

  // The refusal is written by the routes' own writer.
  Middleware shaped = CrossSiteGuardMiddleware({}, [](ResponseWriter& w, int status, std::string_view message) {
    WriteJSON(w, status, {{"error", {{"code", status}, {"message", message}}}});
  });
  Request foreign = NewRequest("POST", "/api/benchmarks");
  foreign.header.Set("Origin", "http://evil.example");
  Served s = Through(shaped, std::move(foreign));
  EXPECT_EQ(s.w.StatusCode(), 403);
  EXPECT_EQ(nlohmann::json::parse(s.w.body)["error"]["code"], 403) << s.w.body;
}

TEST(GuardMiddlewareTest, CrossSiteRouteGuardTakesEachRoutesBodyTypes) {
  // One guard made from the origins yields several middlewares, and each keeps its own list of
  // body types. An empty list, as for raw, takes any type or none, yet the origin rule still
  // applies.
  BodyRouteGuard guard = CrossSiteRouteGuard({.allowed_origins = {"brindell://app"}});
  Middleware upload = guard(nullptr, {"application/json", "multipart/form-data"});
  Middleware raw = guard(nullptr, {});
  struct Case {
    const Middleware* route;
    std::string origin;
    std::string content_type;
    int refused;  // 0 = reaches the route
  };
  const Case cases[] = {
      {&upload, "", "multipart/form-data; boundary=x", 0},
      {&upload, "", "application/json", 0},
      {&upload, "brindell://app", "multipart/form-data; boundary=x", 0},
      {&upload, "http://evil.example", "multipart/form-data; boundary=x", 403},
      {&upload, "", "text/plain", 415},
      {&raw, "", "application/octet-stream", 0},
      {&raw, "", "", 0},
      {&raw, "http://evil.example", "audio/wav", 403},
  };
  for (const Case& c : cases) {
    Request r = NewRequest("POST", "/v1/upload", "--x--");
    if (!c.origin.empty()) r.header.Set("Origin", c.origin);
    if (!c.content_type.empty()) r.header.Set("Content-Type", c.content_type);
    Served s = Through(*c.route, std::move(r));
    const std::string what = c.origin + " " + c.content_type;
    EXPECT_EQ(s.reached, c.refused == 0) << what;
    if (c.refused != 0) {
      EXPECT_EQ(s.w.StatusCode(), c.refused) << what;
    }
    if (c.refused == 415) {
      // The refusal names the accepted types in the order they were passed. Only the upload route
      // can get here, since raw has no list to violate.
      EXPECT_NE(s.w.body.find("application/json or multipart/form-data"), std::string::npos) << s.w.body;
    }
  }
}

TEST(RecoveryMiddlewareTest, ThrowBecomes500) {
  ResponseRecorder w;
  Request r = NewRequest("GET", "/x");
  // Called directly because the route in Through does not throw. The handler throws before it
  // writes anything, which is the case where a 500 can still be sent.
  RecoveryMiddleware()(w, r, [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  EXPECT_EQ(w.StatusCode(), 500);
}

}  // namespace
}  // namespace brindell::net
