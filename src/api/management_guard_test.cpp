// With LAN access on, the benchmark and OpenRouter routes answer only
// loopback peers; while the server listens on loopback only they answer
// every peer (the Host check guards them then). The peer address is set on
// the request, as the server does from the socket.
#include "api/benchmark_api.h"
#include "api/openrouter_settings_api.h"
#include "api/server_manager.h"

#include "platform/keyring.h"
#include "testing/common/port.h"
#include "testing/http/recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

namespace brindell::api {
namespace {

namespace mb = service::modelbenchmark;

// Counts the calls that got through to the service.
class CountingService : public BenchmarkService {
 public:
  // One counter for all the methods. Each of them succeeds, so an error status in these tests
  // comes from the guard or the route, not from the service.
  std::atomic<int> calls{0};
  base::Status CancelRun(const base::Context&, const std::string&) override {
    ++calls;
    return base::Ok();
  }
  base::Status DeleteRun(const base::Context&, const std::string&) override {
    ++calls;
    return base::Ok();
  }
  base::Result<mb::ExportPayload> ExportRun(const base::Context&, const std::string&) override {
    ++calls;
    return mb::ExportPayload{};
  }
  base::Result<mb::RunRecord> GetRun(const base::Context&, const std::string&) override {
    ++calls;
    return mb::RunRecord{};
  }
  base::Result<std::vector<mb::RunListItem>> ListRuns(const base::Context&) override {
    ++calls;
    return std::vector<mb::RunListItem>{};
  }
  base::Result<mb::RunRecord> StartRunConfig(const base::Context&, const mb::RunConfig&) override {
    ++calls;
    return mb::RunRecord{};
  }
};

// The guards are mounted once, while the server is later started on all interfaces and then again
// on loopback. The same routes must follow that change, so the guard has to judge by the server's
// current state and not by its state at set-up.
TEST(ManagementRoutes, ALANPeerIsRefusedOnEveryRouteWhileLANAccessIsOn) {
  std::mutex mu;
  std::string host = "127.0.0.1";
  const int port = testkit::FreeLoopbackPort();
  Manager server(
      [&] {
        // The lock lets the server ask for its address from any thread while the test changes
        // `host`. The port is chosen once, so both starts use the same one.
        std::lock_guard lock(mu);
        return std::pair{host, port};
      },
      [](net::ResponseWriter& w, net::Request&) { net::WriteText(w, 200, "ok"); }, nullptr, nullptr);

  auto service = std::make_shared<CountingService>();
  auto keyring = std::make_shared<platform::MemoryKeyring>();
  BenchmarkAPI benchmarks(service);
  OpenRouterSettingsAPI openrouter(std::make_shared<config::OpenRouterKeyStore>(keyring));
  net::Router router;
  benchmarks.SetupRoutes(router, LocalManagementGuard(server, {}));
  openrouter.SetupRoutes(router, LocalManagementGuard(server, {}));

  // The bodies are valid ones, so that a request the guard lets through also succeeds in its
  // handler and a status below 400 can be expected.
  struct Route {
    const char* method;
    const char* target;
    const char* body;
  } routes[] = {
      {"POST", "/api/benchmarks",
       R"({"model_name":"m","variants":["cpu"],"context_sizes":[1],"request":{"user_prompt":"x"}})"},
      {"GET", "/api/benchmarks", ""},
      {"GET", "/api/benchmarks/r1", ""},
      {"POST", "/api/benchmarks/r1/cancel", ""},
      {"DELETE", "/api/benchmarks/r1", ""},
      {"GET", "/api/benchmarks/r1/export", ""},
      {"GET", "/api/openrouter/settings", ""},
      {"PUT", "/api/openrouter/settings", R"({"api_key":"sk-from-the-lan-0000000000"})"},
  };
  // Requests go straight to the router, so the peer fields that a socket would supply are filled
  // in by hand. The content type is set only when there is a body, because the guard answers 415
  // to a body that is not declared as JSON.
  auto call = [&](const Route& route, const char* peer) {
    testkit::ResponseRecorder w;
    net::Request r = testkit::NewRequest(route.method, route.target, route.body);
    if (*route.body != '\0') r.header.Set("Content-Type", "application/json");
    r.remote_ip = peer;
    r.remote_addr = std::string(peer) + ":40000";
    router.ServeHTTP(w, r);
    return w.StatusCode();
  };

  {
    std::lock_guard lock(mu);
    host = "0.0.0.0";
  }
  server.Start();
  ASSERT_FALSE(server.LoopbackOnly());
  for (const auto& route : routes) {
    // Two private IPv4 addresses, one of them again in its IPv4-mapped IPv6 form, and an IPv6
    // link-local address: none is loopback, however it is written.
    for (const char* peer : {"192.168.1.20", "10.0.0.7", "::ffff:192.168.1.20", "fe80::1"}) {
      EXPECT_EQ(call(route, peer), 403) << route.method << " " << route.target << " from " << peer;
    }
  }
  // The refusal comes before the handler, so no request got as far as the service or, as the next
  // check shows, stored a key.
  EXPECT_EQ(service->calls.load(), 0);
  EXPECT_FALSE(keyring->Get(config::kOpenRouterKeyringService, config::kOpenRouterKeyringAccount));
  for (const auto& route : routes) {
    for (const char* peer : {"127.0.0.1", "::1"}) {
      // Only an upper bound, as the routes succeed with different codes: 202 for a start, 204 for
      // a delete, 200 for a read.
      EXPECT_LT(call(route, peer), 400) << route.method << " " << route.target << " from " << peer;
    }
  }
  // Per peer, start, list, get, delete and export make one call each and cancel makes two, which
  // is 7; the two loopback peers give 14. The OpenRouter routes do not use this service.
  EXPECT_EQ(service->calls.load(), 2 * 7);  // cancel asks twice: the cancel, then the record
  // The server is stopped and started again so that it takes up the new host.
  ASSERT_TRUE(server.Stop(base::Context()));

  // Loopback only: every peer reaches the routes.
  {
    std::lock_guard lock(mu);
    host = "127.0.0.1";
  }
  server.Start();
  ASSERT_TRUE(server.LoopbackOnly());
  // This peer got 403 from the same routes a moment ago; only the listening address has changed.
  for (const auto& route : routes) EXPECT_LT(call(route, "192.168.1.20"), 400) << route.target;
  ASSERT_TRUE(server.Stop(base::Context()));
}

// A web page of another site can post to any address without asking first
// (text/plain, forms); the panel's own page and local programs keep working.
TEST(ManagementRoutes, AForeignPageCannotChangeStateAndThePanelCan) {
  // The server is not started in this test: the guard is given it, but the requests go directly to
  // the router.
  Manager server([] { return std::pair{std::string("127.0.0.1"), testkit::FreeLoopbackPort()}; },
                 [](net::ResponseWriter& w, net::Request&) { net::WriteText(w, 200, "ok"); }, nullptr, nullptr);
  auto service = std::make_shared<CountingService>();
  auto keyring = std::make_shared<platform::MemoryKeyring>();
  BenchmarkAPI benchmarks(service);
  OpenRouterSettingsAPI openrouter(std::make_shared<config::OpenRouterKeyStore>(keyring));
  net::Router router;
  const net::RouteGuard guard = LocalManagementGuard(server, {.allowed_origins = {"brindell://app"}});
  benchmarks.SetupRoutes(router, guard);
  openrouter.SetupRoutes(router, guard);

  const std::string start =
      R"({"model_name":"m","variants":["cpu"],"context_sizes":[1],"request":{"user_prompt":"x"}})";
  const std::string key = R"({"api_key":"sk-from-a-web-page-00000000"})";
  // An empty origin or type leaves the header out altogether, which is how a program that is not a
  // browser usually calls.
  auto call = [&](const char* method, const char* target, const std::string& body, const char* origin,
                  const char* type) {
    testkit::ResponseRecorder w;
    net::Request r = testkit::NewRequest(method, target, body);
    if (*origin != '\0') r.header.Set("Origin", origin);
    if (*type != '\0') r.header.Set("Content-Type", type);
    router.ServeHTTP(w, r);
    return w;
  };

  // A foreign Origin gives 403 even when the content type is wrong as well. Without an Origin the
  // content type decides: plain text and form encoding, which a page can send without a preflight
  // request, give 415.
  struct Refused {
    const char* method;
    const char* target;
    std::string body;
    const char* origin;
    const char* type;
    int status;
  } refused[] = {
      {"POST", "/api/benchmarks", start, "http://evil.example", "text/plain", 403},
      {"POST", "/api/benchmarks/r1/cancel", "", "http://evil.example", "", 403},
      {"DELETE", "/api/benchmarks/r1", "", "http://evil.example", "", 403},
      {"PUT", "/api/openrouter/settings", key, "http://evil.example", "text/plain", 403},
      {"POST", "/api/benchmarks", start, "", "text/plain", 415},
      {"PUT", "/api/openrouter/settings", key, "", "application/x-www-form-urlencoded", 415},
  };
  for (const Refused& c : refused) {
    testkit::ResponseRecorder w = call(c.method, c.target, c.body, c.origin, c.type);
    EXPECT_EQ(w.StatusCode(), c.status) << c.method << " " << c.target << ": " << w.body;
    auto body = nlohmann::json::parse(w.body, nullptr, false);
    // Each family answers in its usual error shape.
    if (std::string_view(c.target).find("benchmarks") != std::string_view::npos) {
      // The benchmark routes put an object with code and message under "error", the OpenRouter
      // routes a plain string.
      EXPECT_TRUE(body["error"]["message"].is_string()) << w.body;
      EXPECT_TRUE(body["error"]["code"].is_string()) << w.body;
    } else {
      EXPECT_TRUE(body["error"].is_string()) << w.body;
    }
  }
  EXPECT_EQ(service->calls.load(), 0);
  EXPECT_FALSE(keyring->Get(config::kOpenRouterKeyringService, config::kOpenRouterKeyringAccount));

  // Reads stay open to any page, as the cross-origin layer decides what it may see.
  EXPECT_EQ(call("GET", "/api/benchmarks", "", "http://evil.example", "").StatusCode(), 200);
  // The panel's page, a local page and a program without Origin.
  EXPECT_EQ(call("POST", "/api/benchmarks", start, "brindell://app", "application/json").StatusCode(), 202);
  // A loopback origin is accepted on another port and without being listed. The request has no
  // body, so it needs no content type.
  EXPECT_EQ(call("POST", "/api/benchmarks/r1/cancel", "", "http://127.0.0.1:8123", "").StatusCode(), 200);
  // The charset parameter does not matter; only the media type has to be JSON.
  EXPECT_EQ(call("PUT", "/api/openrouter/settings", key, "", "application/json; charset=utf-8").StatusCode(), 200);
  EXPECT_TRUE(keyring->Get(config::kOpenRouterKeyringService, config::kOpenRouterKeyringAccount));
}

// The limits are 1 << 20, or 1,048,576 bytes, for the benchmark routes and 64 << 10, or 65,536
// bytes, for the settings. They hold for cancel and delete too, although those requests need no
// body.
TEST(ManagementRoutes, ADeclaredLengthOverTheLimitIsRefusedBeforeTheBodyIsRead) {
  Manager server([] { return std::pair{std::string("127.0.0.1"), testkit::FreeLoopbackPort()}; },
                 [](net::ResponseWriter& w, net::Request&) { net::WriteText(w, 200, "ok"); }, nullptr, nullptr);
  auto service = std::make_shared<CountingService>();
  auto keyring = std::make_shared<platform::MemoryKeyring>();
  BenchmarkAPI benchmarks(service);
  OpenRouterSettingsAPI openrouter(std::make_shared<config::OpenRouterKeyStore>(keyring));
  net::Router router;
  const net::RouteGuard guard = LocalManagementGuard(server, {});
  benchmarks.SetupRoutes(router, guard);
  openrouter.SetupRoutes(router, guard);
  struct Case {
    const char* method;
    const char* target;
    std::int64_t limit;
  } cases[] = {
      {"POST", "/api/benchmarks", 1 << 20},
      {"POST", "/api/benchmarks/r1/cancel", 1 << 20},
      {"DELETE", "/api/benchmarks/r1", 1 << 20},
      {"PUT", "/api/openrouter/settings", 64 << 10},
  };
  for (const Case& c : cases) {
    // The length is declared and no byte of the body has come: a route that
    // read first would find it empty and answer otherwise.
    testkit::ResponseRecorder w;
    net::Request r = testkit::NewRequest(c.method, c.target, "");
    r.header.Set("Content-Type", "application/json");
    // One byte over the limit, 65,537 for the settings route, while the body itself stays empty.
    r.content_length = c.limit + 1;
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.StatusCode(), 413) << c.method << " " << c.target << ": " << w.body;
    // With exceptions turned off, a body that is not JSON gives a discarded value, which contains
    // nothing, so the next check fails and prints the text.
    auto body = nlohmann::json::parse(w.body, nullptr, false);
    EXPECT_TRUE(body.contains("error")) << w.body;
  }
  EXPECT_EQ(service->calls.load(), 0);
}

}  // namespace
}  // namespace brindell::api
