/*
 * Runs the CORS, host-check, loopback-only and recovery middleware against hand-made requests and
 * a response recorder. All but the recovery test go through one helper, which puts a stub route
 * behind the middleware and returns the recorded response together with whether the route ran. The
 * recovery test calls its middleware directly, because its handler has to throw.
 */
#include "net/middleware.h"
#include "testing/recorder.h"

#include <gtest/gtest.h>

namespace brindell::net {
namespace {

using brindell::testkit::NewRequest;
using brindell::testkit::ResponseRecorder;

struct Served {
  ResponseRecorder w;
  // Stays false when the middleware answers by itself, which a status code alone would not prove.
  bool reached = false;
};

// The stub route holds a reference to the local s, so m must call it before returning, not keep it
// for later.
Served Through(const Middleware& m, Request r) {
  Served s;
  m(s.w, r, [&](ResponseWriter& w, Request&) {
    s.reached = true;
    WriteText(w, 200, "route");
  });
  return s;
}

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
    // A refused origin still reaches the route; only the allow header is withheld.
    EXPECT_TRUE(s.reached) << c.origin;
    EXPECT_EQ(s.w.headers.Get("Access-Control-Allow-Origin"), c.allow_origin) << c.origin;
    // Get yields "" for a missing header, so Has is what tells absent from present but empty.
    EXPECT_EQ(s.w.headers.Has("Access-Control-Allow-Origin"), !c.allow_origin.empty()) << c.origin;
    EXPECT_EQ(s.w.headers.Get("Vary"), c.vary ? "Origin" : "") << c.origin;
    EXPECT_EQ(s.w.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(s.w.headers.Get("Access-Control-Expose-Headers"), "Content-Type, Cache-Control");
    EXPECT_EQ(s.w.headers.Get("Access-Control-Max-Age"), "86400");
    EXPECT_EQ(s.w.headers.Get("Access-Control-Allow-Headers"),
              "Authorization, Content-Type, Accept, Origin, User-Agent, Cache-Control, X-Requested-With");
  }
}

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
  // The callback reads the local by reference, so the flip to false below shows that the setting
  // is asked for per request, not fixed at construction.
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

TEST(RecoveryMiddlewareTest, ThrowBecomes500) {
  ResponseRecorder w;
  Request r = NewRequest("GET", "/x");
  // An exception that got past the middleware would fail the test before the status check.
  RecoveryMiddleware()(w, r, [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  EXPECT_EQ(w.StatusCode(), 500);
}

}  // namespace
}  // namespace brindell::net
